// Glob matching of names, compiled once per pattern list.
//
// A pattern is read once into one-byte steps (a literal, a class, '?', or a
// step that matches nothing) with the stars between them. A class is read
// to its end once: the first class that no ']' closes shows that no later
// class can be closed either, and a backward pass then gives every later
// '[' its outcome (an ordinary '[', or a cut-off range that matches
// nothing) without reading the rest again.
//
// The steps of all patterns of a list get one bit each in a row of 64-bit
// words, and a table gives, for every class of bytes, the steps its bytes
// pass: bytes that pass exactly the same steps share a class (and a row),
// found by splitting the 256 byte values by each step's set in turn, so
// that a list of ordinary patterns holds a few rows and none holds more
// than 256. A name is matched by the bit-parallel automaton of the globs: bit
// j set after a byte means the pattern's first j+1 steps match a stretch
// ending there; each byte shifts the row by one, keeps the bits of steps
// followed by a '*' (which may absorb any byte), sets the first bit of each
// pattern that may begin there, and keeps what the byte passes. A pattern
// matches when its last bit is set at the name's end. A match so costs the
// name's length times the row's words, however the patterns are made, and
// the patterns of a list are matched together. Before that, each pattern's
// steps before its first '*' and after its last are compared at the name's
// two ends (and its steps counted against the name's length; a stretch of
// ordinary bytes as bytes, first its first byte): a pattern with at most
// one run of stars is decided there, and the others join the automaton
// only when they pass.
#include "libpal/string/str_glob.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>
#include <iterator>
#include <new>
#include <string>
#include <vector>

#include "libpal/log/log2.h"
#include "libpal/memory/unique.h"

