// HTTP download against python3's http.server, a scripted loopback peer
// that records the request, openssl s_server over TLS, and the response
// reader over a memory connection.
#include <sys/stat.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/log_capture.h"
#include "libnet/http_get.h"
#include "libpal/memory/mem.h"
#include "libssl/ssl_wrap.h"
#include "net_env.h"

using namespace net_test;
namespace fs = std::filesystem;

namespace
{

std::string hex(const std::string &s)
{
    static const char d[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : s) {
        out += d[c >> 4];
        out += d[c & 15];
    }
    return out;
}

std::string unhex(const std::string &h)
{
    std::string out;
    for (size_t i = 0; i + 1 < h.size(); i += 2)
        out += static_cast<char>(std::stoi(h.substr(i, 2), nullptr, 16));
    return out;
}

std::string sha256sum(const std::string &path)
{
    std::string out = run("sha256sum '" + path + "'");
    return out.substr(0, 64);
}

void random_file(const std::string &path, size_t size)
{
    run("head -c " + std::to_string(size) + " /dev/urandom > '" + path + "'");
}

// A program on a free loopback port (retried when another took it).
struct listener {
    temp_dir logs;
    std::unique_ptr<child> proc;
    int port = 0;
    template <class F> explicit listener(F argv_of_port)
    {
        for (int attempt = 0; attempt < 3 && !port; attempt++) {
            int p = free_port();
            proc = std::make_unique<child>(argv_of_port(p), logs.path());
            if (wait_listen(p, 10000))
                port = p;
            else
                proc.reset();
        }
    }
};

// python3 -m http.server on dir; HTTP/1.1 unless told otherwise.
std::unique_ptr<listener> http_server(const std::string &dir, bool v11 = true)
{
    return std::make_unique<listener>([&](int p) {
        std::vector<std::string> a = {python3(), "-m", "http.server"};
        if (v11) a.insert(a.end(), {"-p", "HTTP/1.1"});
        a.insert(a.end(), {"-b", "127.0.0.1", std::to_string(p), "-d", dir});
        return a;
    });
}

struct mem_result {
    bool ok = false;
    std::string body;
};

mem_result get_mem(const std::string &url, int32_t timeout = 3000)
{
    size_t len = 0;
    void *p = http_bcat(url.c_str(), &len, timeout, nullptr);
    mem_result r;
    if (p) {
        r.ok = true;
        r.body.assign(static_cast<char *>(p), len);
        EXPECT_EQ(static_cast<char *>(p)[len], '\0');
        os_free(p);
    } else {
        EXPECT_EQ(len, 0u);
    }
    return r;
}

// Names in dir other than the given ones.
std::vector<std::string> others_in(const std::string &dir, const std::vector<std::string> &known)
{
    std::vector<std::string> out;
    for (const auto &e : fs::directory_iterator(dir)) {
        std::string n = e.path().filename().string();
        if (std::find(known.begin(), known.end(), n) == known.end()) out.push_back(n);
    }
    return out;
}

} // namespace

