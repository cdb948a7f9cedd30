// The rules of the wait before login (qd_prelogin_policy.h): the book of
// waiting connections with their fates and their clients' turns, the
// late addresses, the admission of a newcomer by a table of outcomes, and
// the turns of the loop's and the workers' work.
#include "libyxd/server/qd_prelogin_policy.h"

#include <algorithm>

#include "libpal/os/assert.h"

namespace
{

// The waiting cap's bounds (wait_cap_of).
constexpr uint32_t CAP_MIN = 64;
constexpr uint32_t CAP_MAX = 8192;
// Places among those giving way and those lingering, at least; cut short
// for newcomers and not yet closed, at most.
constexpr uint32_t GIVING_WAY_MIN = 3;
constexpr uint32_t LINGERING_MIN = 2;
constexpr uint32_t CUTTING_MOST = 1;
// The head of a TLS record: a client's flight comes in whole ones.
constexpr uint64_t TLS_RECORD_HEAD = 5;

using F = wait_fate;
constexpr int fate_index(F f)
{
    return static_cast<int>(f);
}

// The moves a connection's fate may make, from (row) to (column): the
// loop adds a newcomer (gone -> waiting) or refuses it at its accept
// (gone -> leaving); one waiting gives way, is told at once (max_clients)
// or leaves; one leaving is told (lingering), told after its handshake
// (telling) or closed; a teller is told, cut short or closed.
constexpr bool WAIT_FATE_MOVES[WAIT_FATES][WAIT_FATES] = {
    // to: waiting leaving telling cut    lingering gone
    {false, true, false, false, true, true},   // from waiting
    {false, false, true, false, true, true},   // from leaving
    {false, false, false, true, true, true},   // from telling
    {false, false, false, false, false, true}, // from cut
    {false, false, false, false, false, true}, // from lingering
    {true, true, false, false, false, false},  // from gone
};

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

// A late one whose handshake has not begun: it costs nothing to let go.
bool put_off(const wait_conn *c)
{
    return c->late && c->stage == wait_stage::silent;
}

// The connection leaves the sets its fate and turn put it in; every change
// of what orders them goes between unlist and relist.
void unlist(wait_book &b, wait_conn *c)
{
    b.idle.erase(c);
    b.idle_late.erase(c);
    b.owing.erase(c);
}

void relist(wait_book &b, wait_conn *c)
{
    if (!c->clients_turn) return;
    if (c->fate == F::waiting) (put_off(c) ? b.idle_late : b.idle).insert(c);
    if (c->fate == F::telling) b.owing.insert(c);
}

void move(wait_book &b, wait_conn *c, F to)
{
    PL_ASSERT(WAIT_FATE_MOVES[fate_index(c->fate)][fate_index(to)]);
    unlist(b, c);
    if (c->fate == F::waiting) {
        wait_addr *a = c->addr;
        c->addr = nullptr;
        if (--a->held == 0) b.addrs.erase(a->ip);
        if (c->laned) b.lane_held--;
        c->laned = false;
    }
    // Those gone are not counted.
    if (c->fate != F::gone) b.in_fate[fate_index(c->fate)]--;
    c->fate = to;
    if (to != F::gone) b.in_fate[fate_index(to)]++;
    if (to == F::gone) c->clients_turn = false;
    relist(b, c);
}

uint32_t cutting(const wait_book &b)
{
    return b.in_fate[fate_index(F::cut)];
}

// Whether the server has what the client sent: then its turn is over, though
// the loop has not looked yet, and its time up to now is not counted.
bool answered_unseen(wait_book &b, wait_conn *c)
{
    if (!b.unread || !b.unread(c)) return false;
    unlist(b, c);
    c->clients_turn = false;
    return true;
}

// The longest idle of set past the moment at now, or NULL.
wait_conn *idle_past_moment(wait_book &b, std::set<wait_conn *, wait_by_idle> &set, uint64_t now)
{
    while (!set.empty()) {
        wait_conn *c = *set.begin();
        if ((int64_t)now - c->idle_mark < (int64_t)WAIT_MOMENT_MS) return nullptr;
        if (!answered_unseen(b, c)) return c;
    }
    return nullptr;
}

// The waiting connection that may give way at now, or NULL: a late one put
// off at once (it holds a place only while none is wanted; were it kept a
// moment, a crowd that connects again at once would stand in the kernel's
// queue in front of newcomers), else the longest idle past the moment.
wait_conn *may_give_way(wait_book &b, uint64_t now)
{
    if (!b.idle_late.empty()) return *b.idle_late.begin();
    return idle_past_moment(b, b.idle, now);
}

// The teller a newcomer may cut short at now, or NULL.
wait_conn *may_cut(wait_book &b, uint64_t now)
{
    if (cutting(b) >= CUTTING_MOST) return nullptr;
    while (!b.owing.empty()) {
        wait_conn *t = *b.owing.begin();
        if ((int64_t)now - t->idle_mark < (int64_t)WAIT_PROMPT_MS) return nullptr;
        if (!answered_unseen(b, t)) return t;
    }
    return nullptr;
}

// Whether one more may give way at now: a place among those giving way is
// free, or a teller may be cut short for it.
bool giving_way_place(wait_book &b, uint64_t now)
{
    return wait_giving_way(b) - cutting(b) < wait_giving_way_most(b.cap) || may_cut(b, now);
}

// c gives way at now; a teller is cut short for it when the places are
// full (*cut).
void give_way(wait_book &b, wait_conn *c, uint64_t now, wait_conn **cut)
{
    if (wait_giving_way(b) - cutting(b) >= wait_giving_way_most(b.cap)) {
        wait_conn *t = may_cut(b, now);
        move(b, t, F::cut);
        *cut = t;
    }
    // A plain one costs no handshake; a late one put off says nothing new
    // of its address, but that its crowd, if others of it wait, still
    // comes.
    if (put_off(c)) {
        if (c->addr->held > 1) wait_lately_kept(b.lately, c->addr->ip, now);
    } else if (c->tls) {
        wait_lately_note(b.lately, c->addr->ip, now);
    }
    move(b, c, F::leaving);
}

// ---- the late addresses ----

bool late_at(const wait_lately::mark &m, uint64_t now)
{
    if (m.login_ms && now < m.login_ms + WAIT_LATE_MS) return false;
    return (m.last && now < m.last + WAIT_LATE_MS) ||
           (m.before && now < m.before + 2 * WAIT_LATE_MS);
}

// The mark of ip, made when it has none.
wait_lately::mark &mark_of(wait_lately &l, const std::string &ip, uint64_t now)
{
    if (l.marks.size() >= WAIT_LATELY_MOST && !l.marks.count(ip)) {
        std::erase_if(l.marks, [now](const auto &kv) { return !late_at(kv.second, now); });
        if (l.marks.size() >= WAIT_LATELY_MOST) l.marks.clear();
    }
    return l.marks[ip];
}

// ---- a newcomer's admission ----

// What a newcomer finds (wait_admit): whether the cap is reached, whether
// it is a late TLS one, whether the draw gave it its chance (always below
// the cap, or when not late), whether one may give way for it (for a late
// one, one not put off), whether it is over TLS; -1 in a row: either.
struct admit_row {
    int8_t at_cap, late, chance, may_give_way, tls;
    wait_admission admission;
};
// The first row that fits decides.
constexpr admit_row ADMIT_ROWS[] = {
    // below the cap: it waits
    {0, -1, -1, -1, -1, wait_admission::waits},
    // late, and the draw gave it no chance this time: the listener closes
    // it for an accept and a close
    {1, 1, 0, -1, -1, wait_admission::untold},
    // one gives way for it (a late one waits put off)
    {1, -1, -1, 1, -1, wait_admission::waits},
    // late and none may give way: telling would cost the handshake its
    // lateness puts off
    {1, 1, -1, 0, -1, wait_admission::untold},
    // none may give way: told why, over TLS after its handshake
    {1, 0, -1, 0, 1, wait_admission::told_after_tls},
    {1, 0, -1, 0, 0, wait_admission::told_now},
};

bool fits(int8_t want, bool have)
{
    return want < 0 || (want != 0) == have;
}

} // namespace

