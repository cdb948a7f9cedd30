// Quoting, unquoting, checks of user-supplied names, echo escapes and
// random text.
#include "libpal/string/str_quote.h"

#include <sys/random.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>

#include "libpal/log/log2.h"
#include "libpal/memory/mem.h"
#include "libpal/os/assert.h"
#include "libpal/string/str_safe.h"
#include "libpal/string/str_tools.h"

namespace {

constexpr char UNSAFE_NAME_CHARS[] = ";/\\\"'?:@# ";

bool is_quote(char c)
{
    return c == '"' || c == '\'';
}

bool overlaps(const char *text, size_t len, const char *buf, size_t size)
{
    auto t = reinterpret_cast<uintptr_t>(text);
    auto b = reinterpret_cast<uintptr_t>(buf);
    return t < b + size && b < t + len + 1;
}

// A result that cannot be made: empty buffer, errno, one log line.
char *quote_fail(char *buf, int eno, size_t need, size_t size)
{
    buf[0] = '\0';
    if (eno == ERANGE)
        log_error("buf_size=%zu need_size=%zu\n", size, need);
    else
        log_error("text cannot be quoted for its reader\n");
    errno = eno;
    return buf;
}

// True when the text, read by the command-line splitter as a non-first
// argument, is one quoted word from its first to its last char.
bool is_quoted_word_argv(const char *s, size_t len, char quote)
{
    if (len < 2 || s[0] != quote) return false;
    size_t i = 1;
    while (i < len) {
        size_t n = 0;
        while (i + n < len && s[i + n] == '\\')
            ++n;
        size_t j = i + n;
        if (j < len && is_quote(s[j])) {
            if (n % 2) {
                i = j + 1;
                continue;
            }
            if (j + 1 < len && is_quote(s[j + 1])) {
                i = j + 2;
                continue;
            }
            return j == len - 1;
        }
        i = j + (n ? 0 : 1);
    }
    return false;
}

// Size of the escaped body (without the quotes) for the splitter: a run of
// n backslashes before a quote char becomes 2n+1 backslashes and the quote,
// a run at the end becomes 2n backslashes.
template <typename Out> void escape_argv(const char *s, size_t len, Out out)
{
    size_t i = 0;
    while (i < len) {
        size_t n = 0;
        while (i + n < len && s[i + n] == '\\')
            ++n;
        size_t j = i + n;
        if (j < len && is_quote(s[j])) {
            for (size_t k = 0; k < 2 * n + 1; ++k)
                out('\\');
            out(s[j]);
            i = j + 1;
        } else if (j == len) {
            for (size_t k = 0; k < 2 * n; ++k)
                out('\\');
            i = j;
        } else {
            for (size_t k = 0; k < n; ++k)
                out('\\');
            out(s[j]);
            i = j + 1;
        }
    }
}

// The copy that a result is built from when the text lies in the buffer.
struct src_copy {
    char *p = nullptr;
    ~src_copy() { os_free(p); }
};

bool take_source(const char *&text, size_t len, char *buf, size_t size, src_copy &keep)
{
    if (!overlaps(text, len, buf, size)) return true;
    keep.p = static_cast<char *>(os_memdup(text, len + 1));
    if (!keep.p) return false;
    text = keep.p;
    return true;
}

char *wrap_plain(const char *text, size_t len, char quote, char *buf, size_t size)
{
    if (len + 3 > size) return quote_fail(buf, ERANGE, len + 3, size);
    memmove(buf + 1, text, len);
    buf[0] = quote;
    buf[len + 1] = quote;
    buf[len + 2] = '\0';
    return buf;
}

char *copy_plain(const char *text, size_t len, char *buf, size_t size)
{
    if (len + 1 > size) return quote_fail(buf, ERANGE, len + 1, size);
    memmove(buf, text, len + 1);
    return buf;
}

char *empty_quoted(char quote, char *buf, size_t size)
{
    if (size < 3) return quote_fail(buf, ERANGE, 3, size);
    buf[0] = quote;
    buf[1] = quote;
    buf[2] = '\0';
    return buf;
}

bool conf_space(char c)
{
    return c == ' ' || (c >= '\t' && c <= '\r');
}

} // namespace

