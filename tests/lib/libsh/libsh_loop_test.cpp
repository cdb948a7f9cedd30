// Session loops over loopback TCP connections and named pipes: the exact
// bytes of the replies.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <thread>

#include "libnet/net_conn.h"
#include "libpal/memory/mem.h"
#include "libpal/os/posix/name_pipe_srv.h"
#include "sh_peer.h"

using namespace sh_test;

namespace
{
// Reads until count zero bytes have come (or the peer closed, or nothing
// came for a long while, which fails the comparison instead of hanging).
std::string read_replies(int fd, int count)
{
    std::string got;
    int zeros = 0;
    while (zeros < count) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 20000) <= 0) break;
        char c;
        ssize_t n = read(fd, &c, 1);
        if (n <= 0) break;
        got += c;
        if (c == '\0') zeros++;
    }
    return got;
}

bool peer_closed(int fd)
{
    char buf[256];
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 20000) <= 0) return false;
        ssize_t n = read(fd, buf, sizeof buf);
        if (n == 0) return true;
        if (n < 0) return errno == ECONNRESET;
    }
}

void send_all(int fd, const std::string &s)
{
    size_t off = 0;
    while (off < s.size()) {
        ssize_t n = write(fd, s.data() + off, s.size() - off);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        off += static_cast<size_t>(n);
    }
}

std::string zstr(const std::string &s)
{
    return s + std::string(1, '\0');
}

const std::string NOT_FOUND = "command not found: [nosuch]\r\nType `help` to learn how to use prompt\r\n";

// A loopback TCP connection: the server end runs a NET_MODE loop on its
// own thread; the client end stays with the test.
class net_loop
{
  public:
    net_loop()
    {
        int ls = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(ls, reinterpret_cast<sockaddr *>(&a), sizeof a);
        socklen_t len = sizeof a;
        getsockname(ls, reinterpret_cast<sockaddr *>(&a), &len);
        listen(ls, 1);
        client = socket(AF_INET, SOCK_STREAM, 0);
        connect(client, reinterpret_cast<sockaddr *>(&a), sizeof a);
        int srv = accept(ls, nullptr, nullptr);
        close(ls);
        fcntl(srv, F_SETFL, fcntl(srv, F_GETFL) | O_NONBLOCK);
        th = std::thread([this, srv] {
            libsh_ctx *ctx = new libsh_ctx{};
            net_conn conn{};
            init_ret = libsh_loop_ctx_init(ctx, &conn, NET_MODE, srv + 1);
            loop_ret = libsh_loop_imp(ctx);
            delete ctx;
        });
    }
    ~net_loop()
    {
        shutdown(client, SHUT_RDWR);
        close(client);
        th.join();
    }
    int client;
    std::thread th;
    int32_t init_ret = -9, loop_ret = -9;
};

TEST(libsh_net_loop, replies_byte_for_byte)
{
    net_loop l;
    send_all(l.client, "echo a; echo b\n");
    EXPECT_EQ(read_replies(l.client, 2), zstr("a\r\n") + zstr("b\r\n"));
    // An empty line repeats the last line.
    send_all(l.client, "\n");
    EXPECT_EQ(read_replies(l.client, 2), zstr("a\r\n") + zstr("b\r\n"));
    // The NUL byte ends a line too; CR is dropped.
    send_all(l.client, std::string("echo c\r") + '\0');
    EXPECT_EQ(read_replies(l.client, 1), zstr("c\r\n"));
    send_all(l.client, "nosuch\n");
    EXPECT_EQ(read_replies(l.client, 1), zstr(NOT_FOUND));
    send_all(l.client, "\n");
    EXPECT_EQ(read_replies(l.client, 1), zstr(""));
    // Assignments write nothing at all.
    send_all(l.client, "T_NET=1 2\necho d\n");
    EXPECT_EQ(read_replies(l.client, 1), zstr("d\r\n"));
    // Trailing blanks of a write are cut.
    send_all(l.client, "echo -n 'e  '\n");
    EXPECT_EQ(read_replies(l.client, 1), zstr("e"));
    // A long line is refused whole and the session goes on.
    send_all(l.client, "echo " + std::string(5000, 'x') + "\n");
    std::string r = read_replies(l.client, 1);
    EXPECT_NE(r.find("line too long"), std::string::npos);
    EXPECT_EQ(r.find("xxx"), std::string::npos);
    // "q" is the alias of quit: it ends only this session.
    send_all(l.client, "q\n");
    EXPECT_EQ(read_replies(l.client, 2), zstr("") + zstr(""));
    EXPECT_TRUE(peer_closed(l.client));
    l.th.join();
    l.th = std::thread([] {});
    EXPECT_EQ(l.init_ret, 0);
    EXPECT_EQ(l.loop_ret, 0);
}

TEST(libsh_net_loop, line_of_8192_bytes_ends_the_session)
{
    net_loop l;
    send_all(l.client, "echo " + std::string(8200, 'y') + "\n");
    EXPECT_TRUE(peer_closed(l.client));
}

TEST(libsh_net_loop, peer_close_ends_the_session)
{
    net_loop l;
    send_all(l.client, "echo a\n");
    EXPECT_EQ(read_replies(l.client, 1), zstr("a\r\n"));
    shutdown(l.client, SHUT_WR);
    l.th.join();
    l.th = std::thread([] {});
    EXPECT_EQ(l.loop_ret, 0);
}

TEST(libsh_net_loop, invalid_mode)
{
    libsh_ctx ctx{};
    net_conn conn{};
    EXPECT_EQ(libsh_loop_ctx_init(&ctx, &conn, CAPTURE_MODE, 0), -1);
    EXPECT_EQ(libsh_loop_ctx_init(&ctx, &conn, 7, 0), -1);
}

TEST(libsh_pipe_loop, replies_over_named_pipes)
{
    temp_dir dir;
    std::string p0 = dir.file("dbg_0"), p1 = dir.file("dbg_1");
    ASSERT_EQ(mkfifo(p0.c_str(), 0600), 0);
    ASSERT_EQ(mkfifo(p1.c_str(), 0600), 0);
    auto *srv = static_cast<os_name_pipe_srv *>(os_malloc0(sizeof(os_name_pipe_srv)));
    srv->path0 = os_strdup(p0.c_str());
    srv->path1 = os_strdup(p1.c_str());
    srv->read_fd = -1;
    srv->write_fd = -1;
    int32_t loop_ret = -9;
    std::thread th([&] {
        libsh_ctx *ctx = new libsh_ctx{};
        net_conn conn{};
        if (libsh_loop_ctx_init(ctx, &conn, PIPE_MODE, reinterpret_cast<intptr_t>(srv)) == 0)
            loop_ret = libsh_loop_imp(ctx);
        delete ctx;
    });
    int wfd = open(p0.c_str(), O_WRONLY);
    int rfd = open(p1.c_str(), O_RDONLY);
    ASSERT_GE(wfd, 0);
    ASSERT_GE(rfd, 0);
    send_all(wfd, std::string("echo a; echo b") + '\0');
    EXPECT_EQ(read_replies(rfd, 2), zstr("a\r\n") + zstr("b\r\n"));
    send_all(wfd, "nosuch\n\n");
    EXPECT_EQ(read_replies(rfd, 2), zstr(NOT_FOUND) + zstr(""));
    send_all(wfd, "quit\n");
    EXPECT_EQ(read_replies(rfd, 2), zstr("") + zstr(""));
    th.join();
    EXPECT_EQ(loop_ret, 0);
    close(wfd);
    close(rfd);
    os_name_pipe_srv_close(srv);
}
} // namespace
