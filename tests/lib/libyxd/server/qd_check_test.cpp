#include "libyxd/server/qd_check.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "common/log_capture.h"
#include "libpal/comm/verr.h"
#include "libpal/memory/mem.h"
#include "libpal/os/os_pathat.h"
#include "libyxd/server/qd_conf.h"
#include "lib/libyxd/yxd_env.h"

using namespace yxd_test;
namespace fs = std::filesystem;

namespace
{

// $T/data/{f.txt, sub/}, $T/data/l -> /etc, $T/data/l2 -> $T/outside/deep,
// $T/database/x, $T/outside/deep/, $T/loop1 <-> $T/loop2, $T/data/rel -> ../outside
struct fixture_tree {
    tmp_dir d;
    std::string T;
    fixture_tree()
    {
        T = d.str();
        fs::create_directories(T + "/data/sub");
        fs::create_directories(T + "/database");
        fs::create_directories(T + "/outside/deep");
        write_file(T + "/data/f.txt", "x");
        write_file(T + "/database/x", "x");
        fs::create_symlink("/etc", T + "/data/l");
        fs::create_symlink(T + "/outside/deep", T + "/data/l2");
        fs::create_symlink("../outside", T + "/data/rel");
        fs::create_symlink(T + "/loop2", T + "/loop1");
        fs::create_symlink(T + "/loop1", T + "/loop2");
        fs::create_symlink("nowhere/x", T + "/data/dangling");
    }
};

struct rights {
    user_rights r{};
    rights(const std::string &allow, const std::string &deny, bool write = true)
    {
        r.rules = path_rules_new(allow.c_str(), deny.c_str());
        r.write_enable = write;
    }
    ~rights() { path_rules_free(r.rules); }
    // -10 / -113 / 0 and the canonical path.
    int32_t check(const std::string &path, uint32_t access = QD_ACCESS_READ,
                  std::string *canon_out = nullptr, int32_t readonly = 0)
    {
        std::vector<char> buf(path.begin(), path.end());
        buf.push_back(0);
        os_pathat at;
        errp e;
        bool ok = qd_check_path(&r, readonly, buf.data(), access, &at, &e);
        if (canon_out) *canon_out = at.canon;
        if (!ok) {
            EXPECT_NE(e.code, 0);
            return e.code;
        }
        return 0;
    }
};

} // namespace

TEST(qd_check, canonical_path_matches_realpath_m)
{
    fixture_tree t;
    const std::string T = t.T;
    std::vector<std::string> paths = {
        T + "/data/f.txt",
        T + "/data/l/passwd",
        T + "/data/l2/../x",
        T + "/data/rel/deep/../new/y",
        T + "/data//sub/./../f.txt",
        T + "/data/missing/../../database/x",
        T + "/data/dangling",
        T + "/data/l/../../x",
        "//etc/passwd",
        "/",
        "/..",
        T + "/data/sub/",
        // "." and ".." after a file or a missing name, as text
        T + "/data/f.txt/.",
        T + "/data/f.txt/x/..",
        T + "/data/missing/x/../..",
    };
    std::string x300;
    for (int i = 0; i < 300; i++)
        x300 += "x/";
    for (int i = 0; i < 300; i++)
        x300 += "../";
    paths.push_back(T + "/" + x300 + "etc/passwd");
    for (const std::string &p : paths) {
        char out[4096];
        ASSERT_EQ(qd_path_canonical(p.c_str(), nullptr, out, sizeof(out)), 0) << p;
        EXPECT_EQ(out, run("realpath -m " + sq(p))) << p;
    }
    char out[4096];
    EXPECT_EQ(qd_path_canonical((T + "/loop1/x").c_str(), nullptr, out, sizeof(out)), -1);
    EXPECT_STREQ(out, "");
    EXPECT_EQ(qd_path_canonical(std::string(5000, 'a').c_str(), nullptr, out, sizeof(out)), -1);
    EXPECT_EQ(qd_path_canonical("", nullptr, out, sizeof(out)), -1);
    // Relative paths resolve against the working directory (in a child).
    pid_t pid = fork();
    if (pid == 0) {
        if (chdir((T + "/data").c_str()) != 0) _exit(2);
        char o[4096];
        if (qd_path_canonical("l2/../f", nullptr, o, sizeof(o)) != 0) _exit(3);
        _exit(std::string(o) == T + "/outside/f" ? 0 : 1);
    }
    int st = 0;
    waitpid(pid, &st, 0);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
}

