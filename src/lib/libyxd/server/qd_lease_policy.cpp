// The rules of a read lease (see qd_lease_policy.h).
#include "libyxd/server/qd_lease_policy.h"

#include <netinet/in.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <unordered_map>

namespace
{

// The connection's two ends as a key: family, port and address of each.
void put_end(std::string *key, const sockaddr_storage &a)
{
    key->push_back(static_cast<char>(a.ss_family));
    if (a.ss_family == AF_INET) {
        const auto &v4 = reinterpret_cast<const sockaddr_in &>(a);
        key->append(reinterpret_cast<const char *>(&v4.sin_port), sizeof v4.sin_port);
        key->append(reinterpret_cast<const char *>(&v4.sin_addr), sizeof v4.sin_addr);
    } else if (a.ss_family == AF_INET6) {
        const auto &v6 = reinterpret_cast<const sockaddr_in6 &>(a);
        key->append(reinterpret_cast<const char *>(&v6.sin6_port), sizeof v6.sin6_port);
        key->append(reinterpret_cast<const char *>(&v6.sin6_addr), sizeof v6.sin6_addr);
    }
}

std::string conn_key(const net_sock_ends &e)
{
    std::string key;
    put_end(&key, e.local);
    put_end(&key, e.peer);
    return key;
}

bool past_limit(const qd_drain_item &it, uint64_t now_us)
{
    return now_us >= it.since_us && now_us - it.since_us >= QD_LEASE_DRAIN_MAX_MS * 1000ull;
}

} // namespace

bool qd_drain_stream_read(qd_drain_target *t, const net_sock_stream &st)
{
    if (!t->known) {
        // What is not acknowledged yet is still to be received (a byte
        // received but not yet acknowledged counts twice: the wait then
        // ends when nothing is left, below).
        t->acked_at = st.acked + st.unacked;
        t->read_at = st.received + st.unacked;
        t->known = true;
    }
    if (st.unacked == 0 && st.unread == 0) return true;
    if (st.peer) return st.read >= t->read_at;
    return !st.own || st.acked >= t->acked_at;
}

size_t qd_drain_pass(std::vector<qd_drain_item> &items, uint64_t now_us,
                     const qd_stream_lookup &lookup, std::vector<qd_drain_verdict> *verdicts)
{
    struct answer {
        bool ok;
        net_sock_stream st;
    };
    std::unordered_map<std::string, answer> asked;
    size_t lookups = 0;
    verdicts->assign(items.size(), qd_drain_verdict::wait);
    for (size_t i = 0; i < items.size(); i++) {
        qd_drain_item &it = items[i];
        qd_drain_verdict &v = (*verdicts)[i];
        if (past_limit(it, now_us)) {
            v = qd_drain_verdict::late;
            continue;
        }
        if (!it.unread) {
            v = qd_drain_verdict::read;
            continue;
        }
        if (it.sending > 0) continue;
        // Only a known connection has bytes on their way to look at.
        if (!it.ends.known) {
            v = qd_drain_verdict::read;
            continue;
        }
        auto got = asked.try_emplace(conn_key(it.ends));
        answer &a = got.first->second;
        if (got.second) {
            a.ok = lookup(it.ends, &a.st) == 0;
            lookups++;
        }
        if (a.ok && qd_drain_stream_read(&it.target, a.st)) v = qd_drain_verdict::read;
    }
    return lookups;
}

namespace
{

uint64_t doubled(uint32_t base_ms, uint32_t count)
{
    const uint32_t n = count == 0 ? 0 : std::min(count - 1, QD_LEASE_STRIKES_MAX);
    return static_cast<uint64_t>(base_ms) << n;
}

} // namespace

void qd_lease_strike(qd_lease_strikes *s, uint64_t now_ms, uint32_t base_ms)
{
    // The leases of a file break together: one break.
    if (s->count > 0 && now_ms >= s->last_ms && now_ms - s->last_ms < QD_LEASE_ONE_BREAK_MS)
        return;
    if (s->count > 0 && now_ms >= s->last_ms && now_ms - s->last_ms > QD_LEASE_FORGIVE_MS)
        s->count = 0;
    if (s->count <= QD_LEASE_STRIKES_MAX) s->count++;
    s->last_ms = now_ms;
    s->not_before_ms = std::max(s->not_before_ms, now_ms + doubled(base_ms, s->count));
}

void qd_lease_refused(qd_lease_strikes *s, uint64_t now_ms)
{
    s->not_before_ms = std::max(s->not_before_ms, now_ms + QD_LEASE_RETRY_MS);
}

bool qd_lease_file_may_take(const qd_lease_strikes &s, uint64_t now_ms, uint64_t unchanged_ms)
{
    return now_ms >= s.not_before_ms && unchanged_ms >= doubled(QD_LEASE_QUIET_MS, s.count + 1);
}

bool qd_lease_strikes_spent(const qd_lease_strikes &s, uint64_t now_ms)
{
    return now_ms >= s.not_before_ms && now_ms >= s.last_ms &&
           now_ms - s.last_ms > QD_LEASE_FORGIVE_MS;
}

bool qd_lease_drain_slow(bool late, bool waited, uint64_t took_us)
{
    return late || (waited && took_us > QD_LEASE_SLOW_MS * 1000ull);
}

bool qd_lease_reader_slow(const qd_lease_strikes &s, uint64_t now_ms)
{
    return now_ms < s.not_before_ms;
}
