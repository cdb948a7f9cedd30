// The rules of the wait before login (qd_prelogin_policy.h).
#include "libyxd/server/qd_prelogin_policy.h"

#include <algorithm>
#include <cmath>

namespace
{

// The waiting cap's bounds (wait_cap_of).
constexpr uint32_t CAP_MIN = 64;
constexpr uint32_t CAP_MAX = 8192;
// Connections chosen to give way and not yet told, at least; and told,
// waiting for their client's end.
constexpr uint32_t GIVING_WAY_MIN = 3;
// The head of a TLS record: a client's flight comes in whole ones.
constexpr uint64_t TLS_RECORD_HEAD = 5;
// Cut short for newcomers and not yet closed, at most.
constexpr uint32_t CUTTING_MOST = 1;
constexpr uint32_t LINGERING_MIN = 2;
// A TLS handshake that moved this recently is taken for a live client's,
// whose next flight is on its way.
constexpr uint64_t TELL_FRESH_MS = 500;

// The record of ip in an address's map, made when it has none.
template <class T>
T *record_of(std::unordered_map<std::string, std::unique_ptr<T>> &m, const char *ip)
{
    auto &slot = m[ip];
    if (!slot) {
        slot = std::make_unique<T>();
        slot->ip = ip;
    }
    return slot.get();
}

int stage_of(const wait_conn *c)
{
    return static_cast<int>(c->stage);
}

// A late one whose handshake has not begun costs nothing to let go: such
// ones give way before all others.
std::set<wait_conn *, wait_by_idle> &idle_set_of(wait_book &b, const wait_conn *c)
{
    return c->late && c->stage == wait_stage::silent ? b.idle_late : b.idle;
}

void idle_off(wait_book &b, wait_conn *c)
{
    if (!c->idle) return;
    idle_set_of(b, c).erase(c);
    c->idle = false;
}

void idle_on(wait_book &b, wait_conn *c)
{
    if (c->idle) return;
    idle_set_of(b, c).insert(c);
    c->idle = true;
}

// The connection stops counting: chosen to give way, or gone.
void uncount(wait_book &b, wait_conn *c)
{
    idle_off(b, c);
    b.staged[stage_of(c)]--;
    wait_addr *a = c->addr;
    c->addr = nullptr;
    b.count--;
    if (--a->held == 0) b.addrs.erase(a->ip);
}

// A connection being told why stops or starts owing the server bytes.
void owing_off(wait_book &b, wait_conn *c, uint64_t now)
{
    if (!c->owing) return;
    b.owing.erase(c);
    c->owed_ms += now - std::min(now, c->owing_since);
    c->owing = false;
}

void owing_on(wait_book &b, wait_conn *c, uint64_t now)
{
    if (c->owing || !c->telling) return;
    c->owing = true;
    c->owing_since = now;
    b.owing.insert(c);
}

// The idle connection that may give way at now, or NULL. A late one whose
// handshake has not begun gives way at once: put off for its address's
// crowd, it holds a place only while none is wanted. Were it kept for a
// moment, a crowd that connects again at once would stand in the kernel's
// queue in front of newcomers, taking in no more than the cap a moment.
wait_conn *oldest_past_moment(const wait_book &b, uint64_t now)
{
    if (!b.idle_late.empty()) return *b.idle_late.begin();
    if (b.idle.empty()) return nullptr;
    wait_conn *c = *b.idle.begin();
    return c->moved_ms + WAIT_MOMENT_MS <= now ? c : nullptr;
}

// The one being told why that a newcomer may cut short at now, or NULL.
wait_conn *cuttable(const wait_book &b, uint64_t now)
{
    if (b.owing.empty() || b.cutting >= CUTTING_MOST) return nullptr;
    wait_conn *t = *b.owing.begin();
    const uint64_t owed = t->owed_ms + (now - std::min(now, t->owing_since));
    return t->dripping || owed >= WAIT_PROMPT_MS ? t : nullptr;
}

// Whether one more may be chosen to give way at now: a place among those
// giving way is free, or one being told why may be cut short for it.
bool giving_way_place(const wait_book &b, uint64_t now)
{
    return b.giving_way - b.cutting < wait_giving_way_most(b.cap) || cuttable(b, now);
}

// A give-way count faded from its last give-way at ms to now.
double faded(const wait_lately::mark &m, uint64_t now)
{
    const uint64_t age = now > m.ms ? now - m.ms : 0;
    return m.count * std::exp2(-static_cast<double>(age) / WAIT_LATELY_HALF_MS);
}

// The mark of ip, made when it has none.
wait_lately::mark &mark_of(wait_lately &l, const std::string &ip, uint64_t now)
{
    if (l.marks.size() >= WAIT_LATELY_MOST && !l.marks.count(ip)) {
        // Full: the marks that faded below one give-way go; then, when none
        // did, all of them (a flood of fresh addresses, none of them late).
        std::erase_if(l.marks, [now](const auto &kv) { return faded(kv.second, now) < 1; });
        if (l.marks.size() >= WAIT_LATELY_MOST) l.marks.clear();
    }
    return l.marks[ip];
}

} // namespace

