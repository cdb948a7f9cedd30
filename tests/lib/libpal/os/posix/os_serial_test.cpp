#include "libpal/os/posix/os_serial.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <termios.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "child_util.h"
#include "common/log_capture.h"
#include "libpal/basic/clock.h"

namespace
{

// A pseudo-terminal pair: the master stands for the far end of the line.
struct pty_pair {
    int master = -1;
    std::string slave;
    pty_pair()
    {
        master = posix_openpt(O_RDWR | O_NOCTTY);
        if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) return;
        slave = ptsname(master);
        struct termios t;
        tcgetattr(master, &t);
        cfmakeraw(&t);
        tcsetattr(master, TCSANOW, &t);
    }
    ~pty_pair()
    {
        if (master >= 0) close(master);
    }
};

} // namespace

TEST(os_serial, open_applies_the_speed)
{
    pty_pair p;
    ASSERT_FALSE(p.slave.empty());
    int fd = os_serial_open(p.slave.c_str(), 9600);
    ASSERT_GE(fd, 0);
    struct termios t;
    ASSERT_EQ(tcgetattr(fd, &t), 0);
    EXPECT_EQ(cfgetospeed(&t), speed_t(B9600));
    EXPECT_EQ(cfgetispeed(&t), speed_t(B9600));
    EXPECT_EQ(t.c_lflag & ICANON, 0u);
    EXPECT_EQ(fcntl(fd, F_GETFL) & O_NONBLOCK, 0); // blocking again
    EXPECT_EQ(os_serial_write(fd, "data", 4), 4);
    char buf[8] = {};
    EXPECT_EQ(read(p.master, buf, sizeof buf), 4);
    EXPECT_STREQ(buf, "data");
    EXPECT_EQ(os_serial_close(fd), 0);

    log_capture cap;
    EXPECT_EQ(os_serial_open(p.slave.c_str(), 12345), -1);
    EXPECT_TRUE(cap.contains("BaudRate=12345 invaild"));
    EXPECT_EQ(os_serial_open("/nonexistent/tty", 9600), -1);
    EXPECT_TRUE(cap.contains("open /nonexistent/tty error: "));
}

TEST(os_serial, read_waits_for_the_time_and_returns_what_came)
{
    pty_pair p;
    ASSERT_FALSE(p.slave.empty());
    int fd = os_serial_open(p.slave.c_str(), 38400);
    ASSERT_GE(fd, 0);
    char buf[32] = {};

    uint64_t t0 = os_clock_ms();
    EXPECT_EQ(os_serial_read(fd, buf, 8, 1500), 0); // a silent line
    EXPECT_GE(os_clock_ms() - t0, 1400u);

    ASSERT_EQ(write(p.master, "0123456789", 10), 10);
    EXPECT_EQ(os_serial_read(fd, buf, 10, 1500), 10);
    EXPECT_EQ(std::string(buf, 10), "0123456789");

    // A frame cut short: the bytes that came, once the time is up.
    ASSERT_EQ(write(p.master, "abc", 3), 3);
    memset(buf, 0, sizeof buf);
    EXPECT_EQ(os_serial_read(fd, buf, 10, 300), 3);
    EXPECT_STREQ(buf, "abc");
    os_serial_close(fd);
}

TEST(os_serial, descriptors_above_1024_work)
{
    pty_pair p;
    ASSERT_FALSE(p.slave.empty());
    std::string slave = p.slave;
    int master = p.master;
    int rc = posix_test::in_child([&] {
        struct rlimit rl;
        getrlimit(RLIMIT_NOFILE, &rl);
        if (rl.rlim_cur < 2100) {
            rl.rlim_cur = 2100;
            if (rl.rlim_max < 2100) rl.rlim_max = 2100;
            if (setrlimit(RLIMIT_NOFILE, &rl) != 0) return 10;
        }
        int fd = os_serial_open(slave.c_str(), 9600);
        if (fd < 0 || dup2(fd, 2000) != 2000) return 11;
        close(fd);
        char buf[8] = {};
        if (os_serial_read(2000, buf, 4, 200) != 0) return 12;
        if (write(master, "wxyz", 4) != 4) return 13;
        if (os_serial_read(2000, buf, 4, 1000) != 4 || memcmp(buf, "wxyz", 4) != 0) return 14;
        if (os_serial_write(2000, "ok", 2) != 2) return 15;
        return 0;
    });
    EXPECT_EQ(rc, 0);
    char buf[4] = {};
    EXPECT_EQ(read(p.master, buf, 2), 2);
    EXPECT_STREQ(buf, "ok");
}
