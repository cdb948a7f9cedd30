// The resolver that never lets the kernel follow a link: canonical texts
// as "realpath -m" gives them, links in components and at the end, "..",
// missing parts and their creation, acts through the held directory after
// the names changed, and the opens below a root (every case with the
// openat2 fast path and with the component walk alone); the acts, file
// opens, delete-on-close, directory reads and walks through held
// directories.
#include "libpal/os/os_pathat.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/shell_out.h"
#include "common/tmp_files.h"
#include "libpal/os/open_flags.h"
#include "libpal/os/os_dir.h"
#include "libpal/os/os_file.h"

namespace fs = std::filesystem;

namespace
{

// T/data/{f.txt, sub/}, T/data/l -> /etc, T/data/l2 -> T/outside/deep,
// T/data/rel -> ../outside, T/outside/deep/, T/loop1 <-> T/loop2,
// T/data/dangling -> nowhere/x, T/data/file_link -> f.txt
struct tree {
    tmp_dir d;
    std::string T;
    tree()
    {
        T = d.str();
        fs::create_directories(T + "/data/sub");
        fs::create_directories(T + "/outside/deep");
        write_file(T + "/data/f.txt", "inside");
        write_file(T + "/outside/secret", "outside");
        fs::create_symlink("/etc", T + "/data/l");
        fs::create_symlink(T + "/outside/deep", T + "/data/l2");
        fs::create_symlink("../outside", T + "/data/rel");
        fs::create_symlink(T + "/loop2", T + "/loop1");
        fs::create_symlink(T + "/loop1", T + "/loop2");
        fs::create_symlink("nowhere/x", T + "/data/dangling");
        fs::create_symlink("f.txt", T + "/data/file_link");
    }
};

std::string realpath_m(const std::string &p)
{
    std::string out = shell_out("realpath -m '" + p + "' 2>/dev/null");
    while (!out.empty() && out.back() == '\n')
        out.pop_back();
    return out;
}

ino_t ino_of_fd(int fd)
{
    struct stat st {
    };
    fstat(fd, &st);
    return st.st_ino;
}

ino_t ino_of(const std::string &p, bool follow = true)
{
    struct stat st {
    };
    if (follow)
        stat(p.c_str(), &st);
    else
        lstat(p.c_str(), &st);
    return st.st_ino;
}

std::string read_all(const std::string &path)
{
    FILE *f = fopen(path.c_str(), "rb");
    if (!f) return "<" + std::string(strerror(errno)) + ">";
    char buf[256];
    size_t n = fread(buf, 1, sizeof buf, f);
    fclose(f);
    return std::string(buf, n);
}

// Each test runs once with openat2 and once with the component walk.
class os_pathat_both : public testing::TestWithParam<bool>
{
  protected:
    void SetUp() override
    {
        if (GetParam() && !os_openat2_available()) GTEST_SKIP() << "this kernel has no openat2";
        os_openat2_use(GetParam());
    }
    void TearDown() override { os_openat2_use(true); }
};

} // namespace

TEST_P(os_pathat_both, canonical_text_is_that_of_realpath_m)
{
    tree t;
    const std::string T = t.T;
    std::string x300;
    for (int i = 0; i < 300; i++)
        x300 += "x/";
    for (int i = 0; i < 300; i++)
        x300 += "../";
    const std::vector<std::string> paths = {
        T + "/data/f.txt",
        T + "/data/l/passwd",
        T + "/data/l2/../x",
        T + "/data/rel/deep/../new/y",
        T + "/data//sub/./../f.txt",
        T + "/data/missing/../../outside/secret",
        T + "/data/dangling",
        T + "/data/l/../../x",
        T + "/data/f.txt/x/..",
        T + "/data/sub/",
        T + "/data/l2/",
        T + "/data/sub/.",
        "//etc/passwd",
        "/",
        "/..",
        T + "/" + x300 + "etc/passwd",
    };
    for (const std::string &p : paths) {
        os_pathat r;
        ASSERT_EQ(os_pathat_resolve(p.c_str(), OS_PATHAT_FOLLOW, &r), 0) << p;
        EXPECT_EQ(r.canon, realpath_m(p)) << p;
    }
    // A relative path starts at the working directory (in a child).
    pid_t pid = fork();
    if (pid == 0) {
        if (chdir((T + "/data").c_str()) != 0) _exit(2);
        os_pathat r;
        if (os_pathat_resolve("l2/../f", OS_PATHAT_FOLLOW, &r) != 0) _exit(3);
        _exit(r.canon == T + "/outside/f" ? 0 : 1);
    }
    int st = 0;
    waitpid(pid, &st, 0);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
}

TEST_P(os_pathat_both, refuses_loops_long_and_empty_paths)
{
    tree t;
    os_pathat r;
    errno = 0;
    EXPECT_EQ(os_pathat_resolve((t.T + "/loop1/x").c_str(), OS_PATHAT_FOLLOW, &r), -1);
    EXPECT_EQ(errno, ELOOP);
    // Nothing held; the text tells only where the walk got.
    EXPECT_EQ(r.canon, t.T);
    EXPECT_FALSE(r.dir);
    EXPECT_FALSE(r.obj);
    // Without following, a loop at the end is just the entry.
    EXPECT_EQ(os_pathat_resolve((t.T + "/loop1").c_str(), 0, &r), 0);
    EXPECT_EQ(r.name, "loop1");
    EXPECT_EQ(os_pathat_resolve(std::string(5000, 'a').c_str(), OS_PATHAT_FOLLOW, &r), -1);
    EXPECT_EQ(errno, ENAMETOOLONG);
    EXPECT_EQ(os_pathat_resolve("", OS_PATHAT_FOLLOW, &r), -1);
    EXPECT_EQ(errno, EINVAL);
}