void wait_lately_note(wait_lately &l, const std::string &ip, uint64_t now)
{
    wait_lately::mark &m = mark_of(l, ip, now);
    m.count = std::min(faded(m, now) + 1, WAIT_LATELY_COUNT_MOST);
    m.ms = std::max(m.ms, now);
}

void wait_lately_kept(wait_lately &l, const std::string &ip, uint64_t now)
{
    wait_lately::mark &m = mark_of(l, ip, now);
    m.count = std::max(faded(m, now), 1.0);
    m.ms = std::max(m.ms, now);
}

void wait_lately_logged_in(wait_lately &l, const std::string &ip, uint64_t now)
{
    wait_lately::mark &m = mark_of(l, ip, now);
    m.login_ms = std::max(m.login_ms, now);
}

bool wait_is_late(const wait_lately &l, const std::string &ip, uint64_t now)
{
    auto it = l.marks.find(ip);
    if (it == l.marks.end()) return false;
    const wait_lately::mark &m = it->second;
    if (m.login_ms && now < m.login_ms + WAIT_LATELY_HALF_MS) return false;
    return faded(m, now) >= WAIT_LATELY_COUNT;
}

uint32_t wait_cap_of(uint64_t open_files)
{
    return (uint32_t)std::clamp<uint64_t>(open_files / 8, CAP_MIN, CAP_MAX);
}

uint32_t wait_giving_way_most(uint32_t cap)
{
    return std::max(cap / 20, GIVING_WAY_MIN);
}

uint32_t wait_lingering_most(uint32_t cap)
{
    return std::max(cap / 40, LINGERING_MIN);
}

uint32_t wait_held_most(uint32_t cap)
{
    return cap + wait_giving_way_most(cap) + CUTTING_MOST + wait_lingering_most(cap);
}

bool wait_has_room(wait_book &b, uint64_t now)
{
    if (b.count < b.cap) return true;
    b.pressed_ms = std::max(b.pressed_ms, now);
    return oldest_past_moment(b, now) && giving_way_place(b, now);
}

bool wait_late_at_cap(wait_book &b, const char *ip, bool tls, uint64_t now)
{
    if (!tls || b.count < b.cap || b.idle_late.empty() || !wait_is_late(b.lately, ip, now))
        return false;
    if (b.addrs.count(ip)) wait_lately_kept(b.lately, ip, now);
    return true;
}

uint64_t wait_late_start_in(const wait_book &b, uint64_t now)
{
    if (!b.pressed_ms) return 0;
    const uint64_t at = b.pressed_ms + WAIT_CALM_MS;
    return at > now ? at - now : 0;
}

void wait_add(wait_book &b, wait_conn *c, const char *ip, uint64_t now, bool tls)
{
    c->addr = record_of(b.addrs, ip);
    c->addr->held++;
    c->stage = wait_stage::silent;
    c->login = wait_login::none;
    c->moved_ms = now + (tls ? WAIT_FIRST_FLIGHT_MS : 0);
    c->seq = ++b.accepts;
    c->idle = c->giving_way = c->lingering = false;
    c->telling = c->owing = c->cut = c->told = c->dripping = false;
    c->owed_ms = c->owing_since = c->told_ms = 0;
    c->tls = tls;
    c->late = tls && wait_is_late(b.lately, c->addr->ip, now);
    b.count++;
    b.staged[stage_of(c)]++;
}