TEST(http_get, python_server_file_and_memory_forms)
{
    temp_dir d;
    fs::create_directory(d.file("srv"));
    random_file(d.file("srv/big.bin"), 5 << 20);
    write_file(d.file("srv/five.txt"), "hello");
    auto srv = http_server(d.file("srv"));
    ASSERT_GT(srv->port, 0);
    std::string base = "http://127.0.0.1:" + std::to_string(srv->port) + "/";

    std::string out = d.file("new/dir/big.bin");
    ASSERT_EQ(http_get_to_file((base + "big.bin").c_str(), out.c_str(), 3000, nullptr), 0);
    EXPECT_EQ(sha256sum(out), sha256sum(d.file("srv/big.bin")));
    struct stat st {
    };
    ASSERT_EQ(stat(out.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0111, 0u);
    EXPECT_TRUE(others_in(d.file("new/dir"), {"big.bin"}).empty());

    char *text = http_get_to_memory((base + "five.txt?read_timeout=30").c_str(), 3000, nullptr);
    ASSERT_NE(text, nullptr);
    EXPECT_EQ(memcmp(text, "hello", 6), 0);
    os_free(text);

    // A missing file: 404.
    log_capture cap;
    EXPECT_FALSE(get_mem(base + "missing.bin").ok);
    EXPECT_TRUE(cap.contains("HTTP/1.1 404"));
    write_file(d.file("keep.bin"), "old");
    EXPECT_EQ(
        http_get_to_file((base + "missing.bin").c_str(), d.file("keep.bin").c_str(), 3000, nullptr),
        -1);
    EXPECT_EQ(child::slurp(d.file("keep.bin")), "old");

    // HTTP/1.0 in the status line is refused.
    auto old = http_server(d.file("srv"), false);
    ASSERT_GT(old->port, 0);
    cap.clear();
    EXPECT_FALSE(get_mem("http://127.0.0.1:" + std::to_string(old->port) + "/five.txt").ok);
    EXPECT_TRUE(cap.contains("HTTP/1.0 200 OK"));
}

TEST(http_get, request_text)
{
    struct row {
        const char *url;
        int32_t rc;
        const char *path_host; // request line path, Host value
    };
    const row rows[] = {
        {"http://127.0.0.1:8080/d/f.bin?read_timeout=30", 0, "/d/f.bin 127.0.0.1:8080"},
        {"http://example.test/a#frag", 0, "/a example.test"},
        {"http://example.test:80/a", 0, "/a example.test"},
        {"https://example.test:443/", 0, "/ example.test"},
        {"https://example.test:80/x", 0, "/x example.test:80"},
        {"http://[::1]:8080/v6", 0, "/v6 [::1]:8080"},
        {"http://[::1]/v6", 0, "/v6 [::1]"},
        {"http://h/", 0, "/ h"},
        {"http://h/a%20b", 0, "/a%20b h"},
        {"http://h/a b", HTTP_ERR_BAD_URL, ""},
        {"http://h/a\r\nX-Evil: 1", HTTP_ERR_BAD_URL, ""},
        {"http://h/a\tb", HTTP_ERR_BAD_URL, ""},
        {"http://h/\x7f", HTTP_ERR_BAD_URL, ""},
        {"http://[::1\r\nX: y]/", HTTP_ERR_BAD_URL, ""},
        {"ftp://h/a", -1, ""},
        {"yxp://h/a", -1, ""},
        {"http://h:99999/", -1, ""},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.url);
        char out[1024];
        ASSERT_EQ(http_request_text(r.url, out, sizeof out), r.rc);
        if (r.rc != 0) continue;
        std::string pf = r.path_host;
        std::string path = pf.substr(0, pf.find(' ')), host = pf.substr(pf.find(' ') + 1);
        EXPECT_EQ(std::string(out),
                  "GET " + path + " HTTP/1.1\r\nHost: " + host + "\r\nConnection: close\r\n\r\n");
    }
}

TEST(http_get, response_table_from_a_scripted_peer)
{
    struct row {
        std::string response;
        const char *body; // NULL: refused
        const char *log;  // a line expected in the log, or ""
    };
    const std::string ok = "HTTP/1.1 200 OK\r\n";
    const row rows[] = {
        {ok + "Content-Length: 5\r\n\r\nhello", "hello", ""},
        {ok + "content-length:5\r\n\r\nhello", "hello", ""},
        {ok + "Content-Length:   5\r\nX: y\r\n\r\nhello", "hello", ""},
        {ok + "CONTENT-LENGTH:\t5 \r\n\r\nhello", "hello", ""},
        {ok + "Content-Length: 0\r\n\r\n", "", ""},
        {"HTTP/1.1 200 OK\nContent-Length: 2\n\nhi", "hi", ""},
        {ok + "Server: x\r\n\r\nhello", nullptr, "Don't know file length"},
        {ok + "Content-Length: -1\r\n\r\nhello", nullptr, "Don't know file length"},
        {ok + "Content-Length: 5x\r\n\r\nhello", nullptr, "Don't know file length"},
        {ok + "Content-Length:\r\n\r\nhello", nullptr, "Don't know file length"},
        {ok + "Content-Length:  \r\n\r\nhello", nullptr, "Don't know file length"},
        {ok + "Content-Length: 1234567890123456789012345\r\n\r\nhello", nullptr,
         "Don't know file length"},
        {ok + "Content-Length: 5\r\nContent-Length: 6\r\n\r\nhello", nullptr,
         "Don't know file length"},
        {ok + "Content-Length: 16777217\r\n\r\nhello", nullptr, "above the limit"},
        {ok + "Content-Length: 5\r\n\r\nhel", nullptr, "net_read error="},
        {"HTTP/1.1 200 Fine\r\nContent-Length: 5\r\n\r\nhello", nullptr, "HTTP/1.1 200 Fine"},
        {"HTTP/1.1 301 Moved\r\nContent-Length: 0\r\n\r\n", nullptr, "HTTP/1.1 301 Moved"},
        {"HTTP/1.1 200 OK", nullptr, "net_gets failed"},
        {std::string("HTTP/1.1 200 OK\0junk\r\nContent-Length: 5\r\n\r\nhello", 48), nullptr,
         "net_gets failed"},
        {"", nullptr, "net_gets failed"},
    };
    // One peer answers the n-th request with the n-th response.
    std::string all;
    for (const auto &r : rows)
        all += (all.empty() ? "" : ",") + hex(r.response);
    peer p({"respond", "--close", "--data", all});
    ASSERT_GT(p.port, 0);
    std::string auth = "127.0.0.1:" + std::to_string(p.port);
    int n = 0;
    for (const auto &r : rows) {
        SCOPED_TRACE(r.response);
        n++;
        log_capture cap;
        mem_result m = get_mem("http://" + auth + "/d/f.bin?read_timeout=30");
        EXPECT_EQ(m.ok, r.body != nullptr);
        if (r.body) {
            EXPECT_EQ(m.body, r.body);
        }
        if (r.log[0]) {
            EXPECT_TRUE(cap.contains(r.log));
        }
        std::string req = p.wait_line("req " + std::to_string(n) + " ");
        ASSERT_FALSE(req.empty());
        EXPECT_EQ(unhex(req.substr(req.find(' ', 4) + 1)),
                  "GET /d/f.bin HTTP/1.1\r\nHost: " + auth + "\r\nConnection: close\r\n\r\n");
    }
}

