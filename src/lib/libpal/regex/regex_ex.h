// Regular expressions (POSIX extended syntax): matching and substitution.
#pragma once

#include <cstdint>

// The size of an extended regular expression once its repetitions are
// written out; *nest receives the largest product of repetitions stacked or
// nested around one atom (see the definition).
uint64_t regex_expanded_size(const char *p, uint64_t *nest);

// True when the C library would take too long or too much memory for the
// pattern (extended syntax, else basic): its repetitions written out exceed
// a few hundred atoms or are nested too deep, or it holds a back-reference,
// whose matching time grows exponentially with the text ("((a*)*)*\2\1b"
// takes seconds on 90 bytes). Every compile of an outside pattern asks
// this first and refuses such a pattern as if it did not compile.
bool regex_too_costly(const char *pattern, bool extended);

// True when the pattern matches anywhere in the text. The pattern is
// compiled with REG_EXTENDED and REG_NEWLINE (and REG_ICASE when icase is
// set); a pattern that does not compile, or is too costly, logs "regcomp"
// and gives false, as does a NULL text or pattern. Compiled patterns are
// kept per thread, so a pattern used again is not compiled again.
bool regmatch_imp(const char *pattern, const char *text, bool icase);
bool regmatch(const char *text, const char *pattern);
bool regmatch_icase(const char *text, const char *pattern);

// Every match of the pattern (REG_EXTENDED) in the text replaced by the
// literal replacement, the way sed -E 's/pattern/replacement/g' does it:
// the scan goes on after each match in the original text, so a replacement
// is never matched again, "^" anchors only at the start of the text, and an
// empty match moves the scan on by one byte (one that directly follows a
// non-empty match is not replaced). A new heap text (os_free); a copy of the
// text when nothing matched; NULL when the pattern does not compile (logged
// "%s: regex '%s'\n"), on a matching error, or when memory runs out.
char *cns_reg(const char *text, const char *pattern, const char *replacement);
