// The debug shell server's pieces: the loopback test, the accept check, the
// login message, and sessions on standard input and output and on a pipe.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "common/loopback.h"
#include "libdbg/dbg_login.h"
#include "libdbg/dbg_shell_srv.h"
#include "libnet/net_conn.h"
#include "libnet/sock_tcp_ctx.h"
#include "libpal/basic/pl_init.h"
#include "libsh/libsh.h"

namespace
{

void idle_session(sock_tcp_ctx *) {}

os_ipaddr addr_of(const char *text)
{
    os_ipaddr a{};
    os_ipaddr_set(&a, text, 1234,
                  strchr(text, ':') ? OS_IPADDR_FAMILY_IPV6 : OS_IPADDR_FAMILY_IPV4);
    return a;
}

// Reads fd up to a NUL (or 5 s of silence): the text before it.
std::string read_reply(int fd)
{
    std::string out;
    char c;
    pollfd p{fd, POLLIN, 0};
    while (poll(&p, 1, 5000) == 1 && read(fd, &c, 1) == 1 && c != '\0')
        out += c;
    return out;
}

// The pair the session tests log in with: admin and pw.
void admin_pw(char *u, size_t us, char *p, size_t ps)
{
    snprintf(u, us, "admin");
    snprintf(p, ps, "pw");
}

} // namespace

TEST(dbg_shell, loopback_means_127_slash_8_and_ipv6_one)
{
    struct {
        const char *addr;
        bool loopback;
    } cases[] = {
        {"127.0.0.1", true},
        {"127.1.2.3", true},
        {"::1", true},
        {"[0000:0000:0000:0000:0000:0000:0000:0001]", true},
        {"::ffff:127.0.0.5", true},
        {"10.0.0.1", false},
        {"128.0.0.1", false},
        {"::2", false},
        {"::ffff:10.0.0.1", false},
        {"0.0.0.0", false},
        {"", false},
        {"localhost", false},
    };
    for (const auto &tc : cases)
        EXPECT_EQ(dbg_addr_is_loopback(tc.addr), tc.loopback) << tc.addr;
}

TEST(dbg_shell, accept_admits_loopback_peers_only)
{
    os_socket_init_env();
    libnet_init();
    sock_tcp_ctx_create cc{};
    cc.name = "test_pool";
    cc.ctx_size = sizeof(sock_tcp_ctx);
    cc.proc = idle_session;
    sock_tcp_ctx_pool *pool = sock_tcp_ctx_init(&cc);
    struct {
        const char *peer;
        int32_t want;
    } cases[] = {{"10.0.0.1", -1}, {"192.168.1.2", -1}, {"127.0.0.2", 0}, {"::1", 0}};
    for (const auto &tc : cases) {
        os_socket pair[2];
        ASSERT_TRUE(os_socket_pair(OS_SOCKET_TCP, pair));
        os_ipaddr peer = addr_of(tc.peer);
        EXPECT_EQ(netsh_accept_proc(pair[0], &peer, pool), tc.want) << tc.peer;
        if (tc.want < 0) {
            char b;
            EXPECT_EQ(os_socket_wait(pair[1], OS_SOCKET_READ, 2000), 1);
            EXPECT_EQ(os_socket_recv(pair[1], &b, 1), 0) << tc.peer; // closed at once
        }
        os_socket_exit(pair[1]);
    }
    sock_tcp_ctx_exit(pool);
    libnet_exit();
}

TEST(dbg_shell, login_messages_round_trip_and_bad_ones_are_refused)
{
    char msg[DBG_LOGIN_MAX], user[64], pass[64];
    ASSERT_GT(dbg_login_message("admin", "pa:ss word", msg, sizeof msg), 0);
    EXPECT_EQ(std::string(msg), "login YWRtaW46cGE6c3Mgd29yZA==");
    ASSERT_TRUE(dbg_login_parse(msg, user, sizeof user, pass, sizeof pass));
    EXPECT_STREQ(user, "admin");
    EXPECT_STREQ(pass, "pa:ss word");
    for (const char *bad : {"", "login", "login ", "LOGIN YWRtaW46cGE=", "login YWRtaW4=",
                            "login ****", "echo hi", "login YQBiOmM="})
        EXPECT_FALSE(dbg_login_parse(bad, user, sizeof user, pass, sizeof pass)) << bad;
}

