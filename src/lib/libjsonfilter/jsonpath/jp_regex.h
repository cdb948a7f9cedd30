// POSIX regular expressions of JSONPath queries.
#pragma once

#include <cstddef>
#include <cstdint>

struct jp_regex;

// Compiles the pattern with JP_RE_* flags: basic syntax unless
// JP_RE_EXTENDED, newline-sensitive unless JP_RE_DOTALL, ignoring case with
// JP_RE_ICASE, on the linear-time engine (pl_regex.h). NULL when it does not
// compile (a syntax error, or a refusal of pl_regex.h's list), logged by
// pl_regex_compile at dbg level.
jp_regex *jp_regex_new(const char *pattern, uint32_t flags);
void jp_regex_free(jp_regex *re);
// True when the expression is found anywhere in the subject.
bool jp_regex_search(const jp_regex *re, const char *subject);
