#include "libpal/os/os_dir.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/log_capture.h"
#include "libpal/comm/posix/errno_map.h"
#include "posix/child_util.h"
#include "vfile_peer.h"

namespace
{

using vfile_test::q;
using vfile_test::run;

struct event {
    std::string dir;
    int32_t ev;
    int32_t status;
    std::string name;
    uint32_t type;
    std::string link, xattr, hash;
};

struct recorder {
    std::vector<event> events;
    uint64_t dropped = UINT64_MAX;
    std::function<int32_t(const event &)> on_entry;
};

int32_t record(const char *dir, int32_t ev, int32_t status, void *item, void *user)
{
    auto *r = static_cast<recorder *>(user);
    event e{dir ? dir : "(null)", ev, status, "", 0, "", "", ""};
    if (ev == OS_LSDIR_ENTRY) {
        auto *d = static_cast<os_dirent *>(item);
        e.name = d->name;
        e.type = d->stat.type;
        e.link = d->link;
        e.xattr = d->xattr ? d->xattr : "";
        e.hash = d->hash;
    }
    if (ev == OS_LSDIR_DONE) r->dropped = *static_cast<uint64_t *>(item);
    r->events.push_back(e);
    if (ev == OS_LSDIR_ENTRY && r->on_entry) return r->on_entry(e);
    return 0;
}

std::string sum(const std::string &cmd)
{
    std::string out = run(cmd);
    return out.substr(0, out.find(' '));
}

// "%y %f" of find for one directory, sorted by name.
std::string find_listing(const std::string &dir)
{
    return run("find " + q(dir) +
               " -mindepth 1 -maxdepth 1 -printf '%y %f\\n' | LC_ALL=C sort -k2");
}

// The same lines from the walk's entries of one directory.
std::string walk_listing(const recorder &r, const std::string &dir)
{
    std::vector<std::pair<std::string, char>> rows;
    for (const auto &e : r.events) {
        if (e.ev != OS_LSDIR_ENTRY || e.dir != dir) continue;
        char y = (e.type & 0x100) && e.link != "." ? 'l'
                 : (e.type & 0xFF) == 1            ? 'd'
                 : (e.type & 0xFF) == 2            ? 'f'
                                                   : '?';
        rows.emplace_back(e.name, y);
    }
    std::sort(rows.begin(), rows.end());
    std::string out;
    for (const auto &row : rows)
        out += std::string(1, row.second) + " " + row.first + "\n";
    return out;
}

} // namespace

TEST(os_dir_walk, sorted_listing_of_the_fixture)
{
    vfile_test::temp_dir dir;
    const std::string D = dir.path();
    vfile_test::write_file(dir.file("f"), std::string(4096, 'q'));
    mkdir(dir.file("sub").c_str(), 0755);
    mkdir(dir.file("sub/x").c_str(), 0755);
    symlink("sub", dir.file("L").c_str());
    run("truncate -s 1G " + q(dir.file("sp")));
    const bool xattrs = vfile_test::has_user_xattr(D);
    if (xattrs) run("setfattr -n user.k -v vv " + q(dir.file("f")));

    recorder r;
    ASSERT_EQ(os_lsdir_iterative_sort(D.c_str(), 0x4 | 0x20 | 0x40, "md5", 1 << 20, record, &r), 0);
    std::vector<std::string> seq;
    for (const auto &e : r.events) {
        char line[600];
        snprintf(line, sizeof line, "%d %s %s %x", e.ev, e.dir.c_str(), e.name.c_str(), e.type);
        seq.push_back(line);
    }
    const std::string S = D + "/sub", X = D + "/sub/x";
    EXPECT_EQ(seq, (std::vector<std::string>{"0 " + D + "  0", "2 " + D + " sub 1001",
                                             "2 " + D + " L 101", "2 " + D + " f 2",
                                             "2 " + D + " sp 402", "3 " + D + "  0",
                                             "0 " + S + "  0", "2 " + S + " x 1", "3 " + S + "  0",
                                             "0 " + X + "  0", "3 " + X + "  0", "4 (null)  0"}));
    EXPECT_EQ(r.dropped, 0u);
    for (const auto &e : r.events) {
        if (e.ev == OS_LSDIR_BEGIN || e.ev == OS_LSDIR_END) {
            EXPECT_EQ(e.status, 0);
        }
    }

    const event &f = r.events[3];
    ASSERT_EQ(f.name, "f");
    EXPECT_EQ(f.hash, sum("md5sum " + q(dir.file("f"))));
    EXPECT_EQ(r.events[4].hash, ""); // sp: above the limit
    EXPECT_EQ(r.events[1].hash, ""); // directories are not hashed
    if (xattrs) {
        std::string value_md5 =
            sum("getfattr --only-values -n user.k " + q(dir.file("f")) + " | md5sum");
        EXPECT_EQ(f.xattr, "user.k\tX\t2\t" + value_md5 + "\n");
    }
    for (const std::string &d : {D, S, X})
        EXPECT_EQ(walk_listing(r, d), find_listing(d)) << d;
}

