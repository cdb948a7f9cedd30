#include "libpal/os/posix/os_signal.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "libpal/memory/mem.h"

TEST(os_signal, fd_read_all)
{
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    std::string data;
    for (int i = 0; i < 5000; i++)
        data += "line " + std::to_string(i) + "\n";
    std::thread w([&] {
        size_t off = 0;
        while (off < data.size()) {
            ssize_t n = write(fds[1], data.data() + off, std::min<size_t>(777, data.size() - off));
            if (n <= 0) break;
            off += static_cast<size_t>(n);
        }
        close(fds[1]);
    });
    char *t = os_fd_read_all(fds[0]);
    w.join();
    close(fds[0]);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(std::string(t), data);
    os_free(t);

    ASSERT_EQ(pipe(fds), 0);
    close(fds[1]);
    t = os_fd_read_all(fds[0]);
    ASSERT_NE(t, nullptr);
    EXPECT_STREQ(t, "");
    os_free(t);
    close(fds[0]);

    t = os_fd_read_all(-1); // a read error ends the text
    ASSERT_NE(t, nullptr);
    EXPECT_STREQ(t, "");
    os_free(t);
}