// ---- the draws ----

uint32_t wait_roll(wait_dice &d, uint32_t n)
{
    if (d.proc) return d.proc(n) % n;
    // splitmix64: a fair word at every step of the seed.
    uint64_t z = (d.seed += 0x9e3779b97f4a7c15ULL);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    z ^= z >> 31;
    return (uint32_t)(((z >> 32) * n) >> 32);
}

// ---- the late addresses ----

void wait_lately_note(wait_lately &l, const std::string &ip, uint64_t now)
{
    wait_lately::mark &m = mark_of(l, ip, now);
    if (now >= m.last) {
        m.before = m.last;
        m.last = now;
    } else {
        m.before = std::max(m.before, now);
    }
}

void wait_lately_kept(wait_lately &l, const std::string &ip, uint64_t now)
{
    wait_lately::mark &m = mark_of(l, ip, now);
    m.last = std::max(m.last, now);
}

void wait_lately_logged_in(wait_lately &l, const std::string &ip, uint64_t now)
{
    wait_lately::mark &m = mark_of(l, ip, now);
    m.login_ms = std::max(m.login_ms, now);
}

bool wait_is_late(const wait_lately &l, const std::string &ip, uint64_t now)
{
    auto it = l.marks.find(ip);
    return it != l.marks.end() && late_at(it->second, now);
}