TEST_P(os_pathat_both, the_entry_and_what_a_final_link_leads_to)
{
    tree t;
    const std::string T = t.T;
    struct row {
        std::string path;
        uint32_t flags;
        std::string canon, name;
        std::string object; // what obj must be ("" none); a link's own path without following
        bool object_is_link;
    } rows[] = {
        // not followed: the link itself, judged where it stands
        {T + "/data/l2", 0, T + "/data/l2", "l2", T + "/data/l2", true},
        {T + "/data/file_link", 0, T + "/data/file_link", "file_link", T + "/data/file_link", true},
        // followed: the target, judged by its own real path
        {T + "/data/l2", OS_PATHAT_FOLLOW, T + "/outside/deep", "deep", T + "/outside/deep", false},
        {T + "/data/file_link", OS_PATHAT_FOLLOW, T + "/data/f.txt", "f.txt", T + "/data/f.txt",
         false},
        // a dangling link followed: the missing target, its parent missing too
        {T + "/data/dangling", OS_PATHAT_FOLLOW, T + "/data/nowhere/x", "x", "", false},
        // a link on the way is followed either way
        {T + "/data/rel/secret", 0, T + "/outside/secret", "secret", T + "/outside/secret", false},
        // the root
        {"/", 0, "/", ".", "/", false},
    };
    for (const row &w : rows) {
        os_pathat r;
        ASSERT_EQ(os_pathat_resolve(w.path.c_str(), w.flags, &r), 0) << w.path;
        EXPECT_EQ(r.canon, w.canon) << w.path;
        EXPECT_EQ(r.name, w.name) << w.path;
        if (w.object.empty()) {
            EXPECT_FALSE(r.obj) << w.path;
            continue;
        }
        ASSERT_TRUE(r.obj) << w.path;
        EXPECT_EQ(ino_of_fd(r.obj.get()), ino_of(w.object, !w.object_is_link)) << w.path;
        struct stat st {
        };
        fstat(r.obj.get(), &st);
        EXPECT_EQ(S_ISLNK(st.st_mode), w.object_is_link) << w.path;
    }
}

