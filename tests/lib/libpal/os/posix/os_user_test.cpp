#include "libpal/os/posix/os_user.h"

#include <grp.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "../../string/run_peer.h"
#include "child_util.h"

namespace
{

// Field 2 (the id) of a getent line; -1 when getent knows no such name.
int64_t getent_id(const char *db, const std::string &name)
{
    std::string entry;
    if (run_peer({"getent", db, name}, "", &entry) != 0) return -1;
    size_t a = entry.find(':');
    size_t b = entry.find(':', a + 1);
    size_t c = entry.find(':', b + 1);
    return std::stoll(entry.substr(b + 1, c - b - 1));
}

} // namespace

TEST(os_user, home_dir_of_the_real_user)
{
    std::string entry;
    ASSERT_EQ(run_peer({"getent", "passwd", std::to_string(getuid())}, "", &entry), 0);
    // name:password:uid:gid:gecos:home:shell
    size_t pos = 0;
    for (int i = 0; i < 5; ++i)
        pos = entry.find(':', pos) + 1;
    std::string want = entry.substr(pos, entry.find(':', pos) - pos);

    char buf[4096];
    ASSERT_EQ(os_user_home_dir(buf, sizeof buf), 0);
    EXPECT_EQ(buf, want);

    char small[2] = "x";
    errno = 0;
    if (want.size() >= sizeof small) {
        EXPECT_EQ(os_user_home_dir(small, sizeof small), -1);
        EXPECT_EQ(errno, ERANGE);
        EXPECT_STREQ(small, "");
    }
    EXPECT_EQ(os_user_home_dir(nullptr, 10), -1);
}

TEST(os_user, ids_by_name_as_getent_says)
{
    EXPECT_EQ(os_is_root(), geteuid() == 0);
    for (const char *name : {"root", "nobody", "daemon", "no_such_user_q9", ""}) {
        EXPECT_EQ(os_user_uid(name), name[0] ? getent_id("passwd", name) : -1) << name;
    }
    for (const char *name : {"root", "nogroup", "daemon", "no_such_group_q9"})
        EXPECT_EQ(os_group_gid(name), getent_id("group", name)) << name;
    EXPECT_EQ(os_user_uid("root"), 0);
    EXPECT_EQ(os_user_uid(nullptr), -1);

    // Lookups from many threads at once each get their own answer.
    const int64_t nobody = getent_id("passwd", "nobody");
    std::vector<std::thread> threads;
    std::vector<int> bad(8, 0);
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 300; ++i) {
                bool root = (i + t) % 2 == 0;
                if (os_user_uid(root ? "root" : "nobody") != (root ? 0 : nobody)) ++bad[t];
            }
        });
    for (auto &th : threads)
        th.join();
    for (int b : bad)
        EXPECT_EQ(b, 0);
}

TEST(os_user, temporary_drop_comes_back_and_permanent_does_not)
{
    if (geteuid() != 0) GTEST_SKIP() << "needs root";
    // Real ids 65534, effective ids 0, as a set-id program starts.
    int rc = posix_test::in_child([] {
        gid_t g0 = 0;
        if (setgroups(1, &g0) != 0) return 9;
        if (setregid(65534, 0) != 0 || setreuid(65534, 0) != 0) return 10;
        os_drop_privileges(false);
        if (geteuid() != 65534 || getegid() != 65534) return 11;
        gid_t groups[4];
        if (getgroups(4, groups) != 1 || groups[0] != 65534) return 12;
        os_restore_privileges();
        if (geteuid() != 0 || getegid() != 0) return 13;
        if (getgroups(4, groups) != 1 || groups[0] != 0) return 14;

        os_drop_privileges(true);
        if (geteuid() != 65534 || getuid() != 65534 || getegid() != 65534) return 15;
        if (seteuid(0) != -1 || setegid(0) != -1) return 16;
        return 0;
    });
    EXPECT_EQ(rc, 0);

    // Permanent after a temporary drop also loses the saved root id.
    rc = posix_test::in_child([] {
        if (setregid(65534, 0) != 0 || setreuid(65534, 0) != 0) return 10;
        os_drop_privileges(false);
        os_drop_privileges(true);
        uid_t r, e, s;
        getresuid(&r, &e, &s);
        if (r != 65534 || e != 65534 || s != 65534) return 11;
        return seteuid(0) == -1 ? 0 : 12;
    });
    EXPECT_EQ(rc, 0);

    // With real uid 0 there is nothing to drop to.
    rc = posix_test::in_child([] {
        os_drop_privileges(true);
        return geteuid() == 0 && getuid() == 0 ? 0 : 1;
    });
    EXPECT_EQ(rc, 0);
}
