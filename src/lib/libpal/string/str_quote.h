// Quoting for command lines, configuration values and the POSIX shell,
// unquoting, checks of user-supplied names, the echo escape decoder and the
// random text generator.
#pragma once

#include <cstddef>
#include <cstdint>

// Conditional quoting into (buf, size). Each wraps the text in its quote
// char when it is empty or holds one of the row's trigger chars, so that the
// reader the output is made for gives back exactly the text as one word:
//   _arg and _shell forms: the command-line splitter (str_cmdline_parse), as
//     a non-first argument. Quote chars of either kind and the backslashes in
//     front of them are escaped by the splitter's rules, and a text holding a
//     quote char is always quoted. These outputs are not for `sh -c`: use
//     str_shell_quote there.
//   _conf form: the ini reader, which has no escapes.
// A text that already is one well-formed quoted word for that reader is
// copied unchanged. The result is the buffer. A successful result is never
// empty; an empty result means failure (errno ERANGE when it does not fit,
// EINVAL when the reader cannot carry the text) and is logged.
// trigger chars: " \t;"
char *str_dquote_arg(const char *text, char *buf, size_t size);
char *str_squote_arg(const char *text, char *buf, size_t size);
// trigger chars: " \t$%;"
char *str_squote_shell(const char *text, char *buf, size_t size);
char *str_dquote_shell(const char *text, char *buf, size_t size);
// trigger chars " #;", and also a text the plain ini value would not carry
// (blank ends, a leading quote char, a trailing backslash). A text holding a
// newline, or a '"' where quoting is needed, cannot be carried.
char *str_dquote_conf(const char *text, char *buf, size_t size);
// The command-line form with any trigger set and quote char.
char *str_quote_if(const char *text, const char *chars, char quote, char *buf, size_t size);
// Writes quote, text, quote as they stand (no escaping); text may lie in buf.
// The buffer is returned; an empty result means the text did not fit.
char *str_quote_wrap(const char *text, char quote, char *buf, size_t size);

// Quotes the text (NULL counts as "") for a POSIX shell as one word: runs
// without single quotes go between single quotes, one single quote becomes
// \' and a run of several goes between double quotes. "" gives ''. Returns
// dst, or NULL (dst emptied, errno ERANGE) when the result and its NUL do
// not fit the size.
char *str_shell_quote(const char *text, char *dst, size_t size);

// Trims white space and strips enclosing '"' and '\'' pairs until nothing
// changes; returns the text.
char *str_unquote(char *text);
// str_unquote, then strips one enclosing "[" "]" pair.
char *str_unquote_val(char *text);

bool str_is_digits(const char *text);    // "" is true
bool str_is_ipv6_text(const char *text); // two ':' or more
// True for NULL and for a name without ; / \ " ' ? : @ # blank, control
// bytes (below 0x20 and 0x7F), '[', ']' and '='.
bool str_is_safe_name(const char *text);
// No ; / \ " ' ? : @ # blank, '&' or '='.
bool str_is_safe_query_key(const char *text);
bool str_is_safe_query_val(const char *text); // no '&'

// Checks of str_check_input, run in this order.
enum : uint32_t {
    STR_INPUT_NOT_EMPTY = 0x1, // "Can't be empty"
    STR_INPUT_SAFE_NAME = 0x2, // the chars refused by str_is_safe_name
    STR_INPUT_NO_KV = 0x4,   // no '&' or '='
    STR_INPUT_NO_AMP = 0x8,  // no '&'
    STR_INPUT_NO_BRACKET = 0x10, // no '[' or ']'
};
constexpr size_t STR_CHECK_ERR_SIZE = 4096;
// True when the text passes every requested check; otherwise the first
// failing check writes its text into err (STR_CHECK_ERR_SIZE bytes).
bool str_check_input(const char *text, uint32_t flags, char *err);

// Inside parts opened by the quote char, every `from` becomes `to`.
char *str_replace_chr_in_quotes(char *text, char quote, char from, char to);

// The byte of one echo escape; *cursor points behind the backslash and is
// moved behind the escape. Up to three octal digits (a value of 256 or more
// keeps only the first two digits), or one of "abfnrtv\\"; any other char
// gives '\' with the cursor unmoved.
int32_t str_echo_unescape_chr(const char **cursor);

// Char classes of str_random_text.
enum : uint32_t {
    STR_RAND_DIGIT = 0x1, // "3456789"
    STR_RAND_LOWER = 0x2, // lower-case letters without i, l, o, z
    STR_RAND_UPPER = 0x4, // upper-case letters without I, O, Z
    STR_RAND_SYMBOL = 0x8, // "!$&()*+,-._~"
};
// size - 1 random chars and a NUL, drawn from the classes' chars and the
// extra chars (when not NULL or empty), with at least one char of every
// class requested. 0, or -1 with nothing written: size below 2, no class,
// unknown flag bits, fewer chars than classes, or a failing random source.
int32_t str_random_text(char *buf, size_t size, const char *extra, uint32_t flags);
// Random source of str_random_text: fills len bytes, 0 or -1. NULL restores
// getrandom(2). For tests.
using str_random_source_fn = int32_t (*)(void *buf, size_t len);
void str_random_set_source(str_random_source_fn fn);

// A new heap copy of "?*".
char *str_dup_glob_any();
