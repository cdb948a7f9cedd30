// The lock-out table: one entry per address (IPv6 cut to its /64, mapped
// IPv4 as IPv4) with its failure count and lock end, under one mutex, on
// libpal's clock. A full table evicts unlocked entries first. Logins and failures also go to the
// login log when one is open.
#include "libpwd/ipcheck.h"

#include <arpa/inet.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <unordered_map>

#include "libpal/basic/clock.h"
#include "libpal/string/str_safe.h"
#include "libpal/log/log2.h"
#include "liblog/logfile_simple.h"

namespace
{

struct entry {
    uint64_t first_seen;
    uint64_t last_fail;
    uint64_t locked_until;
    int32_t failures;
};

uint64_t now_ms()
{
    return pl_clock_ms();
}

// Names in the login log: control bytes, backslashes and bytes above 0x7E
// escaped, at most 256 source bytes shown.
std::string log_name(const char *user)
{
    std::string out;
    if (!user) return out;
    size_t n = 0;
    for (const char *p = user; *p; ++p, ++n) {
        if (n == 256) {
            out += "...";
            break;
        }
        unsigned char c = (unsigned char)*p;
        char tmp[8];
        if (c == '\\')
            out += "\\\\";
        else if (c == '\t')
            out += "\\t";
        else if (c == '\n')
            out += "\\n";
        else if (c == '\r')
            out += "\\r";
        else if (c < 0x20 || c >= 0x7F) {
            snprintf(tmp, sizeof(tmp), "\\x%02x", c);
            out += tmp;
        } else
            out += (char)c;
    }
    return out;
}

} // namespace

struct ipcheck {
    int32_t fail_count;
    int32_t fail_wait_m;
    size_t table_size;
    std::mutex mu;
    std::unordered_map<std::string, entry> table;
    std::mutex log_mu;
    logfile_simple_ptr log;
};

char *ipcheck_log_name(const char *user, char *out, size_t size)
{
    if (out && size) str_safecopy_trunc(out, size, log_name(user).c_str());
    return out;
}

void ipcheck_addr_key(const char *ip, char *out, size_t size)
{
    if (!out || size == 0) return;
    out[0] = 0;
    if (!ip) return;
    in6_addr a6;
    if (strchr(ip, ':') && inet_pton(AF_INET6, ip, &a6) == 1) {
        if (IN6_IS_ADDR_V4MAPPED(&a6)) {
            char v4[INET_ADDRSTRLEN];
            if (inet_ntop(AF_INET, &a6.s6_addr[12], v4, sizeof(v4))) {
                str_safecopy_trunc(out, size, v4);
                return;
            }
        }
        memset(&a6.s6_addr[8], 0, 8);
        char v6[INET6_ADDRSTRLEN];
        if (inet_ntop(AF_INET6, &a6, v6, sizeof(v6))) {
            snprintf(out, size, "%s/64", v6);
            return;
        }
    }
    str_safecopy_trunc(out, size, ip);
}

ipcheck *ipcheck_init(const ipcheck_opts *opts)
{
    ipcheck_opts o{};
    if (opts) o = *opts;
    auto *t = new (std::nothrow) ipcheck;
    if (!t) return nullptr;
    t->fail_count = o.fail_count < 0 ? 0 : o.fail_count;
    t->fail_wait_m = o.fail_wait_m <= 0 ? 60 : o.fail_wait_m;
    t->table_size = o.table_size <= 0 ? 10000 : (size_t)o.table_size;
    if (o.login_file && o.login_file[0]) {
        logfile_simple_opts lo{o.login_file_size, LOGFILE_SIMPLE_TIME};
        t->log.reset(logfile_simple_open(o.login_file, &lo));
        if (!t->log) log_warn("login log [%s] cannot be opened\n", o.login_file);
    }
    if (t->fail_count == 0) log_warn("login_fail_count=0 stop ipcheck!\n");
    return t;
}

void ipcheck_free(ipcheck *t)
{
    delete t;
}

size_t ipcheck_count(ipcheck *t)
{
    if (!t) return 0;
    std::lock_guard<std::mutex> g(t->mu);
    return t->table.size();
}