TEST(qd_check, rule_table)
{
    fixture_tree t;
    const std::string T = t.T;
    struct row {
        std::string allow, deny, path;
        uint32_t access;
        int32_t want;
    } rows[] = {
        // dir allow: boundary and case matter
        {T + "/data/", "", T + "/data/f.txt", 1, 0},
        {T + "/data/", "", T + "/data", 1, 0},
        {T + "/data/", "", T + "/database/x", 1, -10},
        {T + "/data/", "", T + "/DATA/x", 1, -10},
        {T + "/data/", "", "/etc/passwd", 1, -10},
        // links and ".." judged where the kernel goes
        {T + "/data/", "", T + "/data/l/passwd", 1, -10},
        {T + "/data/", "", T + "/data/l2/../x", 1, -10},
        {T + "/data/", "", T + "/data/rel/deep/y", 1, -10},
        {T + "/data/", "", T + "/data/sub/../f.txt", 1, 0},
        // "." and ".." after a file: the text is judged, a text outside is
        // refused; one inside passes and names nothing (the act answers ENOTDIR)
        {T + "/data/", "", T + "/data/f.txt/../../outside/x", 1, -10},
        {T + "/data/", "", T + "/data/f.txt/x/../../../database/x", 3, -10},
        {T + "/data/", "", T + "/data/f.txt/x/../../data/sub", 3, 0},
        // deny dirs ignore case and leading separator runs
        {"", "/etc/", "//etc/passwd", 1, -10},
        {"", "/etc/", "\\\\etc\\passwd", 1, -10},
        // under NO_FMT a backslash is a byte of the name: a file here, as the open sees it
        {"", "/etc/", "\\\\etc\\passwd", 1 | QD_ACCESS_NO_FMT, 0},
        {"", "/etc/", "//etc/passwd", 1 | QD_ACCESS_NO_FMT, -10},
        {"", "/ETC/", "/etc/passwd", 1, -10},
        {"", "/etc/", "/etcetera/x", 1, 0},
        // too long to be a path: refused as such, never judged by a part
        {"", "/etc/", std::string(5000, '/') + "x", 1, -120},
        {"", "/etc/", T + "/data/l/shadow", 1, -10},
        // file rules: deny ignores case, allow keeps it
        {"", "*.key", "/srv/a.KEY", 1, -10},
        {"", "*.key", "/srv/a.txt", 1, 0},
        {"", "*.key", T + "/a.key?sector_offset=0", 1 | QD_ACCESS_BDEV, -10},
        {"*.log", "", "/x/a.LOG", 1, -10},
        {"*.log", "", "/x/a.log", 1, 0},
        // file rules first, then dir rules
        {"*.log", "/var/", "/var/x.log", 1, 0},
        {"*.log", "/var/", "/var/x.dat", 1, -10},
        {"*.log|*.txt", "", "/q/a.txt", 1, 0},
        // mode 3 dirs: exclude wins, then include
        {T + "/data/", T + "/data/sub/", T + "/data/sub/f", 1, -10},
        {T + "/data/", T + "/data/sub/", T + "/data/f.txt", 1, 0},
        {T + "/data/", T + "/data/sub/", "/tmp", 1, -10},
        // other hosts and sessions: refused for users with rules
        {"", "/etc/", "nbd://127.0.0.1:1/x", 1 | QD_ACCESS_BDEV, -10},
        {"", "/etc/", "http://127.0.0.1:1/x", 1 | QD_ACCESS_BDEV, -10},
        {"", "/etc/", "///localhost/etc/hosts", 1 | QD_ACCESS_BDEV, -10},
        {"", "/etc/", "yxps://h/x", 1, -10},
        {"", "/etc/", "file:///tmp/x", 1, 0},
        {"", "/etc/", "file:///etc/x", 1, -10},
        // the root rule
        {"/", "", "/anything", 1, 0},
        // a loop of links and a name too long for an entry are the system's
        // answers, for accounts with rules or none: no rule refused them
        {"", "", T + "/loop1", 1, -156},
        {"", "", T + "/loop1/x", 1 | QD_ACCESS_NOFOLLOW, -156},
        {"/", "", T + "/loop1", 1, -156},
        {"", "", T + "/loop1", 1 | QD_ACCESS_NOFOLLOW, 0},
        {"", "", T + "/data/" + std::string(256, 'n'), 1, -120},
        {T + "/data/", "", T + "/data/" + std::string(256, 'n') + "/x", 1, -120},
        {T + "/data/", "", T + "/data/" + std::string(255, 'n'), 1, 0},
        {"", "", T + "/nope/" + std::string(256, 'n'), 1, 0}, // ENOENT first, by the act
        {"", "", "", 1, -102},
        {T + "/data/", "", "", 1, -102},
    };
    for (auto &r : rows) {
        rights rt(r.allow, r.deny);
        EXPECT_EQ(rt.check(r.path, r.access), r.want)
            << "allow=" << r.allow << " deny=" << r.deny << " path=" << r.path;
    }
}