void wait_set_idle(wait_book &b, wait_conn *c, bool idle, uint64_t now)
{
    if (c->telling) {
        if (idle)
            owing_on(b, c, now);
        else
            owing_off(b, c, now);
    }
    if (!c->addr) return;
    if (idle)
        idle_on(b, c);
    else
        idle_off(b, c);
}

void wait_moved(wait_book &b, wait_conn *c, wait_stage s, uint64_t now, bool progress)
{
    const bool was = c->idle;
    if (c->addr) {
        idle_off(b, c);
        b.staged[stage_of(c)]--;
        b.staged[std::max(stage_of(c), static_cast<int>(s))]++;
    }
    if (progress) c->moved_ms = std::max(c->moved_ms, now);
    c->stage = std::max(c->stage, s);
    if (was && c->addr) idle_on(b, c);
}

bool wait_login_moved(wait_conn *c, wait_login l)
{
    if (l <= c->login) return false;
    c->login = l;
    return true;
}

bool wait_linger(wait_book &b, wait_conn *c)
{
    if (c->lingering) return true;
    if (b.lingering >= wait_lingering_most(b.cap)) return false;
    wait_leave(b, c);
    c->lingering = true;
    b.lingering++;
    return true;
}

void wait_leave(wait_book &b, wait_conn *c)
{
    if (c->owing) {
        b.owing.erase(c);
        c->owing = false;
    }
    c->telling = false;
    if (c->lingering) {
        c->lingering = false;
        b.lingering--;
        return;
    }
    if (c->giving_way) {
        c->giving_way = false;
        b.giving_way--;
        if (c->cut) b.cutting--;
        return;
    }
    if (c->addr) uncount(b, c);
}

wait_conn *wait_give_way(wait_book &b, uint64_t now, wait_conn **cut)
{
    if (cut) *cut = nullptr;
    b.pressed_ms = std::max(b.pressed_ms, now);
    wait_conn *c = oldest_past_moment(b, now);
    if (!c || !giving_way_place(b, now)) return nullptr;
    if (b.giving_way - b.cutting >= wait_giving_way_most(b.cap)) {
        // Telling one costs a newcomer its place: the one whose client has
        // owed the server bytes the longest goes untold. It keeps its place
        // until it is closed; the one chosen now stands above the places
        // meanwhile.
        wait_conn *t = cuttable(b, now);
        b.owing.erase(t);
        t->owing = t->telling = false;
        t->cut = true;
        b.cutting++;
        if (cut) *cut = t;
    }
    // A plain one costs no handshake; a late one let go before its
    // handshake began says nothing new of its address (its lateness made it
    // go), but that its crowd, if others of it wait, still comes.
    if (c->late && c->stage == wait_stage::silent) {
        if (c->addr->held > 1) wait_lately_kept(b.lately, c->addr->ip, now);
    } else if (c->tls) {
        wait_lately_note(b.lately, c->addr->ip, now);
    }
    uncount(b, c);
    c->giving_way = true;
    b.giving_way++;
    return c;
}

bool wait_drips(uint64_t read)
{
    return read > 0 && read < TLS_RECORD_HEAD;
}

void wait_dripped(wait_book &b, wait_conn *c)
{
    if (c->dripping) return;
    const bool owing = c->owing;
    if (owing) b.owing.erase(c);
    c->dripping = true;
    if (owing) b.owing.insert(c);
}

void wait_telling(wait_book &, wait_conn *c)
{
    if (c->cut || c->told || !c->giving_way) return;
    c->telling = true;
    c->owed_ms = 0;
}

void wait_told(wait_book &b, wait_conn *c, uint64_t now)
{
    owing_off(b, c, now);
    c->telling = false;
    c->told = true;
    c->told_ms = now;
}

void wait_timed_out(wait_book &b, const wait_conn *c, uint64_t now)
{
    if (c->addr && c->tls) wait_lately_note(b.lately, c->addr->ip, now);
}

