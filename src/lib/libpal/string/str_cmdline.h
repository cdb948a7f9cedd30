// Splitting command lines into argument vectors.
#pragma once

#include <cstddef>
#include <cstdint>

// Splits a command line. Blanks are space and tab; '"' and '\'' are both
// quote chars, and either one closes a part opened by the other.
// The first argument: every quote char toggles quoting and is dropped; the
// first blank outside quotes ends it. Later arguments: leading blanks are
// skipped; n backslashes before a quote char give n/2 backslashes and, for an
// odd n, the quote char itself; for an even n the quote char toggles quoting,
// except that inside quotes a quote char directly followed by another one
// gives that second char. Other backslashes stand as they are.
// With argv and buf NULL it only counts: *count receives the number of
// arguments plus 1 and *size the bytes of all argument texts with their
// terminators. Otherwise argv (*count slots) and buf (*size bytes, as
// counted) are filled and argv ends with NULL. 0, or -1 for a NULL line.
int32_t str_cmdline_parse(const char *line, char **argv, char *buf, int32_t *count, size_t *size);

// One os_malloc block (freed with one os_free) holding the NULL-terminated
// argument array and the texts. *count, when given, receives the number of
// arguments plus 1. NULL when allocation fails.
char **str_cmdline_to_argv(const char *line, int32_t *count);