TEST(qd_check, check_hands_back_the_judged_path)
{
    fixture_tree t;
    rights rt("", "");
    std::string canon;
    EXPECT_EQ(rt.check(t.T + "/data/l2/../x", 1, &canon), 0);
    EXPECT_EQ(canon, t.T + "/outside/x");
    EXPECT_EQ(rt.check("nbd://127.0.0.1:1/x", 1 | QD_ACCESS_BDEV, &canon), 0);
    EXPECT_EQ(canon, "nbd://127.0.0.1:1/x");
    EXPECT_EQ(rt.check(t.T + "/a.key?sector_offset=0", 1 | QD_ACCESS_BDEV, &canon), 0);
    EXPECT_EQ(canon, t.T + "/a.key");
    EXPECT_EQ(rt.check(std::string(5000, 'a'), 1, &canon), -120);
    EXPECT_EQ(canon, "");
    // The caller's text is put in Unix form unless NO_FMT is asked for.
    char p1[] = "\\tmp\\x";
    os_pathat c1;
    errp e;
    EXPECT_TRUE(qd_check_path(&rt.r, 0, p1, 1, &c1, &e));
    EXPECT_STREQ(p1, "/tmp/x");
    char p2[] = "\\tmp\\x";
    EXPECT_TRUE(qd_check_path(&rt.r, 0, p2, 1 | QD_ACCESS_NO_FMT, &c1, &e));
    EXPECT_STREQ(p2, "\\tmp\\x");
    // byte for byte: one name in the current directory, not /tmp/x
    std::string judged = c1.canon;
    ASSERT_GE(judged.size(), 7u);
    EXPECT_EQ(judged.substr(judged.size() - 7), "/\\tmp\\x") << judged;
    EXPECT_EQ(judged[0], '/');
}

