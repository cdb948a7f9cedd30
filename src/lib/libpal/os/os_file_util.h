// Path-level file helpers: whole files read and written in one call.
#pragma once

#include <cstdio>

// The file as text, without a leading UTF-8 byte-order mark; a heap text
// (os_free), NULL when the file cannot be opened or is empty. Reading is
// meant for text: the result ends at the first NUL byte.
char *os_cat(const char *path);
// Skips a UTF-8 byte-order mark at the start of the stream, else rewinds
// to offset 0. The seek result.
int os_fskip_bom(FILE *f);
