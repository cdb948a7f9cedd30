// String tools and character sets.
#pragma once

#include <cstddef>
#include <cstdint>

// Character classes of the trimming functions, called with a byte value.
bool chr_is_space(int c); // space, \t, \n, \v, \f, \r
using chr_pred_fn = bool (*)(int c);

// Removes from both ends, in place, every byte for which pred holds (pred
// may be NULL) or that equals c; a byte of 0x80 or above is never removed
// and stops the trim at that end. NULL gives NULL; returns s.
char *str_trim_imp(char *s, chr_pred_fn pred, char c);
// Trims leading and trailing white space in place (bytes of 0x80 and above
// are never white space); returns s.
char *str_trim(char *s);
bool str_has_suffix(const char *s, const char *suffix);
// The first blen-1 characters of info into buf, CR and LF dropped; returns buf.
char *str_get_head(const char *info, char *buf, size_t blen);
