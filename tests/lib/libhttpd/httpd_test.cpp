// The HTTP server against curl and a python3 socket peer: request parsing,
// the reply bytes, credentials, limits and the request deadline.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <string>
#include <thread>

#include "common/loopback.h"
#include "common/shell_out.h"
#include "libhttpd/httpd.h"
#include "libpal/network/ipaddr.h"
#include "libpal/network/socket.h"

namespace
{

std::atomic<int> g_calls{0};

std::string var(httpd_conn *c, const char *name)
{
    httpd_var *v = httpd_var_get(c, name);
    return v ? v->value : "-";
}

// Prints what the request reader found, one field a line.
void page_dump(httpd_server *, httpd_conn *c)
{
    g_calls++;
    std::string out = std::string(httpd_method_name(c->method)) + "|" + c->path + "|" + c->query +
                      "|" + var(c, "x") + "|" + var(c, "y") + "|" + std::to_string(c->version) +
                      "|" + std::to_string(c->auth_len) + "|" + c->auth_user + "|" + c->auth_pass;
    if (c->method == HTTPD_POST && c->content_length > 0 && c->content_length < 1000) {
        std::string body(static_cast<size_t>(c->content_length), '\0');
        if (httpd_read_body(c, body.data(), body.size()) == c->content_length) out += "|" + body;
    }
    httpd_send_text(c, out.c_str());
}

// A second header block request writes nothing.
void page_hdr(httpd_server *, httpd_conn *c)
{
    httpd_send_headers(c);
    httpd_send_headers(c);
    httpd_send_text(c, "body");
}

void page_tmpl(httpd_server *, httpd_conn *c)
{
    httpd_var_set(c, "title", "<b>&'\"");
    httpd_send_page(c, "[$title][$x][$none][$][$title_]");
}

struct test_server {
    httpd_server *srv = httpd_server_new();
    os_socket lsock = 0;
    int port = free_port();
    std::atomic<bool> stop{false};
    std::thread th;

    test_server()
    {
        httpd_add_page(srv, "/", "", 1, nullptr, page_dump);
        httpd_add_page(srv, "/", "hdr", 0, nullptr, page_hdr);
        httpd_add_page(srv, "/", "tmpl", 0, nullptr, page_tmpl);
        httpd_add_page(srv, "/a/b", "d", 0, nullptr, page_dump);
        os_ipaddr a{};
        lsock = os_socket_init(OS_SOCKET_TCP, OS_IPADDR_FAMILY_IPV4);
        os_socket_reuse_addr_port(lsock);
        os_ipaddr_set(&a, "127.0.0.1", static_cast<uint16_t>(port), OS_IPADDR_FAMILY_IPV4);
        EXPECT_TRUE(os_socket_bind(lsock, &a) && os_socket_listen(lsock, 16));
        th = std::thread([this] { serve(); });
    }
    ~test_server()
    {
        stop = true;
        th.join();
        os_socket_exit(lsock);
        httpd_server_free(srv);
    }
    void serve()
    {
        while (!stop) {
            if (os_socket_wait(lsock, OS_SOCKET_READ, 50) <= 0) continue;
            os_ipaddr peer{};
            os_socket s = os_socket_accept(lsock, &peer);
            if (!s) continue;
            httpd_conn *c = httpdAccpetConnection(srv, s);
            if (httpdReadRequest(srv, c) == 0) httpdProcessRequest(srv, c);
            httpd_conn_free(c);
        }
    }
};

std::string peer(const std::string &mode, int port, const std::string &arg = "")
{
    return shell_out(std::string("python3 ") + YXD_TEST_SRCDIR +
                     "/tests/lib/libhttpd/http_peer.py " + mode + " " + std::to_string(port) +
                     " '" + arg + "'");
}

std::string body_of(const std::string &reply)
{
    size_t at = reply.find("\r\n\r\n");
    return at == std::string::npos ? "<no head>" : reply.substr(at + 4);
}

} // namespace

