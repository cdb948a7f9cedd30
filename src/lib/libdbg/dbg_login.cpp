#include "libdbg/dbg_login.h"

#include <arpa/inet.h>

#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

#include "libpal/string/str_codec.h"
#include "libpwd/ipcheck.h"

namespace
{

std::mutex g_lockout_mu;
std::shared_ptr<ipcheck> g_lockout;

} // namespace

void dbg_login_set_lockout(int32_t fail_count, int32_t fail_wait_m)
{
    std::shared_ptr<ipcheck> t;
    if (fail_count > 0) {
        ipcheck_opts o{};
        o.fail_count = fail_count;
        o.fail_wait_m = fail_wait_m;
        t.reset(ipcheck_init(&o), ipcheck_free);
    }
    std::lock_guard<std::mutex> g(g_lockout_mu);
    g_lockout = std::move(t);
}

std::shared_ptr<ipcheck> dbg_login_lockout()
{
    std::lock_guard<std::mutex> g(g_lockout_mu);
    return g_lockout;
}

int32_t dbg_login_message(const char *user, const char *pass, char *out, size_t size)
{
    std::string pair = std::string(user ? user : "") + ":" + (pass ? pass : "");
    std::string b64(PL_BASE64_ENCODE_LEN(pair.size()), '\0');
    int64_t n = str_base64_encode(pair.data(), pair.size(), b64.data(), b64.size());
    std::fill(pair.begin(), pair.end(), '\0');
    if (n < 0) return -1;
    int len = snprintf(out, size, "%s%s", DBG_LOGIN_PREFIX, b64.c_str());
    std::fill(b64.begin(), b64.end(), '\0');
    if (len < 0 || static_cast<size_t>(len) >= size) {
        if (size) out[0] = 0;
        return -1;
    }
    return len;
}

bool dbg_login_parse(const char *msg, char *user, size_t user_size, char *pass, size_t pass_size)
{
    user[0] = pass[0] = 0;
    size_t plen = sizeof DBG_LOGIN_PREFIX - 1;
    if (strncmp(msg, DBG_LOGIN_PREFIX, plen) != 0) return false;
    char dec[DBG_LOGIN_MAX];
    int64_t n = str_base64_decode(msg + plen, dec, sizeof dec - 1);
    if (n <= 0) return false;
    dec[n] = 0;
    char *colon = static_cast<char *>(memchr(dec, ':', static_cast<size_t>(n)));
    bool ok = colon && strlen(dec) == static_cast<size_t>(n);
    if (ok) {
        *colon = 0;
        snprintf(user, user_size, "%s", dec);
        snprintf(pass, pass_size, "%s", colon + 1);
    }
    memset(dec, 0, sizeof dec);
    return ok;
}

bool dbg_addr_is_loopback(const char *text)
{
    in_addr v4;
    in6_addr v6;
    std::string bare = text;
    if (bare.size() > 1 && bare.front() == '[' && bare.back() == ']')
        bare = bare.substr(1, bare.size() - 2);
    text = bare.c_str();
    if (inet_pton(AF_INET, text, &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
    if (inet_pton(AF_INET6, text, &v6) != 1) return false;
    if (IN6_IS_ADDR_LOOPBACK(&v6)) return true;
    return IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127;
}

bool dbg_addrs_loopback(const char *list)
{
    std::string l = list ? list : "";
    size_t i = 0;
    while (i <= l.size()) {
        size_t end = l.find_first_of(";,", i);
        if (end == std::string::npos) end = l.size();
        std::string a = l.substr(i, end - i);
        if (!a.empty() && !dbg_addr_is_loopback(a.c_str())) return false;
        i = end + 1;
    }
    return true;
}