char *str_quote_wrap(const char *text, char quote, char *buf, size_t size)
{
    PL_ASSERT(buf != nullptr && size > 0);
    if (!text) text = "";
    return wrap_plain(text, strlen(text), quote, buf, size);
}

char *str_quote_if(const char *text, const char *chars, char quote, char *buf, size_t size)
{
    PL_ASSERT(buf != nullptr && size > 0);
    if (!text || !*text) return empty_quoted(quote, buf, size);
    size_t len = strlen(text);
    bool needs = strpbrk(text, "\"'") != nullptr || (chars && strpbrk(text, chars) != nullptr);
    if (!needs || is_quoted_word_argv(text, len, quote)) return copy_plain(text, len, buf, size);

    size_t need = 3;
    escape_argv(text, len, [&need](char) { ++need; });
    if (need > size) return quote_fail(buf, ERANGE, need, size);
    src_copy keep;
    if (!take_source(text, len, buf, size, keep)) return quote_fail(buf, ENOMEM, need, size);
    char *o = buf;
    *o++ = quote;
    escape_argv(text, len, [&o](char c) { *o++ = c; });
    *o++ = quote;
    *o = '\0';
    return buf;
}

char *str_dquote_arg(const char *text, char *buf, size_t size)
{
    return str_quote_if(text, " \t;", '"', buf, size);
}

char *str_squote_arg(const char *text, char *buf, size_t size)
{
    return str_quote_if(text, " \t;", '\'', buf, size);
}

char *str_squote_shell(const char *text, char *buf, size_t size)
{
    return str_quote_if(text, " \t$%;", '\'', buf, size);
}

char *str_dquote_shell(const char *text, char *buf, size_t size)
{
    return str_quote_if(text, " \t$%;", '"', buf, size);
}

// The ini reader takes a value either between double quotes (anything but
// '"' up to the next '"') or plain (up to ';' or '#', then trimmed, and a
// value that opens with a quote char is read as a quoted one). A line ends at
// '\n' and a trailing '\' continues it.
char *str_dquote_conf(const char *text, char *buf, size_t size)
{
    PL_ASSERT(buf != nullptr && size > 0);
    if (!text || !*text) return empty_quoted('"', buf, size);
    size_t len = strlen(text);
    if (strchr(text, '\n')) return quote_fail(buf, EINVAL, 0, size);
    const char *dq = strchr(text + 1, '"');
    if (text[0] == '"' && len >= 2 && dq == text + len - 1) return copy_plain(text, len, buf, size);
    bool plain_ok = !strpbrk(text, " #;") && !conf_space(text[0]) && !conf_space(text[len - 1]) &&
                    !is_quote(text[0]) && text[len - 1] != '\\';
    if (plain_ok) return copy_plain(text, len, buf, size);
    if (strchr(text, '"')) return quote_fail(buf, EINVAL, 0, size);
    return wrap_plain(text, len, '"', buf, size);
}

char *str_shell_quote(const char *text, char *dst, size_t size)
{
    PL_ASSERT(dst != nullptr && size > 0);
    if (!text) text = "";
    size_t len = strlen(text);
    // runs: chars without single quotes -> 'run'; one quote -> \'; k quotes -> "''..."
    auto emit = [&text, len](auto out) {
        if (len == 0) {
            out('\'');
            out('\'');
            return;
        }
        size_t i = 0;
        while (i < len) {
            size_t j = i;
            if (text[i] != '\'') {
                while (j < len && text[j] != '\'')
                    ++j;
                out('\'');
                for (size_t k = i; k < j; ++k)
                    out(text[k]);
                out('\'');
            } else {
                while (j < len && text[j] == '\'')
                    ++j;
                if (j - i == 1) {
                    out('\\');
                    out('\'');
                } else {
                    out('"');
                    for (size_t k = i; k < j; ++k)
                        out('\'');
                    out('"');
                }
            }
            i = j;
        }
    };
    size_t need = 1;
    emit([&need](char) { ++need; });
    if (need > size) {
        quote_fail(dst, ERANGE, need, size);
        return nullptr;
    }
    src_copy keep;
    if (!take_source(text, len, dst, size, keep)) {
        dst[0] = '\0';
        errno = ENOMEM;
        return nullptr;
    }
    char *o = dst;
    emit([&o](char c) { *o++ = c; });
    *o = '\0';
    return dst;
}