namespace
{

using uchar = unsigned char;

// ASCII letter folding, independent of the process locale.
struct fold_table {
    uchar t[256];
    constexpr fold_table() : t()
    {
        for (int i = 0; i < 256; ++i)
            t[i] = static_cast<uchar>(i >= 'A' && i <= 'Z' ? i + 32 : i);
    }
};
constexpr fold_table fold;

// Bits set in x (without relying on a processor instruction for it).
unsigned bit_count(uint64_t x)
{
    x -= (x >> 1) & 0x5555555555555555u;
    x = (x & 0x3333333333333333u) + ((x >> 2) & 0x3333333333333333u);
    x = (x + (x >> 4)) & 0x0F0F0F0F0F0F0F0Fu;
    return unsigned((x * 0x0101010101010101u) >> 56);
}

struct byte_set {
    uint64_t w[4] = {0, 0, 0, 0};
    unsigned n = 0; // members, once counted
    void add(unsigned b) { w[b >> 6] |= uint64_t(1) << (b & 63); }
    void count() { n = bit_count(w[0]) + bit_count(w[1]) + bit_count(w[2]) + bit_count(w[3]); }
    void invert()
    {
        for (auto &x : w)
            x = ~x;
        n = 256 - n;
    }
    bool has(unsigned b) const { return (w[b >> 6] >> (b & 63)) & 1; }
    bool operator==(const byte_set &o) const { return memcmp(w, o.w, sizeof w) == 0; }
};

enum token_kind : uint8_t {
    TOK_STAR,
    TOK_LIT,     // an ordinary byte
    TOK_BRACKET, // a '[' that opens no class
    TOK_ANY,     // '?'
    TOK_CLASS,
    TOK_NONE, // matches nothing: a cut-off range, a trailing '\'
};

// One element of a pattern as read (made again from the steps to explain
// a failed match).
struct glob_token {
    token_kind kind;
    uchar ch;     // the pattern byte it shows as
    uint32_t bit; // its step's bit (steps only)
};

struct glob_pattern {
    uint32_t group;
    uint32_t bit;   // the first step's bit
    uint32_t steps; // steps, stars not counted
    uint32_t head;  // steps before the first '*' (all of them without one)
    uint32_t tail;  // steps after the last '*' (0 without one)
    // The byte (folded without case) that the first step of the head, and
    // of the tail, takes when it is an ordinary byte: most names that fail
    // fail there, told without the table.
    uchar lead, trail;
    bool star : 1;      // holds a '*'
    bool lead_star : 1; // begins with one
    bool never : 1;     // holds a step that matches nothing
    bool has_lead : 1, has_trail : 1;
    bool literal_head : 1, literal_tail : 1; // all their steps ordinary bytes
    uint32_t piece, pieces;                  // its steps between stars, in pl_glob::pieces
};

// Steps between two runs of stars.
struct glob_piece {
    uint32_t bit, len;
    uint32_t rest;     // the steps of the pattern's pieces after it
    int16_t lit, lit2; // the bytes its first step passes when at most two, or -1
};

enum class class_end { closed, unclosed, nothing };

void add_single(byte_set *s, uchar lo, bool nocase)
{
    s->add(lo);
    if (nocase && fold.t[lo] != lo) s->add(fold.t[lo]);
    if (nocase && lo >= 'a' && lo <= 'z') s->add(lo - 32u);
}

void add_range(byte_set *s, uchar lo, uchar hi, bool nocase)
{
    if (!nocase) {
        for (unsigned b = lo; b <= hi; ++b)
            s->add(b);
        return;
    }
    const unsigned a = fold.t[lo], z = fold.t[hi];
    for (unsigned b = 0; b < 256; ++b)
        if (a <= fold.t[b] && fold.t[b] <= z) s->add(b);
}

// Reads the class whose first member is at f (behind "[" or "[!"): closed
// (its members in *set, *end behind the ']'), not closed, or ending in a
// range start cut off by the end of the pattern, which matches nothing.
class_end read_class(const uchar *P, size_t m, size_t f, bool nocase, byte_set *set, size_t *end)
{
    size_t p = f;
    for (bool first = true;; first = false) {
        if (p >= m) return class_end::unclosed;
        const uchar lo = P[p++];
        if (lo == ']' && !first) {
            *end = p;
            return class_end::closed;
        }
        // As fnmatch(3) has it (a '[' before it starts no range there).
        if (p + 1 == m && P[p] == '-' && lo != '[') return class_end::nothing;
        if (p + 1 < m && P[p] == '-' && P[p + 1] != ']') {
            add_range(set, lo, P[p + 1], nocase);
            p += 2;
        } else {
            add_single(set, lo, nocase);
        }
    }
}

// For a class not closed whose first member is at open: no ']' lies behind
// it, so no later class closes either. Whether the class whose first member
// is at q (q > open) ends in the cut-off range, for every such q: its
// members are read as above, a range taking three bytes.
std::vector<uint8_t> tail_cuts(const uchar *P, size_t m, size_t open)
{
    std::vector<uint8_t> cut(m + 3, 0);
    for (size_t q = m; q-- > open + 1;) {
        if (q + 2 == m)
            cut[q] = P[q + 1] == '-' && P[q] != '[';
        else if (q + 2 < m)
            cut[q] = cut[P[q + 1] == '-' && P[q + 2] != ']' ? q + 3 : q + 1];
    }
    return cut;
}

// The patterns of a list read into steps, before the table is made.
struct glob_builder {
    bool nocase;
    std::vector<glob_pattern> pats;
    std::vector<token_kind> kinds; // by step bit: how it was written
    std::vector<uchar> chars;      // by step bit: the pattern byte it shows as
    std::vector<uint32_t> set_of;  // by step bit: the set of bytes it passes, in sets
    std::vector<byte_set> sets;    // the steps' sets; one met lately is not added again
    std::vector<uint32_t> loops;   // bits of steps followed by a '*'
    bool last_star = false;        // the last element read was a '*'
    uint32_t recent[256] = {};     // by a hash of a set: its index + 1, when made lately

    uint32_t set_index(const byte_set &s)
    {
        uint64_t h = (s.w[0] * 0x9E3779B97F4A7C15u) ^ (s.w[1] * 0xC2B2AE3D27D4EB4Fu) ^
                     (s.w[2] * 0x165667B19E3779F9u) ^ (s.w[3] * 0xD6E8FEB86659FD93u);
        uint32_t &slot = recent[(h ^ (h >> 32) ^ (h >> 56)) & 255];
        if (!slot || !(sets[slot - 1] == s)) {
            sets.push_back(s);
            sets.back().count();
            slot = uint32_t(sets.size());
        }
        return slot - 1;
    }
    void step(token_kind kind, uchar ch, const byte_set &s)
    {
        glob_pattern &p = pats.back();
        kinds.push_back(kind);
        chars.push_back(ch);
        set_of.push_back(set_index(s));
        last_star = false;
        ++p.steps;
        if (!p.star) ++p.head;
        ++p.tail;
    }
    void literal(uchar c, token_kind kind = TOK_LIT)
    {
        byte_set s;
        add_single(&s, c, nocase);
        step(kind, c, s);
    }
    void star()
    {
        glob_pattern &p = pats.back();
        if (last_star) return;
        last_star = true;
        if (p.steps)
            loops.push_back(uint32_t(set_of.size() - 1));
        else
            p.lead_star = true;
        p.star = true;
        p.tail = 0;
    }
    void nothing(uchar ch)
    {
        step(TOK_NONE, ch, byte_set());
        pats.back().never = true;
    }

