#include "libpal/os/os_stat.h"

#include <algorithm>
#include <filesystem>
#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <grp.h>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "common/log_capture.h"
#include "libpal/comm/verr.h"
#include "libpal/os/os_dir.h"
#include "libpal/memory/unique.h"
#include "libpal/os/os_file_util.h"
#include "vfile_peer.h"

using namespace vfile_test;

namespace
{

os_file_setstat record(uint32_t type, uint32_t mode, uint32_t uid, uint32_t gid, int64_t mtime)
{
    os_file_setstat r{};
    r.type = type;
    r.mode = mode;
    r.uid = uid;
    r.gid = gid;
    r.atime = mtime;
    r.mtime = mtime;
    return r;
}

std::string stat_line(const std::string &fmt, const std::string &path)
{
    return trim(run("stat -c " + q(fmt) + " " + q(path)));
}

} // namespace

TEST(os_stat, mode_text_matches_python)
{
    std::string expected =
        run("python3 -c \"import stat\n"
            "for t in (stat.S_IFDIR,stat.S_IFLNK,stat.S_IFBLK,stat.S_IFCHR,stat.S_IFIFO,"
            "stat.S_IFSOCK,stat.S_IFREG):\n"
            "  for p in range(4096): print(stat.filemode(t|p))\"");
    ASSERT_FALSE(expected.empty());
    std::string ours;
    const uint32_t types[] = {S_IFDIR, S_IFLNK, S_IFBLK, S_IFCHR, S_IFIFO, S_IFSOCK, S_IFREG};
    char buf[16];
    for (uint32_t t : types)
        for (uint32_t p = 0; p < 4096; ++p)
            ours += std::string(os_mode_str(t | p, buf, sizeof buf)) + "\n";
    EXPECT_EQ(ours, expected);
    EXPECT_STREQ(os_mode_str(0104755, buf, sizeof buf), "-rwsr-xr-x");
    EXPECT_STREQ(os_mode_str(041777, buf, sizeof buf), "drwxrwxrwt");
    EXPECT_STREQ(os_mode_str(0104644, buf, sizeof buf), "-rwSr--r--");
    EXPECT_STREQ(os_mode_str(0102644, buf, sizeof buf), "-rw-r-Sr--");
    log_capture cap;
    EXPECT_STREQ(os_mode_str(0755, buf, 10), ""); // no room for ten letters
}

TEST(os_stat, attribute_text)
{
    struct row {
        uint32_t attr;
        const char *text;
    };
    const row rows[] = {
        {0x21, "ar-------"}, {0xFFFFFFFF, "---------"}, {0, "---------"},
        {0x10, "----d----"}, {0x4D37, "arhsdcetl"},     {0x400, "--------l"},
    };
    char buf[16];
    for (const row &r : rows)
        EXPECT_STREQ(os_wattr_str(r.attr, buf, sizeof buf), r.text) << r.attr;
    os_file_stat st{};
    st.type = OS_FT_FILE | OS_FT_MARK_WATTR;
    st.mode = 0x21;
    EXPECT_STREQ(os_stat_mode_str(&st, buf, sizeof buf), "ar-------");
    st.type = OS_FT_FILE;
    st.mode = 0100644;
    EXPECT_STREQ(os_stat_mode_str(&st, buf, sizeof buf), "-rw-r--r--");
}

