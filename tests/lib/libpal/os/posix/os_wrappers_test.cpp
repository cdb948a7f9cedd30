#include "libpal/os/posix/os_wrappers.h"

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include <gtest/gtest.h>

#include "child_util.h"

TEST(os_wrappers, thin_wrappers_and_stubs)
{
    EXPECT_STREQ(os_tmp_dir(), "/tmp");
    EXPECT_EQ(os_stub_ok(nullptr), 0);
    EXPECT_EQ(os_stub_fail(reinterpret_cast<void *>(1)), -1);
    EXPECT_EQ(os_access("/", F_OK), 0);
    errno = 0;
    EXPECT_EQ(os_access("/nonexistent/x", F_OK), -1);
    EXPECT_EQ(errno, ENOENT);
    char buf[4096], want[4096];
    ASSERT_NE(getcwd(want, sizeof want), nullptr);
    EXPECT_STREQ(os_getcwd(buf, sizeof buf), want);
    EXPECT_EQ(os_getcwd(buf, 1), nullptr);
    FILE *f = os_fopen2("/dev/null", "r");
    ASSERT_NE(f, nullptr);
    fclose(f);
    EXPECT_EQ(os_fopen("/nonexistent/x", "r"), nullptr);
}

TEST(os_wrappers, default_limits_raise_and_set_the_mask)
{
    int rc = posix_test::in_child([] {
        struct rlimit rl;
        getrlimit(RLIMIT_NOFILE, &rl);
        rl.rlim_cur = 256;
        setrlimit(RLIMIT_NOFILE, &rl);
        umask(077);
        if (os_default_ulimits() != 0) return 1;
        if (umask(0) != 022) return 2;
        for (int res : {RLIMIT_NOFILE, RLIMIT_FSIZE, RLIMIT_LOCKS}) {
            getrlimit(res, &rl);
            if (rl.rlim_cur != rl.rlim_max) return 3;
        }
        getrlimit(RLIMIT_NOFILE, &rl);
        return rl.rlim_cur > 256 ? 0 : 4;
    });
    EXPECT_EQ(rc, 0);
}
