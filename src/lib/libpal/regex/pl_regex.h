// Compiled POSIX regular expressions on a linear-time engine: every pattern
// that comes from outside (log filter rules, regmatch, substitutions, JSON
// queries) is compiled and matched here. Time grows linearly with pattern
// and text, and memory stays within a fixed budget per pattern, whatever the
// pattern: there is no backtracking.
//
// What a pattern may not hold. pl_regex_new refuses these, with the reason,
// where the C library may take them; this is their one list, and the
// translation (regex_posix.h) and the callers point here:
// - a back-reference ("\1" to "\9"): matching one needs backtracking, which
//   has no linear bound;
// - "\<" and "\>": the engine has no anchor for a word's start or end
//   alone, and spelling one out would need a look-around, which it lacks;
// - a bound above 1,000 ("a{1001}"), or nested bounds whose product is
//   ("(a{1,100}){1,100}"): the engine writes a bound out as that many copies
//   of what it bounds, so its program grows with the bound, and with the
//   product of nested ones (the engine's own limit);
// - groups nested deeper than RX_POSIX_MAX_DEPTH (200): the translation
//   reads a group by recursion, a few frames of the caller's stack per
//   level (a thread of this program has 256 KiB of it);
// - a pattern longer than PL_RE_MAX_PATTERN (4,096 bytes): rules, filters
//   and queries are short, and the translation, up to many times as long
//   (a bracket becomes a class of byte ranges), is read and built before
//   the memory budget can apply;
// - a compiled program past its share of PL_RE_MAX_MEM (2 MiB, the program
//   and its matching state together), such as long alternatives under a
//   large bound: the memory one pattern may hold.
// Bounds above 32,767 (its RE_DUP_MAX) the C library refuses itself, and the
// translation refuses them as it does: that is not this unit's bound.
#pragma once

#include <cstddef>
#include <cstdint>

// Bits of pl_regex_new.
// POSIX extended syntax, else basic (GNU "\+" "\?" "\|" included).
constexpr uint32_t PL_RE_EXTENDED = 0x1;
// ASCII letters match either case.
constexpr uint32_t PL_RE_ICASE = 0x2;
// As REG_NEWLINE: '.' and non-matching lists do not match '\n'; '^' and '$'
// also match after and before one.
constexpr uint32_t PL_RE_NEWLINE = 0x4;
// The leftmost-longest match (as POSIX), else any match will do (enough to
// tell whether there is one).
constexpr uint32_t PL_RE_LONGEST = 0x8;

// Longest pattern accepted, in bytes.
constexpr size_t PL_RE_MAX_PATTERN = 4096;
// Memory one compiled pattern may use (program and matching state).
constexpr int64_t PL_RE_MAX_MEM = int64_t(2) << 20;

struct pl_regex;

// Offsets of a match or of a group in it: -1, -1 for a group that took no
// part in the match.
struct pl_regex_span {
    int64_t so;
    int64_t eo;
};

// The compiled pattern, or NULL when it does not compile (a syntax error,
// or a refusal of the list above): then the reason goes into err (when
// given, cut to err_size). Nothing is logged.
pl_regex *pl_regex_new(const char *pattern, uint32_t flags, char *err, size_t err_size);
// pl_regex_new for a pattern from outside, the one way every caller that
// logs compiles one: a pattern that does not compile is logged at
// level_word under the caller's module tag (LOG_TAG) as
// "regcomp failed: <reason>: regex '<pattern>'".
pl_regex *pl_regex_compile(const char *pattern, uint32_t flags, int32_t level_word,
                           const char *module);
void pl_regex_free(pl_regex *re);

// Number of groups of the pattern.
uint32_t pl_regex_groups(const pl_regex *re);

// True when the pattern matches anywhere in the text (NUL-terminated).
bool pl_regex_search(const pl_regex *re, const char *text);

// The first match that starts at or after start in text[0, len); text
// before start is context ('^' without PL_RE_NEWLINE and "\`" do not match
// at start unless it is 0; "\b" sees the byte before it). 1 with the match
// in sub[0] and group i in sub[i] (sub may hold fewer than all groups; the
// rest of the nsub spans are -1), 0 when nothing matches, -1 on a NULL
// pattern or text or start > len.
int32_t pl_regex_exec(const pl_regex *re, const char *text, size_t len, size_t start,
                      pl_regex_span *sub, uint32_t nsub);
