// The server's RSA key file and self-signed certificate.
#include <strings.h>
#include <unistd.h>

#include <cctype>

#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include "libpal/log/log2.h"
#include "libnet/net_file.h"
#include "libpal/basic/clock.h"
#include "libpal/comm/verr.h"
#include "libpal/os/assert.h"
#include "libssl/ssl_internal.h"
#include "libssl/ssl_wrap.h"

constexpr size_t SSL_PEM_SIZE = 4096;

static std::mutex g_x509_mu; // guards the setting below
static std::string g_dns_names;

void ssl_x509_set_dns_names(const char *names)
{
    std::lock_guard<std::mutex> g(g_x509_mu);
    g_dns_names = names ? names : "";
}

static void wipe(void *p, size_t n)
{
    OPENSSL_cleanse(p, n);
}

// ---- PEM and DER ----

static const char *find(const char *hay, size_t len, const char *needle)
{
    size_t n = strlen(needle);
    for (size_t i = 0; i + n <= len; i++)
        if (memcmp(hay + i, needle, n) == 0) return hay + i;
    return nullptr;
}

static int b64_value(unsigned char c)
{
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

// Standard Base64 with line breaks ignored; false on a bad character, a
// bad length or padding, or an output too small.
static bool b64_decode(const char *p, size_t len, uint8_t *out, size_t *out_len)
{
    uint32_t acc = 0;
    int bits = 0, chars = 0, pad = 0;
    size_t n = 0;
    for (size_t i = 0; i < len; i++) {
        unsigned char c = static_cast<unsigned char>(p[i]);
        if (c == '\r' || c == '\n' || c == ' ' || c == '\t') continue;
        if (c == '=') {
            pad++;
            chars++;
            continue;
        }
        int v = b64_value(c);
        if (v < 0 || pad) return false;
        chars++;
        acc = (acc << 6) | static_cast<uint32_t>(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            if (n >= *out_len) return false;
            out[n++] = static_cast<uint8_t>(acc >> bits);
        }
    }
    if (chars % 4 != 0 || pad > 2) return false;
    *out_len = n;
    return true;
}

int32_t pem_to_der(const char *pem, size_t pem_len, uint8_t *out, size_t *out_len)
{
    PL_CHK_ASSERT(pem && out && out_len, -1);
    const char *begin = find(pem, pem_len, "-----BEGIN");
    const char *end = find(pem, pem_len, "-----END");
    if (!begin || !end || end < begin) return -1;
    // The dashes that close the BEGIN line, then one CR and one LF.
    const char *p = begin + 10;
    const char *close = find(p, static_cast<size_t>(end - p), "-----");
    if (!close) return -1;
    p = close + 5;
    if (p < end && *p == '\r') p++;
    if (p < end && *p == '\n') p++;
    size_t olen = *out_len;
    if (!b64_decode(p, static_cast<size_t>(end - p), out, &olen)) return -1;
    *out_len = olen;
    return 0;
}

int32_t ssl_rsa_export_key_pem(uint32_t type, EVP_PKEY *key, char *buf, size_t size)
{
    PL_CHK_ASSERT(key && buf && size, -1);
    BIO *mem = BIO_new(BIO_s_mem());
    if (!mem) return -1;
    // The key pair as PKCS#1 ("RSA PRIVATE KEY"), or the public key.
    int ok = (type & 0x7000) == 0x7000
                 ? PEM_write_bio_PrivateKey_traditional(mem, key, nullptr, nullptr, 0, nullptr,
                                                        nullptr)
                 : PEM_write_bio_PUBKEY(mem, key);
    int32_t ret = -1;
    BUF_MEM *bm = nullptr;
    if (ok == 1 && BIO_get_mem_ptr(mem, &bm) == 1 && bm && bm->length < size) {
        memcpy(buf, bm->data, bm->length);
        buf[bm->length] = '\0';
        ret = 0;
    }
    if (bm) wipe(bm->data, bm->length);
    BIO_free(mem);
    return ret;
}

int32_t ssl_rsa_export_key_der(uint32_t type, EVP_PKEY *key, uint8_t *buf, size_t size)
{
    PL_CHK_ASSERT(key && buf && size, -1);
    std::vector<char> pem(8192);
    int32_t ret = ssl_rsa_export_key_pem(type, key, pem.data(), pem.size());
    size_t len = size;
    if (ret == 0)
        ret = pem_to_der(pem.data(), strlen(pem.data()), buf, &len) == 0 ? static_cast<int32_t>(len)
                                                                         : -1;
    wipe(pem.data(), pem.size());
    return ret;
}

// ---- key ----

// The library's last error as a negative number, for the return values.
static int32_t last_error_code()
{
    unsigned long e = ERR_peek_last_error();
    int32_t r = static_cast<int32_t>(ERR_GET_REASON(e));
    return r > 0 ? -r : -1;
}

int32_t ssl_create_pem_der(char *pem, size_t pem_size, uint8_t *der, size_t *der_len)
{
    PL_CHK_ASSERT(pem && pem_size && der && der_len, -1);
    char err[1024];
    // 2048 bits, public exponent 65537, from the library's own generator.
    EVP_PKEY *key = EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(2048));
    int32_t ret;
    if (!key) {
        ret = last_error_code();
        log_error("EVP_PKEY_Q_keygen -0x%04x - %s", static_cast<unsigned>(-ret),
                  ssl_errtext(ret, err, sizeof(err)));
    } else if ((ret = ssl_rsa_export_key_pem(SSL_KEY_TYPE_RSA_KEY_PAIR, key, pem, pem_size)) != 0) {
        log_error("ssl_rsa_export_key_pem -0x%04x - %s", static_cast<unsigned>(-ret),
                  ssl_errtext(ret, err, sizeof(err)));
    } else if ((ret = ssl_rsa_export_key_der(SSL_KEY_TYPE_RSA_KEY_PAIR, key, der, *der_len)) < 0) {
        log_error("ssl_rsa_export_key_der -0x%04x - %s", static_cast<unsigned>(-ret),
                  ssl_errtext(ret, err, sizeof(err)));
    } else {
        *der_len = static_cast<size_t>(ret);
    }
    EVP_PKEY_free(key);
    return ret;
}