static bool del_enclosing(char *s, char open, char close)
{
    size_t len = strlen(s);
    if (len < 2 || s[0] != open || s[len - 1] != close) return false;
    memmove(s, s + 1, len - 2);
    s[len - 2] = '\0';
    return true;
}

char *str_unquote(char *text)
{
    if (!text) return nullptr;
    for (;;) {
        size_t before = strlen(text);
        for (int k = 0; k < 2; ++k) {
            str_trim(text);
            del_enclosing(text, '"', '"');
            del_enclosing(text, '\'', '\'');
        }
        if (strlen(text) == before) return text;
    }
}

char *str_unquote_val(char *text)
{
    if (!text) return nullptr;
    str_unquote(text);
    del_enclosing(text, '[', ']');
    return text;
}

bool str_is_digits(const char *text)
{
    if (!text) return false;
    for (; *text; ++text)
        if (*text < '0' || *text > '9') return false;
    return true;
}

bool str_is_ipv6_text(const char *text)
{
    if (!text) return false;
    int n = 0;
    for (; *text; ++text)
        if (*text == ':' && ++n >= 2) return true;
    return false;
}

static bool has_control(const char *text)
{
    for (; *text; ++text) {
        auto b = static_cast<unsigned char>(*text);
        if (b < 0x20 || b == 0x7f) return true;
    }
    return false;
}

bool str_is_safe_name(const char *text)
{
    if (!text) return true;
    return !strpbrk(text, UNSAFE_NAME_CHARS) && !strpbrk(text, "[]=") && !has_control(text);
}

bool str_is_safe_query_key(const char *text)
{
    if (!text) return true;
    return !strpbrk(text, UNSAFE_NAME_CHARS) && !strpbrk(text, "&=");
}

bool str_is_safe_query_val(const char *text)
{
    return !text || !strchr(text, '&');
}

bool str_check_input(const char *text, uint32_t flags, char *err)
{
    if (!text) text = "";
    const char *msg = nullptr;
    const char *set = nullptr;
    if ((flags & STR_INPUT_NOT_EMPTY) && !*text) {
        msg = "Can't be empty";
    } else if ((flags & STR_INPUT_SAFE_NAME) && strpbrk(text, UNSAFE_NAME_CHARS)) {
        set = UNSAFE_NAME_CHARS;
    } else if ((flags & STR_INPUT_SAFE_NAME) && has_control(text)) {
        msg = "Can't Contain control characters";
    } else if ((flags & STR_INPUT_SAFE_NAME) && strpbrk(text, "[]=")) {
        set = "[]=";
    } else if ((flags & STR_INPUT_NO_KV) && strpbrk(text, "&=")) {
        set = "&=";
    } else if ((flags & STR_INPUT_NO_AMP) && strchr(text, '&')) {
        set = "&";
    } else if ((flags & STR_INPUT_NO_BRACKET) && strpbrk(text, "[]")) {
        set = "[]";
    } else {
        return true;
    }
    if (err) {
        if (set)
            str_sprintf_s(err, STR_CHECK_ERR_SIZE, "Can't Contain [%s]", set);
        else
            str_safecopy(err, STR_CHECK_ERR_SIZE, msg);
    }
    return false;
}

char *str_replace_chr_in_quotes(char *text, char quote, char from, char to)
{
    if (!text) return nullptr;
    bool in = false;
    for (char *p = text; *p; ++p) {
        if (*p == quote)
            in = !in;
        else if (in && *p == from)
            *p = to;
    }
    return text;
}

int32_t str_echo_unescape_chr(const char **cursor)
{
    const char *p = *cursor;
    if (*p >= '0' && *p <= '7') {
        int32_t v = 0;
        int k = 0;
        while (k < 3 && p[k] >= '0' && p[k] <= '7') {
            v = v * 8 + (p[k] - '0');
            ++k;
        }
        if (v >= 256) {
            v /= 8;
            --k;
        }
        *cursor = p + k;
        return v;
    }
    static const char keys[] = "abfnrtv\\";
    static const char vals[] = {7, 8, 12, 10, 13, 9, 11, '\\'};
    if (*p) {
        if (const char *k = strchr(keys, *p)) {
            *cursor = p + 1;
            return static_cast<unsigned char>(vals[k - keys]);
        }
    }
    return '\\';
}

