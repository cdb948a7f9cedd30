// The server's RSA key file and self-signed certificate.
#include <strings.h>
#include <unistd.h>

#include <cctype>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include <mbedtls/asn1write.h>
#include <mbedtls/base64.h>
#include <mbedtls/oid.h>
#include <mbedtls/rsa.h>
#include <mbedtls/x509_crt.h>

#include "libpal/log/log2.h"
#include "libnet/net_file.h"
#include "libpal/basic/clock.h"
#include "libpal/comm/verr.h"
#include "libpal/os/assert.h"
#include "libssl/ssl_internal.h"
#include "libssl/ssl_wrap.h"

constexpr size_t SSL_PEM_SIZE = 4096;
constexpr const char *SSL_CERT_SUBJECT = "CN=CA,O=zolva,C=CN";

static std::mutex g_x509_mu; // guards the two settings below
static std::string g_dns_names;

void ssl_x509_set_dns_names(const char *names)
{
    std::lock_guard<std::mutex> g(g_x509_mu);
    g_dns_names = names ? names : "";
}

static void wipe(void *p, size_t n)
{
    volatile auto *b = static_cast<volatile unsigned char *>(p);
    while (n--)
        *b++ = 0;
}

// ---- PEM and DER ----

static const char *find(const char *hay, size_t len, const char *needle)
{
    size_t n = strlen(needle);
    for (size_t i = 0; i + n <= len; i++)
        if (memcmp(hay + i, needle, n) == 0) return hay + i;
    return nullptr;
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
    size_t olen = 0;
    int ret =
        mbedtls_base64_decode(out, *out_len, &olen, reinterpret_cast<const unsigned char *>(p),
                              static_cast<size_t>(end - p));
    if (ret != 0) return -1;
    *out_len = olen;
    return 0;
}

static int export_pk(uint32_t type, mbedtls_rsa_context *rsa, mbedtls_pk_context *pk)
{
    mbedtls_pk_init(pk);
    int ret = mbedtls_pk_setup(pk, mbedtls_pk_info_from_type(MBEDTLS_PK_RSA));
    if (ret == 0) ret = mbedtls_rsa_copy(mbedtls_pk_rsa(*pk), rsa);
    (void)type;
    return ret;
}

int32_t mbedtls_psa_rsa_export_key_pem(uint32_t type, mbedtls_rsa_context *rsa, char *buf,
                                       size_t size)
{
    PL_CHK_ASSERT(rsa && buf && size, -1);
    mbedtls_pk_context pk;
    int ret = export_pk(type, rsa, &pk);
    if (ret == 0) {
        if ((type & 0x7000) == 0x7000)
            ret = mbedtls_pk_write_key_pem(&pk, reinterpret_cast<unsigned char *>(buf), size);
        else
            ret = mbedtls_pk_write_pubkey_pem(&pk, reinterpret_cast<unsigned char *>(buf), size);
    }
    mbedtls_pk_free(&pk);
    return ret;
}

int32_t mbedtls_psa_rsa_export_key_der(uint32_t type, mbedtls_rsa_context *rsa, uint8_t *buf,
                                       size_t size)
{
    PL_CHK_ASSERT(rsa && buf && size, -1);
    std::vector<char> pem(8192);
    int32_t ret = mbedtls_psa_rsa_export_key_pem(type, rsa, pem.data(), pem.size());
    size_t len = size;
    if (ret == 0)
        ret = pem_to_der(pem.data(), strlen(pem.data()), buf, &len) == 0 ? static_cast<int32_t>(len)
                                                                         : -1;
    wipe(pem.data(), pem.size());
    return ret;
}

// ---- key ----

int32_t ssl_create_pem_der(char *pem, size_t pem_size, uint8_t *der, size_t *der_len)
{
    PL_CHK_ASSERT(pem && pem_size && der && der_len, -1);
    char err[1024];
    ssl_rng rng;
    mbedtls_rsa_context rsa;
    mbedtls_rsa_init(&rsa, MBEDTLS_RSA_PKCS_V15, 0);
    int32_t ret = rng.seed("rsa key create");
    if (ret != 0) {
        log_error("mbedtls_ctr_drbg_seed returned %d - %s\n", ret,
                  ssl_errtext(ret, err, sizeof(err)));
    } else if ((ret = mbedtls_rsa_gen_key(&rsa, ssl_rng_func, &rng, 2048, 65537)) != 0) {
        log_error("mbedtls_rsa_gen_key -0x%04x - %s", static_cast<unsigned>(-ret),
                  ssl_errtext(ret, err, sizeof(err)));
    } else if ((ret = mbedtls_psa_rsa_export_key_pem(SSL_KEY_TYPE_RSA_KEY_PAIR, &rsa, pem,
                                                     pem_size)) != 0) {
        log_error("mbedtls_psa_rsa_export_key_pem -0x%04x - %s", static_cast<unsigned>(-ret),
                  ssl_errtext(ret, err, sizeof(err)));
    } else if ((ret = mbedtls_psa_rsa_export_key_der(SSL_KEY_TYPE_RSA_KEY_PAIR, &rsa, der,
                                                     *der_len)) < 0) {
        log_error("mbedtls_psa_rsa_export_key_der -0x%04x - %s", static_cast<unsigned>(-ret),
                  ssl_errtext(ret, err, sizeof(err)));
    } else {
        *der_len = static_cast<size_t>(ret);
    }
    mbedtls_rsa_free(&rsa);
    return ret;
}