TEST(os_stat, status_agrees_with_coreutils)
{
    temp_dir dir;
    write_file(dir.file("reg"), std::string(5000, 'r'));
    mkdir(dir.file("dir").c_str(), 0750);
    symlink("reg", dir.file("lnk").c_str());
    mkfifo(dir.file("fifo").c_str(), 0600);
    struct row {
        std::string path;
        bool follow;
        uint32_t type;
    };
    const row rows[] = {
        {dir.file("reg"), true, 2},
        {dir.file("dir"), true, 1},
        {dir.file("lnk"), false, 0x102},
        {dir.file("lnk"), true, 2},
        {dir.file("fifo"), true, 3},
        {"/dev/null", true, 3},
        {"/", true, 1},
    };
    for (const row &r : rows) {
        os_file_stat st;
        memset(&st, 0xA5, sizeof st);
        ASSERT_EQ(r.follow ? os_stat(r.path.c_str(), &st) : os_lstat(r.path.c_str(), &st), 0)
            << r.path;
        EXPECT_EQ(st.type, r.type) << r.path;
        std::ostringstream ours;
        ours << std::hex << st.mode << std::dec << " " << st.uid << " " << st.gid << " " << st.size
             << " " << st.atime.sec << " " << st.mtime.sec << " " << st.ctime.sec << " " << st.nlink
             << " " << st.dev << " " << st.ino << " " << st.blksize << " " << st.blocks;
        std::string fmt = "%f %u %g %s %X %Y %Z %h %d %i %o %b";
        std::string peer = trim(
            run("stat " + std::string(r.follow ? "-L " : "") + "-c " + q(fmt) + " " + q(r.path)));
        EXPECT_EQ(ours.str(), peer) << r.path;
        std::string ns =
            trim(run("stat " + std::string(r.follow ? "-L " : "") + "-c %.9Y " + q(r.path)));
        EXPECT_EQ(ns.substr(ns.size() - 9), [&] {
            char b[16];
            snprintf(b, sizeof b, "%09u", st.mtime.nsec);
            return std::string(b);
        }()) << r.path;
        // Reserved words and the padding after each time are zero.
        const auto *bytes = reinterpret_cast<const uint8_t *>(&st);
        EXPECT_EQ(st.reserved, 0u);
        for (size_t off : {offsetof(os_file_stat, atime), offsetof(os_file_stat, mtime),
                           offsetof(os_file_stat, ctime)})
            for (size_t i = 12; i < sizeof(os_ftime); ++i)
                EXPECT_EQ(bytes[off + i], 0) << off;
        for (uint8_t b : st.reserved2)
            EXPECT_EQ(b, 0);
    }
    struct stat os;
    os_file_stat st{};
    st.type = OS_FT_DIR | OS_FT_MARK_WATTR;
    st.mode = 0x10;
    os_file_stat_to_os(&st, &os);
    EXPECT_EQ(os.st_mode, 040775u);
    st.type = OS_FT_FILE | OS_FT_MARK_WATTR;
    os_file_stat_to_os(&st, &os);
    EXPECT_EQ(os.st_mode, 0100775u);

    EXPECT_TRUE(os_same_file(dir.file("reg").c_str(), dir.file("lnk").c_str()));
    EXPECT_FALSE(os_same_file(dir.file("reg").c_str(), dir.file("dir").c_str()));
    EXPECT_FALSE(os_file_is_empty(dir.file("reg").c_str()));
    EXPECT_TRUE(os_file_is_empty(dir.file("missing").c_str()));
    EXPECT_EQ(os_lchmod(dir.file("lnk").c_str(), 0600), -1); // never through the link
    EXPECT_EQ(stat_line("%a", dir.file("reg")), "644");
    EXPECT_EQ(os_lchmod(dir.file("reg").c_str(), 0600), 0);
    EXPECT_EQ(stat_line("%a", dir.file("reg")), "600");
}

TEST(os_stat, renames)
{
    temp_dir dir;
    std::string a = dir.file("a"), b = dir.file("b");
    write_file(a, "A");
    write_file(b, "B");
    errno = 0;
    EXPECT_EQ(os_rename2(a.c_str(), b.c_str(), 0x100), -1); // only the low byte counts
    EXPECT_EQ(errno, EEXIST);
    EXPECT_EQ(read_file(a), "A");
    EXPECT_EQ(read_file(b), "B");
    EXPECT_EQ(os_rename(a.c_str(), b.c_str()), 0);
    EXPECT_EQ(read_file(b), "A");
    EXPECT_NE(access(a.c_str(), F_OK), 0);
    EXPECT_EQ(os_rename2(b.c_str(), a.c_str(), 0), 0);
    EXPECT_EQ(read_file(a), "A");
}