TEST_P(os_pathat_both, missing_parents_are_named_and_made_without_links)
{
    tree t;
    const std::string T = t.T;
    os_pathat r;
    ASSERT_EQ(os_pathat_resolve((T + "/data/a/b/c").c_str(), OS_PATHAT_FOLLOW, &r), 0);
    EXPECT_FALSE(r.dir);
    EXPECT_EQ(r.err, ENOENT);
    EXPECT_EQ(r.canon, T + "/data/a/b/c");
    EXPECT_EQ(r.below, (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(r.name, "c");
    int32_t made = 0;
    ASSERT_EQ(os_pathat_make_parents(&r, 0700, true, &made), 0);
    EXPECT_EQ(made, 2);
    ASSERT_TRUE(r.dir);
    EXPECT_EQ(ino_of_fd(r.dir.get()), ino_of(T + "/data/a/b"));
    EXPECT_EQ(fs::status(T + "/data/a/b").permissions(), fs::perms::owner_all);

    // A name on the way made a link after the walk: nothing is made through it.
    ASSERT_EQ(os_pathat_resolve((T + "/data/p/q/r").c_str(), OS_PATHAT_FOLLOW, &r), 0);
    fs::create_symlink(T + "/outside", T + "/data/p");
    errno = 0;
    EXPECT_EQ(os_pathat_make_parents(&r, 0755, false, &made), -1);
    EXPECT_EQ(errno, ELOOP);
    EXPECT_FALSE(fs::exists(T + "/outside/q"));

    // Under a file: the parent cannot be made.
    ASSERT_EQ(os_pathat_resolve((T + "/data/f.txt/x/y").c_str(), OS_PATHAT_FOLLOW, &r), 0);
    EXPECT_EQ(r.err, ENOTDIR);
    EXPECT_EQ(os_pathat_make_parents(&r, 0755, false, &made), -1);
    EXPECT_EQ(errno, ENOTDIR);

    // A missing last entry alone leaves its directory held.
    ASSERT_EQ(os_pathat_resolve((T + "/data/new.txt").c_str(), OS_PATHAT_FOLLOW, &r), 0);
    EXPECT_TRUE(r.dir);
    EXPECT_FALSE(r.obj);
    EXPECT_EQ(r.err, 0);
}

TEST_P(os_pathat_both, acts_reach_the_judged_object_after_the_names_changed)
{
    tree t;
    const std::string T = t.T;
    fs::create_directories(T + "/data/x");
    write_file(T + "/data/x/secret", "inside");
    os_pathat r, w;
    ASSERT_EQ(os_pathat_resolve((T + "/data/x/secret").c_str(), OS_PATHAT_FOLLOW, &r), 0);
    ASSERT_EQ(os_pathat_resolve((T + "/data/x/made").c_str(), OS_PATHAT_FOLLOW, &w), 0);
    EXPECT_EQ(r.canon, T + "/data/x/secret");
    // x swapped for a link to the outside after the check.
    fs::rename(T + "/data/x", T + "/data/xd");
    fs::create_symlink("../outside", T + "/data/x");
    EXPECT_EQ(read_all(os_pathat_entry_text(r)), "inside");
    EXPECT_EQ(read_all(os_fd_text(r.obj.get())), "inside");
    int fd = openat(w.dir.get(), w.name.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    close(fd);
    EXPECT_TRUE(fs::exists(T + "/data/xd/made"));
    EXPECT_FALSE(fs::exists(T + "/outside/made"));
    EXPECT_EQ(ino_of_fd(r.dir.get()), ino_of(T + "/data/xd"));
    // The last entry itself made a link: an open that refuses links fails.
    fs::remove(T + "/data/xd/secret");
    fs::create_symlink(T + "/outside/secret", T + "/data/xd/secret");
    errno = 0;
    EXPECT_LT(openat(r.dir.get(), r.name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC), 0);
    EXPECT_EQ(errno, ELOOP);
}

TEST_P(os_pathat_both, opens_below_a_root_without_links_or_dot_dot)
{
    tree t;
    const std::string T = t.T;
    fs::create_directories(T + "/data/sub/deeper");
    os_unique_fd root(open((T + "/data").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(root);
    os_unique_fd d(os_open_beneath(root.get(), "sub/deeper", O_RDONLY | O_DIRECTORY));
    ASSERT_TRUE(d);
    EXPECT_EQ(ino_of_fd(d.get()), ino_of(T + "/data/sub/deeper"));
    os_unique_fd self(os_open_beneath(root.get(), "", O_RDONLY | O_DIRECTORY));
    EXPECT_EQ(ino_of_fd(self.get()), ino_of(T + "/data"));
    struct row {
        const char *rel;
        int eno;
    } refused[] = {{"l2", ELOOP},
                   {"rel/deep", ELOOP},
                   {"sub/../../outside", EXDEV},
                   {"/etc", EXDEV},
                   {"missing/x", ENOENT}};
    for (const row &w : refused) {
        errno = 0;
        EXPECT_EQ(os_open_beneath(root.get(), w.rel, O_RDONLY | O_DIRECTORY), -1) << w.rel;
        EXPECT_EQ(errno, w.eno) << w.rel;
    }
}

TEST_P(os_pathat_both, a_name_ending_in_the_deleted_mark_is_itself)
{
    tree t;
    const std::string D = t.T + "/data";
    fs::create_directories(D + "/z/in");
    fs::create_directories(D + "/z (deleted)/in");
    fs::create_directories(D + "/x (deleted)");
    struct row {
        std::string path;
        std::string canon, name, object;
    };
    const row rows[] = {
        {D + "/z (deleted)/", D + "/z (deleted)", "z (deleted)", D + "/z (deleted)"},
        {D + "/z (deleted)", D + "/z (deleted)", "z (deleted)", D + "/z (deleted)"},
        {D + "/z (deleted)/in/..", D + "/z (deleted)", "z (deleted)", D + "/z (deleted)"},
        {D + "/z (deleted)/in/new", D + "/z (deleted)/in/new", "new", ""},
        {D + "/x (deleted)/.", D + "/x (deleted)", "x (deleted)", D + "/x (deleted)"},
        {D + "/x (deleted)/f", D + "/x (deleted)/f", "f", ""},
    };
    for (const row &w : rows) {
        os_pathat r;
        ASSERT_EQ(os_pathat_resolve(w.path.c_str(), OS_PATHAT_FOLLOW, &r), 0) << w.path;
        EXPECT_EQ(r.canon, w.canon) << w.path;
        EXPECT_EQ(r.name, w.name) << w.path;
        ASSERT_TRUE(r.dir) << w.path;
        EXPECT_EQ(r.err, 0) << w.path;
        if (w.object.empty())
            EXPECT_FALSE(r.obj) << w.path;
        else
            EXPECT_EQ(ino_of_fd(r.obj.get()), ino_of(w.object)) << w.path;
    }
    // Removed through its own name: the plain sibling stays.
    os_pathat r;
    fs::remove(D + "/z (deleted)/in");
    ASSERT_EQ(os_pathat_resolve((D + "/z (deleted)/").c_str(), 0, &r), 0);
    ASSERT_EQ(os_pathat_remove(r, true, false), 0);
    EXPECT_FALSE(fs::exists(D + "/z (deleted)"));
    EXPECT_TRUE(fs::is_directory(D + "/z/in"));
}

TEST_P(os_pathat_both, a_trailing_separator_names_a_directory)
{
    tree t;
    const std::string D = t.T + "/data";
    fs::create_directories(D + "/ed");
    fs::create_symlink("ed", D + "/ld");
    fs::create_symlink(D + "/ed/missing", D + "/dl");
    struct row {
        const char *rel;
        uint32_t flags;
        int err;           // the record's err
        bool slash_link;   // reached by following a link written with "/"
        const char *named; // what the record names (its parent dir + name), "" none
    };
    const row rows[] = {
        {"ed/", 0, 0, false, "ed"},
        {"ld/", 0, 0, true, "ed"},
        {"ld/", OS_PATHAT_FOLLOW, 0, true, "ed"},
        {"ld", 0, 0, false, "ld"},
        {"f.txt/", 0, ENOTDIR, false, ""},
        {"f.txt/", OS_PATHAT_FOLLOW, ENOTDIR, false, ""},
        {"file_link/", 0, ENOTDIR, true, ""},
        {"dl/", 0, 0, true, "ed/missing"},
        {"new/", 0, 0, false, "new"},
    };
    for (const row &w : rows) {
        const std::string path = D + "/" + w.rel;
        os_pathat r;
        ASSERT_EQ(os_pathat_resolve(path.c_str(), w.flags, &r), 0) << w.rel;
        EXPECT_EQ(r.err, w.err) << w.rel;
        EXPECT_EQ(r.slash_link, w.slash_link) << w.rel;
        EXPECT_EQ(!!r.dir, w.named[0] != 0) << w.rel;
        if (w.named[0]) EXPECT_EQ(r.canon, D + "/" + w.named) << w.rel;
    }
    // The changes refuse what "link/" leads to, as the kernel does.
    auto rec = [&](const char *rel) {
        os_pathat r;
        EXPECT_EQ(os_pathat_resolve((D + "/" + rel).c_str(), 0, &r), 0) << rel;
        return r;
    };
    struct change {
        const char *what;
        std::function<int32_t()> act;
        int eno;
    };
    const change changes[] = {
        {"rmdir ld/", [&] { return os_pathat_remove(rec("ld/"), true, false); }, ENOTDIR},
        {"remove ld/", [&] { return os_pathat_remove(rec("ld/"), false, true); }, ENOTDIR},
        {"remove file_link/", [&] { return os_pathat_remove(rec("file_link/"), false, true); },
         ENOTDIR},
        {"rename ld/ h", [&] { return os_pathat_rename(rec("ld/"), rec("h"), false); }, ENOTDIR},
        {"rename f.txt h/", [&] { return os_pathat_rename(rec("f.txt"), rec("h/"), false); },
         ENOTDIR},
        {"mkdir ld/", [&] { return os_pathat_mkdir(rec("ld/"), 0755); }, EEXIST},
        {"mkdir dl/", [&] { return os_pathat_mkdir(rec("dl/"), 0755); }, EEXIST},
        // A non-directory is never made at a name written with "/": the
        // kernel's answers, nothing made, nothing cleared.
        {"symlink at dl/", [&] { return os_pathat_symlink("x", rec("dl/")); }, EEXIST},
        {"symlink at new/", [&] { return os_pathat_symlink("x", rec("new/")); }, ENOENT},
        {"mknod new/", [&] { return os_pathat_mknod(rec("new/"), S_IFIFO | 0600, 0); }, ENOENT},
        {"mknod ed/", [&] { return os_pathat_mknod(rec("ed/"), S_IFIFO | 0600, 0); }, EEXIST},
        {"mknod f.txt/", [&] { return os_pathat_mknod(rec("f.txt/"), S_IFIFO | 0600, 0); }, EEXIST},
        {"mkdir f.txt/", [&] { return os_pathat_mkdir(rec("f.txt/"), 0755); }, EEXIST},
        {"link f.txt new/", [&] { return os_pathat_link(rec("f.txt"), rec("new/")); }, ENOENT},
        {"link f.txt ld/", [&] { return os_pathat_link(rec("f.txt"), rec("ld/")); }, EEXIST},
        {"open creat new/", [&] { return os_pathat_open(rec("new/"), O_WRONLY | O_CREAT, 0644); },
         EISDIR},
        {"open creat f.txt/",
         [&] { return os_pathat_open(rec("f.txt/"), O_WRONLY | O_CREAT | O_EXCL, 0644); }, EISDIR},
        {"open creat none/new/",
         [&] { return os_pathat_open(rec("none/new/"), O_WRONLY | O_CREAT, 0644); }, ENOENT},
        {"file creat new/",
         [&] {
             os_file *f = os_pathat_file_open(rec("new/"), PL_OF_WO | PL_OF_CREAT);
             return f && os_file_close(f) ? 0 : -1;
         },
         EISDIR},
    };
    for (const change &c : changes) {
        errno = 0;
        EXPECT_EQ(c.act(), -1) << c.what;
        EXPECT_EQ(errno, c.eno) << c.what;
    }
    EXPECT_TRUE(fs::is_directory(D + "/ed"));
    EXPECT_FALSE(fs::exists(D + "/ed/missing"));
    EXPECT_TRUE(fs::is_regular_file(D + "/f.txt"));
    EXPECT_TRUE(fs::is_symlink(D + "/ld") && fs::is_symlink(D + "/file_link"));
    EXPECT_FALSE(fs::exists(D + "/h"));
    EXPECT_FALSE(fs::exists(D + "/new") || fs::is_symlink(D + "/new"));
    EXPECT_FALSE(fs::exists(D + "/none"));
    // ... and a directory is: mkdir of "new/".
    ASSERT_EQ(os_pathat_mkdir(rec("new/"), 0755), 0);
    EXPECT_TRUE(fs::is_directory(D + "/new"));
    // A directory written with "/" is still renamed and removed.
    ASSERT_EQ(os_pathat_rename(rec("ed/"), rec("h/"), false), 0);
    ASSERT_EQ(os_pathat_remove(rec("h/"), true, false), 0);
    EXPECT_FALSE(fs::exists(D + "/h"));
}

TEST_P(os_pathat_both, a_held_directory_removed_meanwhile_names_nothing_else)
{
    tree t;
    const std::string D = t.T + "/data";
    fs::create_directories(D + "/h");
    os_pathat r;
    ASSERT_EQ(os_pathat_resolve((D + "/h/x").c_str(), OS_PATHAT_FOLLOW, &r), 0);
    fs::remove(D + "/h");
    fs::create_directories(D + "/h");
    // Through the old directory: nothing is made, and not in the new one.
    errno = 0;
    EXPECT_EQ(os_pathat_mkdir(r, 0755), -1);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_FALSE(fs::exists(D + "/h/x"));
    // Its entry text is told by the text it was resolved by, never by the
    // link of its descriptor in /proc; entry texts of another process are
    // left as they are.
    EXPECT_EQ(os_entry_text_real(os_pathat_entry_text(r).c_str()), D + "/h/x");
    EXPECT_EQ(os_entry_text_real("/proc/1/fd/3/x"), "/proc/1/fd/3/x");
}

namespace
{

// What a path reaches: 0 with the object's device and inode, or an errno.
struct reach {
    int eno = 0;
    dev_t dev = 0;
    ino_t ino = 0;
    bool operator==(const reach &o) const { return eno == o.eno && dev == o.dev && ino == o.ino; }
};

std::string describe(const reach &r)
{
    if (r.eno) return strerror(r.eno);
    return "object " + std::to_string(r.dev) + ":" + std::to_string(r.ino);
}

// The kernel's answer: open(O_PATH), the last link followed or not.
reach kernel_reach(const std::string &p, bool follow)
{
    int fd = open(p.c_str(), O_PATH | O_CLOEXEC | (follow ? 0 : O_NOFOLLOW));
    if (fd < 0) return {errno};
    struct stat st {
    };
    fstat(fd, &st);
    close(fd);
    return {0, st.st_dev, st.st_ino};
}

// The resolver's: the object held, else the record's err (ENOENT for a
// last name that is missing); *odd tells when the canonical text names
// another object than the one held.
reach resolver_reach(const std::string &p, bool follow, std::string *odd)
{
    os_pathat r;
    if (os_pathat_resolve(p.c_str(), follow ? uint32_t(OS_PATHAT_FOLLOW) : 0u, &r) != 0) return {errno};
    if (!r.obj) return {r.err ? r.err : ENOENT};
    struct stat st {
    }, named{};
    fstat(r.obj.get(), &st);
    if (lstat(r.canon.c_str(), &named) != 0 || named.st_ino != st.st_ino)
        *odd = "its canonical text " + r.canon + " names another object";
    return {0, st.st_dev, st.st_ino};
}

// Each path, with the last link followed and not, against the kernel:
// one line per difference.
std::vector<std::string> differences(const std::vector<std::string> &paths)
{
    std::vector<std::string> out;
    for (const std::string &p : paths) {
        for (bool follow : {true, false}) {
            std::string odd;
            const reach k = kernel_reach(p, follow), r = resolver_reach(p, follow, &odd);
            const std::string at = "[" + p + "]" + (follow ? " followed: " : " not followed: ");
            if (!(k == r))
                out.push_back(at + "kernel " + describe(k) + ", resolver " + describe(r));
            if (!odd.empty()) out.push_back(at + odd);
        }
    }
    return out;
}

// T/tree: files, directories, links of each kind, a loop, names of every
// sort; T/tree/d/c a file below a directory.
struct kinds_tree {
    tmp_dir d;
    std::string T, D;
    std::vector<std::string> targets;
    kinds_tree()
    {
        T = d.str();
        D = T + "/tree";
        const std::string n255(255, 'n');
        fs::create_directories(D + "/d");
        fs::create_directories(D + "/e");
        fs::create_directories(D + "/z (deleted)");
        for (const char *f : {"f", "d/c", "sp ace", "nl\nx", "bad\xff", "x (deleted)"})
            write_file(D + "/" + f, "x");
        write_file(D + "/" + n255, "x");
        fs::create_symlink("f", D + "/lf");
        fs::create_symlink("d", D + "/ld");
        fs::create_symlink(D + "/f", D + "/laf");
        fs::create_symlink(D + "/d", D + "/lad");
        fs::create_symlink("lf", D + "/chain");
        fs::create_symlink("nowhere/x", D + "/dang");
        fs::create_symlink("loop", D + "/loop");
        fs::create_symlink("..", D + "/lup");
        fs::create_symlink("d/c/..", D + "/lfdot");
        fs::create_symlink(std::string(256, 'm'), D + "/l256");
        targets = {"f",          "d",     "e",       "lf",
                   "ld",         "laf",   "lad",     "chain",
                   "dang",       "loop",  "lup",     "lfdot",
                   "l256",       "nope",  n255,      std::string(256, 'n'),
                   "sp ace",     "nl\nx", "bad\xff", "z (deleted)",
                   "x (deleted)"};
    }
    // Every form of every target, from prefix (a directory's text).
    std::vector<std::string> paths(const std::string &prefix) const
    {
        static const char *const tails[] = {"", "/", "//", "/.", "/..", "/x/..", "/./", "/./."};
        std::vector<std::string> out;
        for (const std::string &t : targets) {
            for (const char *tail : tails)
                out.push_back(prefix + "/" + t + tail);
            for (const char *head : {"//", "/./", "/d/../", "/ld/../", "/nope/../", "/f/../"})
                out.push_back(prefix + head + t);
        }
        return out;
    }
};

} // namespace

TEST_P(os_pathat_both, every_form_of_every_target_reaches_what_the_kernel_reaches)
{
    kinds_tree t;
    // A chain deeper than the walk keeps open, climbed back out of.
    std::string chain, climb;
    for (int i = 0; i < 100; i++) {
        chain += "s/";
        climb += "../";
    }
    fs::create_directories(t.D + "/" + chain);
    // Paths of 4,094 and 4,095 bytes (missing or there) and of 4,096.
    std::string longest = t.D + "/";
    while (longest.size() + 201 <= 3900)
        longest += std::string(200, 'w') + "/";
    longest += std::string(3950 - longest.size() - 1, 'w') + "/";
    fs::create_directories(longest);
    const std::string fill4094 = std::string(4094 - longest.size(), 'y');
    write_file(longest + std::string(4095 - longest.size(), 'y'), "x");
    std::vector<std::string> paths = t.paths(t.D);
    for (const std::string &p :
         {t.D + "/" + chain + climb + "f", t.D + "/" + chain + climb + "d/..", longest + fill4094,
          longest + fill4094 + "y", longest + fill4094 + "yy", longest + fill4094 + "/"})
        paths.push_back(p);
    for (const std::string &d : differences(paths))
        ADD_FAILURE() << d;
    // Relative paths, from the working directory (in a child), also
    // climbing above it, and out of a deep one.
    pid_t pid = fork();
    if (pid == 0) {
        if (chdir(t.D.c_str()) != 0) _exit(100);
        std::vector<std::string> paths = t.paths(".");
        for (const std::string &p : t.paths("../tree"))
            paths.push_back(p);
        for (const std::string &p : t.paths("d/.."))
            paths.push_back(p);
        if (chdir(chain.c_str()) != 0) _exit(100);
        for (const std::string &p : t.paths(climb + "../tree"))
            paths.push_back(p);
        size_t n = 0;
        for (const std::string &d : differences(paths)) {
            fprintf(stderr, "relative %s\n", d.c_str());
            ++n;
        }
        _exit(n > 99 ? 99 : int(n));
    }
    int st = 0;
    waitpid(pid, &st, 0);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << "differences: " << WEXITSTATUS(st);
}

namespace
{

// Both trees' entries (type, size, mode; a link's target), relative to root.
std::map<std::string, std::string> entries_of(const std::string &root)
{
    std::map<std::string, std::string> out;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator();
         ++it) {
        struct stat st {
        };
        const std::string p = it->path().string();
        lstat(p.c_str(), &st);
        std::string v = std::to_string(st.st_mode);
        if (S_ISREG(st.st_mode)) v += " " + std::to_string(st.st_size);
        if (S_ISLNK(st.st_mode)) v += " -> " + fs::read_symlink(p).string();
        out[p.substr(root.size())] = v;
    }
    return out;
}

// T/a/tree and T/b/tree alike: e/ (empty), d/c, f.txt, la -> f.txt.
struct twin_trees {
    tmp_dir d;
    std::string T;
    twin_trees() : T(d.str()) {}
    void reset()
    {
        for (const char *side : {"/a", "/b"}) {
            const std::string D = T + side + "/tree";
            fs::remove_all(T + side);
            fs::create_directories(D + "/e");
            fs::create_directories(D + "/d");
            write_file(D + "/d/c", "c");
            write_file(D + "/f.txt", "data");
            fs::create_symlink("f.txt", D + "/la");
            fs::create_symlink("gone/x", D + "/ldang");
            fs::create_symlink("e/gone", D + "/lde");
        }
    }
    std::string a(const std::string &rel) const { return T + "/a/tree/" + rel; }
    std::string b(const std::string &rel) const { return T + "/b/tree/" + rel; }
};

// -1 with errno as a status: 0, or the errno.
int status_of(int32_t r)
{
    return r < 0 ? errno : 0;
}

} // namespace

TEST_P(os_pathat_both, a_dot_after_a_file_or_a_missing_name_acts_on_nothing)
{
    // Each act on each path: by the system calls on one tree, through a
    // resolved record on its twin; the answers and the trees must agree.
    twin_trees t;
    auto at = [](const std::string &p, uint32_t flags) {
        os_pathat r;
        if (os_pathat_resolve(p.c_str(), flags, &r) != 0) r.err = errno;
        return r;
    };
    auto opened = [](int fd) {
        if (fd >= 0) close(fd);
        return fd < 0 ? -1 : 0;
    };
    struct act {
        const char *what;
        std::function<int32_t(const std::string &, const std::string &)> sys, res;
    };
    const uint32_t F = OS_PATHAT_FOLLOW;
    const act acts[] = {
        {"remove", [](auto &p, auto &) { return int32_t(remove(p.c_str())); },
         [&](auto &p, auto &) { return os_pathat_remove(at(p, 0), false, true); }},
        {"rmdir", [](auto &p, auto &) { return int32_t(rmdir(p.c_str())); },
         [&](auto &p, auto &) { return os_pathat_remove(at(p, 0), true, false); }},
        {"rename", [](auto &p, auto &g) { return int32_t(rename(p.c_str(), g.c_str())); },
         [&](auto &p, auto &g) { return os_pathat_rename(at(p, 0), at(g, 0), true); }},
        {"rename to", [](auto &p, auto &g) { return int32_t(rename(g.c_str(), p.c_str())); },
         [&](auto &p, auto &g) { return os_pathat_rename(at(g, 0), at(p, 0), true); }},
        {"open rw trunc",
         [&](auto &p, auto &) { return opened(open(p.c_str(), O_RDWR | O_TRUNC)); },
         [&](auto &p, auto &) { return opened(os_pathat_open(at(p, F), O_RDWR | O_TRUNC)); }},
        {"open creat",
         [&](auto &p, auto &) { return opened(open(p.c_str(), O_WRONLY | O_CREAT, 0644)); },
         [&](auto &p, auto &) {
             return opened(os_pathat_open(at(p, F), O_WRONLY | O_CREAT, 0644));
         }},
        {"chmod", [](auto &p, auto &) { return int32_t(chmod(p.c_str(), 0777)); },
         [&](auto &p, auto &) { return os_pathat_chmod(at(p, F), 0777); }},
        {"truncate", [](auto &p, auto &) { return int32_t(truncate(p.c_str(), 1)); },
         [&](auto &p, auto &) { return os_pathat_truncate(at(p, F), 1); }},
        {"mkdir", [](auto &p, auto &) { return int32_t(mkdir(p.c_str(), 0755)); },
         [&](auto &p, auto &) { return os_pathat_mkdir(at(p, 0), 0755); }},
        {"symlink", [](auto &p, auto &) { return int32_t(symlink("x", p.c_str())); },
         [&](auto &p, auto &) { return os_pathat_symlink("x", at(p, 0)); }},
        {"link to", [](auto &p, auto &g) { return int32_t(link(g.c_str(), p.c_str())); },
         [&](auto &p, auto &g) { return os_pathat_link(at(g, 0), at(p, 0)); }},
        {"stat",
         [](auto &p, auto &) {
             struct stat st;
             return int32_t(stat(p.c_str(), &st));
         },
         [&](auto &p, auto &) {
             os_file_stat st{};
             return os_pathat_stat(at(p, F), &st);
         }},
    };
    const char *const paths[] = {
        "la/.",       "f.txt/x/..",      "e/nope/..",       "f.txt/.", "la/x/..", "nope/../f.txt",
        "nope/x/..",  "nope/../new.txt", "f.txt/..",        "nope/.",  "d/c/..",  "la/../f.txt",
        "e/../f.txt", "d/nope/../c",     "d/c/../../f.txt", "e/.",     "e/./",    "d/..",
        "ld/."};
    t.reset();
    const auto fresh = entries_of(t.T + "/a");
    for (const act &a : acts) {
        for (const char *p : paths) {
            errno = 0;
            const int k = status_of(a.sys(t.b(p), t.b("d/c")));
            errno = 0;
            const int r = status_of(a.res(t.a(p), t.a("d/c")));
            EXPECT_EQ(r, k) << a.what << " " << p << ": resolver " << strerror(r) << ", kernel "
                            << strerror(k);
            const auto now = entries_of(t.T + "/a"), twin = entries_of(t.T + "/b");
            EXPECT_EQ(now, twin) << a.what << " " << p;
            if (now != fresh || twin != fresh) t.reset();
        }
    }
}

TEST_P(os_pathat_both, missing_parents_are_made_as_mkdir_p_makes_them)
{
    twin_trees t;
    const char *const paths[] = {"nope/x/..",
                                 "nope/../new",
                                 "e/nope/..",
                                 "f.txt/x/..",
                                 "nope/./y",
                                 "nope/..",
                                 "nope/../../up",
                                 "a/b/c",
                                 "la/x/..",
                                 "e/.",
                                 "nope/x/../../y/./z/..",
                                 "d/c/../n",
                                 // Nothing is made where a link leads.
                                 "ldang/",
                                 "ldang/y",
                                 "ldang/.",
                                 "ldang/y/..",
                                 "lde/y/z",
                                 "lde/",
                                 "d/../ldang/y"};
    for (const char *p : paths) {
        t.reset();
        // mkdir -p in the one tree...
        pid_t pid = fork();
        if (pid == 0) {
            if (chdir(t.b("").c_str()) != 0) _exit(100);
            int null = open("/dev/null", O_WRONLY);
            dup2(null, 2);
            execlp("mkdir", "mkdir", "-p", "--", p, (char *)nullptr);
            _exit(101);
        }
        int st = 0;
        waitpid(pid, &st, 0);
        ASSERT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) < 100) << p;
        // ... and the parents and the directory in its twin, as a request
        // that makes its parents does (a directory already there counts).
        os_pathat r;
        ASSERT_EQ(os_pathat_resolve(t.a(p).c_str(), 0, &r), 0) << p;
        int32_t made = 0;
        bool ok = os_pathat_make_parents(&r, 0755, false, &made) == 0;
        if (ok && os_pathat_mkdir(r, 0755) != 0) {
            struct stat s {
            };
            ok = errno == EEXIST && r.dir && fstatat(r.dir.get(), r.name.c_str(), &s, 0) == 0 &&
                 S_ISDIR(s.st_mode);
        }
        EXPECT_EQ(ok, WEXITSTATUS(st) == 0) << p;
        EXPECT_EQ(entries_of(t.T + "/a"), entries_of(t.T + "/b")) << p;
    }
}

TEST_P(os_pathat_both, dot_dot_goes_back_to_the_directory_walked_whatever_moves)
{
    // T/a/p/q/x/s/s/.../s with T/a/in/secret inside the tree and
    // T/outside/secret; x is renamed to T/a/p/x and back, and the chain's
    // top directory moved out of the tree (T/gone/t) and back, while texts
    // that climb back out of them are resolved. The record holds the
    // object its canonical text named; the outside file never.
    tmp_dir d;
    const std::string T = d.str();
    std::string chain = "s";
    for (int i = 0; i < 15; i++)
        chain += "/s";
    std::string ups;
    for (int i = 0; i < 16; i++)
        ups += "../";
    fs::create_directories(T + "/a/p/q/x/" + chain);
    fs::create_directories(T + "/a/m/t/" + chain);
    fs::create_directories(T + "/a/in");
    fs::create_directories(T + "/gone");
    fs::create_directories(T + "/outside");
    write_file(T + "/a/in/secret", "in");
    write_file(T + "/outside/secret", "out");
    // Where a climb from a moved directory would land.
    fs::create_symlink("outside", T + "/in");
    const ino_t in = ino_of(T + "/a/in/secret"), out = ino_of(T + "/outside/secret");
    const ino_t q = ino_of(T + "/a/p/q");
    struct row {
        std::string text, canon;
        ino_t object;
    } rows[] = {
        {T + "/a/p/q/x/" + chain + "/" + ups + "../../../in/secret", T + "/a/in/secret", in},
        {T + "/a/m/t/" + chain + "/" + ups + "../../in/secret", T + "/a/in/secret", in},
        {T + "/a/p/q/x/" + chain + "/" + ups + "..", T + "/a/p/q", q},
    };
    const char *env = getenv("YXD_RACE_SECONDS");
    const int seconds = env && atoi(env) > 0 ? atoi(env) : 1;
    std::atomic<bool> stop{false};
    std::thread mover([&] {
        while (!stop) {
            rename((T + "/a/p/q/x").c_str(), (T + "/a/p/x").c_str());
            rename((T + "/a/p/x").c_str(), (T + "/a/p/q/x").c_str());
            rename((T + "/a/m/t").c_str(), (T + "/gone/t").c_str());
            rename((T + "/gone/t").c_str(), (T + "/a/m/t").c_str());
        }
    });
    long tries = 0, held = 0, refused = 0, wrong = 0;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (std::chrono::steady_clock::now() < end) {
        const row &w = rows[tries++ % 3];
        os_pathat r;
        if (os_pathat_resolve(w.text.c_str(), OS_PATHAT_FOLLOW, &r) != 0 || !r.obj) {
            refused++;
            continue;
        }
        held++;
        const ino_t got = ino_of_fd(r.obj.get());
        if (r.canon != w.canon || got != w.object || got == out) {
            if (wrong++ < 5)
                ADD_FAILURE() << w.text << ": canon " << r.canon << ", object " << got
                              << (got == out ? " (the outside file)" : "");
        }
    }
    stop = true;
    mover.join();
    printf("[ race ] %ld resolves, %ld held, %ld refused while a directory was away, %ld wrong\n",
           tries, held, refused, wrong);
    EXPECT_EQ(wrong, 0);
    EXPECT_GT(held, 0);
}

TEST_P(os_pathat_both, a_relative_text_names_what_was_walked_while_the_working_directory_moves)
{
    // The working directory moves between T/in and T/out, each with x/f,
    // while "x/f" is resolved: the record holds the file its canonical text
    // names, whichever directory the text was taken from.
    tmp_dir d;
    const std::string T = d.str();
    fs::create_directories(T + "/in/x");
    fs::create_directories(T + "/out/x");
    write_file(T + "/in/x/f", "in");
    write_file(T + "/out/x/f", "out");
    const ino_t in = ino_of(T + "/in/x/f"), out = ino_of(T + "/out/x/f");
    const fs::path cwd = fs::current_path();
    std::atomic<bool> stop{false};
    std::thread mover([&] {
        while (!stop) {
            if (chdir((T + "/in").c_str()) != 0 || chdir((T + "/out").c_str()) != 0) break;
        }
    });
    long seen_in = 0, seen_out = 0, wrong = 0;
    for (int i = 0; i < 2000; i++) {
        os_pathat r;
        if (os_pathat_resolve(i % 2 ? "x/f" : "./x/../x/f", OS_PATHAT_FOLLOW, &r) != 0 || !r.obj)
            continue;
        const ino_t got = ino_of_fd(r.obj.get());
        const bool named_in = r.canon == T + "/in/x/f";
        seen_in += named_in;
        seen_out += r.canon == T + "/out/x/f";
        if (got != (named_in ? in : out) && wrong++ < 5)
            ADD_FAILURE() << "canon " << r.canon << " holds the other file";
    }
    stop = true;
    mover.join();
    fs::current_path(cwd);
    EXPECT_EQ(wrong, 0);
    EXPECT_GT(seen_in, 0);
    EXPECT_GT(seen_out, 0);
}

INSTANTIATE_TEST_SUITE_P(openat2, os_pathat_both, testing::Values(true, false),
                         [](const testing::TestParamInfo<bool> &i) {
                             return i.param ? "with_openat2" : "by_components";
                         });

TEST(os_pathat_acts, act_on_the_entry_through_the_held_directory)
{
    tree t;
    const std::string D = t.T + "/data";
    auto at = [](const std::string &p, uint32_t flags = OS_PATHAT_FOLLOW) {
        os_pathat r;
        EXPECT_EQ(os_pathat_resolve(p.c_str(), flags, &r), 0) << p;
        return r;
    };
    // Creations and removals work on the name in the held directory.
    EXPECT_EQ(os_pathat_mkdir(at(D + "/nd"), 0700), 0);
    EXPECT_TRUE(fs::is_directory(D + "/nd"));
    EXPECT_EQ(os_pathat_symlink("f.txt", at(D + "/sl", 0)), 0);
    EXPECT_EQ(fs::read_symlink(D + "/sl"), "f.txt");
    EXPECT_EQ(os_pathat_link(at(D + "/f.txt", 0), at(D + "/hard", 0)), 0);
    EXPECT_EQ(ino_of(D + "/hard"), ino_of(D + "/f.txt"));
    EXPECT_EQ(os_pathat_rename(at(D + "/hard", 0), at(D + "/f.txt", 0), false), -1);
    EXPECT_EQ(errno, EEXIST);
    EXPECT_EQ(os_pathat_rename(at(D + "/hard", 0), at(D + "/moved", 0), false), 0);
    EXPECT_EQ(os_pathat_remove(at(D + "/moved", 0), false, true), 0);
    EXPECT_EQ(os_pathat_remove(at(D + "/nd", 0), false, true), 0);
    EXPECT_FALSE(fs::exists(D + "/nd"));
    char buf[64];
    EXPECT_EQ(os_pathat_readlink(at(D + "/sl", 0), buf, sizeof buf), 5);
    EXPECT_STREQ(buf, "f.txt");
    // The set calls never follow a link at the name: chmod of the link
    // itself is refused and its target keeps its mode.
    chmod((D + "/f.txt").c_str(), 0640);
    EXPECT_EQ(os_pathat_chmod(at(D + "/sl", 0), 0777), -1);
    EXPECT_EQ(fs::status(D + "/f.txt").permissions(),
              fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
    // Followed, the target is the entry.
    EXPECT_EQ(os_pathat_chmod(at(D + "/sl"), 0600), 0);
    EXPECT_EQ(fs::status(D + "/f.txt").permissions(),
              fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(os_pathat_truncate(at(D + "/sl"), 2), 0);
    EXPECT_EQ(fs::file_size(D + "/f.txt"), 2u);
    // A missing directory on the way fails every act with its errno.
    os_pathat gone = at(D + "/none/x");
    EXPECT_EQ(os_pathat_mkdir(gone, 0700), -1);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_EQ(os_pathat_open(gone, O_RDONLY), -1);
    EXPECT_EQ(errno, ENOENT);
}

TEST(os_pathat_acts, files_open_and_go_through_their_directory)
{
    tree t;
    const std::string D = t.T + "/data";
    os_pathat r;
    // An at-open refuses a link standing at the entry.
    ASSERT_EQ(os_pathat_resolve((D + "/f.txt").c_str(), OS_PATHAT_FOLLOW, &r), 0);
    fs::remove(D + "/f.txt");
    fs::create_symlink(t.T + "/outside/secret", D + "/f.txt");
    errno = 0;
    EXPECT_EQ(os_pathat_file_open(r, PL_OF_RO), nullptr);
    EXPECT_EQ(errno, ELOOP);
    // So does the local driver for an entry text, and an object text leads
    // straight to the object.
    errno = 0;
    EXPECT_EQ(os_file_open(os_pathat_entry_text(r).c_str(), PL_OF_RO), nullptr);
    EXPECT_EQ(errno, ELOOP);
    EXPECT_TRUE(os_path_is_entry_text(os_pathat_entry_text(r).c_str()));
    EXPECT_FALSE(os_path_is_entry_text(os_fd_text(r.dir.get()).c_str()));
    EXPECT_FALSE(os_path_is_entry_text("/proc/self/fd/3/a/b"));
    EXPECT_EQ(os_entry_text_real((os_pathat_entry_text(r) + "?q=1").c_str()), D + "/f.txt?q=1");
    // A file marked for deletion goes from the directory it was judged in,
    // wherever that directory went.
    fs::create_directories(D + "/x");
    ASSERT_EQ(os_pathat_resolve((D + "/x/made").c_str(), OS_PATHAT_FOLLOW, &r), 0);
    os_file *f = os_pathat_file_open(r, PL_OF_WO | PL_OF_CREAT);
    ASSERT_NE(f, nullptr);
    EXPECT_STREQ(os_file_name(f), (D + "/x/made").c_str());
    EXPECT_TRUE(os_file_set_close_del_at(f, 1, dup(r.dir.get()), r.name.c_str()));
    fs::rename(D + "/x", D + "/xd");
    fs::create_symlink("../outside", D + "/x");
    write_file(t.T + "/outside/made", "keep");
    EXPECT_TRUE(os_file_close(f));
    EXPECT_FALSE(fs::exists(D + "/xd/made"));
    EXPECT_EQ(read_all(t.T + "/outside/made"), "keep");
}

TEST(os_pathat_acts, a_directory_read_by_its_descriptor_and_a_walk_below_its_root)
{
    tree t;
    const std::string D = t.T + "/data";
    fs::create_directories(D + "/sub/deeper");
    write_file(D + "/sub/deeper/in", "x");
    os_dir *d = os_opendir_fd(open(D.c_str(), O_RDONLY | O_DIRECTORY), "/shown", nullptr, 0);
    ASSERT_NE(d, nullptr);
    EXPECT_STREQ(os_dir_path(d), "/shown");
    std::vector<std::string> names;
    while (os_dirent *e = os_readdir(d))
        names.push_back(e->name);
    os_closedir(d);
    EXPECT_NE(std::find(names.begin(), names.end(), "f.txt"), names.end());
    // The walk lists below its root; a directory turned into a link after
    // its entry was read is not entered.
    struct seen {
        std::vector<std::string> dirs;
        std::string T;
    } s{{}, t.T};
    auto proc = [](const char *dir, int32_t ev, int32_t, void *item, void *user) -> int32_t {
        auto *w = static_cast<seen *>(user);
        if (ev == OS_LSDIR_BEGIN) w->dirs.push_back(dir);
        if (ev == OS_LSDIR_ENTRY) w->dirs.push_back(static_cast<os_dirent *>(item)->name);
        if (ev == OS_LSDIR_ENTRY && !strcmp(static_cast<os_dirent *>(item)->name, "sub")) {
            fs::rename(w->T + "/data/sub", w->T + "/data/subd");
            fs::create_symlink(w->T + "/outside", w->T + "/data/sub");
        }
        return 0;
    };
    os_unique_fd root(open(D.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    os_lsdir_iterative_sort_at(root.get(), D.c_str(), 0, nullptr, 0, nullptr, nullptr, proc, &s);
    for (const std::string &dir : s.dirs) {
        EXPECT_EQ(dir.find(t.T + "/outside"), std::string::npos) << dir;
        EXPECT_NE(dir, "secret"); // an entry of the outside
        EXPECT_NE(dir, "deep");
    }
    EXPECT_EQ(std::count(s.dirs.begin(), s.dirs.end(), D + "/sub"), 1); // reported, not entered
}
