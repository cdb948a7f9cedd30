#include "libpal/os/posix/os_user.h"

#include <unistd.h>

#include <cerrno>
#include <string>

#include <gtest/gtest.h>

#include "../../string/run_peer.h"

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