    // Reads one pattern of m bytes.
    void add(const uchar *P, size_t m, uint32_t group)
    {
        pats.push_back({group, uint32_t(set_of.size()), 0, 0, 0, 0, 0, false, false, false, false,
                        false, false, false, 0, 0});
        last_star = false;
        size_t open = 0; // first member of the first class not closed, + 1
        std::vector<uint8_t> cut;
        for (size_t i = 0; i < m;) {
            const uchar c = P[i];
            if (c == '*') {
                star();
                ++i;
            } else if (c == '?') {
                byte_set all;
                all.invert();
                step(TOK_ANY, c, all);
                ++i;
            } else if (c == '\\') {
                if (i + 1 == m) {
                    nothing(c); // escapes nothing and matches nothing
                    break;
                }
                literal(P[i + 1]);
                i += 2;
            } else if (c != '[') {
                literal(c);
                ++i;
            } else {
                size_t f = i + 1;
                const bool negate = f < m && P[f] == '!';
                if (negate) ++f;
                byte_set set;
                size_t end = 0;
                class_end e;
                if (open) {
                    e = cut[f] ? class_end::nothing : class_end::unclosed;
                } else {
                    e = read_class(P, m, f, nocase, &set, &end);
                    if (e == class_end::unclosed) {
                        open = f + 1;
                        cut = tail_cuts(P, m, f);
                    }
                }
                if (e == class_end::nothing) {
                    nothing(c);
                    break;
                }
                if (e == class_end::unclosed) {
                    literal(c, TOK_BRACKET); // an ordinary '[' from here
                    ++i;
                    continue;
                }
                if (negate) set.invert();
                step(TOK_CLASS, c, set);
                i = end;
            }
        }
        glob_pattern &p = pats.back();
        if (!p.star) p.tail = 0;
    }
};

} // namespace

struct pl_glob {
    size_t held = 0; // pl_glob_bytes once built
    size_t words = 0;
    size_t rows = 0;
    bool nocase = false;
    // The row of the table that each byte value reads.
    uchar row_of[256] = {};
    // table[r * words + w]: the steps of word w that the bytes of row r pass.
    std::vector<uint64_t> table;
    // By word: the steps that are no pattern's first (a shift may reach
    // them), the steps followed by a '*', the first steps, and the first
    // steps of the patterns that begin with a '*'.
    std::vector<uint64_t> keep, loop, first, first_star;
    std::vector<glob_pattern> pats;
    // By step bit: how it was written, and the pattern byte it shows as (an
    // ordinary byte's step: the byte).
    std::vector<token_kind> kinds;
    std::vector<uchar> chars;
    std::vector<glob_piece> pieces;
};

struct pl_glob_run {
    const pl_glob *g;
    uint64_t fed; // bytes read
    std::vector<uint64_t> d, work;
};

