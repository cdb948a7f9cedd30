#include "libpal/os/os_dir.h"

#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "posix/child_util.h"
#include "vfile_peer.h"

namespace
{

using vfile_test::q;
using vfile_test::run;

// Every accepted entry of a listing: name -> type.
std::map<std::string, uint32_t> list(const std::string &path, uint32_t flags,
                                     std::map<std::string, std::string> *links = nullptr)
{
    std::map<std::string, uint32_t> out;
    os_dir *d = os_opendir2(path.c_str(), nullptr, flags);
    EXPECT_NE(d, nullptr) << path;
    if (!d) return out;
    while (os_dirent *e = os_readdir(d)) {
        out[e->name] = e->stat.type;
        if (links) (*links)[e->name] = e->link;
    }
    EXPECT_EQ(errno, 0);
    os_closedir(d);
    return out;
}

std::vector<std::string> read_names(os_dir *d, size_t max = SIZE_MAX)
{
    std::vector<std::string> names;
    while (names.size() < max) {
        os_dirent *e = os_readdir(d);
        if (!e) break;
        names.push_back(e->name);
    }
    return names;
}

} // namespace

TEST(os_dir, entry_types_marks_and_type_filters)
{
    vfile_test::temp_dir dir;
    const std::string d = dir.path();
    vfile_test::write_file(dir.file("f"), std::string(4096, 'f'));
    mkdir(dir.file("sub").c_str(), 0755);
    mkdir(dir.file("sub/x").c_str(), 0755);
    mkdir(dir.file("empty").c_str(), 0755);
    symlink("sub", dir.file("L").c_str());
    symlink("f", dir.file("lf").c_str());
    symlink("nowhere", dir.file("dangling").c_str());
    run("truncate -s 1G " + q(dir.file("sp")));
    mkfifo(dir.file("p").c_str(), 0600);

    std::map<std::string, std::string> links;
    auto all = list(d, 0x20, &links);
    std::map<std::string, uint32_t> want = {{".", 0x1001},       {"f", 2},      {"sub", 0x1001},
                                            {"empty", 1},        {"L", 0x101},  {"lf", 0x102},
                                            {"dangling", 0x102}, {"sp", 0x402}, {"p", 3}};
    want[".."] = all[".."];        // the parent holds whatever it holds
    EXPECT_EQ(all[".."], 0x1001u); // /tmp holds directories
    EXPECT_EQ(all, want);
    EXPECT_EQ(links["L"], "sub");
    EXPECT_EQ(links["dangling"], "nowhere");
    EXPECT_EQ(links["f"], "");
    // Absolute link targets.
    list(d, 0x2, &links);
    EXPECT_EQ(links["L"], d + "/sub");
    EXPECT_EQ(links["lf"], d + "/f");

    // Without 0x20 no probe mark; 0x200 alone keeps the directories, 0x100
    // alone the rest (a link to a directory goes with the rest).
    EXPECT_EQ(list(d, 0)["sub"], 1u);
    std::vector<std::string> dirs, rest, both;
    for (const auto &kv : list(d, 0x200))
        dirs.push_back(kv.first);
    for (const auto &kv : list(d, 0x100))
        rest.push_back(kv.first);
    for (const auto &kv : list(d, 0x300))
        both.push_back(kv.first);
    EXPECT_EQ(dirs, (std::vector<std::string>{".", "..", "empty", "sub"}));
    EXPECT_EQ(rest, (std::vector<std::string>{"L", "dangling", "f", "lf", "p", "sp"}));
    EXPECT_EQ(both.size(), all.size());

    // One path at a time: a link is 0x102 whatever it names.
    os_dirent *e = static_cast<os_dirent *>(calloc(1, sizeof(os_dirent)));
    ASSERT_EQ(os_ldirent(dir.file("L").c_str(), 0, e), 0);
    EXPECT_EQ(e->stat.type, 0x102u);
    EXPECT_STREQ(e->link, "sub");
    EXPECT_STREQ(e->name, "L");
    ASSERT_EQ(os_ldirent(dir.file("L").c_str(), 0x2, e), 0);
    EXPECT_EQ(std::string(e->link), d + "/sub");
    ASSERT_EQ(os_ldirent((dir.file("sub") + "/").c_str(), 0x20, e), 0);
    EXPECT_EQ(e->stat.type, 0x1001u);
    EXPECT_STREQ(e->name, "sub");
    ASSERT_EQ(os_ldirent(dir.file("empty").c_str(), 0x20, e), 0);
    EXPECT_EQ(e->stat.type, 1u);
    ASSERT_EQ(os_ldirent(dir.file("f").c_str(), 0, e), 0);
    EXPECT_EQ(e->stat.size, 4096u);
    EXPECT_EQ(os_ldirent(dir.file("none").c_str(), 0, e), -1);
    free(e);

    // The probe alone: links and files are no subdirectories.
    EXPECT_EQ(os_dir_is_has_subdir(d.c_str()), 1);
    EXPECT_EQ(os_dir_is_has_subdir(dir.file("sub/x").c_str()), 0);
    mkdir(dir.file("onlylink").c_str(), 0755);
    symlink("..", dir.file("onlylink/up").c_str());
    vfile_test::write_file(dir.file("onlylink/file"), "");
    EXPECT_EQ(os_dir_is_has_subdir(dir.file("onlylink").c_str()), 0);
    EXPECT_EQ(os_dir_is_has_subdir(dir.file("none").c_str()), -1);
}

