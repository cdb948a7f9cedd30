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

bool chr_is_quote(int c); // '"' or '\''

// ---- comparisons and tests ----
bool str_iequal(const char *a, const char *b);
bool str_has_prefix(const char *s, const char *prefix);
// ASCII letters without case; never matches across a blank in s.
bool str_ihas_prefix(const char *s, const char *prefix);
// Without case; a blank inside the compared tail of s gives false.
bool str_ihas_suffix(const char *s, const char *suffix);
bool str_is_enclosed(const char *s, char first, char last);
bool str_is_all_chr(const char *s, char c);
// True when word equals one whole item of list (items between sep chars).
bool str_in_list_imp(const char *word, const char *list, char sep, bool nocase);
bool str_in_list(const char *word, const char *list, char sep);
bool str_in_list_nocase(const char *word, const char *list, char sep);

// ---- searches ----
char *str_istr(const char *pstr, const char *psubstr);
char *str_rstr(const char *dst, const char *src);
// First occurrence of word when it is a whole word, else NULL; *next gets
// the position after the occurrence's first byte (NULL when none).
char *str_find_word_imp(const char *s, const char *word, const char **next, bool nocase);
char *str_find_word(const char *s, const char *word);
char *str_ifind_word(const char *s, const char *word);
// The first hit of the set's first char found in s (set order).
char *str_find_any_chr(const char *s, const char *set);
char *str_rpbrk(const char *s, const char *set);
char *str_chr_nth(const char *s, char c, int32_t n);
char *str_skip_to_space(const char *s);
int32_t str_zz_index(const char *list, const char *word);
int32_t str_count_chr(const char *s, char c);
int32_t str_count_chrs(const char *s, const char *set);

// ---- in-place edits ----
char *str_tolower(char *s);
char *str_toupper(char *s);
char *str_trim_quotes(char *s);
char *str_trim_chr(char *s, char c);
char *str_rtrim_set(char *s, const char *set);
char *str_rtrim_blank(char *s);
char *str_rtrim_chr(char *s, char c);
char *str_del_chrs(char *s, const char *set);
char *str_del_chr_set(char *s, const char *set);
char *str_del_chr(char *s, char c);
char *str_rdelchar(char *str, char c);
char *str_squeeze_chr(char *s, char c);
char *str_del_first_last(char *s);
char *str_del_enclosing(char *s, char first, char last);
char *str_del_suffix(char *s, const char *suffix);
char *str_del_range(char *s, size_t pos, size_t n);
bool str_del_first_substr(char *s, const char *sub);
int32_t str_reverse(char *s);
// Overwrites the text with zeros (a wipe the compiler keeps); NULL is ignored.
void str_wipe(char *s);
// Appends c unless it already ends the text; 0, or -1 (text unchanged) when
// the buffer has no room for it.
int32_t str_add_chr_not_exist_tail(char *buf, size_t slen, char c);
// Rebuilds the text from its non-empty items, each followed by seps, within
// the text's own space; 0, or -1 when the split fails.
int32_t str_rejoin_sep(char *s, const char *seps);
// buf becomes prefix + its old text; 0, or -1 (buf "") when it does not fit.
int32_t str_add_prefix(char *buf, size_t size, const char *prefix);

// ---- copies and new texts ----
// Copies s up to its first char of seps into dst; the position of that char
// or of the terminator, or NULL (logged) when the item needs more than req_len.
const char *str_ctok(const char *s, const char *seps, char *dst, size_t req_len);
char *str_copy_from_mem(char *dst, size_t bsize, const void *bytes, size_t len);
char *str_concat_dup(const char *a, const char *b);
char *str_dup_add_chr(const char *s, char c);
char *str_dup_crlf(const char *s);
char *str_sep_str(char **cursor, const char *delim);
char *str_copy_del_range(char *dst, const char *s, size_t pos, size_t n);
int32_t str_charset_to_codepage(const char *name);
int32_t str_cmp_show_dbg(const char *a, const char *b);
// Code-page conversion is not available: always NULL / 0.
char *str_iconv_to_utf8(const char *text, int32_t codepage);
int32_t str_iconv_stub();