TEST(http_get, a_cut_body_leaves_the_target_and_no_temporary_file)
{
    temp_dir d;
    std::string target = d.file("o.bin");
    write_file(target, "the old content");
    peer p({"respond", "--close", "--data",
            hex("HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhel") + "," +
                hex("HTTP/1.1 200 OK\r\nContent-Length: x\r\n\r\nhello") + "," +
                hex("HTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\nx")});
    ASSERT_GT(p.port, 0);
    for (int i = 0; i < 2; i++) {
        std::string url = "http://127.0.0.1:" + std::to_string(p.port) + "/f.bin";
        EXPECT_EQ(http_get_to_file(url.c_str(), target.c_str(), 3000, nullptr), -1);
        EXPECT_EQ(child::slurp(target), "the old content");
        EXPECT_TRUE(others_in(d.path(), {"o.bin"}).empty());
    }
    // A URL that cannot be sent reaches no one.
    std::string bad = "http://127.0.0.1:" + std::to_string(p.port) + "/a\r\nX: y";
    EXPECT_EQ(http_get_to_file(bad.c_str(), target.c_str(), 3000, nullptr), HTTP_ERR_BAD_URL);
    EXPECT_EQ(child::slurp(target), "the old content");
    // The good one replaces the target.
    std::string url = "http://127.0.0.1:" + std::to_string(p.port) + "/f.bin";
    EXPECT_EQ(http_get_to_file(url.c_str(), target.c_str(), 3000, nullptr), 0);
    EXPECT_EQ(child::slurp(target), "x");
    EXPECT_EQ(p.count("conn "), 3);
}

TEST(http_get, a_silent_server_times_out_with_the_urls_read_timeout)
{
    peer p({"hold"});
    ASSERT_GT(p.port, 0);
    log_capture cap;
    EXPECT_FALSE(get_mem("http://127.0.0.1:" + std::to_string(p.port) + "/f?read_timeout=2").ok);
    EXPECT_TRUE(cap.contains("net_gets failed"));
}

