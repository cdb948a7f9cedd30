#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "bd_test_util.h"
#include "common/server_proc.h"
#include "libblock/bd_curl.h"
#include "libpal/os/open_flags.h"

using namespace bdt;

namespace
{


// Debian's interpreter: pyftpdlib is its package.
std::string py3()
{
    return access("/usr/bin/python3", X_OK) == 0 ? "/usr/bin/python3" : "python3";
}

std::string script(const std::string &name)
{
    return std::string(YXD_TEST_SRCDIR) + "/tests/lib/libblock/" + name;
}

std::string text_of(const std::string &path)
{
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

std::string base(int port, const char *scheme = "http", const char *host = "127.0.0.1")
{
    return std::string(scheme) + "://" + host + ":" + std::to_string(port);
}

// One of the tests' python3 web servers (http_peer.py).
struct py_http {
    int port = free_port();
    std::string log;
    std::unique_ptr<server_proc> proc;
    py_http(const tmp_dir &d, const std::string &mode, const std::string &root,
            const std::string &tag, const std::vector<std::string> &tls = {})
        : log(d.file(tag + ".log"))
    {
        std::vector<std::string> argv = {py3(), script("http_peer.py"), mode, std::to_string(port),
                                         root, log};
        argv.insert(argv.end(), tls.begin(), tls.end());
        proc = std::make_unique<server_proc>(argv, d.file(tag + ".out"));
        EXPECT_TRUE(wait_listen(port));
    }
};

// lighttpd from a private configuration, serving root.
struct lighttpd {
    int port = free_port();
    std::unique_ptr<server_proc> proc;
    lighttpd(const tmp_dir &d, const std::string &root)
    {
        std::string conf = d.file("lighttpd.conf");
        std::ofstream(conf) << "server.document-root = \"" << root << "\"\n"
                            << "server.bind = \"127.0.0.1\"\nserver.port = " << port << "\n"
                            << "server.modules = (\"mod_accesslog\")\n"
                            << "accesslog.filename = \"" << d.file("access.log") << "\"\n"
                            << "server.errorlog = \"" << d.file("lighttpd.err") << "\"\n";
        proc = std::make_unique<server_proc>(std::vector<std::string>{"lighttpd", "-D", "-f", conf},
                                             d.file("lighttpd.out"));
        EXPECT_TRUE(wait_port(port));
    }
};

bytes pread_all(bd_dev *dev, uint64_t off, uint32_t len)
{
    bytes b(len);
    int32_t n = bd_pread(dev, b.data(), len, off);
    b.resize(n < 0 ? 0 : size_t(n));
    return b;
}

bytes slice(const bytes &b, uint64_t off, size_t len)
{
    if (off >= b.size()) return {};
    return bytes(b.begin() + off, b.begin() + off + std::min(len, size_t(b.size() - off)));
}

TEST(bd_curl, scheme_bits_and_probe)
{
    struct row {
        const char *url;
        int32_t bit;
    } rows[] = {
        {"http://h/x", 1},  {"HTTPS://h/x", 2}, {"ftp://h/x", 4}, {"ftps://h/x", 8},
        {"scp://h/x", 16},  {"sftp://h/x", 32}, {"nbd://h/x", -1}, {"/tmp/x", -1},
    };
    for (const row &r : rows) {
        EXPECT_EQ(r.bit, bd_curl_scheme(r.url)) << r.url;
        if (r.bit > 0) {
            EXPECT_EQ(BD_DRV_CURL, bd_path_drv_id(r.url)) << r.url;
        }
    }
}

TEST(bd_curl, ranges_from_lighttpd_and_a_logging_server)
{
    tmp_dir d;
    bytes small = random_bytes(1000, 1), big = random_bytes(3 << 20, 2);
    write_file(d.file("small"), small);
    write_file(d.file("big"), big);
    lighttpd web(d, d.str());
    // The size is the Content-Length that curl sees.
    std::string head = run("curl -sI " + base(web.port) + "/big");
    size_t at = head.find("Content-Length: ");
    ASSERT_NE(std::string::npos, at) << head;
    bd_dev *dev = open_ok(base(web.port) + "/big", PL_OF_RO);
    ASSERT_NE(nullptr, dev);
    EXPECT_EQ(std::stoull(head.substr(at + 16)), bd_size(dev));
    for (uint64_t off : {uint64_t(0), uint64_t(4097), uint64_t(1 << 20) + 3, uint64_t(3 << 20) - 10})
        EXPECT_TRUE(pread_all(dev, off, 70000) == slice(big, off, 70000)) << off;
    bd_close(dev);
    // lighttpd served parts, never the whole file.
    EXPECT_EQ(std::string::npos, text_of(d.file("access.log")).find(" 200 3145728 "));

    py_http py(d, "range", d.str(), "py");
    dev = open_ok(base(py.port) + "/small", PL_OF_RO);
    ASSERT_NE(nullptr, dev);
    EXPECT_EQ(1000u, bd_size(dev));
    bytes b(100);
    EXPECT_EQ(50, bd_pread(dev, b.data(), 100, 950));
    EXPECT_EQ(0, memcmp(b.data(), small.data() + 950, 50));
    bd_close(dev);
    EXPECT_NE(std::string::npos, text_of(py.log).find("Range: bytes=950-999\n"));
}

TEST(bd_curl, server_without_ranges_reads_by_skipping)
{
    tmp_dir d;
    bytes data = random_bytes(700000, 3);
    write_file(d.file("f"), data);
    // Debian's http.server answers every GET with the whole file.
    int port = free_port();
    server_proc srv({py3(), "-m", "http.server", "--bind", "127.0.0.1", std::to_string(port),
                     "--directory", d.str()},
                    d.file("srv.log"));
    ASSERT_TRUE(wait_port(port));
    bd_dev *dev = open_ok(base(port) + "/f", PL_OF_RO);
    ASSERT_NE(nullptr, dev);
    EXPECT_EQ(data.size(), bd_size(dev));
    for (uint64_t off : {uint64_t(123456), uint64_t(5), uint64_t(512 * 1000), uint64_t(699990)}) {
        bytes got = pread_all(dev, off, 3000);
        EXPECT_TRUE(got == slice(data, off, 3000)) << off;
    }
    // The same bytes as dd cuts them.
    bytes got = pread_all(dev, 7 * 4096, 3 * 4096);
    std::string dd = run("dd if=" + d.file("f") + " bs=4096 skip=7 count=3 status=none | sha256sum");
    write_file(d.file("got"), got);
    EXPECT_EQ(dd, run("sha256sum < " + d.file("got")));
    bd_close(dev);
}

TEST(bd_curl, chunked_answer_without_length_is_read_uncut)
{
    tmp_dir d;
    bytes data = random_bytes(10000, 4);
    write_file(d.file("c"), data);
    py_http py(d, "chunked", d.str(), "py");
    bd_dev *dev = open_ok(base(py.port) + "/c", PL_OF_RO);
    ASSERT_NE(nullptr, dev);
    EXPECT_EQ(0u, bd_size(dev));
    EXPECT_TRUE(pread_all(dev, 4000, 5000) == slice(data, 4000, 5000));
    EXPECT_TRUE(pread_all(dev, 9000, 4096) == slice(data, 9000, 1000));
    bd_close(dev);
}

TEST(bd_curl, a_read_without_ranges_ends_once_its_buffer_is_full)
{
    tmp_dir d;
    const uint32_t MiB = 1 << 20;
    bytes data = random_bytes(32 * MiB, 5);
    write_file(d.file("s"), data);
    py_http py(d, "norange", d.str(), "py");
    bd_dev *dev = open_ok(base(py.port) + "/s", PL_OF_RO);
    ASSERT_NE(nullptr, dev);
    // The sockets may hold what the client never took: both ends' buffers.
    uint64_t slack = MiB;
    {
        std::ifstream in("/proc/sys/net/ipv4/tcp_rmem");
        uint64_t lo, def, max;
        if (in >> lo >> def >> max) slack += max + 65536 * 2;
    }
    for (uint32_t i = 0; i < 16; i++)
        ASSERT_TRUE(pread_all(dev, uint64_t(i) * MiB, MiB) == slice(data, uint64_t(i) * MiB, MiB))
            << i;
    bd_close(dev);
    // Each request notes its count once the server sees the client gone.
    auto count_sent = [&] {
        std::string t = text_of(py.log);
        int n = 0;
        for (size_t at = t.find("sent /s "); at != std::string::npos; at = t.find("sent /s ", at + 1))
            n++;
        return n;
    };
    for (int i = 0; i < 500 && count_sent() < 16; i++)
        usleep(10000);
    std::istringstream log(text_of(py.log));
    std::string line;
    int reads = 0;
    while (std::getline(log, line)) {
        if (line.rfind("sent /s ", 0) != 0) continue;
        uint64_t sent = std::stoull(line.substr(8));
        // The first GET is the open's "0-0" probe when the HEAD had a length: none here.
        EXPECT_LE(sent, uint64_t(reads) * MiB + MiB + slack) << reads;
        reads++;
    }
    EXPECT_EQ(16, reads);
}

TEST(bd_curl, ftp_gets_the_account_from_the_query_and_never_the_query)
{
    tmp_dir d;
    bytes data = random_bytes(200000, 6);
    write_file(d.file("f.img"), data);
    int port = free_port();
    std::string log = d.file("ftp.log");
    server_proc srv({py3(), script("ftp_peer.py"), std::to_string(port), d.str(), "u1", "p w:1", log},
                    d.file("ftp.out"));
    ASSERT_TRUE(wait_port(port));
    bd_dev *dev = open_ok(base(port, "ftp") + "/f.img?username=u1&password=p%20w%3A1&x=1", PL_OF_RO);
    ASSERT_NE(nullptr, dev);
    EXPECT_EQ(data.size(), bd_size(dev));
    EXPECT_TRUE(pread_all(dev, 100000, 5000) == slice(data, 100000, 5000));
    bd_close(dev);
    std::string got = text_of(log);
    EXPECT_NE(std::string::npos, got.find("USER u1\n")) << got;
    EXPECT_NE(std::string::npos, got.find("PASS p w:1\n")) << got;
    EXPECT_NE(std::string::npos, got.find("RETR ")) << got;
    EXPECT_EQ(std::string::npos, got.find("x=1")) << got;
    EXPECT_EQ(std::string::npos, got.find("?")) << got;
    // A wrong password is the server's refusal.
    EXPECT_NE("0 ", open_fail(base(port, "ftp") + "/f.img?username=u1&password=bad", PL_OF_RO).substr(0, 2));
}

TEST(bd_curl, http_query_keeps_only_what_the_server_needs)
{
    tmp_dir d;
    write_file(d.file("q"), random_bytes(4096, 7));
    py_http py(d, "range", d.str(), "py");
    std::string key(64, 'a');
    bd_dev *dev = open_ok(base(py.port) + "/q?a=1&alg=aes&key=" + key +
                              "&username=uu&password=secretpw&cookie=sid%3Dcookieval&b=x%20y&c",
                          PL_OF_RO);
    ASSERT_NE(nullptr, dev);
    bytes b(512);
    EXPECT_EQ(512, bd_pread(dev, b.data(), 512, 1024));
    bd_close(dev);
    std::string got = text_of(py.log);
    for (const char *secret : {"key", "alg", "username", "password", "cookie", "proxy_url",
                               "secretpw", "aaaaaaaa"})
        EXPECT_EQ(std::string::npos, got.find(std::string(secret) + "=")) << secret << "\n" << got;
    EXPECT_NE(std::string::npos, got.find("GET /q?a=1&b=x%20y&c HTTP/1.1")) << got;
    // Credentials and the cookie travel in their headers instead.
    EXPECT_NE(std::string::npos, got.find("Cookie: sid=cookieval")) << got;
    EXPECT_NE(std::string::npos, got.find("Authorization: Basic")) << got;
}

TEST(bd_curl, redirects_keep_the_cookie_home_and_never_leave_https)
{
    tmp_dir d;
    write_file(d.file("r"), random_bytes(4096, 8));
    // 127.0.0.2 is another host on the loopback net.
    int far_port = free_port();
    std::string far_log = d.file("far.log");
    server_proc far({"env", "PEER_HOST=127.0.0.2", py3(), script("http_peer.py"), "range",
                     std::to_string(far_port), d.str(), far_log},
                    d.file("far.out"));
    bool up = false;
    for (int i = 0; i < 500 && !up; i++) {
        int fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(uint16_t(far_port));
        a.sin_addr.s_addr = htonl(0x7f000002);
        up = connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
        close(fd);
        if (!up) usleep(10000);
    }
    ASSERT_TRUE(up);
    py_http near(d, "redirect", base(far_port, "http", "127.0.0.2"), "near");
    bd_dev *dev = open_ok(base(near.port) + "/r?cookie=sid%3Dhome", PL_OF_RO);
    ASSERT_NE(nullptr, dev);
    EXPECT_EQ(4096u, bd_size(dev));
    EXPECT_EQ(512u, pread_all(dev, 512, 512).size());
    bd_close(dev);
    EXPECT_NE(std::string::npos, text_of(near.log).find("Cookie: sid=home"));
    std::string far_got = text_of(far_log);
    EXPECT_NE(std::string::npos, far_got.find("GET /r")) << far_got;
    EXPECT_EQ(std::string::npos, far_got.find("Cookie")) << far_got;
}

struct tls_files {
    std::string ca, crt, key;
    explicit tls_files(const tmp_dir &d)
        : ca(d.file("ca.crt")), crt(d.file("srv.crt")), key(d.file("srv.key"))
    {
        std::string cakey = d.file("ca.key");
        run("openssl req -x509 -newkey rsa:2048 -nodes -keyout " + cakey + " -out " + ca +
            " -days 2 -subj /CN=yxd-test-ca 2>/dev/null");
        run("openssl req -newkey rsa:2048 -nodes -keyout " + key + " -out " + d.file("srv.csr") +
            " -subj /CN=127.0.0.1 2>/dev/null");
        std::ofstream(d.file("ext")) << "subjectAltName=IP:127.0.0.1\n";
        run("openssl x509 -req -in " + d.file("srv.csr") + " -CA " + ca + " -CAkey " + cakey +
            " -CAcreateserial -out " + crt + " -days 2 -extfile " + d.file("ext") + " 2>/dev/null");
    }
};

TEST(bd_curl, tls_trusts_the_bundle_next_to_the_executable_only)
{
    tmp_dir d;
    tls_files t(d);
    bytes data = random_bytes(50000, 9);
    write_file(d.file("t.img"), data);
    py_http https(d, "range", d.str(), "https", {t.crt, t.key});
    int ftps_port = free_port();
    server_proc ftps({py3(), script("ftp_peer.py"), std::to_string(ftps_port), d.str(), "u", "p",
                      d.file("ftps.log"), t.crt, t.key},
                     d.file("ftps.out"));
    ASSERT_TRUE(wait_port(ftps_port));
    std::string trust = d.file("exe");
    run("mkdir -p " + trust);
    bd_curl_test_trust_dir(trust.c_str());
    const std::string urls[] = {base(https.port, "https") + "/t.img",
                                base(ftps_port, "ftps") + "/t.img?username=u&password=p"};
    // Unknown to the system store, the test CA is trusted by no one...
    for (const std::string &u : urls)
        EXPECT_NE(std::string::npos, open_fail(u, PL_OF_RO).find("certificate")) << u;
    // ...until the bundle lies in the executable's folder. (The FTPS data
    // channel of pyftpdlib's TLS handler fails with curl 7.88 even from the
    // command line, so FTPS is checked to the size, which travels on the
    // protected control channel after the login.)
    run("cp " + t.ca + " " + trust + "/curl-ca-bundle.crt");
    for (const std::string &u : urls) {
        bd_dev *dev = open_ok(u, PL_OF_RO);
        ASSERT_NE(nullptr, dev) << u;
        EXPECT_EQ(data.size(), bd_size(dev));
        if (u.rfind("https", 0) == 0) {
            EXPECT_TRUE(pread_all(dev, 30000, 10000) == slice(data, 30000, 10000)) << u;
        }
        bd_close(dev);
    }
    std::string ftps_log = text_of(d.file("ftps.log"));
    EXPECT_EQ(0u, ftps_log.find("AUTH ")) << ftps_log; // TLS before the login
    EXPECT_NE(std::string::npos, ftps_log.find("PASS p\n")) << ftps_log;
    // The certificate names 127.0.0.1, not localhost.
    std::string wrong = open_fail(base(https.port, "https", "localhost") + "/t.img", PL_OF_RO);
    EXPECT_NE(std::string::npos, wrong.find("localhost")) << wrong;
    // An https open never follows a redirect to plain http.
    py_http plain(d, "range", d.str(), "plain");
    py_http redir(d, "redirect", base(plain.port), "redir", {t.crt, t.key});
    std::string down = open_fail(base(redir.port, "https") + "/t.img", PL_OF_RO);
    EXPECT_NE(std::string::npos, text_of(redir.log).find("request HEAD /t.img")) << down;
    EXPECT_EQ("", text_of(plain.log)) << down;
    bd_curl_test_trust_dir(nullptr);
}

TEST(bd_curl, read_only_and_the_refused_schemes)
{
    tmp_dir d;
    write_file(d.file("w"), random_bytes(4096, 10));
    py_http py(d, "range", d.str(), "py");
    EXPECT_NE(std::string::npos, open_fail(base(py.port) + "/w", PL_OF_RW)
                                     .find("Only read-only operations are supported"));
    bd_dev *dev = open_ok(base(py.port) + "/w", PL_OF_RO);
    ASSERT_NE(nullptr, dev);
    EXPECT_EQ(-1, bd_pwrite(dev, "x", 1, 0));
    EXPECT_EQ(-37, bd_errno(dev));
    bd_close(dev);
    // SCP and SFTP need a known-hosts file: without one nothing is sent.
    bd_curl_test_trust_dir(d.str().c_str());
    std::string scp = open_fail("sftp://127.0.0.1:" + std::to_string(py.port) + "/w", PL_OF_RO);
    EXPECT_NE(std::string::npos, scp.find("curl-known-hosts")) << scp;
    bd_curl_test_trust_dir(nullptr);
}

} // namespace
