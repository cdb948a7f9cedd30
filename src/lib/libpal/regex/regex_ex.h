// Regular expressions (POSIX extended syntax): matching and substitution,
// on the linear-time engine of pl_regex.h.
#pragma once

// True when the pattern matches anywhere in the text. The pattern is
// compiled as extended syntax, newline-sensitive (REG_EXTENDED and
// REG_NEWLINE), ignoring case when icase is set; a pattern that does not
// compile (a syntax error, or a refusal of pl_regex.h's list) is logged by
// pl_regex_compile and gives false, as does a NULL text or pattern.
// Compiled patterns are kept per thread, so a pattern used again is not
// compiled again.
bool regmatch_imp(const char *pattern, const char *text, bool icase);
bool regmatch(const char *text, const char *pattern);
bool regmatch_icase(const char *text, const char *pattern);

// Every match of the pattern (REG_EXTENDED) in the text replaced by the
// literal replacement, the way sed -E 's/pattern/replacement/g' does it:
// the scan goes on after each match in the original text, so a replacement
// is never matched again, "^" anchors only at the start of the text, and an
// empty match moves the scan on by one byte (one that directly follows a
// non-empty match is not replaced). Each match is the leftmost-longest one,
// as POSIX has it. A new heap text (os_free); a copy of the text when
// nothing matched; NULL when the pattern does not compile (logged by
// pl_regex_compile), on a matching error (logged "matching failed"), or
// when memory runs out.
char *cns_reg(const char *text, const char *pattern, const char *replacement);