// A process out of descriptors cannot walk a path: the answer is that,
// never a rule's refusal of where the walk stopped. Run in a child whose
// descriptor limit leaves it none, then one, two, ... spare, until the
// walk has what it needs, in one call and name by name, on paths with
// links and "..".
TEST(qd_check, out_of_descriptors_is_told_as_such)
{
    fixture_tree t;
    rights rt(t.T + "/data/", "");
    fs::create_symlink("sub", t.T + "/data/lnk");
    fs::create_directories(t.T + "/data/sub/a/b");
    const std::string paths[] = {t.T + "/data/f.txt", t.T + "/data/lnk/a/b/../../../f.txt",
                                 t.T + "/data/new/x"};
    for (bool in_one_call : {true, false}) {
        for (const std::string &path : paths) {
            SCOPED_TRACE(path + (in_one_call ? "" : ", name by name"));
            ASSERT_EQ(rt.check(path, QD_ACCESS_READ | QD_ACCESS_WRITE), 0);
            pid_t pid = fork();
            ASSERT_GE(pid, 0);
            if (pid == 0) {
                int lowest_free = dup(0);
                if (lowest_free < 0) _exit(100);
                close(lowest_free);
                os_openat2_use(in_one_call);
                rlimit rl{};
                getrlimit(RLIMIT_NOFILE, &rl);
                for (int spare = 0; spare < 32; spare++) {
                    rl.rlim_cur = (rlim_t)(lowest_free + spare);
                    if (setrlimit(RLIMIT_NOFILE, &rl) != 0) _exit(101);
                    std::vector<char> buf(path.begin(), path.end());
                    buf.push_back(0);
                    os_pathat at;
                    errp e;
                    if (qd_check_path(&rt.r, 0, buf.data(), QD_ACCESS_READ | QD_ACCESS_WRITE, &at,
                                      &e))
                        _exit(spare == 0 ? 102 : 0);
                    if (e.code != VERR_TOO_MANY_OPEN_FILES) _exit(1 + spare);
                }
                _exit(103);
            }
            int st = 0;
            ASSERT_EQ(waitpid(pid, &st, 0), pid);
            ASSERT_TRUE(WIFEXITED(st));
            // 0: -106 until the walk had what it needs; 1 + n: another
            // answer with n descriptors to spare.
            EXPECT_EQ(WEXITSTATUS(st), 0);
        }
    }
}

TEST(qd_check, write_lsblk_and_shell_rights)
{
    rights w("", "", true), nw("", "", false);
    errp e;
    EXPECT_EQ(w.check("/tmp/x", 3), 0);
    EXPECT_EQ(w.check("/tmp/x", 3, nullptr, 1), -113);
    EXPECT_FALSE(qd_check_write(&w.r, 1, &e));
    EXPECT_STREQ(e.msg, "yxd config is in read-only mode");
    EXPECT_FALSE(qd_check_write(&nw.r, 0, &e));
    EXPECT_EQ(e.code, -113);
    EXPECT_STREQ(e.msg, "Permission denied (blocked by config)");
    EXPECT_EQ(nw.check("/tmp/x", 3), -113);
    EXPECT_EQ(nw.check("/tmp/x", 1), 0);
    EXPECT_FALSE(qd_check_shell(&nw.r, &e));
    EXPECT_EQ(e.code, -10);
    EXPECT_STREQ(e.msg, "Permission denied (blocked by config)");
    EXPECT_FALSE(qd_check_lsblk(&nw.r, &e));
    nw.r.shell_enable = nw.r.lsblk_enable = 1;
    EXPECT_TRUE(qd_check_shell(&nw.r, &e));
    EXPECT_TRUE(qd_check_lsblk(&nw.r, &e));
    rights rt("", "");
    EXPECT_EQ(rt.check("/x", 1), 0);
    char p[] = "/x";
    os_pathat c;
    EXPECT_FALSE(qd_check_path(nullptr, 0, p, 1, &c, &e));
}

TEST(qd_check, no_follow_judges_the_entry_itself)
{
    fixture_tree t;
    rights rt(t.T + "/data/", "");
    std::string canon;
    struct row {
        std::string path;
        int32_t code;
        std::string canon; // "" when refused
    } rows[] = {
        // A link inside the tree is the entry itself, wherever it leads.
        {t.T + "/data/l2", 0, t.T + "/data/l2"},
        {t.T + "/data/rel", 0, t.T + "/data/rel"},
        {t.T + "/data/dangling", 0, t.T + "/data/dangling"},
        // Through a link, a trailing slash, "." or "..": the full form.
        {t.T + "/data/l2/x", -10, ""},
        {t.T + "/data/l2/", -10, ""},
        {t.T + "/data/l2/.", -10, ""},
        {t.T + "/data/sub/..", 0, t.T + "/data"},
        {t.T + "/data/sub/../f.txt", 0, t.T + "/data/f.txt"},
        {t.T + "/data/../outside", -10, ""},
    };
    for (const row &r : rows) {
        EXPECT_EQ(rt.check(r.path, 1 | QD_ACCESS_NOFOLLOW, &canon), r.code) << r.path;
        EXPECT_EQ(canon, r.canon) << r.path;
    }
    // Followed, the same links lead out.
    EXPECT_EQ(rt.check(t.T + "/data/l2", 1), -10);
    EXPECT_EQ(rt.check(t.T + "/data/rel", 1), -10);
}

