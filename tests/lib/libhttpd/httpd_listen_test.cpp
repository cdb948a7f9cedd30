// The listener's request cap and its stop with requests in flight.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "common/loopback.h"
#include "libhttpd/httpd_listen.h"

namespace
{

void page_ok(httpd_server *, httpd_conn *c)
{
    httpd_send_text(c, "ok");
}

std::string read_all(int fd)
{
    std::string out;
    char buf[4096];
    ssize_t n;
    while ((n = recv(fd, buf, sizeof buf, 0)) > 0)
        out.append(buf, static_cast<size_t>(n));
    return out;
}

bool wait_in_flight(httpd_listener *l, int n)
{
    for (int i = 0; i < 400 && httpd_listen_in_flight(l) != n; i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return httpd_listen_in_flight(l) == n;
}

} // namespace

TEST(httpd_listen, a_seventeenth_request_is_closed_and_a_stop_ends_the_held_ones)
{
    httpd_server *srv = httpd_server_new();
    httpd_add_page(srv, "/", "ok", 0, nullptr, page_ok);
    errp e{};
    httpd_listener *l = httpd_listen_open(srv, "127.0.0.1", 0, &e);
    ASSERT_NE(l, nullptr);
    int port = httpd_listen_port(l);
    std::vector<int> held;
    for (int i = 0; i < HTTPD_MAX_REQUESTS; i++)
        held.push_back(loopback_connect(port, 10));
    ASSERT_TRUE(wait_in_flight(l, HTTPD_MAX_REQUESTS));
    // The next connection is closed without a reply.
    int extra = loopback_connect(port, 10);
    ASSERT_GE(extra, 0);
    EXPECT_EQ(read_all(extra), "");
    close(extra);
    // A held request still completes and frees its place.
    const char req[] = "GET /ok HTTP/1.0\r\n\r\n";
    send(held[0], req, sizeof req - 1, 0);
    std::string r = read_all(held[0]);
    EXPECT_EQ(r.substr(r.size() - 2), "ok");
    ASSERT_TRUE(wait_in_flight(l, HTTPD_MAX_REQUESTS - 1));
    // The stop ends the fifteen that wait for their request, then frees.
    EXPECT_EQ(httpd_listen_close(l), 0);
    for (int fd : held) {
        EXPECT_EQ(read_all(fd), "");
        close(fd);
    }
    httpd_server_free(srv);
}