namespace
{

// What the compiled lists of the process hold.
std::atomic<size_t> g_glob_held{0};

bool has_bit(const std::vector<uint64_t> &v, uint32_t bit)
{
    return (v[bit >> 6] >> (bit & 63)) & 1;
}

// The steps that byte c passes, by word.
const uint64_t *row_of(const pl_glob *g, uchar c)
{
    return g->table.data() + size_t(g->row_of[c]) * g->words;
}

// Whether byte c passes the step of bit.
bool passes(const pl_glob *g, uint32_t bit, uchar c)
{
    return (row_of(g, c)[bit >> 6] >> (bit & 63)) & 1;
}

// Whether len bytes at s pass the steps from bit on: by the table, or,
// for steps that are all ordinary bytes (literal), by the bytes.
bool span_passes(const pl_glob *g, uint32_t bit, const uchar *s, size_t len, bool literal)
{
    if (literal && !g->nocase) return memcmp(s, g->chars.data() + bit, len) == 0;
    if (literal) {
        const uchar *c = g->chars.data() + bit;
        for (size_t j = 0; j < len; ++j)
            if (fold.t[s[j]] != fold.t[c[j]]) return false;
        return true;
    }
    for (size_t j = 0; j < len; ++j)
        if (!passes(g, bit + uint32_t(j), s[j])) return false;
    return true;
}

// Reads n bytes into the states d, words [w0, w1) (e: as many words to
// work in): the first byte gets the first bits of at_first, the others
// those of later. Each word's next state is made from the word and the
// one below it as they stood, so the words of a byte are independent of
// each other. False once no state is left and none can begin again.
bool advance(const pl_glob *g, uint64_t *d, uint64_t *e, const uint64_t *at_first,
             const uint64_t *later, const uchar *s, size_t n, size_t w0, size_t w1)
{
    if (w0 >= w1) return false;
    const size_t W = g->words;
    const uint64_t *const table = g->table.data();
    const uchar *const rows = g->row_of;
    const uint64_t *__restrict keep = g->keep.data();
    const uint64_t *__restrict loop = g->loop.data();
    uint64_t *const out = d;
    bool starts = false;
    for (size_t w = w0; w < w1 && !starts; ++w)
        starts = later[w] != 0;
    bool alive = true;
    for (size_t i = 0; i < n && alive; ++i) {
        const uint64_t *__restrict inj = i == 0 ? at_first : later;
        const uint64_t *__restrict col = table + size_t(rows[s[i]]) * W;
        const uint64_t *__restrict x = d;
        uint64_t *__restrict y = e;
        y[w0] = ((((x[w0] << 1) & keep[w0]) | inj[w0]) & col[w0]) | (x[w0] & loop[w0]);
        uint64_t any = y[w0];
        for (size_t w = w0 + 1; w < w1; ++w) {
            y[w] = (((((x[w] << 1) | (x[w - 1] >> 63)) & keep[w]) | inj[w]) & col[w]) |
                   (x[w] & loop[w]);
            any |= y[w];
        }
        std::swap(d, e);
        alive = any || starts;
    }
    if (d != out) std::copy(d + w0, d + w1, out + w0);
    return alive;
}

// The first place at or after *at where the piece ends within s[.., hi),
// its steps matched bit-parallel over its own words, and a scan for the
// bytes its first step passes (when at most two) while no match is under
// way: *at is then behind it. False when there is none.
bool find_piece(const pl_glob *g, const glob_piece &pc, const uchar *s, size_t *at, size_t hi)
{
    size_t i = *at;
    if (hi < i + pc.len) return false;
    const size_t W = g->words, wa = pc.bit >> 6, wb = (pc.bit + pc.len - 1) >> 6;
    const uint64_t start = uint64_t(1) << (pc.bit & 63);
    const uint64_t end = uint64_t(1) << ((pc.bit + pc.len - 1) & 63);
    const uint64_t below_end = end | (end - 1);
    const uint64_t *const table = g->table.data();
    const uchar *const rows = g->row_of;
    uint64_t small[8] = {0};
    std::vector<uint64_t> large;
    uint64_t *d = small;
    if (wb - wa + 1 > std::size(small)) {
        large.assign(wb - wa + 1, 0);
        d = large.data();
    }
    bool idle = true;
    for (; i < hi; ++i) {
        if (idle && pc.lit >= 0) {
            // Nothing under way: on to the next byte the piece may begin at.
            const size_t last_start = hi - pc.len;
            if (i > last_start) return false;
            const void *a = memchr(s + i, pc.lit, last_start + 1 - i);
            if (pc.lit2 >= 0) {
                const void *b = memchr(s + i, pc.lit2, last_start + 1 - i);
                if (!a || (b && b < a)) a = b;
            }
            if (!a) return false;
            i = size_t(static_cast<const uchar *>(a) - s);
        }
        const uint64_t *col = table + size_t(rows[s[i]]) * W;
        uint64_t carry = 0, any = 0;
        for (size_t w = wa; w <= wb; ++w) {
            const uint64_t x = d[w - wa];
            uint64_t y = ((x << 1) | carry | (w == wa ? start : 0)) & col[w];
            if (w == wb) y &= below_end;
            carry = x >> 63;
            d[w - wa] = y;
            any |= y;
        }
        if (d[wb - wa] & end) {
            *at = i + 1;
            return true;
        }
        idle = !any;
    }
    return false;
}

// Whether the pieces of p between its first and its last run of stars lie
// in s[lo, hi) in order: each found where it ends first, which leaves the
// most room to those after it.
bool pieces_found(const pl_glob *g, const glob_pattern &p, const uchar *s, size_t lo, size_t hi)
{
    size_t at = lo;
    for (uint32_t k = 0; k < p.pieces; ++k) {
        const glob_piece &pc = g->pieces[p.piece + k];
        if (hi < pc.rest || !find_piece(g, pc, s, &at, hi - pc.rest)) return false;
    }
    return true;
}

// Patterns left after their ends are matched one by one up to this many,
// else together by the automaton.
constexpr size_t GLOB_ONE_BY_ONE = 4;

// The index of the first pattern that matches the name, or -1.
int64_t first_pattern(const pl_glob *g, const uchar *name, size_t n, bool any)
{
    // Decided at the ends: the first pattern that matches there, and the
    // earlier ones that need the automaton.
    size_t decided = g->pats.size();
    // Up to GLOB_ONE_BY_ONE of them in place; more go to the automaton.
    size_t few[GLOB_ONE_BY_ONE];
    size_t nfew = 0;
    std::vector<size_t> cand;
    for (size_t i = 0; i < g->pats.size(); ++i) {
        const glob_pattern &p = g->pats[i];
        if (p.never || p.steps > n || (!p.star && p.steps != n)) continue;
        if (p.has_lead && (g->nocase ? fold.t[name[0]] : name[0]) != p.lead) continue;
        if (p.has_trail && (g->nocase ? fold.t[name[n - p.tail]] : name[n - p.tail]) != p.trail)
            continue;
        if ((p.head && !span_passes(g, p.bit, name, p.head, p.literal_head)) ||
            (p.tail &&
             !span_passes(g, p.bit + p.steps - p.tail, name + n - p.tail, p.tail, p.literal_tail)))
            continue;
        if (p.head + p.tail == p.steps) {
            decided = i;
            break;
        }
        if (cand.empty() && nfew < GLOB_ONE_BY_ONE) {
            few[nfew++] = i;
            continue;
        }
        if (cand.empty()) {
            cand.reserve(nfew + g->pats.size() - i);
            cand.assign(few, few + nfew);
        }
        cand.push_back(i);
    }
    const int64_t fallback = decided < g->pats.size() ? int64_t(decided) : -1;
    if ((!nfew && cand.empty()) || (any && fallback >= 0)) return fallback;
    // The candidates come before decided.
    if (cand.empty()) {
        for (size_t k = 0; k < nfew; ++k) {
            const glob_pattern &p = g->pats[few[k]];
            if (pieces_found(g, p, name, p.head, n - p.tail)) return int64_t(few[k]);
        }
        return fallback;
    }
    const size_t W = g->words;
    const size_t w0 = g->pats[cand.front()].bit >> 6;
    const glob_pattern &last = g->pats[cand.back()];
    const size_t w1 = ((last.bit + last.steps - 1) >> 6) + 1;
    std::vector<uint64_t> buf(4 * W, 0);
    uint64_t *d = buf.data(), *at_first = d + W, *later = at_first + W, *work = later + W;
    for (size_t i : cand) {
        const glob_pattern &p = g->pats[i];
        at_first[p.bit >> 6] |= uint64_t(1) << (p.bit & 63);
        if (p.lead_star) later[p.bit >> 6] |= uint64_t(1) << (p.bit & 63);
    }
    if (advance(g, d, work, at_first, later, name, n, w0, w1))
        for (size_t i : cand)
            if (has_bit(buf, g->pats[i].bit + g->pats[i].steps - 1)) return int64_t(i);
    return fallback;
}

// Logs why the pattern does not match the name, as a walk that remembers
// only its last '*' finds it (debug output only: its time is the product
// of the two lengths).
void explain(const pl_glob *g, const glob_pattern &p, const uchar *name)
{
    // The pattern's elements again: its steps, each run of stars one '*'.
    std::vector<glob_token> toks;
    if (p.lead_star) toks.push_back({TOK_STAR, '*', 0});
    for (uint32_t bit = p.bit; bit < p.bit + p.steps; ++bit) {
        toks.push_back({g->kinds[bit], g->chars[bit], bit});
        if (has_bit(g->loop, bit)) toks.push_back({TOK_STAR, '*', 0});
    }
    const glob_token *t = toks.data();
    const uint32_t T = uint32_t(toks.size());
    uint32_t k = 0, star_k = 0;
    const uchar *n = name, *star_n = nullptr;
    uchar pc = 0;
    for (;;) {
        if (k == T) {
            if (!*n) return; // a match: nothing to explain
            pc = 0;
        } else if (t[k].kind == TOK_STAR) {
            if (++k == T) return;
            star_k = k;
            star_n = n;
            continue;
        } else if (!*n &&
                   (t[k].kind == TOK_ANY || t[k].kind == TOK_CLASS || t[k].kind == TOK_BRACKET)) {
            log_debug(t[k].kind == TOK_ANY ? "Wildcard: anything but nul\n"
                                           : "Character class: No possible match\n");
            return;
        } else if (passes(g, t[k].bit, *n)) {
            ++k;
            ++n;
            continue;
        } else {
            pc = t[k].ch;
            if (!*n) {
                log_debug("d=[%c] c=[%c] back_pat=%d return false\n", pc, ' ', star_n != nullptr);
                return;
            }
        }
        if (!star_n || !*star_n) {
            log_debug("d=[%c] c=[%c] back_pat=%d return false\n", pc ? pc : ' ', *n ? *n : ' ',
                      star_n != nullptr);
            return;
        }
        k = star_k;
        n = ++star_n;
    }
}

// Calls f(b) for every byte b of s.
template <class F> void each_byte(const byte_set &s, F f)
{
    for (unsigned q = 0; q < 4; ++q)
        for (uint64_t x = s.w[q]; x; x &= x - 1)
            f(q * 64 + unsigned(__builtin_ctzll(x)));
}

// Splits the 256 byte values into classes of those that pass exactly the
// same steps: class_of gets each byte's class, numbered from 0; returns
// how many there are. Each step's set splits every class it cuts in two,
// read over its members or over the bytes it leaves out, whichever are
// fewer, so that an ordinary byte costs one visit.
unsigned byte_classes(const std::vector<byte_set> &sets, uchar *class_of)
{
    memset(class_of, 0, 256);
    uint16_t size[256] = {256}; // bytes by class
    uint16_t cut[256] = {};     // bytes of the set by class
    uchar to[256], touched[256];
    unsigned n = 1;
    for (const byte_set &set : sets) {
        if (n == 256) break;
        byte_set part = set;
        if (part.n > 128) part.invert();
        unsigned nt = 0;
        each_byte(part, [&](unsigned b) {
            if (cut[class_of[b]]++ == 0) touched[nt++] = class_of[b];
        });
        for (unsigned k = 0; k < nt; ++k) {
            const uchar c = touched[k];
            to[c] = c;
            if (cut[c] < size[c]) {
                // n < 256 here: the part split off holds a byte.
                to[c] = uchar(n);
                size[n++] = cut[c];
                size[c] = uint16_t(size[c] - cut[c]);
            }
            cut[c] = 0;
        }
        each_byte(part, [&](unsigned b) { class_of[b] = to[class_of[b]]; });
    }
    return n;
}

pl_glob *build(glob_builder &b)
{
    std::unique_ptr<pl_glob> g(new pl_glob);
    const size_t bits = b.set_of.size();
    const size_t W = (bits + 63) / 64;
    g->words = W;
    g->nocase = b.nocase;
    auto ordinary = [&b](uint32_t bit) {
        return b.kinds[bit] == TOK_LIT || b.kinds[bit] == TOK_BRACKET;
    };
    auto all_ordinary = [&](uint32_t bit, uint32_t len) {
        for (uint32_t j = 0; j < len; ++j)
            if (!ordinary(bit + j)) return false;
        return true;
    };
    auto folded = [&b](uint32_t bit) { return b.nocase ? fold.t[b.chars[bit]] : b.chars[bit]; };
    for (glob_pattern &p : b.pats) {
        const uint32_t tail_bit = p.bit + p.steps - p.tail;
        p.has_lead = p.head && ordinary(p.bit);
        if (p.has_lead) p.lead = folded(p.bit);
        p.has_trail = p.tail && ordinary(tail_bit);
        if (p.has_trail) p.trail = folded(tail_bit);
        p.literal_head = all_ordinary(p.bit, p.head);
        p.literal_tail = all_ordinary(tail_bit, p.tail);
    }
    g->rows = byte_classes(b.sets, g->row_of);
    // A byte of each class stands for it.
    uchar sample[256];
    for (unsigned c = 256; c-- > 0;)
        sample[g->row_of[c]] = uchar(c);
    g->table.assign(g->rows * W, 0);
    g->keep.assign(W, ~uint64_t(0));
    g->loop.assign(W, 0);
    g->first.assign(W, 0);
    g->first_star.assign(W, 0);
    for (size_t j = 0; j < bits; ++j) {
        const uint64_t bit = uint64_t(1) << (j & 63);
        uint64_t *const word = g->table.data() + (j >> 6);
        const byte_set &set = b.sets[b.set_of[j]];
        if (set.n <= g->rows)
            each_byte(set, [&](unsigned c) { word[g->row_of[c] * W] |= bit; });
        else
            for (size_t r = 0; r < g->rows; ++r)
                if (set.has(sample[r])) word[r * W] |= bit;
    }
    for (uint32_t j : b.loops)
        g->loop[j >> 6] |= uint64_t(1) << (j & 63);
    for (const glob_pattern &p : b.pats) {
        if (!p.steps) continue;
        const uint64_t bit = uint64_t(1) << (p.bit & 63);
        g->keep[p.bit >> 6] &= ~bit;
        g->first[p.bit >> 6] |= bit;
        if (p.lead_star) g->first_star[p.bit >> 6] |= bit;
    }
    // The pieces between the first and the last run of stars.
    for (glob_pattern &p : b.pats) {
        p.piece = uint32_t(g->pieces.size());
        if (p.never || !p.star) continue;
        uint32_t from = p.head;
        for (uint32_t j = p.head; j < p.steps - p.tail; ++j) {
            if (!has_bit(g->loop, p.bit + j)) continue;
            glob_piece pc{p.bit + from, j + 1 - from, 0, -1, -1};
            const byte_set &first = b.sets[b.set_of[pc.bit]];
            if (first.n <= 2)
                each_byte(first,
                          [&pc](unsigned c) { (pc.lit < 0 ? pc.lit : pc.lit2) = int16_t(c); });
            g->pieces.push_back(pc);
            from = j + 1;
        }
        p.pieces = uint32_t(g->pieces.size()) - p.piece;
        for (uint32_t i = p.pieces, rest = 0; i-- > 0;) {
            g->pieces[p.piece + i].rest = rest;
            rest += g->pieces[p.piece + i].len;
        }
    }
    g->pats = std::move(b.pats);
    g->kinds = std::move(b.kinds);
    g->chars = std::move(b.chars);
    g->pats.shrink_to_fit();
    g->kinds.shrink_to_fit();
    g->chars.shrink_to_fit();
    g->pieces.shrink_to_fit();
    g->held = pl_glob_bytes(g.get());
    g_glob_held.fetch_add(g->held, std::memory_order_relaxed);
    return g.release();
}

} // namespace