TEST(qd_check, privilege_minting_modes_and_attributes)
{
    user_rights plain{}, shell{};
    shell.shell_enable = 1;
    struct row {
        uint32_t mode;
        bool dir;
        const char *xattr;
        bool allowed;
    } rows[] = {
        {0100755, false, nullptr, true},  {0104755, false, nullptr, false},
        {0102755, false, nullptr, false}, {042775, true, nullptr, true},
        {044775, true, nullptr, false},   {06000, false, nullptr, false},
        {0, false, "user.k", true},       {0, false, "security.capability", false},
        {0, false, "trusted.x", false},   {0, false, "securityx", true},
        {0, false, "system.posix_acl_access", true},
    };
    for (const row &r : rows) {
        errp e;
        errp_reset(&e);
        EXPECT_EQ(qd_check_privilege(&plain, r.mode, r.dir, r.xattr, &e), r.allowed)
            << std::oct << r.mode << " " << (r.xattr ? r.xattr : "");
        if (!r.allowed) {
            EXPECT_EQ(e.code, -10);
            EXPECT_STREQ(e.msg, "Permission denied (blocked by config)");
        }
        EXPECT_TRUE(qd_check_privilege(&shell, r.mode, r.dir, r.xattr, &e));
    }
    errp e;
    EXPECT_FALSE(qd_check_privilege(nullptr, 04755, false, nullptr, &e));
}

TEST(qd_check, building_and_dump)
{
    path_rules *r = path_rules_new(" C:\\x\\ , *.log|*.txt,/data//", "/etc/, *.key ");
    EXPECT_EQ(path_rules_file_mode(r), 3);
    EXPECT_EQ(path_rules_dir_mode(r), 3);
    char *d = path_rules_dump(r, "bob");
    EXPECT_STREQ(d, "[bob_file_include_rule]\n0=[*.log|*.txt]\n\n"
                    "[bob_file_exclude_rule]\n0=[*.key]\n\n"
                    "[bob_dir_include_rule]\n0=[C:/x]\n1=[/data]\n\n"
                    "[bob_dir_exclude_rule]\n0=[/etc]\n\n");
    os_free(d);
    path_rules_free(r);
    r = path_rules_new("", "");
    EXPECT_EQ(path_rules_file_mode(r), 0);
    EXPECT_EQ(path_rules_dir_mode(r), 0);
    path_rules_free(r);
    r = path_rules_new("/a/", "");
    EXPECT_EQ(path_rules_dir_mode(r), 1);
    path_rules_free(r);
    r = path_rules_new("", "*.x");
    EXPECT_EQ(path_rules_file_mode(r), 2);
    path_rules_free(r);
}

TEST(qd_check, rule_debug_lines)
{
    log_capture cap;
    rights rt("/data/", "/data/priv/");
    rt.r.path_rule_debug_enable = 1;
    EXPECT_EQ(rt.check("/data/priv/x"), -10);
    EXPECT_TRUE(cap.contains("[dir] E_istartwith rule=[/data/priv] path=[/data/priv/x]"));
    EXPECT_TRUE(cap.contains("[/data/priv/x] No Allow"));
    EXPECT_EQ(rt.check("/data/x"), 0);
    EXPECT_TRUE(cap.contains("[dir] I_istartwith rule=[/data] path=[/data/x]"));
    EXPECT_TRUE(cap.contains("[/data/x] Allow"));
}
