#include <sys/stat.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/clock_scope.h"
#include "common/log_capture.h"
#include "libssl/ssl_wrap.h"
#include "tls_env.h"

using namespace tls_test;

namespace
{

unsigned mode_of(const std::string &path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0xffff;
}

bool x509_has(const std::string &text, const std::string &needle)
{
    return text.find(needle) != std::string::npos;
}

std::string field(const std::string &text, const std::string &key)
{
    size_t at = text.find(key);
    if (at == std::string::npos) return "";
    size_t end = text.find('\n', at);
    return text.substr(at + key.size(), end - at - key.size());
}

// Certificates take their year from the real time of libpal's clock source.
struct x509_clock {
    explicit x509_clock(int64_t (*c)()) : cs({nullptr, c, nullptr}) {}
    clock_scope cs;
};

} // namespace

TEST(ssl_x509, generated_key_and_certificate_checked_with_openssl)
{
    temp_dir d;
    std::string key = d.file("keys/srv.key"), crt = d.file("keys/srv.crt");
    x509_clock cs(clock_2025);
    ssl_x509_set_dns_names("yxd.test, files.test;bad name");
    mode_t old = umask(0);
    int32_t r = ssl_create_key_x509_file(key.c_str(), crt.c_str());
    umask(old);
    ssl_x509_set_dns_names(nullptr);
    ASSERT_EQ(r, 0);
    EXPECT_EQ(mode_of(key), 0600u);
    EXPECT_EQ(mode_of(crt), 0644u);

    std::string text = run("openssl x509 -noout -text -in " + crt);
    ASSERT_FALSE(text.empty());
    EXPECT_TRUE(x509_has(text, "Serial Number: 1 (0x1)")) << text;
    EXPECT_TRUE(x509_has(text, "Signature Algorithm: sha256WithRSAEncryption"));
    std::string subject = field(text, "Subject: "), issuer = field(text, "Issuer: ");
    EXPECT_EQ(subject, issuer);
    EXPECT_TRUE(x509_has(subject, "CN = CA") && x509_has(subject, "O = zolva") && x509_has(subject, "C = CN"))
        << subject;
    EXPECT_TRUE(x509_has(text, "Public-Key: (2048 bit)"));
    EXPECT_TRUE(x509_has(text, "Exponent: 65537 (0x10001)"));
    EXPECT_TRUE(x509_has(text, "Not Before: Jan  1 00:00:00 2025 GMT"));
    EXPECT_TRUE(x509_has(text, "Not After : Dec 31 23:59:59 2035 GMT"));
    EXPECT_TRUE(x509_has(text, "CA:FALSE"));
    EXPECT_TRUE(x509_has(text, "X509v3 Subject Key Identifier"));
    EXPECT_TRUE(x509_has(text, "X509v3 Authority Key Identifier"));
    EXPECT_TRUE(x509_has(text, "X509v3 Subject Alternative Name"));
    std::string san = text.substr(text.find("X509v3 Subject Alternative Name"));
    san = san.substr(0, san.find("\n", san.find("\n") + 1));
    EXPECT_TRUE(x509_has(san, "DNS:localhost")) << san;
    EXPECT_TRUE(x509_has(san, "DNS:yxd.test") && x509_has(san, "DNS:files.test")) << san;
    EXPECT_FALSE(x509_has(san, "bad name"));
    EXPECT_TRUE(x509_has(san, "IP Address:127.0.0.1")) << san;
    EXPECT_TRUE(x509_has(san, "IP Address:0:0:0:0:0:0:0:1")) << san;
    EXPECT_FALSE(x509_has(text, "Key Usage"));
    EXPECT_FALSE(x509_has(text, "Netscape"));

    EXPECT_TRUE(
        x509_has(run("openssl rsa -inform DER -in " + key + " -check -noout 2>&1"), "RSA key ok"));
    std::string km = run("openssl rsa -inform DER -in " + key + " -noout -modulus");
    std::string cm = run("openssl x509 -in " + crt + " -noout -modulus");
    EXPECT_FALSE(km.empty());
    EXPECT_EQ(km, cm);
}