TEST(os_dir, status_fields_agree_with_stat)
{
    vfile_test::temp_dir dir;
    vfile_test::write_file(dir.file("a"), "12345");
    symlink("a", dir.file("l").c_str());
    os_dir *d = os_opendir(dir.path().c_str());
    ASSERT_NE(d, nullptr);
    while (os_dirent *e = os_readdir(d)) {
        if (std::string(e->name) == "..")
            continue; // the shared temp directory changes under other tests
        std::string peer =
            vfile_test::trim(run("stat -c '%s %i %h %u %X %Y' " + q(dir.file(e->name))));
        char mine[256];
        snprintf(mine, sizeof mine, "%llu %llu %u %u %lld %lld", (unsigned long long)e->stat.size,
                 (unsigned long long)e->stat.ino, e->stat.nlink, e->stat.uid,
                 (long long)e->stat.atime.sec, (long long)e->stat.mtime.sec);
        if (std::string(e->name) == "l") {
            // reading the link for its target sets the link's own access time
            snprintf(mine, sizeof mine, "%llu %llu %lld", (unsigned long long)e->stat.size,
                     (unsigned long long)e->stat.ino, (long long)e->stat.mtime.sec);
            peer = vfile_test::trim(run("stat -c '%s %i %Y' " + q(dir.file(e->name))));
        }
        EXPECT_EQ(std::string(mine), peer) << e->name; // of the entry itself, not followed
    }
    os_closedir(d);
}

TEST(os_dir, positions_seek_and_replay)
{
    vfile_test::temp_dir dir;
    for (const char *n : {"a.log", "b.txt", "c.core", "d.log", "e", "f.txt"})
        vfile_test::write_file(dir.file(n), "x");
    for (const char *filter : {(const char *)nullptr, "*.log|*.txt"}) {
        SCOPED_TRACE(filter ? filter : "(none)");
        os_dir *d = os_opendir_filter(dir.path().c_str(), filter);
        ASSERT_NE(d, nullptr);
        auto first = read_names(d);
        EXPECT_EQ(os_telldir(d), 8u); // raw entries, "." and ".." included
        EXPECT_EQ(os_seekdir(d, 0), 0);
        EXPECT_EQ(os_telldir(d), 0u);
        EXPECT_EQ(read_names(d), first); // the same names in the same order

        // Back to a position taken on the way.
        os_seekdir(d, 0);
        read_names(d, 2);
        uint64_t mark = os_telldir(d);
        auto tail = read_names(d);
        os_seekdir(d, mark);
        EXPECT_EQ(read_names(d), tail);
        os_seekdir(d, 3);
        EXPECT_EQ(os_telldir(d), 3u);
        os_seekdir(d, 1); // backward
        EXPECT_EQ(os_telldir(d), 1u);

        // Past the end: the position stays there, the next read is the end.
        EXPECT_EQ(os_seekdir(d, 1000), 0);
        EXPECT_EQ(os_telldir(d), 1000u);
        errno = EINVAL;
        EXPECT_EQ(os_readdir(d), nullptr);
        EXPECT_EQ(errno, 0);
        EXPECT_EQ(os_telldir(d), 1000u);
        os_closedir(d);
    }
}

