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
// words, and a table gives, for every byte value, the steps that byte
// passes. A name is matched by the bit-parallel automaton of the globs: bit
// j set after a byte means the pattern's first j+1 steps match a stretch
// ending there; each byte shifts the row by one, keeps the bits of steps
// followed by a '*' (which may absorb any byte), sets the first bit of each
// pattern that may begin there, and keeps what the byte passes. A pattern
// matches when its last bit is set at the name's end. A match so costs the
// name's length times the row's words, however the patterns are made, and
// the patterns of a list are matched together. Before that, each pattern's
// steps before its first '*' and after its last are compared at the name's
// two ends (and its steps counted against the name's length): a pattern
// with at most one run of stars is decided there, and the others join the
// automaton only when they pass.
#include "libpal/string/str_glob.h"

#include <algorithm>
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

struct byte_set {
    uint64_t w[4] = {0, 0, 0, 0};
    void add(unsigned b) { w[b >> 6] |= uint64_t(1) << (b & 63); }
};

enum token_kind : uint8_t {
    TOK_STAR,
    TOK_LIT,     // an ordinary byte
    TOK_BRACKET, // a '[' that opens no class
    TOK_ANY,     // '?'
    TOK_CLASS,
    TOK_NONE, // matches nothing: a cut-off range, a trailing '\'
};

// One element of a pattern as read, for the explanation of a failed match.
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
    uint32_t tok, ntok;
    bool star;              // holds a '*'
    bool lead_star;         // begins with one
    bool never;             // holds a step that matches nothing
    uint32_t piece, pieces; // its steps between stars, in pl_glob::pieces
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
    const unsigned a = nocase ? fold.t[lo] : lo, z = nocase ? fold.t[hi] : hi;
    for (unsigned b = 0; b < 256; ++b) {
        unsigned f = nocase ? fold.t[b] : b;
        if (a <= f && f <= z) s->add(b);
    }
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
    std::vector<glob_token> toks;
    std::vector<byte_set> sets;  // by step bit
    std::vector<uint32_t> loops; // bits of steps followed by a '*'

    void step(token_kind kind, uchar ch, const byte_set &s)
    {
        glob_pattern &p = pats.back();
        toks.push_back({kind, ch, uint32_t(sets.size())});
        sets.push_back(s);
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
        if (!toks.empty() && toks.size() > p.tok && toks.back().kind == TOK_STAR) return;
        toks.push_back({TOK_STAR, '*', 0});
        if (p.steps)
            loops.push_back(uint32_t(sets.size() - 1));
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
        pats.push_back(
            {group, uint32_t(sets.size()), 0, 0, 0, uint32_t(toks.size()), 0, false, false, false});
        size_t open = 0; // first member of the first class not closed, + 1
        std::vector<uint8_t> cut;
        for (size_t i = 0; i < m;) {
            const uchar c = P[i];
            if (c == '*') {
                star();
                ++i;
            } else if (c == '?') {
                byte_set all;
                for (auto &w : all.w)
                    w = ~uint64_t(0);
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
                if (negate)
                    for (auto &w : set.w)
                        w = ~w;
                step(TOK_CLASS, c, set);
                i = end;
            }
        }
        glob_pattern &p = pats.back();
        if (!p.star) p.tail = 0;
        p.ntok = uint32_t(toks.size()) - p.tok;
    }
};

} // namespace

struct pl_glob {
    size_t words = 0;
    // table[c * words + w]: the steps of word w that byte c passes.
    std::vector<uint64_t> table;
    // By word: the steps that are no pattern's first (a shift may reach
    // them), the steps followed by a '*', the first steps, and the first
    // steps of the patterns that begin with a '*'.
    std::vector<uint64_t> keep, loop, first, first_star;
    std::vector<glob_pattern> pats;
    std::vector<glob_token> toks;
    std::vector<glob_piece> pieces;
};

struct pl_glob_run {
    const pl_glob *g;
    uint64_t fed; // bytes read
    std::vector<uint64_t> d, work;
};

namespace
{

bool has_bit(const std::vector<uint64_t> &v, uint32_t bit)
{
    return (v[bit >> 6] >> (bit & 63)) & 1;
}

// Whether byte c passes the step of bit.
bool passes(const pl_glob *g, uint32_t bit, uchar c)
{
    return (g->table[size_t(c) * g->words + (bit >> 6)] >> (bit & 63)) & 1;
}

// Whether len bytes at s pass the steps from bit on.
bool span_passes(const pl_glob *g, uint32_t bit, const uchar *s, size_t len)
{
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
    const uint64_t *__restrict keep = g->keep.data();
    const uint64_t *__restrict loop = g->loop.data();
    uint64_t *const out = d;
    bool starts = false;
    for (size_t w = w0; w < w1 && !starts; ++w)
        starts = later[w] != 0;
    bool alive = true;
    for (size_t i = 0; i < n && alive; ++i) {
        const uint64_t *__restrict inj = i == 0 ? at_first : later;
        const uint64_t *__restrict col = g->table.data() + size_t(s[i]) * W;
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
        const uint64_t *col = g->table.data() + size_t(s[i]) * W;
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
        if (!span_passes(g, p.bit, name, p.head) ||
            !span_passes(g, p.bit + p.steps - p.tail, name + n - p.tail, p.tail))
            continue;
        if (p.head + p.tail == p.steps) {
            decided = i;
            break;
        }
        if (cand.empty() && nfew < GLOB_ONE_BY_ONE) {
            few[nfew++] = i;
            continue;
        }
        if (cand.empty()) cand.assign(few, few + nfew);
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
    const glob_token *t = g->toks.data() + p.tok;
    const uint32_t T = p.ntok;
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

pl_glob *build(glob_builder &b)
{
    std::unique_ptr<pl_glob> g(new pl_glob);
    const size_t bits = b.sets.size();
    const size_t W = (bits + 63) / 64;
    g->words = W;
    g->table.assign(256 * W, 0);
    g->keep.assign(W, ~uint64_t(0));
    g->loop.assign(W, 0);
    g->first.assign(W, 0);
    g->first_star.assign(W, 0);
    for (size_t j = 0; j < bits; ++j) {
        const uint64_t bit = uint64_t(1) << (j & 63);
        for (unsigned q = 0; q < 4; ++q)
            for (uint64_t x = b.sets[j].w[q]; x; x &= x - 1)
                g->table[(q * 64 + unsigned(__builtin_ctzll(x))) * W + (j >> 6)] |= bit;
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
            const byte_set &first = b.sets[pc.bit];
            for (unsigned c = 0; c < 256; ++c) {
                if (!((first.w[c >> 6] >> (c & 63)) & 1)) continue;
                if (pc.lit < 0) {
                    pc.lit = int16_t(c);
                } else if (pc.lit2 < 0) {
                    pc.lit2 = int16_t(c);
                } else {
                    pc.lit = pc.lit2 = -1;
                    break;
                }
            }
            if (pc.lit < 0) pc.lit2 = -1;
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
    g->toks = std::move(b.toks);
    return g.release();
}

} // namespace

pl_glob *pl_glob_compile_n(const char *const *lists, size_t count, uint32_t flags)
{
    try {
        glob_builder b;
        b.nocase = flags & PL_GLOB_NOCASE;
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
    delete g;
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