TEST(ssl_x509, year_is_the_utc_year_of_the_clock)
{
    // 2029-12-31 23:30 UTC is already 2030 in Tokyo.
    static time_t t = 1893454200;
    x509_clock cs([] { return t; });
    const char *old_tz = getenv("TZ");
    std::string saved = old_tz ? old_tz : "";
    setenv("TZ", "Asia/Tokyo", 1);
    tzset();
    std::vector<char> pem(4096), crt(4096);
    std::vector<uint8_t> der(4096);
    size_t dl = der.size();
    ASSERT_GT(ssl_create_pem_der(pem.data(), pem.size(), der.data(), &dl), 0);
    EXPECT_EQ(ssl_create_x509(pem.data(), crt.data(), crt.size()), 0);
    if (old_tz)
        setenv("TZ", saved.c_str(), 1);
    else
        unsetenv("TZ");
    tzset();
    temp_dir d;
    write_file(d.file("c.pem"), crt.data());
    std::string text = run("openssl x509 -noout -dates -in " + d.file("c.pem"));
    EXPECT_TRUE(x509_has(text, "notBefore=Jan  1 00:00:00 2029 GMT")) << text;
    EXPECT_TRUE(x509_has(text, "notAfter=Dec 31 23:59:59 2039 GMT")) << text;
}

TEST(ssl_x509, a_refused_clock_creates_and_changes_nothing)
{
    static time_t t2023 = 1700000000; // November 2023
    x509_clock cs([] { return t2023; });
    temp_dir d;
    std::string key = d.file("k.der"), crt = d.file("c.pem");
    log_capture cap;
    EXPECT_LT(ssl_create_key_x509_file(key.c_str(), crt.c_str()), 0);
    EXPECT_TRUE(cap.contains("Please set the correct time for the system"));
    EXPECT_FALSE(std::filesystem::exists(key));
    EXPECT_FALSE(std::filesystem::exists(crt));
    // An existing pair stays as it was.
    write_file(key, "old key");
    write_file(crt, "old cert");
    EXPECT_LT(ssl_create_key_x509_file(key.c_str(), crt.c_str()), 0);
    EXPECT_EQ(child::slurp(key), "old key");
    EXPECT_EQ(child::slurp(crt), "old cert");
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(d.path()),
                            std::filesystem::directory_iterator()),
              2); // no temporary file left behind
}

TEST(ssl_x509, an_unwritable_certificate_keeps_the_old_key)
{
    x509_clock cs(clock_2025);
    temp_dir d;
    std::string key = d.file("k.der");
    write_file(key, "old key");
    std::string crt = d.file("no_such_dir_file");
    write_file(crt, "x");
    // A certificate path below a regular file cannot be created.
    EXPECT_EQ(ssl_create_key_x509_file(key.c_str(), (crt + "/c.pem").c_str()), -1);
    EXPECT_EQ(child::slurp(key), "old key");
}

TEST(ssl_x509, pem_to_der_matches_openssl)
{
    temp_dir d;
    std::string pem = d.file("k.pem"), der = d.file("k.der");
    ASSERT_TRUE(sh("openssl genrsa -traditional -out " + pem + " 1024"));
    ASSERT_TRUE(sh("openssl rsa -traditional -in " + pem + " -outform DER -out " + der));
    std::string p = child::slurp(pem), want = child::slurp(der);
    std::vector<uint8_t> out(4096);
    size_t n = out.size();
    ASSERT_EQ(pem_to_der(p.data(), p.size(), out.data(), &n), 0);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(out.data()), n), want);

    // CR LF line ends decode the same.
    std::string crlf;
    for (char c : p) {
        if (c == '\n') crlf += '\r';
        crlf += c;
    }
    n = out.size();
    ASSERT_EQ(pem_to_der(crlf.data(), crlf.size(), out.data(), &n), 0);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(out.data()), n), want);

    n = want.size() - 1;
    EXPECT_EQ(pem_to_der(p.data(), p.size(), out.data(), &n), -1); // short output
    std::string no_begin = p.substr(p.find('\n') + 1);
    std::string no_end = p.substr(0, p.find("-----END"));
    std::string swapped = "-----END RSA PRIVATE KEY-----\n" + p.substr(0, p.find("-----END"));
    for (const std::string &bad : {no_begin, no_end, swapped, std::string("")}) {
        n = out.size();
        EXPECT_EQ(pem_to_der(bad.data(), bad.size(), out.data(), &n), -1);
    }
}

TEST(ssl_x509, key_exports)
{
    std::vector<char> pem(4096);
    std::vector<uint8_t> der(4096);
    size_t dl = der.size();
    int32_t n = ssl_create_pem_der(pem.data(), pem.size(), der.data(), &dl);
    ASSERT_GT(n, 0);
    EXPECT_EQ(static_cast<size_t>(n), dl);
    EXPECT_TRUE(x509_has(pem.data(), "-----BEGIN RSA PRIVATE KEY-----"));
    temp_dir d;
    write_file(d.file("k.pem"), pem.data());
    EXPECT_TRUE(
        x509_has(run("openssl rsa -in " + d.file("k.pem") + " -check -noout 2>&1"), "RSA key ok"));
    // A DER buffer too small fails.
    size_t small = 100;
    EXPECT_LT(ssl_create_pem_der(pem.data(), pem.size(), der.data(), &small), 0);
}