TEST(os_dir, mount_points_carry_the_mark)
{
    std::map<std::string, std::string> links;
    auto all = list("/", 0x10000, &links);
    std::string root_dev = vfile_test::trim(run("stat -c %d /"));
    std::string peer = run("find / -mindepth 1 -maxdepth 1 -printf '%D %f\\n'");
    std::map<std::string, bool> other_dev;
    size_t pos = 0;
    while (pos < peer.size()) {
        size_t nl = peer.find('\n', pos);
        std::string line = peer.substr(pos, nl - pos);
        pos = nl + 1;
        size_t sp = line.find(' ');
        other_dev[line.substr(sp + 1)] = line.substr(0, sp) != root_dev;
    }
    size_t marked = 0;
    for (const auto &kv : all) {
        if (kv.first == "." || kv.first == "..") continue;
        bool mark = (kv.second & 0x100) && links[kv.first] == ".";
        EXPECT_EQ(mark, other_dev[kv.first]) << kv.first;
        marked += mark;
    }
    EXPECT_GT(marked, 0u); // /proc at least
    // Without the flag a mount point is a plain directory.
    EXPECT_EQ(list("/", 0)["proc"], 1u);
}

TEST(os_dir, attribute_text_escapes_names)
{
    vfile_test::temp_dir dir;
    if (!vfile_test::has_user_xattr(dir.path())) GTEST_SKIP() << "no user xattrs on this file system";
    const std::string f = dir.file("f");
    vfile_test::write_file(f, "");
    ASSERT_EQ(setxattr(f.c_str(), "user.plain", "abc", 3, 0), 0);
    ASSERT_EQ(setxattr(f.c_str(), "user.a\tb\nc", "1", 1, 0), 0);
    ASSERT_EQ(setxattr(f.c_str(), "user.back\\slash", "", 0, 0), 0);
    os_dir *d = os_opendir2(dir.path().c_str(), "f", 0x4);
    ASSERT_NE(d, nullptr);
    os_dirent *e = os_readdir(d);
    ASSERT_NE(e, nullptr);
    ASSERT_NE(e->xattr, nullptr);
    std::vector<std::string> lines;
    for (char *p = e->xattr; *p;) {
        char *nl = strchr(p, '\n');
        ASSERT_NE(nl, nullptr);
        lines.emplace_back(p, nl);
        p = nl + 1;
    }
    std::sort(lines.begin(), lines.end());
    EXPECT_EQ(lines, (std::vector<std::string>{"user.a\\tb\\nc\tX\t1", "user.back\\\\slash\tX\t0",
                                               "user.plain\tX\t3"}));
    EXPECT_EQ(os_readdir(d), nullptr);
    os_closedir(d);

    errno = 0;
    EXPECT_EQ(os_opendir_hash(dir.path().c_str(), nullptr, "sha1", 10, 0x40), nullptr);
    EXPECT_EQ(errno, EINVAL);
}

TEST(os_dir, hashes_of_unreadable_files_are_error_texts)
{
    if (geteuid() != 0) GTEST_SKIP() << "needs root to build the fixture";
    vfile_test::temp_dir dir;
    chmod(dir.path().c_str(), 0755);
    vfile_test::write_file(dir.file("secret"), "s");
    chmod(dir.file("secret").c_str(), 0600);
    vfile_test::write_file(dir.file("open"), "o");
    chmod(dir.file("open").c_str(), 0644);
    std::string path = dir.path();
    int rc = posix_test::in_child([&] {
        if (setresuid(65534, 65534, 65534) != 0) return 10;
        os_dir *d = os_opendir_hash(path.c_str(), "secret|open", "crc32c", 100, 0x40);
        if (!d) return 11;
        int seen = 0;
        while (os_dirent *e = os_readdir(d)) {
            std::string n = e->name, h = e->hash;
            if (n == "secret" && h == "E=-38") ++seen;
            if (n == "open" && h.size() == 8) ++seen;
        }
        os_closedir(d);
        return seen == 2 ? 0 : 1;
    });
    EXPECT_EQ(rc, 0);
}