// ---- the book ----

uint32_t wait_count(const wait_book &b)
{
    return b.in_fate[fate_index(F::waiting)];
}

uint32_t wait_giving_way(const wait_book &b)
{
    return b.in_fate[fate_index(F::leaving)] + b.in_fate[fate_index(F::telling)] +
           b.in_fate[fate_index(F::cut)];
}

uint32_t wait_lingering(const wait_book &b)
{
    return b.in_fate[fate_index(F::lingering)];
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
    if (wait_count(b) < b.cap) return true;
    return may_give_way(b, now) && giving_way_place(b, now);
}

uint32_t wait_lane_most(uint32_t cap)
{
    return std::max(cap / 4, 1u);
}

bool wait_lane_open(const wait_book &b)
{
    return b.lane_held < wait_lane_most(b.cap);
}

void wait_lane_began(wait_book &b, wait_conn *c)
{
    if (c->fate != F::waiting || c->laned) return;
    c->laned = true;
    b.lane_held++;
}

wait_admit_result wait_admit(wait_book &b, wait_conn *c, const char *ip, bool tls, uint64_t now)
{
    wait_admit_result r{};
    const bool at_cap = wait_count(b) >= b.cap;
    const bool late = tls && wait_is_late(b.lately, ip, now);
    const bool chance = !at_cap || !late || wait_roll(b.dice, WAIT_LATE_CHANCE) == 0;
    // A late one takes no place of one put off: each drawn one waits until
    // the lane draws it.
    wait_conn *gives = !at_cap ? nullptr
                       : late  ? idle_past_moment(b, b.idle, now)
                               : may_give_way(b, now);
    const bool may = gives && giving_way_place(b, now);
    const admit_row *row = nullptr;
    for (const admit_row &a : ADMIT_ROWS)
        if (fits(a.at_cap, at_cap) && fits(a.late, late) && fits(a.chance, chance) &&
            fits(a.may_give_way, may) && fits(a.tls, tls)) {
            row = &a;
            break;
        }
    PL_ASSERT(row != nullptr);
    r.admission = row->admission;
    switch (r.admission) {
    case wait_admission::waits:
        if (at_cap) {
            give_way(b, gives, now, &r.cut);
            r.gave_way = gives;
        }
        c->addr = record_of(b.addrs, ip);
        c->addr->held++;
        c->stage = wait_stage::silent;
        c->login = wait_login::none;
        c->tls = tls;
        c->late = late;
        c->dripped = false;
        c->laned = false;
        c->clients_turn = false;
        c->idle_ms = tls ? -(int64_t)WAIT_FIRST_FLIGHT_MS : 0;
        c->seq = ++b.accepts;
        move(b, c, F::waiting);
        break;
    case wait_admission::told_after_tls:
        c->stage = wait_stage::silent;
        c->tls = tls;
        c->clients_turn = false;
        c->idle_ms = 0;
        c->seq = ++b.accepts;
        move(b, c, F::leaving);
        break;
    case wait_admission::untold:
        // A crowd still coming keeps its address late.
        if (b.addrs.count(ip)) wait_lately_kept(b.lately, ip, now);
        break;
    case wait_admission::told_now:
        break;
    }
    return r;
}