pl_glob *pl_glob_compile_n(const char *const *lists, size_t count, uint32_t flags)
{
    try {
        glob_builder b;
        b.nocase = flags & PL_GLOB_NOCASE;
        // A step takes a byte at least: room for them all at once.
        size_t bytes = 0;
        for (size_t gi = 0; gi < count; ++gi)
            bytes += lists && lists[gi] ? strlen(lists[gi]) : 0;
        b.set_of.reserve(bytes);
        b.kinds.reserve(bytes);
        b.chars.reserve(bytes);
        for (size_t gi = 0; gi < count; ++gi) {
            const char *p = lists ? lists[gi] : nullptr;
            if (!p) continue;
            for (;;) {
                const char *bar = flags & PL_GLOB_ONE ? nullptr : strchr(p, '|');
                const size_t len = bar ? size_t(bar - p) : strlen(p);
                b.add(reinterpret_cast<const uchar *>(p), len, uint32_t(gi));
                if (!bar) break;
                p = bar + 1;
            }
        }
        return build(b);
    } catch (const std::bad_alloc &) {
        errno = ENOMEM;
        return nullptr;
    }
}

pl_glob *pl_glob_compile(const char *list, uint32_t flags)
{
    return pl_glob_compile_n(&list, 1, flags);
}

void pl_glob_free(pl_glob *g)
{
    if (g) g_glob_held.fetch_sub(g->held, std::memory_order_relaxed);
    delete g;
}