void wait_refuse(wait_book &b, wait_conn *c)
{
    c->addr = nullptr;
    c->idle = c->lingering = false;
    c->giving_way = true;
    b.giving_way++;
}

void wait_book_clear(wait_book &b)
{
    b.addrs.clear();
    b.idle.clear();
    b.idle_late.clear();
    b.owing.clear();
    b.lately.marks.clear();
    b.count = b.giving_way = b.lingering = b.cutting = 0;
    b.pressed_ms = 0;
    for (uint32_t &n : b.staged)
        n = 0;
}

// ---- the turns ----

namespace
{

bool turn_unused(const wait_turn *t)
{
    if (t->refs) return false;
    for (int k = 0; k < WQ_KINDS; k++)
        if (!t->queue[k].empty() || t->in_ring[k]) return false;
    return true;
}

void ring_join(wait_turns &tt, wait_turn *t, wait_queue k)
{
    t->ring_at[k] = tt.rings[k].insert(tt.rings[k].end(), t);
    t->in_ring[k] = true;
}

void ring_leave(wait_turns &tt, wait_turn *t, wait_queue k)
{
    tt.rings[k].erase(t->ring_at[k]);
    t->in_ring[k] = false;
}

// The workers' round the address belongs in (WQ_KINDS: none).
wait_queue work_round_of(const wait_turn *t)
{
    if (!t->queue[WQ_FINISHING].empty()) return WQ_FINISHING;
    if (!t->queue[WQ_STARTING].empty()) return WQ_STARTING;
    if (!t->queue[WQ_LATE].empty()) return WQ_LATE;
    return WQ_KINDS;
}

bool work_queue(wait_queue k)
{
    return k == WQ_FINISHING || k == WQ_STARTING || k == WQ_LATE;
}

// Puts the address at the end of the workers' round it belongs in, unless
// it stands there already: every change to its work queues ends here, so
// that an address stands in a round only while it has work of that kind.
void work_round_fix(wait_turns &tt, wait_turn *t)
{
    const wait_queue want = work_round_of(t);
    for (wait_queue k : {WQ_FINISHING, WQ_STARTING, WQ_LATE})
        if (t->in_ring[k] && k != want) ring_leave(tt, t, k);
    if (want != WQ_KINDS && !t->in_ring[want]) ring_join(tt, t, want);
}

// Which of the workers' rounds goes next (WQ_KINDS: none has work, or only
// the late round while its handshakes may not start).
wait_queue next_round(wait_turns &tt, bool late_ok)
{
    const double fin = (double)tt.rings[WQ_FINISHING].size();
    const double start = (double)tt.rings[WQ_STARTING].size();
    double *pass = tt.pass;
    if (fin == 0 && start == 0)
        return !late_ok || tt.rings[WQ_LATE].empty() ? WQ_KINDS : WQ_LATE;
    if (fin == 0 || start == 0) {
        // The empty round saves up no turns meanwhile.
        pass[WQ_FINISHING] = pass[WQ_STARTING] = 0;
        return fin ? WQ_FINISHING : WQ_STARTING;
    }
    const double fin_share = std::max(0.5, fin / (fin + start));
    const wait_queue k = pass[WQ_FINISHING] <= pass[WQ_STARTING] ? WQ_FINISHING : WQ_STARTING;
    pass[k] += 1.0 / (k == WQ_FINISHING ? fin_share : 1.0 - fin_share);
    const double behind = std::min(pass[WQ_FINISHING], pass[WQ_STARTING]);
    pass[WQ_FINISHING] -= behind;
    pass[WQ_STARTING] -= behind;
    return k;
}

// The next connection of a plain round (of the loop's steps, or of the
// refused connections' work), the addresses one after another; NULL when
// none.
wait_conn *ring_next(wait_turns &tt, wait_queue k)
{
    auto &ring = tt.rings[k];
    while (!ring.empty()) {
        wait_turn *t = ring.front();
        ring_leave(tt, t, k);
        wait_conn_list &q = t->queue[k];
        if (q.empty()) {
            if (turn_unused(t)) tt.turns.erase(t->ip);
            continue;
        }
        wait_conn *c = q.front();
        q.pop_front();
        c->queue = nullptr;
        if (!q.empty()) ring_join(tt, t, k);
        return c;
    }
    return nullptr;
}

} // namespace

