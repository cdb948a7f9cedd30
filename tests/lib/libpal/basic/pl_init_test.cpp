#include "libpal/basic/pl_init.h"

#include <cerrno>
#include <csignal>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

TEST(pl_init, socket_env_makes_writes_to_closed_peers_fail_with_epipe)
{
    EXPECT_TRUE(os_socket_init_env());
    struct sigaction sa {
    };
    ASSERT_EQ(sigaction(SIGPIPE, nullptr, &sa), 0);
    EXPECT_EQ(sa.sa_handler, SIG_IGN);

    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    close(fds[1]);
    errno = 0;
    EXPECT_EQ(write(fds[0], "x", 1), -1); // the process lives on
    EXPECT_EQ(errno, EPIPE);
    close(fds[0]);
    EXPECT_TRUE(os_socket_init_env()); // again: nothing changes
}