TEST(os_stat, restore_records)
{
    if (geteuid() != 0) GTEST_SKIP() << "needs root";
    temp_dir dir;
    // A regular file with set-user-id and another owner.
    std::string f = dir.file("f");
    os_file_setstat rec = record(OS_FT_FILE, 04755, 1, 1, 1700000000);
    EXPECT_EQ(os_create_file_or_dir(f.c_str(), &rec), 0);
    EXPECT_EQ(stat_line("%a %u %Y %s", f), "4755 1 1700000000 0");

    // A link at the path to a file elsewhere: that file is left alone.
    std::string elsewhere = dir.file("elsewhere");
    write_file(elsewhere, "secret");
    chmod(elsewhere.c_str(), 0600);
    std::string before = stat_line("%a %u %g %Y", elsewhere);
    std::string trap = dir.file("trap");
    symlink(elsewhere.c_str(), trap.c_str());
    rec = record(OS_FT_FILE, 0666, 1, 1, 1700000000);
    EXPECT_EQ(os_create_file_or_dir(trap.c_str(), &rec), 0);
    EXPECT_EQ(read_file(elsewhere), "secret");
    EXPECT_EQ(stat_line("%a %u %g %Y", elsewhere), before);
    EXPECT_EQ(stat_line("%F %a %u", trap), "regular empty file 666 1");

    // A second name of that file, and a FIFO: replaced, not opened.
    std::string hard = dir.file("hard");
    ASSERT_EQ(link(elsewhere.c_str(), hard.c_str()), 0);
    EXPECT_EQ(os_create_file_or_dir(hard.c_str(), &rec), 0);
    EXPECT_EQ(read_file(elsewhere), "secret");
    EXPECT_EQ(stat_line("%a %u %h", elsewhere), "600 0 1");
    std::string fifo = dir.file("fifo");
    mkfifo(fifo.c_str(), 0600);
    EXPECT_EQ(os_create_file_or_dir(fifo.c_str(), &rec), 0);
    EXPECT_EQ(stat_line("%F", fifo), "regular empty file");

    // A plain regular file is truncated in place.
    std::string plain = dir.file("plain");
    write_file(plain, "old");
    std::string ino = stat_line("%i", plain);
    EXPECT_EQ(os_create_file_or_dir(plain.c_str(), &rec), 0);
    EXPECT_EQ(stat_line("%i %s", plain), ino + " 0");

    // A link record over an empty directory replaces it.
    std::string d = dir.file("d");
    mkdir(d.c_str(), 0755);
    os_file_setstat lrec = record(OS_FT_LINK, 0777, 0, 0, 1600000000);
    lrec.link_target = "target/x";
    EXPECT_EQ(os_create_file_or_dir(d.c_str(), &lrec), 0);
    char target[64];
    EXPECT_EQ(os_readlink(d.c_str(), target, sizeof target), 8);
    EXPECT_STREQ(target, "target/x");
    EXPECT_EQ(stat_line("%Y", d), "1600000000"); // the link's own time

    // The junction mark.
    lrec.type |= OS_FT_MARK_JUNCTION;
    {
        log_capture cap;
        errno = 0;
        EXPECT_EQ(os_create_file_or_dir(dir.file("j").c_str(), &lrec), -1);
        EXPECT_EQ(errno, os_verr_to_errno(VERR_NOT_SUPPORTED));
        EXPECT_TRUE(cap.contains("os_create_junction [" + dir.file("j") +
                                 "]->[target/x] error: not supported"));
    }

    // A directory record: the chain is made, owner and mode applied.
    std::string deep = dir.file("x/y/z");
    os_file_setstat drec = record(OS_FT_DIR, 02750, 1, 2, 1500000000);
    EXPECT_EQ(os_create_file_or_dir(deep.c_str(), &drec), 0);
    EXPECT_EQ(stat_line("%a %u %g %Y", deep), "2750 1 2 1500000000");

    // Specs.
    std::string s1 = dir.file("s1") + std::string("\0\0", 2);
    EXPECT_EQ(os_create_from_spec(s1.c_str(), &rec), 0);
    EXPECT_EQ(stat_line("%a", dir.file("s1")), "666");
    std::string ss = dir.file("s1") + std::string("\0S\0n\0\0", 6);
    EXPECT_EQ(os_create_from_spec(ss.c_str(), &rec), -1);
    EXPECT_EQ(errno, os_verr_to_errno(VERR_NOT_SUPPORTED));
    std::string s2 = dir.file("s1") + std::string("\0X\0\0", 4);
    EXPECT_EQ(os_create_from_spec(s2.c_str(), &rec), -1);
    EXPECT_EQ(errno, os_verr_to_errno(VERR_INVALID_PARAMETER));
}