void wait_clients_turn(wait_book &b, wait_conn *c, bool on, uint64_t now)
{
    if (c->fate == F::gone || c->clients_turn == on) return;
    unlist(b, c);
    if (on) {
        c->turn_ms = now;
        c->idle_mark = (int64_t)now - c->idle_ms;
    } else {
        c->idle_ms += (int64_t)now - (int64_t)std::min(now, c->turn_ms);
    }
    c->clients_turn = on;
    relist(b, c);
}

void wait_moved(wait_book &b, wait_conn *c, wait_stage s, uint64_t now, bool progress)
{
    unlist(b, c);
    if (progress) {
        c->dripped = false;
        c->idle_ms = 0;
        c->idle_mark = (int64_t)now;
        if (c->clients_turn) c->turn_ms = now;
    }
    c->stage = std::max(c->stage, s);
    relist(b, c);
}

bool wait_login_moved(wait_conn *c, wait_login l)
{
    if (l <= c->login) return false;
    c->login = l;
    return true;
}

bool wait_tls_worth_telling(const wait_conn &c, bool flight_there, uint64_t now)
{
    if (put_off(&c) || c.dripped) return false;
    if (c.stage == wait_stage::under_way || flight_there) return true;
    // Its client's turns since its last progress: a prompt client's is its
    // last flight's, one that drips adds up every drip.
    return c.stage == wait_stage::half && c.clients_turn &&
           (int64_t)now - c.idle_mark < (int64_t)WAIT_PROMPT_MS;
}

void wait_telling(wait_book &b, wait_conn *c)
{
    move(b, c, F::telling);
}

bool wait_told(wait_book &b, wait_conn *c, uint64_t now)
{
    if (wait_lingering(b) >= wait_lingering_most(b.cap)) {
        move(b, c, F::gone);
        return false;
    }
    c->clients_turn = false;
    move(b, c, F::lingering);
    c->told_ms = now;
    return true;
}

void wait_leave(wait_book &b, wait_conn *c)
{
    if (c->fate != F::gone) move(b, c, F::gone);
}

void wait_timed_out(wait_book &b, const wait_conn *c, uint64_t now)
{
    if (c->fate != F::waiting || !c->tls) return;
    if (put_off(c)) {
        if (c->addr->held > 1) wait_lately_kept(b.lately, c->addr->ip, now);
    } else if (c->clients_turn) {
        wait_lately_note(b.lately, c->addr->ip, now);
    }
}

bool wait_over(const wait_conn &c, uint64_t accept_ms, uint64_t now, int32_t read_timeout)
{
    if (c.fate == F::lingering) return now >= c.told_ms + WAIT_TELL_MS;
    if (c.fate == F::telling)
        return c.clients_turn && (int64_t)now - c.idle_mark >= (int64_t)WAIT_TELL_MS;
    return wait_login_ms_left(accept_ms, now, read_timeout) == 0;
}