// ---- certificate ----

// The subjectAltName: DNS names (this host, "localhost" and the configured
// ones) and the loopback addresses, in that order.
static GENERAL_NAMES *san_names()
{
    std::vector<std::string> names;
    auto add = [&](std::string n) {
        while (!n.empty() && (n.back() == ' ' || n.back() == '\t'))
            n.pop_back();
        size_t b = n.find_first_not_of(" \t");
        n = b == std::string::npos ? "" : n.substr(b);
        if (n.empty() || n.size() > 253) return;
        for (char c : n)
            if (!(isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.' || c == '*'))
                return;
        for (const auto &x : names)
            if (strcasecmp(x.c_str(), n.c_str()) == 0) return;
        names.push_back(n);
    };
    char host[256] = {0};
    if (gethostname(host, sizeof(host) - 1) == 0) add(host);
    add("localhost");
    std::string extra;
    {
        std::lock_guard<std::mutex> g(g_x509_mu);
        extra = g_dns_names;
    }
    size_t pos = 0;
    while (pos <= extra.size()) {
        size_t end = extra.find_first_of(",;", pos);
        if (end == std::string::npos) end = extra.size();
        add(extra.substr(pos, end - pos));
        pos = end + 1;
    }
    static const unsigned char ip4[4] = {127, 0, 0, 1};
    static const unsigned char ip6[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};

    GENERAL_NAMES *gens = sk_GENERAL_NAME_new_null();
    if (!gens) return nullptr;
    auto push = [&](int type, const unsigned char *p, size_t n) {
        std::unique_ptr<GENERAL_NAME, pl_closer<GENERAL_NAME_free>> g(GENERAL_NAME_new());
        std::unique_ptr<ASN1_STRING, pl_closer<ASN1_STRING_free>> v(
            ASN1_STRING_type_new(type == GEN_DNS ? V_ASN1_IA5STRING : V_ASN1_OCTET_STRING));
        if (!g || !v || ASN1_STRING_set(v.get(), p, static_cast<int>(n)) != 1) return false;
        GENERAL_NAME_set0_value(g.get(), type, v.release());
        if (sk_GENERAL_NAME_push(gens, g.get()) <= 0) return false;
        g.release(); // the list holds it
        return true;
    };
    bool ok = true;
    for (const auto &n : names)
        ok = ok && push(GEN_DNS, reinterpret_cast<const unsigned char *>(n.data()), n.size());
    ok = ok && push(GEN_IPADD, ip4, sizeof ip4) && push(GEN_IPADD, ip6, sizeof ip6);
    if (!ok) {
        GENERAL_NAMES_free(gens);
        return nullptr;
    }
    return gens;
}

// The certificate's year: the UTC calendar year of the clock.
static int cert_year()
{
    time_t now = static_cast<time_t>(pl_clock_real_sec());
    struct tm tm;
    if (!gmtime_r(&now, &tm)) return 0;
    return tm.tm_year + 1900;
}

// Adds an extension given in the configuration syntax ("CA:FALSE",
// "hash", "keyid:always") with the certificate as subject and issuer.
static bool add_ext(X509 *crt, int nid, const char *value)
{
    X509V3_CTX v3;
    X509V3_set_ctx_nodb(&v3);
    X509V3_set_ctx(&v3, crt, crt, nullptr, nullptr, 0);
    X509_EXTENSION *ext = X509V3_EXT_conf_nid(nullptr, &v3, nid, value);
    bool ok = ext && X509_add_ext(crt, ext, -1) == 1;
    X509_EXTENSION_free(ext);
    return ok;
}

int32_t ssl_create_x509(const char *pem_key, char *out, size_t size)
{
    PL_CHK_ASSERT(pem_key && out && size, -1);
    char err[1024];
    EVP_PKEY *key = nullptr;
    X509 *crt = X509_new();
    X509_NAME *name = X509_NAME_new();
    GENERAL_NAMES *san = nullptr;
    BIO *mem = nullptr;
    int32_t ret = -1;
    int year = 0;
    char not_before[24], not_after[24];
    do {
        if (!crt || !name) {
            log_error("X509_new failed");
            break;
        }
        if (ASN1_INTEGER_set(X509_get_serialNumber(crt), 1) != 1) {
            ret = last_error_code();
            log_error("ASN1_INTEGER_set returned -0x%04x - %s", static_cast<unsigned>(-ret),
                      ssl_errtext(ret, err, sizeof(err)));
            break;
        }
        BIO *in = BIO_new_mem_buf(pem_key, -1);
        key = in ? PEM_read_bio_PrivateKey(in, nullptr, nullptr, const_cast<char *>("")) : nullptr;
        BIO_free(in);
        if (!key) {
            ret = last_error_code();
            log_error("PEM_read_bio_PrivateKey returned -x%02x - %s", static_cast<unsigned>(-ret),
                      ssl_errtext(ret, err, sizeof(err)));
            break;
        }
        // The one key is both the subject's and the issuer's (self-signed).
        if (X509_set_pubkey(crt, key) != 1) {
            ret = last_error_code();
            log_error("X509_set_pubkey failed %s", ssl_errtext(ret, err, sizeof(err)));
            break;
        }
        // CN=CA,O=zolva,C=CN, in that order.
        static const struct {
            const char *field, *value;
        } rdn[] = {{"CN", "CA"}, {"O", "zolva"}, {"C", "CN"}};
        bool named = true;
        for (const auto &r : rdn)
            named = named && X509_NAME_add_entry_by_txt(
                                 name, r.field, MBSTRING_UTF8,
                                 reinterpret_cast<const unsigned char *>(r.value), -1, -1, 0) == 1;
        if (!named || X509_set_subject_name(crt, name) != 1) {
            ret = last_error_code();
            log_error("X509_set_subject_name returned -0x%04x - %s", static_cast<unsigned>(-ret),
                      ssl_errtext(ret, err, sizeof(err)));
            break;
        }
        if (X509_set_issuer_name(crt, name) != 1) {
            ret = last_error_code();
            log_error("X509_set_issuer_name returned -0x%04x - %s", static_cast<unsigned>(-ret),
                      ssl_errtext(ret, err, sizeof(err)));
            break;
        }
        if (X509_set_version(crt, X509_VERSION_3) != 1) {
            ret = last_error_code();
            log_error("X509_set_version returned -0x%04x - %s", static_cast<unsigned>(-ret),
                      ssl_errtext(ret, err, sizeof(err)));
            break;
        }
        year = cert_year();
        if (year <= 2023 || year > 9989) {
            log_error("Please set the correct time for the system");
            ret = -1;
            break;
        }
        snprintf(not_before, sizeof(not_before), "%d0101000000Z", year);
        snprintf(not_after, sizeof(not_after), "%d1231235959Z", year + 10);
        // UTCTime up to 2049, GeneralizedTime from 2050 on.
        if (ASN1_TIME_set_string_X509(X509_getm_notBefore(crt), not_before) != 1 ||
            ASN1_TIME_set_string_X509(X509_getm_notAfter(crt), not_after) != 1) {
            ret = last_error_code();
            log_error("ASN1_TIME_set_string_X509 returned -0x%04x - %s",
                      static_cast<unsigned>(-ret), ssl_errtext(ret, err, sizeof(err)));
            break;
        }
        // Not a CA, no path-length limit; no key usage, no Netscape type.
        if (!add_ext(crt, NID_basic_constraints, "CA:FALSE")) {
            ret = last_error_code();
            log_error("X509_add_ext basicConstraints returned -0x%04x - %s",
                      static_cast<unsigned>(-ret), ssl_errtext(ret, err, sizeof(err)));
            break;
        }
        if (!add_ext(crt, NID_subject_key_identifier, "hash")) {
            ret = last_error_code();
            log_error("X509_add_ext subjectKeyIdentifier returned -0x%04x - %s",
                      static_cast<unsigned>(-ret), ssl_errtext(ret, err, sizeof(err)));
            break;
        }
        if (!add_ext(crt, NID_authority_key_identifier, "keyid:always")) {
            ret = last_error_code();
            log_error("X509_add_ext authorityKeyIdentifier returned -0x%04x - %s",
                      static_cast<unsigned>(-ret), ssl_errtext(ret, err, sizeof(err)));
            break;
        }
        // Clients verify the host name of the URL: name this host, localhost
        // and the loopback addresses.
        san = san_names();
        if (!san || X509_add1_ext_i2d(crt, NID_subject_alt_name, san, 0, X509V3_ADD_DEFAULT) != 1) {
            ret = last_error_code();
            log_error("subjectAltName returned -0x%04x - %s", static_cast<unsigned>(-ret),
                      ssl_errtext(ret, err, sizeof(err)));
            break;
        }
        BUF_MEM *bm = nullptr;
        mem = BIO_new(BIO_s_mem());
        const char *what = "X509_sign";
        bool signed_ok = X509_sign(crt, key, EVP_sha256()) > 0;
        if (signed_ok) what = "PEM_write_bio_X509";
        if (!signed_ok || !mem || PEM_write_bio_X509(mem, crt) != 1 ||
            BIO_get_mem_ptr(mem, &bm) != 1 || !bm || bm->length >= size) {
            ret = last_error_code();
            log_error("%s -0x%04x - %s", what, static_cast<unsigned>(-ret),
                      ssl_errtext(ret, err, sizeof(err)));
            break;
        }
        memcpy(out, bm->data, bm->length);
        out[bm->length] = '\0';
        ret = 0;
    } while (0);
    BIO_free(mem);
    GENERAL_NAMES_free(san);
    X509_NAME_free(name);
    X509_free(crt);
    EVP_PKEY_free(key);
    ERR_clear_error();
    return ret;
}

// ---- both files ----

int32_t ssl_create_key_x509_file(const char *key_path, const char *cert_path)
{
    PL_CHK_ASSERT(key_path && cert_path, -1);
    std::vector<char> pem(SSL_PEM_SIZE), crt(SSL_PEM_SIZE);
    std::vector<uint8_t> der(SSL_PEM_SIZE);
    size_t der_len = der.size();
    int32_t ret = ssl_create_pem_der(pem.data(), pem.size(), der.data(), &der_len);
    if (ret >= 0) ret = ssl_create_x509(pem.data(), crt.data(), crt.size());
    wipe(pem.data(), pem.size());
    if (ret < 0) {
        log_error("ssl_create_pem_der eno=%d", ret);
        wipe(der.data(), der.size());
        return ret;
    }
    // Both files are written only now that both exist; the key is private
    // from its first byte.
    std::string key_tmp, crt_tmp;
    ret = 0;
    if (net_file_stage(key_path, der.data(), der_len, 0600, true, &key_tmp) < 0) {
        log_error("os_file_write_bin [%s] error: %s", key_path, os_strerror_last());
        ret = -1;
    } else if (net_file_stage(cert_path, crt.data(), strlen(crt.data()), 0644, true, &crt_tmp) <
               0) {
        log_error("os_file_write_bin [%s] error: %s", cert_path, os_strerror_last());
        net_file_discard(key_tmp);
        ret = -1;
    } else if (net_file_commit(key_tmp, key_path) < 0) {
        log_error("os_file_write_bin [%s] error: %s", key_path, os_strerror_last());
        net_file_discard(crt_tmp);
        ret = -1;
    } else if (net_file_commit(crt_tmp, cert_path) < 0) {
        log_error("os_file_write_bin [%s] error: %s", cert_path, os_strerror_last());
        ret = -1;
    }
    wipe(der.data(), der.size());
    return ret;
}