TEST(httpd, request_line_and_headers_parse_as_sent)
{
    test_server ts;
    const std::string long_user(300, 'u');
    struct {
        std::string request;
        std::string body;
    } cases[] = {
        {"GET /a//b/./c/../d?x=1&y=a+b HTTP/1.0\\r\\n\\r\\n", "GET|/a/b/d|x=1&y=a+b|1|a b|1|0||"},
        {"get /../../a/b/d?y=%41%2b%zz&x HTTP/1.1\\r\\n\\r\\n",
         "GET|/a/b/d|y=%41%2b%zz&x||A+%zz|2|0||"},
        {"GET /?y=a%2F%2Fb HTTP/1.1\\r\\nAuthorization: Basic dXNlcjpwYXNz\\r\\n\\r\\n",
         "GET|/|y=a%2F%2Fb|-|a//b|2|9|user|pass"},
        // Credentials that decode to more than 99 bytes are cut there.
        {"GET / HTTP/1.1\\r\\nAUTHORIZATION: Basic " +
             shell_out("printf %s " + long_user + " | base64 -w0") + "\\r\\n\\r\\n",
         "GET|/||-|-|2|99|" + long_user.substr(0, 99) + "|"},
        {"POST /a/b/d HTTP/1.1\\r\\nContent-Length: 5\\r\\n\\r\\nhello",
         "POST|/a/b/d||-|-|2|0|||hello"},
    };
    for (const auto &tc : cases) {
        SCOPED_TRACE(tc.request);
        EXPECT_EQ(body_of(peer("raw", ts.port, tc.request)), tc.body);
    }
}

TEST(httpd, curl_gets_pages_credentials_and_refusals)
{
    test_server ts;
    std::string base = "curl -s --max-time 20 http://127.0.0.1:" + std::to_string(ts.port);
    EXPECT_EQ(shell_out(base + "/a/b/d?x=1 -u user:pass"), "GET|/a/b/d|x=1|1|-|2|9|user|pass");
    EXPECT_EQ(shell_out(base + "/a/b/d -d abc"), "POST|/a/b/d||-|-|2|0|||abc");
    EXPECT_EQ(shell_out(base + "/nope -w '%{http_code}'"),
              "<HTML><HEAD><TITLE>404 Not Found</TITLE></HEAD>\n"
              "<BODY><H1>The request URL was not found!</H1>\n"
              "</BODY></HTML>\n404");
    EXPECT_EQ(shell_out(base + "/a/x/d -o /dev/null -w '%{http_code}'"), "404");
    // A refused method gets its text and no status line.
    int before = g_calls;
    EXPECT_EQ(shell_out(base + "/ --http0.9 -X HEAD"),
              std::string("\n<B>ERROR : Method Not Implemented</B>\n\nHEAD"));
    EXPECT_EQ(g_calls, before);
}

// Sets the local zone while no other thread runs (before the server starts,
// after it has stopped).
struct zone_scope {
    explicit zone_scope(const char *tz)
    {
        setenv("TZ", tz, 1);
        tzset();
    }
    ~zone_scope()
    {
        unsetenv("TZ");
        tzset();
    }
};

TEST(httpd, reply_header_block_is_fixed_and_sent_once)
{
    // The server and the peer that reads the Date both run under a zone
    // other than UTC: the Date must still be GMT.
    zone_scope zone("Asia/Tokyo");
    test_server ts;
    std::string r = peer("raw", ts.port, "GET /hdr HTTP/1.0\\r\\n\\r\\n");
    size_t date = r.find("Date: ");
    ASSERT_NE(date, std::string::npos) << r;
    size_t date_end = r.find("\r\n", date);
    EXPECT_EQ(r.substr(0, date), "HTTP/1.1 200 Output Follows\r\nServer: ZOLVA Http Server\r\n");
    EXPECT_EQ(r.substr(date_end),
              "\r\nConnection: close\r\nContent-Type: text/html\r\n"
              "Cache-Control: no-store, must-revalidate\r\nExpires: 0\r\nPragma: no-cache\r\n"
              "\r\nbody");
    EXPECT_EQ(r.find("HTTP/1.1", 1), std::string::npos);
    std::string skew = peer("date", ts.port);
    EXPECT_LE(std::stoi(skew), 2) << skew;
}