TEST(os_dir_walk, long_paths_are_dropped_and_counted)
{
    vfile_test::temp_dir dir;
    // A chain of 200-byte names, made relative to each parent, past 4096 bytes.
    const std::string name(200, 'n');
    int fd = open(dir.path().c_str(), O_RDONLY | O_DIRECTORY);
    size_t len = dir.path().size();
    int depth = 0;
    while (len + 1 + name.size() <= 4096 + 200) {
        ASSERT_EQ(mkdirat(fd, name.c_str(), 0755), 0);
        int next = openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY);
        close(fd);
        fd = next;
        len += 1 + name.size();
        ++depth;
    }
    close(fd);
    log_capture cap;
    recorder r;
    os_lsdir_iterative_sort(dir.path().c_str(), 0, nullptr, 0, record, &r);
    EXPECT_EQ(r.dropped, 1u);
    EXPECT_TRUE(cap.contains("drop_long_dir=["));
    int begins = 0;
    for (const auto &e : r.events)
        begins += e.ev == OS_LSDIR_BEGIN;
    EXPECT_EQ(begins, depth); // the last one is reported as an entry but not listed
    // The removal is not bound by the path length.
    EXPECT_EQ(os_remove_tree(dir.path().c_str(), nullptr, nullptr), 0);
    EXPECT_FALSE(std::filesystem::exists(dir.path()));
}

TEST(os_dir_walk, vanished_and_pruned_directories)
{
    vfile_test::temp_dir dir;
    for (const char *d : {"a", "a/in_a", "b", "b/in_b", "c", "c/in_c"})
        mkdir(dir.file(d).c_str(), 0755);
    recorder r;
    const std::string gone = dir.file("b");
    r.on_entry = [&](const event &e) -> int32_t {
        if (e.name == "b") std::filesystem::remove_all(gone); // before its visit
        if (e.name == "c") return OS_LSDIR_PRUNE;
        return 0;
    };
    {
        log_capture cap;
        os_lsdir_iterative_sort(dir.path().c_str(), 0, nullptr, 0, record, &r);
        EXPECT_TRUE(cap.contains("opendir [" + gone + "] eno=2 err: "));
    }
    std::vector<std::string> begun;
    bool failed = false;
    for (const auto &e : r.events) {
        if (e.ev == OS_LSDIR_BEGIN) begun.push_back(e.dir);
        if (e.ev == OS_LSDIR_FAILED) {
            EXPECT_EQ(e.dir, gone);
            EXPECT_EQ(e.status, os_verr_get(ENOENT));
            failed = true;
        }
    }
    EXPECT_TRUE(failed);
    EXPECT_EQ(begun, (std::vector<std::string>{dir.path(), dir.file("a"), dir.file("b"),
                                               dir.file("a/in_a")}));
    EXPECT_EQ(r.events.back().ev, OS_LSDIR_DONE);
}