// A restore that cannot be made leaves what stood at the name as it was,
// and no temporary name beside it.
TEST(os_stat, a_restore_that_fails_keeps_what_stood_there)
{
    temp_dir dir;
    std::string f = dir.file("f"), full = dir.file("full"), hard = dir.file("hard");
    write_file(f, "kept");
    mkdir(full.c_str(), 0755);
    write_file(full + "/in", "x");
    os_file_setstat lrec = record(OS_FT_LINK, 0777, getuid(), getgid(), 1600000000);
    // A link with no target (symlink(2) refuses it), over a file.
    lrec.link_target = "";
    EXPECT_EQ(os_create_file_or_dir(f.c_str(), &lrec), -1);
    EXPECT_EQ(errno, ENOENT);
    // A link or a file over a directory that holds entries.
    lrec.link_target = "t";
    EXPECT_EQ(os_create_file_or_dir(full.c_str(), &lrec), -1);
    EXPECT_EQ(errno, EEXIST);
    os_file_setstat frec = record(OS_FT_FILE, 0644, getuid(), getgid(), 1600000000);
    EXPECT_EQ(os_create_file_or_dir(full.c_str(), &frec), -1);
    EXPECT_EQ(errno, EISDIR);
    // A junction, never made, over a file.
    lrec.type |= OS_FT_MARK_JUNCTION;
    {
        log_capture cap;
        EXPECT_EQ(os_create_file_or_dir(f.c_str(), &lrec), -1);
    }
    EXPECT_EQ(read_file(f), "kept");
    EXPECT_EQ(read_file(full + "/in"), "x");
    // A file record over a second name of a file: a new file there, the
    // other name's data untouched.
    ASSERT_EQ(link(f.c_str(), hard.c_str()), 0);
    EXPECT_EQ(os_create_file_or_dir(hard.c_str(), &frec), 0);
    EXPECT_EQ(read_file(f), "kept");
    EXPECT_EQ(stat_line("%h %s", f) + " " + stat_line("%h %s %a", hard), "1 4 1 0 644");
    std::vector<std::string> names;
    for (const auto &e : std::filesystem::directory_iterator(dir.str()))
        names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"f", "full", "hard"}));
}