// ---- random text

namespace {

int32_t getrandom_source(void *buf, size_t len)
{
    auto *p = static_cast<unsigned char *>(buf);
    while (len > 0) {
        ssize_t r = getrandom(p, len, 0);
        if (r < 0) {
            if (errno == EINTR) continue;
            return -1;
        }
        p += r;
        len -= static_cast<size_t>(r);
    }
    return 0;
}

std::atomic<str_random_source_fn> random_source{getrandom_source};

constexpr const char *RAND_CLASS_CHARS[4] = {"3456789", "abcdefghjkmnpqrstuvwxy",
                                             "ABCDEFGHJKLMNPQRSTUVWXY", "!$&()*+,-._~"};
constexpr const char *RAND_CLASS_TEST[4] = {"0123456789", "abcdefghijklmnopqrstuvwxyz",
                                            "ABCDEFGHIJKLMNOPQRSTUVWXYZ", "!$&()*+,-._~"};
constexpr size_t RAND_ALPHABET_MAX = 254;
// Draws before a request counts as failed; a sound request needs a handful.
constexpr int RAND_MAX_DRAWS = 10000;

bool holds_any(const char *text, size_t len, const char *set)
{
    for (size_t i = 0; i < len; ++i)
        if (strchr(set, text[i])) return true;
    return false;
}

} // namespace

void str_random_set_source(str_random_source_fn fn)
{
    random_source.store(fn ? fn : getrandom_source);
}

int32_t str_random_text(char *buf, size_t size, const char *extra, uint32_t flags)
{
    if (!buf || size < 2 || (flags & ~0xfu)) {
        errno = EINVAL;
        return -1;
    }
    if (extra && !*extra) extra = nullptr;
    char alphabet[RAND_ALPHABET_MAX + 1];
    size_t alen = 0;
    size_t classes = 0;
    if (extra) {
        alen = strlen(extra);
        if (alen > RAND_ALPHABET_MAX) {
            errno = EINVAL;
            return -1;
        }
        memcpy(alphabet, extra, alen);
        ++classes;
    }
    for (int c = 0; c < 4; ++c) {
        if (!(flags & (1u << c))) continue;
        size_t n = strlen(RAND_CLASS_CHARS[c]);
        if (alen + n > RAND_ALPHABET_MAX) {
            errno = EINVAL;
            return -1;
        }
        memcpy(alphabet + alen, RAND_CLASS_CHARS[c], n);
        alen += n;
        ++classes;
    }
    alphabet[alen] = '\0';
    size_t len = size - 1;
    if (classes == 0 || len < classes) {
        errno = EINVAL;
        return -1;
    }

    str_random_source_fn source = random_source.load();
    char *text = static_cast<char *>(os_malloc(len + 1));
    if (!text) {
        errno = ENOMEM;
        return -1;
    }
    uint32_t draws[64];
    int32_t rc = -1;
    for (int attempt = 0; attempt < RAND_MAX_DRAWS && rc != 0; ++attempt) {
        bool failed = false;
        for (size_t i = 0; i < len && !failed; i += 64) {
            size_t n = len - i < 64 ? len - i : 64;
            if (source(draws, n * sizeof(uint32_t)) != 0) {
                failed = true;
                break;
            }
            for (size_t k = 0; k < n; ++k)
                text[i + k] = alphabet[draws[k] % alen];
        }
        if (failed) {
            log_error("random source failed\n");
            errno = EIO;
            break;
        }
        bool ok = !(extra && !holds_any(text, len, extra));
        for (int c = 0; c < 4 && ok; ++c)
            if ((flags & (1u << c)) && !holds_any(text, len, RAND_CLASS_TEST[c])) ok = false;
        if (ok) rc = 0;
    }
    if (rc == 0) {
        memcpy(buf, text, len);
        buf[len] = '\0';
    } else if (errno != EIO) {
        errno = EAGAIN;
    }
    explicit_bzero(draws, sizeof(draws));
    explicit_bzero(text, len + 1);
    os_free(text);
    return rc;
}

char *str_dup_glob_any()
{
    return os_strdup("?*");
}