// A walk asks its cancel check before each directory and while reading
// one: a yes ends the directory being read (its status that of ECANCELED,
// its entries unreported) and the walk, whose final event still comes.
TEST(os_dir_walk, a_cancelled_walk_ends_where_it_stands)
{
    vfile_test::temp_dir dir;
    for (const char *d : {"a", "a/in_a", "b"})
        mkdir(dir.file(d).c_str(), 0755);
    for (int i = 0; i < 300; i++)
        std::ofstream(dir.file("b/f" + std::to_string(i)));
    for (int yes_at : {1, 2, 3, 4}) {
        SCOPED_TRACE(yes_at);
        struct counter {
            int asked = 0, yes_at;
            recorder r;
        } c{0, yes_at, {}};
        int root = open(dir.path().c_str(), O_PATH | O_DIRECTORY);
        ASSERT_GE(root, 0);
        os_lsdir_iterative_sort_at(
            root, dir.path().c_str(), 0, nullptr, 0, nullptr,
            [](void *u) {
                auto *k = static_cast<counter *>(u);
                return ++k->asked >= k->yes_at;
            },
            [](const char *d, int32_t ev, int32_t st, void *item, void *u) {
                return record(d, ev, st, item, &static_cast<counter *>(u)->r);
            },
            &c);
        close(root);
        std::vector<std::string> seen;
        for (const auto &e : c.r.events)
            seen.push_back(std::to_string(e.ev) + " " + e.dir.substr(e.dir.rfind('/') + 1) +
                           (e.ev == OS_LSDIR_END ? " " + std::to_string(e.status) : ""));
        const std::string top = dir.path().substr(dir.path().rfind('/') + 1);
        // Asked before the top, before "a", before "b", and within "b" at
        // its 256th entry.
        std::vector<std::string> want;
        if (yes_at >= 2)
            want = {"0 " + top, "2 " + top, "2 " + top, "3 " + top + " 0"};
        if (yes_at >= 3) want.insert(want.end(), {"0 a", "2 a", "3 a 0"});
        if (yes_at >= 4)
            want.insert(want.end(), {"0 b", "3 b " + std::to_string(os_verr_get(ECANCELED))});
        want.push_back("4 (null)");
        EXPECT_EQ(seen, want);
    }
}

TEST(os_dir_walk, depth_first_walk_visits_every_directory_once)
{
    vfile_test::temp_dir dir;
    for (const char *d : {"a", "a/b", "a/b/c", "d", "e"})
        mkdir(dir.file(d).c_str(), 0755);
    vfile_test::write_file(dir.file("a/file"), "");
    symlink(".", dir.file("a/self").c_str()); // a loop, if links were followed
    recorder r;
    r.on_entry = [](const event &e) -> int32_t { return e.name == "e" ? OS_LSDIR_PRUNE : 0; };
    ASSERT_EQ(os_lsdir_iterative(dir.path().c_str(), record, &r), 0);
    std::map<std::string, int> begun;
    std::vector<std::string> entries;
    for (const auto &e : r.events) {
        if (e.ev == OS_LSDIR_BEGIN) ++begun[e.dir];
        if (e.ev == OS_LSDIR_ENTRY) entries.push_back(e.name);
        EXPECT_NE(e.ev, OS_LSDIR_DONE);
    }
    EXPECT_EQ(begun, (std::map<std::string, int>{{dir.path(), 1},
                                                 {dir.file("a"), 1},
                                                 {dir.file("a/b"), 1},
                                                 {dir.file("a/b/c"), 1},
                                                 {dir.file("d"), 1}}));
    std::sort(entries.begin(), entries.end());
    EXPECT_EQ(entries, (std::vector<std::string>{"a", "b", "c", "d", "e", "file", "self"}));
}

TEST(os_dir_walk, removal_stays_inside_the_tree)
{
    vfile_test::temp_dir dir;
    const std::string outside = dir.file("outside");
    mkdir(outside.c_str(), 0755);
    vfile_test::write_file(outside + "/keep", "k");
    const std::string t = dir.file("tree");
    for (const char *d : {"tree", "tree/a", "tree/a/b", "tree/c"})
        mkdir(dir.file(d).c_str(), 0755);
    for (const char *f : {"tree/f1", "tree/a/f2", "tree/a/b/f3"})
        vfile_test::write_file(dir.file(f), "x");
    symlink(outside.c_str(), dir.file("tree/a/to_outside").c_str());
    symlink((outside + "/keep").c_str(), dir.file("tree/c/to_keep").c_str());
    mkfifo(dir.file("tree/a/b/fifo").c_str(), 0600);
    EXPECT_EQ(os_lsdir(t.c_str(), nullptr, nullptr), 0);
    EXPECT_FALSE(std::filesystem::exists(t));
    EXPECT_EQ(vfile_test::read_file(outside + "/keep"), "k");

    // A path that is a link loses the link only.
    symlink(outside.c_str(), dir.file("link").c_str());
    EXPECT_EQ(os_lsdir(dir.file("link").c_str(), nullptr, nullptr), 0);
    EXPECT_FALSE(std::filesystem::is_symlink(dir.file("link")));
    EXPECT_EQ(vfile_test::read_file(outside + "/keep"), "k");
    errno = 0;
    EXPECT_EQ(os_remove_tree(dir.file("missing").c_str(), nullptr, nullptr), -1);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_EQ(os_remove_tree((outside + "/keep").c_str(), nullptr, nullptr), -1); // not a dir
}

