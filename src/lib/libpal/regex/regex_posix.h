// POSIX regular-expression syntax (extended or basic, as the C library reads
// it in the "C" locale) written as the equivalent expression of the linear
// engine (RE2, Latin-1, Perl syntax), so that the meaning of every pattern the
// engine accepts is the POSIX one: the same matches, anchors, brackets and
// case rules. What it refuses beyond the C library's syntax is in
// pl_regex.h's list of refusals.
#pragma once

#include <cstdint>
#include <string>

// Bits of regex_posix_translate (pl_regex.h passes its PL_RE_* bits on).
// Extended syntax, else basic (with GNU "\+" "\?" "\|").
constexpr uint32_t RX_POSIX_EXTENDED = 0x1;
// Letters match either case (ASCII, as in the "C" locale).
constexpr uint32_t RX_POSIX_ICASE = 0x2;
// REG_NEWLINE: '.' and non-matching lists skip '\n', '^' and '$' also match
// after and before one.
constexpr uint32_t RX_POSIX_NEWLINE = 0x4;

// Deepest nesting of groups a pattern may have (why: pl_regex.h).
constexpr int RX_POSIX_MAX_DEPTH = 200;

// The pattern written for the engine into *out; on a pattern the C library
// would refuse, or one this translation refuses (back-references, "\<",
// "\>", groups nested deeper than RX_POSIX_MAX_DEPTH: pl_regex.h), false
// with the reason in *why. Only the pattern's own syntax is checked:
// repetition counts above what the engine takes are the engine's to refuse.
bool regex_posix_translate(const char *pattern, uint32_t flags, std::string *out,
                           std::string *why);