void turns_take(wait_turns &tt, wait_conn *c, const char *ip)
{
    c->turn = record_of(tt.turns, ip);
    c->turn->refs++;
}

void turns_release(wait_turns &tt, wait_conn *c)
{
    wait_turn *t = c->turn;
    if (!t) return;
    turns_unqueue(tt, c);
    c->turn = nullptr;
    --t->refs;
    if (turn_unused(t)) tt.turns.erase(t->ip);
}

void turns_queue(wait_turns &tt, wait_conn *c, wait_queue k)
{
    if (c->queue || !c->turn) return;
    wait_turn *t = c->turn;
    wait_conn_list &q = t->queue[k];
    c->queue_at = q.insert(q.end(), c);
    c->queue = &q;
    if (work_queue(k))
        work_round_fix(tt, t);
    else if (!t->in_ring[k])
        ring_join(tt, t, k);
}

void turns_unqueue(wait_turns &tt, wait_conn *c)
{
    if (!c->queue) return;
    const bool work = c->queue == &c->turn->queue[WQ_FINISHING] ||
                      c->queue == &c->turn->queue[WQ_STARTING] ||
                      c->queue == &c->turn->queue[WQ_LATE];
    c->queue->erase(c->queue_at);
    c->queue = nullptr;
    if (work) work_round_fix(tt, c->turn);
}

wait_conn *turns_next_step(wait_turns &tt)
{
    return ring_next(tt, WQ_READY);
}

wait_conn *turns_next_work(wait_turns &tt, bool late_ok)
{
    if (wait_conn *c = ring_next(tt, WQ_TELLING)) return c;
    const wait_queue k = next_round(tt, late_ok);
    if (k == WQ_KINDS) return nullptr;
    wait_turn *t = tt.rings[k].front();
    const wait_queue from =
        k == WQ_FINISHING && t->last_finished && !t->queue[WQ_STARTING].empty() ? WQ_STARTING : k;
    t->last_finished = from == WQ_FINISHING;
    ring_leave(tt, t, k);
    wait_conn *c = t->queue[from].front();
    turns_unqueue(tt, c); // the address to its round's end, while it has more
    return c;
}

bool turns_waiting(const wait_turns &tt, wait_queue k)
{
    return !tt.rings[k].empty();
}

void turns_clear(wait_turns &tt)
{
    tt.turns.clear();
    for (auto &r : tt.rings)
        r.clear();
    for (double &p : tt.pass)
        p = 0;
}

// ---- when a wait ends ----

int32_t wait_login_ms_left(uint64_t accept_ms, uint64_t now, int32_t read_timeout)
{
    const uint64_t end = accept_ms + (uint64_t)std::max(read_timeout, 1);
    return now >= end ? 0 : (int32_t)std::min<uint64_t>(end - now, INT32_MAX);
}

bool wait_tls_worth_telling(const wait_conn &c, bool owed, uint64_t now)
{
    if (c.late && c.stage == wait_stage::silent) return false;
    if (c.stage == wait_stage::under_way || owed) return true;
    return c.stage == wait_stage::half && now - std::min(now, c.moved_ms) < TELL_FRESH_MS;
}

wait_queue wait_queue_of(bool work, bool refused, bool starts_handshake, bool late)
{
    if (!work) return WQ_READY;
    if (refused) return WQ_TELLING;
    if (!starts_handshake) return WQ_FINISHING;
    return late ? WQ_LATE : WQ_STARTING;
}

bool wait_tell_over(uint64_t owed_ms, bool owing, uint64_t owing_since, uint64_t now)
{
    return owed_ms + (owing ? now - std::min(now, owing_since) : 0) >= WAIT_TELL_MS;
}

bool wait_over(const wait_conn &c, uint64_t accept_ms, uint64_t now, int32_t read_timeout)
{
    if (c.told) return now >= c.told_ms + WAIT_TELL_MS;
    if (c.telling) return wait_tell_over(c.owed_ms, c.owing, c.owing_since, now);
    return wait_login_ms_left(accept_ms, now, read_timeout) == 0;
}