TEST(os_dir_walk, removal_is_not_led_outside_by_swapped_directories)
{
    vfile_test::temp_dir dir;
    const std::string outside = dir.file("outside");
    mkdir(outside.c_str(), 0755);
    for (int i = 0; i < 20; ++i)
        vfile_test::write_file(outside + "/keep" + std::to_string(i), "k");
    for (int round = 0; round < 40; ++round) {
        const std::string t = dir.file("t" + std::to_string(round));
        mkdir(t.c_str(), 0755);
        for (int s = 0; s < 4; ++s) {
            std::string sub = t + "/s" + std::to_string(s);
            mkdir(sub.c_str(), 0755);
            for (int i = 0; i < 30; ++i)
                vfile_test::write_file(sub + "/f" + std::to_string(i), "");
        }
        // Swaps each subdirectory for a link to the outside directory and
        // back while the tree is being removed.
        std::atomic<bool> stop{false};
        std::thread swapper([&] {
            const std::string hide = dir.file("hidden" + std::to_string(round));
            while (!stop) {
                for (int s = 0; s < 4 && !stop; ++s) {
                    std::string sub = t + "/s" + std::to_string(s);
                    if (rename(sub.c_str(), hide.c_str()) != 0) continue;
                    symlink(outside.c_str(), sub.c_str());
                    unlink(sub.c_str());
                    rename(hide.c_str(), sub.c_str());
                }
            }
            std::filesystem::remove_all(hide);
        });
        os_remove_tree(t.c_str(), nullptr, nullptr);
        stop = true;
        swapper.join();
        std::filesystem::remove_all(t);
        for (int i = 0; i < 20; ++i)
            ASSERT_TRUE(std::filesystem::exists(outside + "/keep" + std::to_string(i)))
                << "round " << round;
    }
}

TEST(os_dir_walk, removal_stops_at_what_cannot_be_removed)
{
    if (geteuid() != 0) GTEST_SKIP() << "needs root to build the fixture";
    vfile_test::temp_dir dir;
    const std::string t = dir.file("t");
    mkdir(t.c_str(), 0755);
    chmod(t.c_str(), 0777);
    mkdir((t + "/locked").c_str(), 0755); // root's, not writable by others
    vfile_test::write_file(t + "/locked/f", "");
    vfile_test::write_file(t + "/free", "");
    chmod(dir.path().c_str(), 0777);
    int rc = posix_test::in_child([&] {
        if (setresuid(65534, 65534, 65534) != 0) return 10;
        errno = 0;
        if (os_remove_tree(t.c_str(), nullptr, nullptr) != -1) return 1;
        return errno == EACCES ? 0 : 2;
    });
    EXPECT_EQ(rc, 0);
    EXPECT_FALSE(std::filesystem::exists(t + "/free")); // what went, stays gone
    EXPECT_TRUE(std::filesystem::exists(t + "/locked/f"));
}

TEST(os_dir_walk, remove_old_keeps_the_newest)
{
    vfile_test::temp_dir dir;
    for (const char *n : {"a.core", "b.core", "c.core", "note.txt"})
        vfile_test::write_file(dir.file(n), "x");
    mkdir(dir.file("d.core").c_str(), 0755); // not a file
    EXPECT_EQ(os_dir_remove_old(dir.path().c_str(), "*.core", 1), 0);
    std::vector<std::string> left;
    for (const auto &e : std::filesystem::directory_iterator(dir.path()))
        left.push_back(e.path().filename().string());
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<std::string>{"c.core", "d.core", "note.txt"}));
    EXPECT_EQ(os_dir_remove_old(dir.path().c_str(), "*.core", 5), 0);
    EXPECT_TRUE(std::filesystem::exists(dir.file("c.core")));
    EXPECT_EQ(os_dir_remove_old(dir.path().c_str(), "*.core", 0), 0);
    EXPECT_FALSE(std::filesystem::exists(dir.file("c.core")));
    EXPECT_EQ(os_dir_remove_old(dir.file("none").c_str(), "*", 1), -1);
}