// os_replace_at: the new entry takes the name in one rename, an empty
// directory gives its place only when asked, and a failed make or rename
// leaves the name and no temporary entry.
TEST(os_stat, replace_at_puts_the_entry_in_place_or_changes_nothing)
{
    temp_dir dir;
    os_unique_fd d(open(dir.str().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(d);
    write_file(dir.file("x"), "old");
    mkdir(dir.file("e").c_str(), 0755);
    auto make = [](int at, const char *tmp, void *text) -> int32_t {
        int fd = openat(at, tmp, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        if (fd < 0) return -1;
        const char *t = static_cast<const char *>(text);
        bool ok = write(fd, t, strlen(t)) == (ssize_t)strlen(t);
        close(fd);
        return ok ? 0 : -1;
    };
    auto fail = [](int, const char *, void *) -> int32_t {
        errno = ENOSPC;
        return -1;
    };
    char text_new[] = "new";
    EXPECT_EQ(os_replace_at(d.get(), "x", false, fail, nullptr), -1);
    EXPECT_EQ(errno, ENOSPC);
    EXPECT_EQ(read_file(dir.file("x")), "old");
    EXPECT_EQ(os_replace_at(d.get(), "x", false, make, text_new), 0);
    EXPECT_EQ(read_file(dir.file("x")), "new");
    EXPECT_EQ(os_replace_at(d.get(), "e", false, make, text_new), -1);
    EXPECT_EQ(errno, EISDIR);
    EXPECT_TRUE(std::filesystem::is_directory(dir.file("e")));
    write_file(dir.file("e/in"), "x");
    EXPECT_EQ(os_replace_at(d.get(), "e", true, make, text_new), -1);
    EXPECT_EQ(read_file(dir.file("e/in")), "x");
    std::filesystem::remove(dir.file("e/in"));
    EXPECT_EQ(os_replace_at(d.get(), "e", true, make, text_new), 0);
    EXPECT_EQ(read_file(dir.file("e")), "new");
    std::vector<std::string> names;
    for (const auto &e : std::filesystem::directory_iterator(dir.str()))
        names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"e", "x"}));
}

TEST(os_stat, records_without_times_keep_them)
{
    temp_dir dir;
    std::string d = dir.file("d"), l = dir.file("l");
    mkdir(d.c_str(), 0755);
    symlink("nowhere", l.c_str());
    os_file_times t{{1400000000, 0}, {1400000001, 0}, {0, 0}};
    ASSERT_EQ(os_utime(d.c_str(), &t), 0);
    ASSERT_EQ(os_lutime(l.c_str(), &t), 0);
    os_file_setstat rec = record(OS_FT_DIR, 0700, getuid(), getgid(), 0);
    EXPECT_EQ(os_create_file_or_dir(d.c_str(), &rec), 0);
    EXPECT_EQ(stat_line("%X %Y %a", d), "1400000000 1400000001 700");
    os_set_file_lstat(l.c_str(), &rec); // the mode cannot be set on a link
    EXPECT_EQ(stat_line("%X %Y", l), "1400000000 1400000001");

    // On an open file, too.
    std::string f = dir.file("f");
    write_file(f, "x");
    ASSERT_EQ(os_utime(f.c_str(), &t), 0);
    os_file *file = os_file_open(f.c_str(), PL_OF_RW);
    rec.type = OS_FT_FILE;
    rec.mode = 0640;
    EXPECT_EQ(os_set_file_fstat(file, &rec), 0);
    os_file_close(file);
    EXPECT_EQ(stat_line("%X %Y %a", f), "1400000000 1400000001 640");
}

namespace
{
// Runs as an unprivileged user that owns path: the owner change fails.
int apply_without_chown_right(const char *path)
{
    if (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0) return 2;
    log_capture cap;
    os_file_setstat rec = record(OS_FT_FILE, 06755, 0, 0, 1700000000);
    int rc = os_set_file_lstat(path, &rec);
    if (rc != -1) return 3;
    if (!cap.contains("lchown [")) return 4;
    if (cap.contains("lchmod [") || cap.contains("lutime [")) return 5;
    return 0;
}
} // namespace

TEST(os_stat, apply_without_the_right_to_change_owners)
{
    if (geteuid() != 0) GTEST_SKIP() << "needs root to make the unprivileged owner";
    temp_dir dir;
    chmod(dir.path().c_str(), 0755);
    std::string f = dir.file("mine");
    write_file(f, "x");
    ASSERT_EQ(chown(f.c_str(), 65534, 65534), 0);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) _exit(apply_without_chown_right(f.c_str()));
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(stat_line("%a %u %Y", f), "755 65534 1700000000");
}