size_t pl_glob_bytes_held()
{
    return g_glob_held.load(std::memory_order_relaxed);
}

size_t pl_glob_bytes(const pl_glob *g)
{
    if (!g) return 0;
    return sizeof *g +
           sizeof(uint64_t) * (g->table.capacity() + g->keep.capacity() + g->loop.capacity() +
                               g->first.capacity() + g->first_star.capacity()) +
           sizeof(glob_pattern) * g->pats.capacity() + sizeof(token_kind) * g->kinds.capacity() +
           g->chars.capacity() + sizeof(glob_piece) * g->pieces.capacity();
}

int32_t pl_glob_first(const pl_glob *g, const char *name)
{
    if (!g || !name) return -1;
    try {
        int64_t i = first_pattern(g, reinterpret_cast<const uchar *>(name), strlen(name), false);
        return i < 0 ? -1 : int32_t(g->pats[size_t(i)].group);
    } catch (const std::bad_alloc &) {
        return -1;
    }
}

bool pl_glob_test(const pl_glob *g, const char *name)
{
    if (!g || !name) return false;
    try {
        return first_pattern(g, reinterpret_cast<const uchar *>(name), strlen(name), true) >= 0;
    } catch (const std::bad_alloc &) {
        return false;
    }
}

pl_glob_run *pl_glob_run_new(const pl_glob *g)
{
    if (!g) return nullptr;
    try {
        return new pl_glob_run{g, 0, std::vector<uint64_t>(g->words, 0),
                               std::vector<uint64_t>(g->words, 0)};
    } catch (const std::bad_alloc &) {
        errno = ENOMEM;
        return nullptr;
    }
}

