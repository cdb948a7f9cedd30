// The stdio, named-pipe and serial connection types.
#include <pty.h>
#include <sys/stat.h>
#include <termios.h>

#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "libnet/net_conn.h"
#include "libpal/os/posix/name_pipe_cli.h"
#include "libpal/os/posix/name_pipe_srv.h"
#include "net_env.h"

using namespace net_test;

TEST(net_stdio, child_process_over_pipes)
{
    int to_child[2], from_child[2];
    ASSERT_EQ(pipe(to_child), 0);
    ASSERT_EQ(pipe(from_child), 0);
    fflush(nullptr);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        dup2(to_child[0], 0);
        dup2(from_child[1], 1);
        close(to_child[1]);
        close(from_child[0]);
        net_conn nc{};
        nc.type = NET_STDIO_TYPE;
        char line[64];
        int n = net_gets(&nc, line, sizeof(line));
        std::string reply = "got " + std::to_string(n) + " [" + line + "]\n";
        int w = net_write(&nc, reply.data(), reply.size());
        char rest[8] = {0};
        int r = net_read(&nc, rest, 3); // fread of up to the length
        std::string tail = std::string(rest, r > 0 ? r : 0) + (w == int(reply.size()) ? "!" : "?");
        net_write(&nc, tail.data(), tail.size());
        _exit(net_close(&nc) == 0 ? 0 : 1);
    }
    close(to_child[0]);
    close(from_child[1]);
    const char in[] = "hello\r\nxyz";
    ASSERT_EQ(write(to_child[1], in, sizeof(in) - 1), ssize_t(sizeof(in) - 1));
    close(to_child[1]);
    std::string out;
    char buf[256];
    ssize_t n;
    while ((n = read(from_child[0], buf, sizeof(buf))) > 0)
        out.append(buf, size_t(n));
    close(from_child[0]);
    int st = 0;
    waitpid(pid, &st, 0);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
    EXPECT_EQ(out, "got 5 [hello]\nxyz!");
}

TEST(net_pipe, server_and_client_ends_exchange_lines)
{
    std::string name = "yxd_np_" + std::to_string(getpid());
    os_name_pipe_srv *srv = os_name_pipe_srv_open(name.c_str());
    ASSERT_NE(srv, nullptr);
    struct stat st;
    ASSERT_EQ(stat(srv->path0, &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(stat(srv->path1, &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    net_conn s{};
    s.type = NET_PIPE_SRV_TYPE;
    s.handle = reinterpret_cast<intptr_t>(srv);
    s.timeout = 300;
    char line[64];
    EXPECT_EQ(net_gets(&s, line, sizeof(line)), 0); // no client within the timeout
    EXPECT_EQ(srv->read_fd, -1);
    EXPECT_EQ(srv->write_fd, -1);
    // A pipe that another user could have opened is refused, not waited on.
    ASSERT_EQ(chmod(srv->path1, 0622), 0);
    s.timeout = 60000;
    EXPECT_EQ(net_gets(&s, line, sizeof(line)), 0);
    EXPECT_EQ(srv->read_fd, -1);
    ASSERT_EQ(chmod(srv->path1, 0600), 0);

    s.timeout = 5000;
    std::string got;
    std::thread server([&] {
        char l[64];
        int n = net_gets(&s, l, sizeof(l));
        got = n > 0 ? l : "";
        net_write(&s, "pong\n", 5);
        n = net_read_until_nul(&s, l, sizeof(l));
        if (n > 0) got += std::string("|") + l;
    });
    os_name_pipe_cli *cli = os_name_pipe_cli_open(name.c_str());
    ASSERT_NE(cli, nullptr);
    net_conn c{};
    c.type = NET_PIPE_CLI_TYPE;
    c.handle = reinterpret_cast<intptr_t>(cli);
    c.timeout = 5000;
    EXPECT_EQ(net_write(&c, "ping\n", 5), 5);
    EXPECT_EQ(net_gets(&c, line, sizeof(line)), 4);
    EXPECT_STREQ(line, "pong");
    EXPECT_EQ(net_write(&c, "a\nb", 4), 4); // with its NUL
    server.join();
    EXPECT_EQ(got, "ping|a\nb");
    EXPECT_EQ(net_close(&c), 0);
    EXPECT_EQ(net_close(&s), 0);
    os_name_pipe_cli_close(cli);
    std::string p0 = srv->path0, p1 = srv->path1;
    os_name_pipe_srv_close(srv);
    // An existing FIFO is taken as it is; a regular file refuses the name.
    srv = os_name_pipe_srv_open(name.c_str());
    EXPECT_NE(srv, nullptr);
    os_name_pipe_srv_close(srv);
    unlink(p0.c_str());
    unlink(p1.c_str());
    write_file(p0, "x");
    EXPECT_EQ(os_name_pipe_srv_open(name.c_str()), nullptr);
    unlink(p0.c_str());
    unlink(p1.c_str());
}

TEST(net_serial, over_a_pty_pair)
{
    int master = -1, slave = -1;
    ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
    termios t{};
    tcgetattr(slave, &t);
    cfmakeraw(&t);
    tcsetattr(slave, TCSANOW, &t);
    net_conn nc{};
    nc.type = NET_SERIAL_TYPE;
    nc.handle = slave;
    nc.timeout = 1000;
    ASSERT_EQ(write(master, "AT\r\nOK", 6), 6);
    char line[32];
    EXPECT_EQ(net_gets(&nc, line, sizeof(line)), 2);
    EXPECT_STREQ(line, "AT");
    char buf[8] = {0};
    // Two bytes are there, the rest never comes: the count at the timeout.
    EXPECT_EQ(net_read(&nc, buf, 5), 2);
    EXPECT_STREQ(buf, "OK");
    EXPECT_EQ(net_write(&nc, "ATZ\r", 4), 4);
    char out[8] = {0};
    EXPECT_EQ(read(master, out, sizeof(out)), 4);
    EXPECT_STREQ(out, "ATZ\r");
    EXPECT_EQ(net_close(&nc), -1); // the owner closes the port
    close(slave);
    close(master);
}