TEST(os_stat, unique_and_temporary_files)
{
    temp_dir dir;
    char name[4096] = "untouched";
    errno = 0;
    EXPECT_EQ(os_file_create_unique(dir.file("missing/pre").c_str(), name, sizeof name), nullptr);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_STREQ(name, "untouched");

    mode_t old = umask(0);
    os_file *f = os_file_create_unique(dir.file("pre").c_str(), name, sizeof name);
    umask(old);
    ASSERT_NE(f, nullptr);
    std::string n = name;
    ASSERT_EQ(n.size(), dir.file("pre").size() + 17);
    EXPECT_EQ(n.substr(0, dir.file("pre_").size()), dir.file("pre_"));
    for (char c : n.substr(n.size() - 16))
        EXPECT_TRUE(isalnum(static_cast<unsigned char>(c)));
    EXPECT_EQ(stat_line("%a %s", n), "600 0");
    EXPECT_EQ(os_file_write(f, "w", 1), 1);
    os_file_close(f);

    for (const char *ext : {".txt", "txt"}) {
        char path[4096];
        ASSERT_EQ(os_file_create_temp(dir.path().c_str(), ext, path, sizeof path), 0);
        std::string p = path;
        EXPECT_EQ(p.substr(0, dir.path().size() + 1), dir.path() + "/");
        EXPECT_EQ(p.size(), dir.path().size() + 1 + 15 + 4);
        EXPECT_EQ(p.substr(p.size() - 4), ".txt");
        EXPECT_EQ(stat_line("%a %s", p), "600 0");
    }
    char path[4096];
    ASSERT_EQ(os_file_create_temp(dir.path().c_str(), nullptr, path, sizeof path), 0);
    EXPECT_EQ(strlen(path), dir.path().size() + 16);
    EXPECT_EQ(os_file_create_temp(dir.file("missing").c_str(), "x", path, sizeof path), -1);
}

TEST(os_stat, lexical_resolution_agrees_with_realpath)
{
    struct row {
        const char *base;
        const char *rel;
    };
    const row rows[] = {
        {"/srv/a", "b"},       {"/srv/a", "b/../c"}, {"/srv/a", "/etc/x"}, {"/srv/a", "../../.."},
        {"/srv/a", "./b/./c"}, {"/", "x/y"},         {"/srv/a", "b//c/"},  {"/srv/a/", "b"},
        {"/srv", "../x/../y"}, {"/srv/a", "."},      {"/", "."},
    };
    for (const row &r : rows) {
        char out[4096];
        realpath_mt(r.base, r.rel, out, sizeof out);
        std::string peer =
            trim(run("cd / && realpath -m -s " +
                     q(r.rel[0] == '/' ? std::string(r.rel) : std::string(r.base) + "/" + r.rel)));
        EXPECT_EQ(std::string(out), peer) << r.base << " " << r.rel;
    }
    // ".." keeps the separator before the removed component.
    struct up {
        const char *base;
        const char *out;
    };
    const up ups[] = {{"/srv/a", "/srv/"}, {"/srv/a/", "/srv/"}, {"/", "/"}, {"/srv", "/"}};
    for (const up &u : ups) {
        char out[4096];
        EXPECT_STREQ(realpath_mt(u.base, "..", out, sizeof out), u.out) << u.base;
    }
}

TEST(os_stat, links_and_working_directory)
{
    temp_dir dir;
    mkdir(dir.file("sub").c_str(), 0755);
    write_file(dir.file("sub/t"), "t");
    symlink("t", dir.file("sub/rel").c_str());
    symlink("/etc/hostname", dir.file("abs").c_str());
    char out[4096] = "untouched";
    EXPECT_EQ(os_readlink_abs(dir.file("sub/t").c_str(), out, sizeof out), -1);
    EXPECT_STREQ(out, "untouched");
    EXPECT_EQ(os_readlink_abs(dir.file("sub/rel").c_str(), out, sizeof out), 0);
    EXPECT_EQ(std::string(out), dir.file("sub/t"));
    EXPECT_EQ(os_readlink_abs(dir.file("abs").c_str(), out, sizeof out), 0);
    EXPECT_STREQ(out, "/etc/hostname");
    char small[4];
    EXPECT_EQ(os_readlink_imp(dir.file("abs").c_str(), small, sizeof small), 3);
    EXPECT_STREQ(small, "/et");

    char cwd_before[4096];
    ASSERT_NE(getcwd(cwd_before, sizeof cwd_before), nullptr);
    os_cwd_mutex_init();
    EXPECT_EQ(std::string(os_realpath_in("rel", dir.file("sub").c_str(), out, sizeof out)),
              trim(run("realpath " + q(dir.file("sub/t")))));
    strcpy(out, "untouched");
    EXPECT_STREQ(os_realpath_in("rel", dir.file("nodir").c_str(), out, sizeof out), "untouched");
    os_cwd_mutex_exit();
    char cwd_after[4096];
    ASSERT_NE(getcwd(cwd_after, sizeof cwd_after), nullptr);
    EXPECT_STREQ(cwd_after, cwd_before);
}