void pl_glob_run_free(pl_glob_run *r)
{
    delete r;
}

void pl_glob_run_reset(pl_glob_run *r)
{
    if (!r) return;
    r->fed = 0;
    std::fill(r->d.begin(), r->d.end(), 0);
}

void pl_glob_run_copy(pl_glob_run *to, const pl_glob_run *from)
{
    if (!to || !from || to->g != from->g) return;
    to->fed = from->fed;
    std::copy(from->d.begin(), from->d.end(), to->d.begin());
}

void pl_glob_run_feed(pl_glob_run *r, const char *text, size_t len)
{
    if (!r || !len) return;
    const pl_glob *g = r->g;
    auto s = reinterpret_cast<const uchar *>(text);
    advance(g, r->d.data(), r->work.data(), r->fed ? g->first_star.data() : g->first.data(),
            g->first_star.data(), s, len, 0, g->words);
    r->fed += len;
}

int32_t pl_glob_run_first(const pl_glob_run *r)
{
    if (!r) return -1;
    for (const glob_pattern &p : r->g->pats) {
        const bool hit = p.steps ? has_bit(r->d, p.bit + p.steps - 1) : p.star || !r->fed;
        if (hit) return int32_t(p.group);
    }
    return -1;
}

namespace
{

// The lists the one-call forms compiled last on this thread: their callers'
// patterns (rules, blacklists, drive-letter tests) come back again and again
// with other names. Short lists only, so that a thread holds little.
constexpr size_t GLOB_CACHED_MAX = 256;
struct glob_cached {
    std::string text;
    uint32_t flags = 0;
    pl_glob_ptr g;
};
thread_local glob_cached g_cached[8];
thread_local size_t g_cached_next;

// The compiled list: from the cache, or compiled into it; a long one into
// *own. NULL without memory.
const pl_glob *compiled(const char *text, uint32_t flags, pl_glob_ptr *own)
{
    const size_t n = std::size(g_cached);
    for (size_t k = 0; k < n; ++k) {
        // The last one compiled first: a caller's pattern comes back.
        const glob_cached &c = g_cached[(g_cached_next + n - 1 - k) % n];
        if (c.g && c.flags == flags && strcmp(c.text.c_str(), text) == 0) return c.g.get();
    }
    const size_t len = strnlen(text, GLOB_CACHED_MAX + 1);
    if (len > GLOB_CACHED_MAX) {
        own->reset(pl_glob_compile(text, flags));
        return own->get();
    }
    glob_cached &c = g_cached[g_cached_next++ % n];
    c.g.reset(pl_glob_compile(text, flags));
    try {
        c.text.assign(text, len);
    } catch (const std::bad_alloc &) {
        c.g.reset();
    }
    c.flags = flags;
    return c.g.get();
}

} // namespace