bool wait_drips(uint64_t read)
{
    return read > 0 && read < TLS_RECORD_HEAD;
}

void wait_dripped(wait_conn *c)
{
    c->dripped = true;
}

int32_t wait_login_ms_left(uint64_t accept_ms, uint64_t now, int32_t read_timeout)
{
    const uint64_t end = accept_ms + (uint64_t)std::max(read_timeout, 1);
    return now >= end ? 0 : (int32_t)std::min<uint64_t>(end - now, INT32_MAX);
}

void wait_book_clear(wait_book &b)
{
    b.addrs.clear();
    b.idle.clear();
    b.idle_late.clear();
    b.owing.clear();
    b.lately.marks.clear();
    for (uint32_t &n : b.in_fate)
        n = 0;
    b.lane_held = 0;
}

wait_queue wait_queue_of(bool work, bool refused, bool starts_handshake, bool late)
{
    if (!work) return WQ_READY;
    if (refused) return WQ_TELLING;
    if (!starts_handshake) return WQ_FINISHING;
    return late ? WQ_LATE : WQ_STARTING;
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
    return WQ_KINDS;
}

bool work_queue(wait_queue k)
{
    return k == WQ_FINISHING || k == WQ_STARTING;
}

// Puts the address at the end of the workers' round it belongs in, unless
// it stands there already: every change to its work queues ends here, so
// that an address stands in a round only while it has work of that kind.
void work_round_fix(wait_turns &tt, wait_turn *t)
{
    const wait_queue want = work_round_of(t);
    for (wait_queue k : {WQ_FINISHING, WQ_STARTING})
        if (t->in_ring[k] && k != want) ring_leave(tt, t, k);
    if (want != WQ_KINDS && !t->in_ring[want]) ring_join(tt, t, want);
}

// Which of the workers' rounds goes next (WQ_KINDS: none has work).
wait_queue next_round(wait_turns &tt)
{
    const double fin = (double)tt.rings[WQ_FINISHING].size();
    const double start = (double)tt.rings[WQ_STARTING].size();
    double *pass = tt.pass;
    if (fin == 0 && start == 0) return WQ_KINDS;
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
    if (c->queue || c->in_lane || !c->turn) return;
    if (k == WQ_LATE) {
        c->lane_at = tt.lane.size();
        c->in_lane = true;
        tt.lane.push_back(c);
        return;
    }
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
    if (c->in_lane) {
        wait_conn *last = tt.lane.back();
        tt.lane[c->lane_at] = last;
        last->lane_at = c->lane_at;
        tt.lane.pop_back();
        c->in_lane = false;
        return;
    }
    if (!c->queue) return;
    const bool work =
        c->queue == &c->turn->queue[WQ_FINISHING] || c->queue == &c->turn->queue[WQ_STARTING];
    c->queue->erase(c->queue_at);
    c->queue = nullptr;
    if (work) work_round_fix(tt, c->turn);
}

wait_conn *turns_next_step(wait_turns &tt)
{
    return ring_next(tt, WQ_READY);
}

wait_conn *turns_next_work(wait_turns &tt)
{
    if (wait_conn *c = ring_next(tt, WQ_TELLING)) return c;
    const wait_queue k = next_round(tt);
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

wait_conn *turns_next_late(wait_turns &tt)
{
    if (tt.lane.empty()) return nullptr;
    wait_conn *c = tt.lane[wait_roll(tt.dice, (uint32_t)tt.lane.size())];
    turns_unqueue(tt, c);
    return c;
}

bool turns_waiting(const wait_turns &tt, wait_queue k)
{
    return k == WQ_LATE ? !tt.lane.empty() : !tt.rings[k].empty();
}

void turns_clear(wait_turns &tt)
{
    tt.turns.clear();
    for (auto &r : tt.rings)
        r.clear();
    tt.lane.clear();
    for (double &p : tt.pass)
        p = 0;
}
