// String tools and character sets.
#pragma once

#include <cstddef>
#include <cstdint>

// Trims leading and trailing white space in place (bytes of 0x80 and above
// are never white space); returns s.
char *str_trim(char *s);
bool str_has_suffix(const char *s, const char *suffix);
// The first size-1 characters of s into buf, CR and LF dropped; returns buf.
char *str_get_head(const char *s, char *buf, size_t size);