bool pl_glob_match(const char *pattern, const char *name, bool nocase, bool debug)
{
    if (!pattern || !name) return false;
    pl_glob_ptr own;
    const pl_glob *g =
        compiled(pattern, PL_GLOB_ONE | (nocase ? uint32_t(PL_GLOB_NOCASE) : 0u), &own);
    const bool hit = pl_glob_test(g, name);
    if (!hit && debug && g) explain(g, g->pats[0], reinterpret_cast<const uchar *>(name));
    return hit;
}

bool pl_glob_match_list_imp(const char *name, const char *list, bool nocase, bool debug)
{
    if (!name || !list) return false;
    pl_glob_ptr own;
    const pl_glob *g = compiled(list, nocase ? uint32_t(PL_GLOB_NOCASE) : 0u, &own);
    const bool hit = pl_glob_test(g, name);
    if (!hit && debug && g)
        for (const glob_pattern &p : g->pats)
            explain(g, p, reinterpret_cast<const uchar *>(name));
    return hit;
}

bool pl_glob_match_list_cs(const char *name, const char *list)
{
    return pl_glob_match_list_imp(name, list, false, false);
}

bool pl_glob_match_list(const char *name, const char *list)
{
    return pl_glob_match_list_imp(name, list, true, false);
}

bool pl_glob_match_list_cs_dbg(const char *name, const char *list)
{
    return pl_glob_match_list_imp(name, list, false, true);
}

bool pl_glob_match_list_dbg(const char *name, const char *list)
{
    return pl_glob_match_list_imp(name, list, true, true);
}