static void evict_locked(ipcheck *t, uint64_t now)
{
    if (t->table.empty()) return;
    // Unlocked entries first: every one sharing the smallest first-seen time.
    bool any_unlocked = false;
    uint64_t oldest = UINT64_MAX;
    for (auto &kv : t->table) {
        const entry &e = kv.second;
        bool locked = t->fail_count > 0 && e.failures >= t->fail_count && now < e.locked_until;
        if (!locked) {
            any_unlocked = true;
            oldest = std::min(oldest, e.first_seen);
        }
    }
    if (any_unlocked) {
        for (auto it = t->table.begin(); it != t->table.end();) {
            const entry &e = it->second;
            bool locked = t->fail_count > 0 && e.failures >= t->fail_count && now < e.locked_until;
            if (!locked && e.first_seen == oldest)
                it = t->table.erase(it);
            else
                ++it;
        }
        return;
    }
    // Every entry is locked: the one whose lock ends first goes.
    auto victim = t->table.begin();
    for (auto it = t->table.begin(); it != t->table.end(); ++it)
        if (it->second.locked_until < victim->second.locked_until) victim = it;
    t->table.erase(victim);
}

void ipcheck_evict_oldest(ipcheck *t)
{
    if (!t) return;
    std::lock_guard<std::mutex> g(t->mu);
    evict_locked(t, now_ms());
}

static entry &entry_get_locked(ipcheck *t, const std::string &key, uint64_t now)
{
    auto it = t->table.find(key);
    if (it != t->table.end()) return it->second;
    if (t->table.size() >= t->table_size) evict_locked(t, now);
    return t->table.emplace(key, entry{now, 0, 0, 0}).first->second;
}

int32_t ipcheck_check(ipcheck *t, const char *ip, char *err, size_t err_size)
{
    if (!t || t->fail_count == 0) return 0;
    char key[INET6_ADDRSTRLEN + 8];
    ipcheck_addr_key(ip ? ip : "", key, sizeof(key));
    std::lock_guard<std::mutex> g(t->mu);
    uint64_t now = now_ms();
    entry &e = entry_get_locked(t, key, now);
    if (e.failures >= t->fail_count) {
        if (now < e.locked_until) {
            if (err && err_size)
                // Cut, not rounded, to the hundredth: the wait is never overstated.
                snprintf(err, err_size, "Login failed %d times, Please try again in %0.2f minutes",
                         e.failures, (double)((e.locked_until - now) / 600) / 100.0);
            return 2;
        }
        e.failures = 0;
    }
    return 0;
}

void ipcheck_login_ok(ipcheck *t, const char *ip, const char *user)
{
    if (!t) return;
    if (t->log) {
        std::lock_guard<std::mutex> g(t->log_mu);
        logfile_simple_printf(t->log.get(), "\tinfo\t%s\tlogin\tlogin from %s\n", log_name(user).c_str(),
                              ip ? ip : "");
    }
    if (t->fail_count == 0) return;
    char key[INET6_ADDRSTRLEN + 8];
    ipcheck_addr_key(ip ? ip : "", key, sizeof(key));
    std::lock_guard<std::mutex> g(t->mu);
    t->table.erase(key);
}

void ipcheck_login_failed(ipcheck *t, const char *ip, const char *user)
{
    if (!t) return;
    if (t->log) {
        std::lock_guard<std::mutex> g(t->log_mu);
        logfile_simple_printf(t->log.get(), "\twarn\t%s\tlogin\tlogin failed form %s\n",
                              log_name(user).c_str(), ip ? ip : "");
    }
    if (t->fail_count == 0) return;
    char key[INET6_ADDRSTRLEN + 8];
    ipcheck_addr_key(ip ? ip : "", key, sizeof(key));
    std::lock_guard<std::mutex> g(t->mu);
    uint64_t now = now_ms();
    entry &e = entry_get_locked(t, key, now);
    e.last_fail = now;
    if (e.failures < INT32_MAX) e.failures++;
    if (e.failures >= t->fail_count) e.locked_until = now + (uint64_t)t->fail_wait_m * 60000u;
}