// Refusals of the length come before any body byte is read: the body is
// still in the memory connection afterwards.
TEST(http_get, length_refusals_read_no_body_byte)
{
    struct row {
        const char *length;
        uint64_t max;
    };
    const row rows[] = {
        {"-1", HTTP_MEM_MAX},
        {"5x", HTTP_MEM_MAX},
        {"", HTTP_MEM_MAX},
        {"1234567890123456789012345", HTTP_MEM_MAX},
        {"18446744073709551616", HTTP_MEM_MAX},
        {"16777217", HTTP_MEM_MAX},
        {"6", 5},
    };
    const std::string body = "hello";
    for (const auto &r : rows) {
        SCOPED_TRACE(r.length);
        net_conn nc{};
        errp e{};
        ASSERT_EQ(net_open3(&nc, "net://mem", nullptr, &e), 0);
        std::string resp =
            std::string("HTTP/1.1 200 OK\r\nContent-Length: ") + r.length + "\r\n\r\n" + body;
        ASSERT_EQ(net_write(&nc, resp.data(), resp.size()), static_cast<int32_t>(resp.size()));
        int begun = 0;
        http_body_sink sink{[](void *ctx, uint64_t) {
                                ++*static_cast<int *>(ctx);
                                return 0;
                            },
                            [](void *, const void *, size_t) { return 0; }, &begun};
        EXPECT_EQ(http_read_response(&nc, r.max, 0, nullptr, &sink), -1);
        EXPECT_EQ(begun, 0);
        char rest[16];
        EXPECT_EQ(net_read(&nc, rest, sizeof rest), static_cast<int32_t>(body.size()));
        net_close(&nc);
    }

    struct parse_row {
        const char *text;
        int64_t value; // -1: refused
    };
    const parse_row parses[] = {
        {"5", 5},
        {" 5", 5},
        {"\t 5\t ", 5},
        {"0", 0},
        {"007", 7},
        {"9223372036854775807", INT64_MAX},
        {"9223372036854775808", -1},
        {"", -1},
        {"  ", -1},
        {"+5", -1},
        {"5 5", -1},
        {"0x10", -1},
        {"5\r", -1},
    };
    for (const auto &p : parses) {
        SCOPED_TRACE(p.text);
        uint64_t v = 99;
        int32_t rc = http_parse_length(p.text, &v);
        if (p.value < 0) {
            EXPECT_EQ(rc, -1);
        } else {
            EXPECT_EQ(rc, 0);
            EXPECT_EQ(v, static_cast<uint64_t>(p.value));
        }
    }
}

TEST(http_get, https_with_the_trusted_ca_and_with_another)
{
    temp_dir d;
    auto sh = [](const std::string &c) { return system((c + " >/dev/null 2>&1").c_str()) == 0; };
    for (const char *ca : {"ca", "other"})
        ASSERT_TRUE(
            sh(std::string("openssl req -x509 -newkey rsa:2048 -nodes -days 30 -subj /CN=") + ca +
               " -keyout " + d.file(ca) + ".key -out " + d.file(ca) +
               ".crt -addext basicConstraints=critical,CA:TRUE"));
    write_file(d.file("leaf.ext"), "subjectAltName=DNS:localhost,IP:127.0.0.1\n");
    ASSERT_TRUE(sh("openssl req -newkey rsa:2048 -nodes -subj /CN=localhost -keyout " +
                   d.file("leaf.key") + " -out " + d.file("leaf.csr")));
    ASSERT_TRUE(sh("openssl x509 -req -in " + d.file("leaf.csr") + " -CA " + d.file("ca.crt") +
                   " -CAkey " + d.file("ca.key") + " -CAcreateserial -days 30 -extfile " +
                   d.file("leaf.ext") + " -out " + d.file("leaf.crt")));
    // s_server -HTTP sends the file as the whole response (-WWW would
    // answer HTTP/1.0 without a length).
    fs::create_directory(d.file("www"));
    random_file(d.file("body.bin"), 5 << 20);
    write_file(d.file("www/f.bin"),
               "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(5 << 20) + "\r\n\r\n");
    run("cat '" + d.file("body.bin") + "' >> '" + d.file("www/f.bin") + "'");
    std::string www = d.file("www");
    listener srv([&](int p) {
        return std::vector<std::string>{
            "sh", "-c",
            "cd '" + www + "' && exec openssl s_server -quiet -tls1_2 -HTTP -accept 127.0.0.1:" +
                std::to_string(p) + " -cert " + d.file("leaf.crt") + " -key " + d.file("leaf.key")};
    });
    ASSERT_GT(srv.port, 0);
    libssl_init();
    std::string url = "https://localhost:" + std::to_string(srv.port) + "/f.bin";

    ssl_cli_set_trust_file(d.file("other.crt").c_str());
    EXPECT_EQ(http_get_to_file(url.c_str(), d.file("out/o.bin").c_str(), 10000, nullptr), -1);
    EXPECT_FALSE(fs::exists(d.file("out/o.bin")));

    ssl_cli_set_trust_file(d.file("ca.crt").c_str());
    EXPECT_EQ(http_get_to_file(url.c_str(), d.file("out/o.bin").c_str(), 10000, nullptr), 0);
    EXPECT_TRUE(sh("cmp '" + d.file("out/o.bin") + "' '" + d.file("body.bin") + "'"));
    ssl_cli_set_trust_file(nullptr);
}