// ---- certificate ----

// The subjectAltName value: DNS names (this host, "localhost" and the
// configured ones) and the loopback addresses.
static int san_extension(std::vector<unsigned char> *out)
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

    size_t cap = 64;
    for (const auto &n : names)
        cap += n.size() + 8;
    std::vector<unsigned char> buf(cap);
    unsigned char *start = buf.data();
    unsigned char *c = start + buf.size();
    size_t len = 0;
    int ret;
#define SAN_ADD(call)                                                                              \
    do {                                                                                           \
        if ((ret = (call)) < 0) return ret;                                                        \
        len += static_cast<size_t>(ret);                                                           \
    } while (0)
    // Written back to front: the entries in reverse order.
    SAN_ADD(mbedtls_asn1_write_raw_buffer(&c, start, ip6, sizeof(ip6)));
    SAN_ADD(mbedtls_asn1_write_len(&c, start, sizeof(ip6)));
    SAN_ADD(mbedtls_asn1_write_tag(&c, start, MBEDTLS_ASN1_CONTEXT_SPECIFIC | 7));
    SAN_ADD(mbedtls_asn1_write_raw_buffer(&c, start, ip4, sizeof(ip4)));
    SAN_ADD(mbedtls_asn1_write_len(&c, start, sizeof(ip4)));
    SAN_ADD(mbedtls_asn1_write_tag(&c, start, MBEDTLS_ASN1_CONTEXT_SPECIFIC | 7));
    for (auto it = names.rbegin(); it != names.rend(); ++it) {
        SAN_ADD(mbedtls_asn1_write_raw_buffer(
            &c, start, reinterpret_cast<const unsigned char *>(it->data()), it->size()));
        SAN_ADD(mbedtls_asn1_write_len(&c, start, it->size()));
        SAN_ADD(mbedtls_asn1_write_tag(&c, start, MBEDTLS_ASN1_CONTEXT_SPECIFIC | 2));
    }
    SAN_ADD(mbedtls_asn1_write_len(&c, start, len));
    SAN_ADD(mbedtls_asn1_write_tag(&c, start, MBEDTLS_ASN1_CONSTRUCTED | MBEDTLS_ASN1_SEQUENCE));
#undef SAN_ADD
    out->assign(c, c + len);
    return 0;
}

// The certificate's year: the UTC calendar year of the clock.
static int cert_year()
{
    time_t now = static_cast<time_t>(pl_clock_real_sec());
    struct tm tm;
    if (!gmtime_r(&now, &tm)) return 0;
    return tm.tm_year + 1900;
}