TEST(dbg_shell, stdio_session_runs_lines_and_closes_without_a_client_waiting)
{
    pl_init();
    libsh_init_args args{"t>"};
    libsh_init(&args);
    int in[2], out[2];
    ASSERT_EQ(pipe(in), 0);
    ASSERT_EQ(pipe(out), 0);
    int saved_in = dup(0), saved_out = dup(1);
    dup2(in[0], 0);
    dup2(out[1], 1);
    dbgsrv *s = dbgsrv_open("pipe://./stdio");
    ASSERT_NE(s, nullptr);
    const char line[] = "echo hi";
    ASSERT_EQ(write(in[1], line, sizeof line), ssize_t(sizeof line));
    EXPECT_EQ(read_reply(out[0]), "hi\r\n");
    EXPECT_EQ(dbgsrv_close(s), 0);
    dup2(saved_in, 0);
    dup2(saved_out, 1);
    for (int fd : {in[0], in[1], out[0], out[1], saved_in, saved_out})
        close(fd);
    // A pipe server whose session waits for its first client.
    std::string name = "yxd_test_close_" + std::to_string(getpid());
    s = dbgsrv_open(("pipe://./" + name).c_str());
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(dbgsrv_close(s), 0);
    for (const char *end : {"_0", "_1"})
        unlink(("/tmp/" + name + end).c_str());
    libsh_exit();
}

// A session on the memory connection: the login, then the lines, and the
// end of the input ends the session (as a closed peer).
TEST(dbg_shell, a_session_on_memory_ends_with_its_input)
{
    pl_init();
    libsh_init_args args{"t>"};
    libsh_init(&args);
    dbgsrv_set_login(admin_pw);
    dbgsrv_set_login_fail_delay(0);
    const std::string ok = std::string("login YWRtaW46cHc=") + '\0';
    struct {
        std::string input;
        int32_t want;
    } cases[] = {
        {ok + "echo a" + '\0' + "unset ZZ" + '\0', 0},
        {ok + "echo partial", 0},
        {ok, 0},
        {std::string("login YWRtaW46cHg=") + '\0' + "echo a" + '\0', -1},
        {"echo a", -1},
        {"", -1},
    };
    for (const auto &tc : cases) {
        net_mem *m = net_mem_new();
        ASSERT_NE(m, nullptr);
        if (!tc.input.empty()) {
            ASSERT_EQ(net_mem_write(m, tc.input.data(), tc.input.size()), int32_t(tc.input.size()));
        }
        net_mem_split(m);
        net_conn nc{};
        nc.type = NET_MEM_TYPE;
        nc.handle = reinterpret_cast<intptr_t>(m);
        nc.timeout = 200;
        EXPECT_EQ(dbgsrv_run_session(&nc), tc.want) << tc.input;
        EXPECT_EQ(nc.handle, 0); // closed, the buffer freed
    }
    dbgsrv_set_login(nullptr);
    dbgsrv_set_login_fail_delay(500);
    libsh_exit();
}

// Over TCP a line runs only once its NUL came: one that arrives in two
// pieces with a pause runs whole, one cut off by the close never runs.
TEST(dbg_shell, tcp_lines_run_whole_or_not_at_all)
{
    pl_init();
    os_socket_init_env();
    libnet_init();
    libsh_init_args args{"t>"};
    libsh_init(&args);
    dbgsrv_set_login(admin_pw);
    int32_t port = 0;
    dbgsrv *s = netsh_srv_open("127.0.0.1", &port);
    ASSERT_NE(s, nullptr);
    auto connect_logged_in = [&] {
        int fd = loopback_connect(port);
        EXPECT_GE(fd, 0);
        const std::string login = std::string("login YWRtaW46cHc=") + '\0';
        EXPECT_EQ(write(fd, login.data(), login.size()), ssize_t(login.size()));
        EXPECT_EQ(read_reply(fd), "");
        return fd;
    };
    int fd = connect_logged_in();
    ASSERT_EQ(write(fd, "echo a", 6), 6);
    // Longer than the session's read timeout.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    ASSERT_EQ(write(fd, "b", 2), 2); // with its NUL
    EXPECT_EQ(read_reply(fd), "ab\r\n");
    close(fd);
    const std::string mark =
        (std::filesystem::temp_directory_path() / ("dbg_cut_" + std::to_string(getpid()))).string();
    fd = connect_logged_in();
    const std::string cut = "run touch " + mark;
    ASSERT_EQ(write(fd, cut.data(), cut.size()), ssize_t(cut.size()));
    close(fd);
    EXPECT_EQ(dbgsrv_close(s), 0); // the sessions have ended
    EXPECT_FALSE(std::filesystem::exists(mark));
    std::filesystem::remove(mark);
    dbgsrv_set_login(nullptr);
    libsh_exit();
    libnet_exit();
}
