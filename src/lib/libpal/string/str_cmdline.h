// Command lines: splitting into argument vectors, wildcard expansion,
// joining, the first word, in-place quoting; and the converter between
// UTF-8, UTF-16 and 32-bit code units.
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
// The same, and when live is given (*size bytes, parallel to buf) each byte
// of the texts is marked 1 when it is a '*', '?' or '[' that stood outside
// quotes and not behind an odd run of backslashes: a wildcard to expand.
int32_t str_cmdline_parse_imp(const char *line, char **argv, char *buf, uint8_t *live,
                              int32_t *count, size_t *size);

// One os_malloc block (freed with one os_free) holding the NULL-terminated
// argument array and the texts. *count, when given, receives the number of
// arguments plus 1. NULL when allocation fails.
char **str_cmdline_to_argv(const char *line, int32_t *count);

// Expands the arguments that hold wildcards: the last component is matched
// against the names of the argument's directory ("." when it has none), and
// the argument is replaced by the joined names in listing order, "." and
// names beginning with ".." left out; an argument that matches nothing, or
// whose directory cannot be read, stays as it is. When nothing is to expand
// argv itself is returned and *count gets argc; otherwise a new argument
// block, with its argument count in *count. NULL when memory runs out.
// live, when given, holds for each argument the marks of
// str_cmdline_parse_imp: only marked chars are wildcards, the others match
// themselves. Without it every '*', '?' and '[' is a wildcard.
// Reentrant: threads may expand at the same time.
char **str_argv_glob_imp(int32_t argc, char **argv, const uint8_t *const *live, int32_t *count);
char **str_argv_glob(int32_t argc, char **argv, int32_t *count);
// The longest pattern str_argv_glob would match (the last component of an
// argument holding a wildcard), in bytes; 0 when no argument holds one.
size_t str_argv_glob_pattern_max(int32_t argc, char *const *argv);
// Splits the line and expands its wildcards; quoted and backslash-escaped
// wildcard chars stay as written. *count gets the argument count.
char **str_cmdline_to_argv_glob(const char *line, int32_t *count);

// Joins the arguments into a line that str_cmdline_parse splits back into
// the same arguments, each followed by one blank. 0; -1 with out "" when it
// does not fit, or when the first argument holds a quote char (the rules of
// the first argument have no escape for one).
int32_t str_argv_join(int32_t argc, char *const *argv, char *out, size_t len);

// The text up to the first blank (space) of line, cut to len - 1 bytes; a
// line without a blank is copied whole (dst "" when it does not fit).
char *str_first_word(const char *line, char *dst, size_t len);
// The new word followed by the rest of the line from its first blank.
char *str_replace_first_word(const char *line, const char *word, char *dst, size_t len);
// Cuts the first argument off in place: after the closing '"' of a line that
// begins with '"', else at the first blank. The position of the new
// terminator, or NULL when there is no closing quote or no blank.
char *str_cut_first_arg(char *line);
// The quoting of str_dquote_arg / str_squote_arg done in place.
char *str_dquote_arg_inplace(char *text, size_t size);
char *str_dquote_arg_8k(char *text);
char *str_squote_arg_8k(char *text);
char *str_dquote_arg_to(const char *text, char *buf, size_t len);

// ---- encodings ----
enum : int32_t {
    STR_ENC_UTF16BE = 0,
    STR_ENC_UTF16LE = 1,
    STR_ENC_UCS4 = 4, // 32-bit code units in host order
    STR_ENC_UTF8 = 5,
    STR_ENC_ASCII = 6,
};

// Converts from one encoding to another, character by character, moving the
// cursors and counts past each. Without an output cursor it only counts.
// Returns the output bytes produced, or -1 with errno EILSEQ (invalid
// input), EINVAL (incomplete input at the end), E2BIG (no room for the next
// character) or EBADF (encoding not supported); the cursors then point at
// the failing character. UTF-16 surrogate pairs are combined; unpaired
// units, UTF-8 overlong forms, surrogates, U+FFFE and U+FFFF, and values
// above U+10FFFF are invalid.
int64_t str_conv_imp(int32_t from, int32_t to, const char **in, size_t *in_left, char **out,
                     size_t *out_left);

// UTF-16LE text (ending with a 0 unit) to UTF-8 in (out, len) with the
// terminator; out, or NULL on failure.
char *str_utf16_to_utf8_imp(const uint16_t *text, char *out, size_t len);
// The same; out is "" when the conversion failed.
char *str_utf16_to_utf8(const uint16_t *text, char *out, size_t len);
// Bytes of the UTF-8 form with the terminator; -1 for invalid input.
int64_t str_utf16_to_utf8_size(const uint16_t *text);
// With out NULL, *size receives the bytes needed; else converts with *size
// bytes of room. False on failure or for a NULL size.
bool str_utf16_to_utf8_sized(char *out, size_t *size, const uint16_t *text);
// UTF-8 text to UTF-16LE with the 0 unit in (out, len bytes); out or NULL.
uint16_t *str_utf8_to_utf16_imp(const char *text, uint16_t *out, size_t len);
// The same; out holds an empty text (as far as len allows) on failure.
uint16_t *str_utf8_to_utf16(const char *text, uint16_t *out, size_t len);
// Bytes of the UTF-16 form with the 0 unit; -1 for invalid input.
int64_t str_utf8_to_utf16_size(const char *text);
size_t str_utf16_len(const uint16_t *text);
uint16_t *str_utf16_copy(uint16_t *dst, const uint16_t *src);
uint16_t *str_utf16_cat(uint16_t *dst, const uint16_t *src);
// The UTF-8 bytes of the code point into buf (when given); their count.
// A value above U+10FFFF gives '?'.
int32_t utf8_encode_cp(char *buf, uint32_t cp);
// One 16-bit unit: high byte first for an even order, low byte first for an
// odd one.
void utf16_put_unit(char *buf, uint16_t unit, int32_t order);
// The text after a leading UTF-8 byte-order mark (EF BB BF).
const char *str_skip_utf8_bom(const char *text);