int32_t ssl_create_x509(const char *pem_key, char *out, size_t size)
{
    PL_CHK_ASSERT(pem_key && out && size, -1);
    char err[1024];
    ssl_rng rng;
    mbedtls_mpi serial;
    mbedtls_pk_context key;
    mbedtls_x509write_cert crt;
    mbedtls_mpi_init(&serial);
    mbedtls_pk_init(&key);
    mbedtls_x509write_crt_init(&crt);
    int32_t ret = 0;
    int year = 0;
    std::vector<unsigned char> san;
    char not_before[16], not_after[16];
    do {
        if ((ret = rng.seed("crt create app")) != 0) {
            log_error("mbedtls_ctr_drbg_seed returned %d - %s\n", ret,
                      ssl_errtext(ret, err, sizeof(err)));
            break;
        }
        if ((ret = mbedtls_mpi_read_string(&serial, 10, "1")) != 0) {
            log_error("mbedtls_mpi_read_string returned -0x%04x - %s", static_cast<unsigned>(-ret),
                      ssl_errtext(ret, err, sizeof(err)));
            break;
        }
        ret = mbedtls_pk_parse_key(&key, reinterpret_cast<const unsigned char *>(pem_key),
                                   strlen(pem_key) + 1, reinterpret_cast<const unsigned char *>(""),
                                   0);
        if (ret != 0) {
            log_error("mbedtls_pk_parse_keyfile returned -x%02x - %s", static_cast<unsigned>(-ret),
                      ssl_errtext(ret, err, sizeof(err)));
            break;
        }
        mbedtls_x509write_crt_set_subject_key(&crt, &key);
        mbedtls_x509write_crt_set_issuer_key(&crt, &key);
        if ((ret = mbedtls_x509write_crt_set_subject_name(&crt, SSL_CERT_SUBJECT)) != 0) {
            log_error("mbedtls_x509write_crt_set_subject_name returned -0x%04x - %s",
                      static_cast<unsigned>(-ret), ssl_errtext(ret, err, sizeof(err)));
            break;
        }
        if ((ret = mbedtls_x509write_crt_set_issuer_name(&crt, SSL_CERT_SUBJECT)) != 0) {
            log_error("mbedtls_x509write_crt_set_issuer_name returned -0x%04x - %s",
                      static_cast<unsigned>(-ret), ssl_errtext(ret, err, sizeof(err)));
            break;
        }
        mbedtls_x509write_crt_set_version(&crt, MBEDTLS_X509_CRT_VERSION_3);
        mbedtls_x509write_crt_set_md_alg(&crt, MBEDTLS_MD_SHA256);
        if ((ret = mbedtls_x509write_crt_set_serial(&crt, &serial)) != 0) {
            log_error("mbedtls_x509write_crt_set_serial returned -0x%04x - %s",
                      static_cast<unsigned>(-ret), ssl_errtext(ret, err, sizeof(err)));
            break;
        }
        year = cert_year();
        if (year <= 2023 || year > 9989) {
            log_error("Please set the correct time for the system");
            ret = -1;
            break;
        }
        snprintf(not_before, sizeof(not_before), "%d0101000000", year);
        snprintf(not_after, sizeof(not_after), "%d1231235959", year + 10);
        if ((ret = mbedtls_x509write_crt_set_validity(&crt, not_before, not_after)) != 0) {
            log_error("mbedtls_x509write_crt_set_validity returned -0x%04x - %s",
                      static_cast<unsigned>(-ret), ssl_errtext(ret, err, sizeof(err)));
            break;
        }
        if ((ret = mbedtls_x509write_crt_set_basic_constraints(&crt, 0, -1)) != 0) {
            log_error("x509write_crt_set_basic_contraints returned -0x%04x - %s",
                      static_cast<unsigned>(-ret), ssl_errtext(ret, err, sizeof(err)));
            break;
        }
        if ((ret = mbedtls_x509write_crt_set_subject_key_identifier(&crt)) != 0) {
            log_error("mbedtls_x509write_crt_set_subject_key_identifier returned -0x%04x - %s",
                      static_cast<unsigned>(-ret), ssl_errtext(ret, err, sizeof(err)));
            break;
        }
        if ((ret = mbedtls_x509write_crt_set_authority_key_identifier(&crt)) != 0) {
            log_error("mbedtls_x509write_crt_set_authority_key_identifier returned -0x%04x - %s",
                      static_cast<unsigned>(-ret), ssl_errtext(ret, err, sizeof(err)));
            break;
        }
        // Clients verify the host name of the URL: name this host, localhost
        // and the loopback addresses.
        if ((ret = san_extension(&san)) != 0 ||
            (ret = mbedtls_x509write_crt_set_extension(
                 &crt, MBEDTLS_OID_SUBJECT_ALT_NAME, MBEDTLS_OID_SIZE(MBEDTLS_OID_SUBJECT_ALT_NAME),
                 0, san.data(), san.size())) != 0) {
            log_error("subjectAltName returned -0x%04x - %s", static_cast<unsigned>(-ret),
                      ssl_errtext(ret, err, sizeof(err)));
            break;
        }
        ret = mbedtls_x509write_crt_pem(&crt, reinterpret_cast<unsigned char *>(out), size,
                                        ssl_rng_func, &rng);
        if (ret != 0) {
            log_error("mbedtls_x509write_crt_pem -0x%04x - %s", static_cast<unsigned>(-ret),
                      ssl_errtext(ret, err, sizeof(err)));
            break;
        }
    } while (0);
    mbedtls_x509write_crt_free(&crt);
    mbedtls_pk_free(&key);
    mbedtls_mpi_free(&serial);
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