TEST(os_stat, touch)
{
    temp_dir dir;
    std::string f = dir.file("f");
    write_file(f, "keep");
    os_file_times t{{1400000000, 0}, {1400000000, 0}, {0, 0}};
    os_utime(f.c_str(), &t);
    EXPECT_EQ(os_touch(f.c_str()), 0);
    EXPECT_EQ(read_file(f), "keep");
    EXPECT_EQ(stat_line("%Y", f), "1400000000");
    EXPECT_EQ(os_touch("bare_name_without_separator"), -1);
    mode_t old = umask(022);
    EXPECT_EQ(os_touch(dir.file("a/b/c").c_str()), 0);
    umask(old);
    EXPECT_EQ(stat_line("%F %a", dir.file("a/b/c")), "regular empty file 644");
    EXPECT_EQ(os_touch(dir.file("a").c_str()), -1); // a directory stands there
}

TEST(os_stat, command_line_join)
{
    const char *args[] = {"/usr/bin/yxd", "-c", "my conf.ini", "-x", "a;b"};
    char out[256];
    os_cmdline_join(5, const_cast<char *const *>(args), out, sizeof out);
    // The shell splits the line back into the same arguments.
    std::string back =
        run("python3 -c \"import shlex,sys; print('|'.join(shlex.split(sys.argv[1])))\" " + q(out));
    EXPECT_EQ(trim(back), "/usr/bin/yxd|-c|my conf.ini|-x|a;b") << out;
    char small[8];
    log_capture cap;
    EXPECT_STREQ(os_cmdline_join(5, const_cast<char *const *>(args), small, sizeof small), "");
}

// Entries made through a held directory are set up through it: its path is
// longer than any path text may be, so only the directory reaches them.
TEST(os_stat, entries_made_at_a_directory_are_set_through_it)
{
    temp_dir dir;
    int d = open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(d, 0);
    const std::string part(200, 'p');
    for (int i = 0; i < 25; i++) { // 5,000 characters below the temporary folder
        ASSERT_EQ(mkdirat(d, part.c_str(), 0755), 0);
        int next = openat(d, part.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        close(d);
        ASSERT_GE(next, 0);
        d = next;
    }
    struct row {
        const char *name;
        uint32_t type;
        uint32_t mode;
    } rows[] = {{"sub", OS_FT_DIR, 0710}, {"file", OS_FT_FILE, 0640}, {"link", OS_FT_MARK_LINK, 0}};
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        os_file_setstat rec = record(r.type, r.mode, getuid(), getgid(), 1500000000);
        rec.link_target = "file";
        EXPECT_EQ(os_create_file_or_dir_at(d, r.name, &rec), 0);
        struct stat st;
        ASSERT_EQ(fstatat(d, r.name, &st, AT_SYMLINK_NOFOLLOW), 0);
        EXPECT_EQ(st.st_mtime, 1500000000);
        if (r.type != OS_FT_MARK_LINK) EXPECT_EQ(st.st_mode & 07777, r.mode);
        else EXPECT_TRUE(S_ISLNK(st.st_mode));
    }
    close(d);
    // Deeper than path texts reach: removed by a tool that walks by directory.
    EXPECT_EQ(std::system(("rm -rf " + q(dir.file(part))).c_str()), 0);
}
