// The debug shell's interactive client on a socket pair whose other end
// plays the server: "q" and "quit" end the session without sending.
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "libdbg/dbg_shell_cli.h"
#include "libnet/net_conn.h"
#include "libpal/network/socket.h"

namespace
{

std::vector<std::string> g_lines;
size_t g_next = 0;
std::string g_out;

int32_t scripted_input(char *buf, size_t size)
{
    if (g_next >= g_lines.size()) return -1;
    snprintf(buf, size, "%s", g_lines[g_next++].c_str());
    return static_cast<int32_t>(strlen(buf));
}

void collect(const char *text, size_t len)
{
    g_out.append(text, len);
}

// Everything the peer sent until it closed (or 5 s of silence).
std::string drain(os_socket fd)
{
    std::string got;
    char buf[256];
    pollfd p{static_cast<int>(fd), POLLIN, 0};
    for (;;) {
        if (poll(&p, 1, 5000) != 1) return got + "<silent>";
        int32_t n = os_socket_recv(fd, buf, sizeof buf);
        if (n <= 0) return got;
        got.append(buf, static_cast<size_t>(n));
    }
}

} // namespace

TEST(dbg_shell_cli, q_and_quit_end_the_interactive_client_without_sending)
{
    for (const char *quit : {"q", "  quit\t", "q\r\n"}) {
        SCOPED_TRACE(quit);
        os_socket pair[2];
        ASSERT_TRUE(os_socket_pair(OS_SOCKET_TCP, pair));
        // The server's reply to the one line that goes out, waiting already.
        const char reply[] = "a\r\n";
        ASSERT_EQ(os_socket_send(pair[1], reply, sizeof reply), int32_t(sizeof reply));
        g_lines = {"echo a", quit, "echo never"};
        g_next = 0;
        g_out.clear();
        net_conn nc{};
        nc.type = NET_SOCK_TYPE;
        nc.handle = pair[0];
        nc.timeout = 5000;
        dbgcli_opts o{};
        o.input = scripted_input;
        o.output = collect;
        EXPECT_EQ(debug_shell_exec_loop(&nc, &o), 0);
        EXPECT_EQ(g_next, 2u); // the line after the quit was never read
        EXPECT_EQ(g_out, "a\n");
        EXPECT_EQ(drain(pair[1]), std::string("echo a") + '\0');
        os_socket_exit(pair[1]);
    }
}