TEST(httpd, template_fills_only_what_the_page_set_escaped)
{
    test_server ts;
    EXPECT_EQ(body_of(peer("raw", ts.port, "GET /tmpl?x=<i>&title=q HTTP/1.0\\r\\n\\r\\n")),
              "[&lt;b&gt;&amp;&#39;&quot;][$x][$none][$][$title_]");
}

TEST(httpd, over_long_lines_are_refused_and_the_page_not_called)
{
    test_server ts;
    const std::string long_path = "/" + std::string(1100, 'a');
    const std::string long_header = "X-A: " + std::string(9000, 'b');
    struct {
        std::string request;
        const char *status;
    } cases[] = {
        {"GET " + long_path + " HTTP/1.0\\r\\n\\r\\n", "HTTP/1.1 414 "},
        {"GET /?" + std::string(20000, 'q') + " HTTP/1.0\\r\\n\\r\\n", "HTTP/1.1 414 "},
        {"GET / HTTP/1.0\\r\\n" + long_header + "\\r\\n\\r\\n", "HTTP/1.1 431 "},
        {"GET / HTTP/1.0\\r\\nHost: " + std::string(2000, 'h') + "\\r\\n\\r\\n", "HTTP/1.1 431 "},
    };
    for (const auto &tc : cases) {
        int before = g_calls;
        std::string r = peer("raw", ts.port, tc.request);
        EXPECT_EQ(r.substr(0, 13), tc.status) << tc.request.substr(0, 40);
        EXPECT_EQ(g_calls, before);
    }
}

TEST(httpd, two_content_lengths_that_differ_are_refused_with_400)
{
    test_server ts;
    struct {
        std::string request;
        const char *status;
        bool page_called;
    } cases[] = {
        {"POST /a/b/d HTTP/1.1\\r\\nContent-Length: 5\\r\\nContent-Length: 0\\r\\n\\r\\nhello",
         "HTTP/1.1 400 ", false},
        {"POST /a/b/d HTTP/1.1\\r\\ncontent-length: 0\\r\\nContent-Length: 5\\r\\n\\r\\nhello",
         "HTTP/1.1 400 ", false},
        {"POST /a/b/d HTTP/1.1\\r\\nContent-Length: 5\\r\\nContent-Length: x\\r\\n\\r\\nhello",
         "HTTP/1.1 400 ", false},
        // The same length twice says one thing.
        {"POST /a/b/d HTTP/1.1\\r\\nContent-Length: 5\\r\\nContent-Length: 5\\r\\n\\r\\nhello",
         "HTTP/1.1 200 ", true},
    };
    for (const auto &tc : cases) {
        SCOPED_TRACE(tc.request);
        int before = g_calls;
        std::string r = peer("raw", ts.port, tc.request);
        EXPECT_EQ(r.substr(0, 13), tc.status);
        EXPECT_EQ(g_calls, before + (tc.page_called ? 1 : 0));
        if (tc.page_called) EXPECT_EQ(body_of(r), "POST|/a/b/d||-|-|2|0|||hello");
    }
}

TEST(httpd, a_trickling_client_is_cut_off_at_the_deadline)
{
    test_server ts;
    int before = g_calls;
    // Thirty bytes at one a second: the 5 s deadline from accept ends it
    // long before the request is whole.
    std::string sent =
        peer("trickle", ts.port, "GET /" + std::string(20, 'a') + " HTTP/1.0\\r\\n\\r\\n");
    EXPECT_LT(std::stoi(sent), 12) << sent;
    EXPECT_EQ(g_calls, before);
}
