// Command lines: splitting, wildcard expansion, joining, the first word and
// in-place quoting; the converter between UTF-8, UTF-16 and 32-bit units.
#include "libpal/string/str_cmdline.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "libpal/log/log2.h"
#include "libpal/memory/mem.h"
#include "libpal/memory/unique.h"
#include "libpal/os/assert.h"
#include "libpal/os/os_dir.h"
#include "libpal/string/str_glob.h"
#include "libpal/string/str_quote.h"
#include "libpal/string/str_safe.h"
#include "libpal/utils/path.h"

namespace {

bool is_blank(char c)
{
    return c == ' ' || c == '\t';
}

bool is_quote(char c)
{
    return c == '"' || c == '\'';
}

bool is_wild(char c)
{
    return c == '*' || c == '?' || c == '[';
}

// Writes argument bytes into buf when it is given, else only counts them;
// live, when given, gets a wildcard mark for each byte.
struct arg_sink {
    char **argv;
    char *buf;
    uint8_t *live;
    size_t used = 0;
    int32_t args = 0;
    void begin()
    {
        if (argv) argv[args] = buf + used;
        ++args;
    }
    void put(char c, bool wild = false)
    {
        if (buf) buf[used] = c;
        if (live) live[used] = wild;
        ++used;
    }
    void put_n(char c, size_t n)
    {
        for (size_t i = 0; i < n; ++i)
            put(c);
    }
    void end() { put('\0'); }
};

} // namespace

int32_t str_cmdline_parse(const char *line, char **argv, char *buf, int32_t *count, size_t *size)
{
    return str_cmdline_parse_imp(line, argv, buf, nullptr, count, size);
}

int32_t str_cmdline_parse_imp(const char *line, char **argv, char *buf, uint8_t *live,
                              int32_t *count, size_t *size)
{
    if (!line) {
        errno = EINVAL;
        return -1;
    }
    arg_sink out{argv, buf, live};
    const char *p = line;
    // Backslashes written just before the current char: a wildcard char
    // behind an odd run of them is escaped.
    size_t run = 0;

    // the first argument: quote chars toggle and are dropped
    out.begin();
    bool quoted = false;
    for (; *p; ++p) {
        if (is_quote(*p)) {
            quoted = !quoted;
            run = 0;
        } else if (is_blank(*p) && !quoted) {
            break;
        } else {
            out.put(*p, !quoted && is_wild(*p) && run % 2 == 0);
            run = *p == '\\' ? run + 1 : 0;
        }
    }
    out.end();

    for (;;) {
        while (is_blank(*p))
            ++p;
        if (!*p) break;
        out.begin();
        quoted = false;
        run = 0;
        for (;;) {
            char c = *p;
            if (c == '\\') {
                size_t n = 0;
                while (p[n] == '\\')
                    ++n;
                if (!is_quote(p[n])) {
                    out.put_n('\\', n);
                    p += n;
                    run = n;
                    continue;
                }
                out.put_n('\\', n / 2);
                p += n;
                run = 0;
                if (n % 2) {
                    out.put(*p++);
                    continue;
                }
                c = *p;
            }
            if (is_quote(c)) {
                run = 0;
                if (quoted && is_quote(p[1])) {
                    out.put(p[1]);
                    p += 2;
                } else {
                    quoted = !quoted;
                    ++p;
                }
                continue;
            }
            if (!c || (is_blank(c) && !quoted)) break;
            out.put(c, !quoted && is_wild(c) && run % 2 == 0);
            run = 0;
            ++p;
        }
        out.end();
    }
    if (argv) argv[out.args] = nullptr;
    if (count) *count = out.args + 1;
    if (size) *size = out.used;
    return 0;
}

char **str_cmdline_to_argv(const char *line, int32_t *count)
{
    int32_t n = 0;
    size_t bytes = 0;
    if (str_cmdline_parse(line, nullptr, nullptr, &n, &bytes) != 0) return nullptr;
    size_t slots = static_cast<size_t>(n) * sizeof(char *);
    auto **argv = static_cast<char **>(os_malloc(slots + bytes));
    if (!argv) return nullptr;
    str_cmdline_parse(line, argv, reinterpret_cast<char *>(argv) + slots, &n, &bytes);
    if (count) *count = n;
    return argv;
}

// ---- wildcard expansion ----

namespace
{

bool is_sep(char c)
{
    return c == '/' || c == '\\';
}

// One argument block of the texts (os_malloc; NULL when memory runs out).
char **pack_args(const std::vector<std::string> &args)
{
    size_t slots = (args.size() + 1) * sizeof(char *);
    size_t bytes = 0;
    for (const auto &a : args)
        bytes += a.size() + 1;
    auto **argv = static_cast<char **>(os_malloc(slots + bytes));
    if (!argv) return nullptr;
    char *p = reinterpret_cast<char *>(argv) + slots;
    for (size_t i = 0; i < args.size(); ++i) {
        argv[i] = p;
        memcpy(p, args[i].c_str(), args[i].size() + 1);
        p += args[i].size() + 1;
    }
    argv[args.size()] = nullptr;
    return argv;
}

// Where an argument's last component begins.
size_t last_component(const char *arg, size_t len)
{
    size_t base = len;
    while (base > 0 && !is_sep(arg[base - 1]))
        --base;
    return base;
}

// Expands one argument into out; false when nothing matched.
bool expand_arg(const char *arg, const uint8_t *live, std::vector<std::string> &out)
{
    size_t len = strlen(arg);
    size_t base = last_component(arg, len);
    std::string dir(arg, base);
    if (dir.empty()) dir.assign(1, '.'); // not = ".": g++ 12 warns -Wrestrict there
    // The last component as a pattern: wildcard chars that were quoted or
    // escaped on the line match themselves.
    std::string pattern;
    for (size_t i = base; i < len; ++i) {
        if (is_wild(arg[i]) && live && !live[i]) pattern += '\\';
        pattern += arg[i];
    }
    // One pattern ('|' is an ordinary byte here), compiled once.
    const pl_glob_ptr glob(pl_glob_compile(pattern.c_str(), PL_GLOB_ONE));
    if (!glob) throw std::bad_alloc();
    os_dir *d = os_opendir(dir.c_str());
    if (!d) return false;
    bool added = false;
    char joined[PATH_BUF_SIZE];
    while (os_dirent *e = os_readdir(d)) {
        const char *name = e->name;
        if (!strcmp(name, ".") || !strncmp(name, "..", 2)) continue;
        if (!pl_glob_test(glob.get(), name)) continue;
        if (!path_join(joined, sizeof joined, dir.c_str(), name)[0]) continue;
        out.emplace_back(joined);
        added = true;
    }
    os_closedir(d);
    return added;
}

} // namespace

char **str_argv_glob_imp(int32_t argc, char **argv, const uint8_t *const *live, int32_t *count)
{
    auto has_wild = [&](int32_t i) {
        for (size_t j = 0; argv[i][j]; ++j)
            if (is_wild(argv[i][j]) && (!live || live[i][j])) return true;
        return false;
    };
    bool any = false;
    for (int32_t i = 0; i < argc && !any; ++i)
        any = has_wild(i);
    if (!any) {
        if (count) *count = argc;
        return argv;
    }
    try {
        std::vector<std::string> out;
        for (int32_t i = 0; i < argc; ++i)
            if (!has_wild(i) || !expand_arg(argv[i], live ? live[i] : nullptr, out))
                out.emplace_back(argv[i]);
        char **block = pack_args(out);
        if (block && count) *count = int32_t(out.size());
        return block;
    } catch (...) {
        errno = ENOMEM;
        return nullptr;
    }
}

size_t str_argv_glob_pattern_max(int32_t argc, char *const *argv)
{
    size_t most = 0;
    for (int32_t i = 0; argv && i < argc; ++i) {
        const size_t len = strlen(argv[i]);
        const size_t base = last_component(argv[i], len);
        bool wild = false;
        for (size_t j = 0; j < len && !wild; ++j)
            wild = is_wild(argv[i][j]);
        if (wild) most = std::max(most, len - base);
    }
    return most;
}

char **str_argv_glob(int32_t argc, char **argv, int32_t *count)
{
    return str_argv_glob_imp(argc, argv, nullptr, count);
}

char **str_cmdline_to_argv_glob(const char *line, int32_t *count)
{
    int32_t n = 0;
    size_t bytes = 0;
    if (str_cmdline_parse_imp(line, nullptr, nullptr, nullptr, &n, &bytes) != 0) return nullptr;
    size_t slots = static_cast<size_t>(n) * sizeof(char *);
    auto **argv = static_cast<char **>(os_malloc(slots + bytes));
    auto *live = static_cast<uint8_t *>(os_malloc(bytes));
    std::vector<const uint8_t *> marks;
    char **result = nullptr;
    try {
        if (argv && live) {
            char *buf = reinterpret_cast<char *>(argv) + slots;
            str_cmdline_parse_imp(line, argv, buf, live, &n, &bytes);
            for (int32_t i = 0; i < n - 1; ++i)
                marks.push_back(live + (argv[i] - buf));
            result = str_argv_glob_imp(n - 1, argv, marks.data(), count);
        }
    } catch (...) {
        result = nullptr;
    }
    if (result != argv) os_free(argv);
    os_free(live);
    return result;
}

// ---- joining and the first word ----

int32_t str_argv_join(int32_t argc, char *const *argv, char *out, size_t len)
{
    PL_CHK_ASSERT(out != nullptr && len > 0, -1);
    out[0] = '\0';
    std::string line;
    try {
        for (int32_t i = 0; i < argc; ++i) {
            const char *a = argv[i] ? argv[i] : "";
            bool blank = !a[0] || strpbrk(a, " \t");
            bool quote = strpbrk(a, "\"'");
            if (i == 0) {
                // The first argument has no escape: quote chars only toggle.
                if (quote) {
                    log_error("first argument holds a quote char\n");
                    errno = EINVAL;
                    return -1;
                }
                line += blank ? std::string("\"") + a + "\"" : std::string(a);
            } else if (!blank && !quote) {
                line += a;
            } else {
                // Backslashes double before a quote char and before the
                // closing quote; quote chars are escaped.
                line += '"';
                size_t run = 0;
                for (const char *p = a;; ++p) {
                    if (*p == '\\') {
                        ++run;
                        continue;
                    }
                    if (!*p || is_quote(*p)) {
                        line.append(2 * run, '\\');
                        run = 0;
                        if (!*p) break;
                        line += '\\';
                        line += *p;
                        continue;
                    }
                    line.append(run, '\\');
                    run = 0;
                    line += *p;
                }
                line += '"';
            }
            line += ' ';
        }
    } catch (...) {
        errno = ENOMEM;
        return -1;
    }
    return str_safecopy(out, len, line.c_str()) == 0 ? 0 : -1;
}

char *str_first_word(const char *line, char *dst, size_t len)
{
    PL_CHK_ASSERT(dst != nullptr && len > 0, dst);
    dst[0] = '\0';
    if (!line) return dst;
    const char *blank = strchr(line, ' ');
    if (!blank) {
        str_safecopy(dst, len, line);
        return dst;
    }
    size_t n = size_t(blank - line);
    if (n > len - 1) n = len - 1;
    memcpy(dst, line, n);
    dst[n] = '\0';
    return dst;
}

char *str_replace_first_word(const char *line, const char *word, char *dst, size_t len)
{
    PL_CHK_ASSERT(dst != nullptr && len > 0, dst);
    dst[0] = '\0';
    if (str_safecopy(dst, len, word ? word : "") != 0) return dst;
    const char *blank = line ? strchr(line, ' ') : nullptr;
    if (blank) str_safecat(dst, len, blank);
    return dst;
}

char *str_cut_first_arg(char *line)
{
    if (!line) return nullptr;
    char *end;
    if (line[0] == '"') {
        end = strchr(line + 1, '"');
        if (!end) return nullptr;
        ++end;
    } else {
        end = strchr(line, ' ');
        if (!end) return nullptr;
    }
    *end = '\0';
    return end;
}

namespace
{

char *quote_in_place(char *text, size_t size, size_t room, bool dquote)
{
    PL_CHK_ASSERT(text != nullptr && size > 0, text);
    std::vector<char> tmp;
    try {
        tmp.resize(room);
    } catch (...) {
        text[0] = '\0';
        return text;
    }
    if (dquote)
        str_dquote_arg(text, tmp.data(), tmp.size());
    else
        str_squote_arg(text, tmp.data(), tmp.size());
    str_safecopy(text, size, tmp.data());
    return text;
}

} // namespace

char *str_dquote_arg_inplace(char *text, size_t size)
{
    return quote_in_place(text, size, PATH_BUF_SIZE, true);
}

char *str_dquote_arg_8k(char *text)
{
    return quote_in_place(text, 8192, 8192, true);
}

char *str_squote_arg_8k(char *text)
{
    return quote_in_place(text, 8192, 8192, false);
}

char *str_dquote_arg_to(const char *text, char *buf, size_t len)
{
    return str_dquote_arg(text, buf, len);
}

// ---- encodings ----

namespace
{

uint16_t read_unit(const unsigned char *p, bool big)
{
    return big ? uint16_t(p[0] << 8 | p[1]) : uint16_t(p[1] << 8 | p[0]);
}

// One character of the input: 0 with *cp and *used set, or an errno value.
int decode_one(int32_t from, const unsigned char *p, size_t left, uint32_t *cp, size_t *used)
{
    switch (from) {
    case STR_ENC_ASCII:
        if (p[0] >= 0x80) return EILSEQ;
        *cp = p[0];
        *used = 1;
        return 0;
    case STR_ENC_UTF8: {
        unsigned b0 = p[0];
        if (b0 < 0x80) {
            *cp = b0;
            *used = 1;
            return 0;
        }
        size_t n;
        uint32_t v;
        if (b0 >= 0xC2 && b0 <= 0xDF) {
            n = 2;
            v = b0 & 0x1F;
        } else if (b0 >= 0xE0 && b0 <= 0xEF) {
            n = 3;
            v = b0 & 0x0F;
        } else if (b0 >= 0xF0 && b0 <= 0xF4) {
            n = 4;
            v = b0 & 0x07;
        } else {
            return EILSEQ;
        }
        for (size_t k = 1; k < n; ++k) {
            if (k >= left) return EINVAL;
            unsigned lo = 0x80, hi = 0xBF;
            if (k == 1) {
                if (b0 == 0xE0) lo = 0xA0; // overlong
                if (b0 == 0xED) hi = 0x9F; // surrogates
                if (b0 == 0xF0) lo = 0x90; // overlong
                if (b0 == 0xF4) hi = 0x8F; // above U+10FFFF
            }
            if (p[k] < lo || p[k] > hi) return EILSEQ;
            v = v << 6 | (p[k] & 0x3F);
        }
        if (v == 0xFFFE || v == 0xFFFF) return EILSEQ;
        *cp = v;
        *used = n;
        return 0;
    }
    case STR_ENC_UTF16BE:
    case STR_ENC_UTF16LE: {
        bool big = from == STR_ENC_UTF16BE;
        if (left < 2) return EINVAL;
        uint16_t u = read_unit(p, big);
        if (u >= 0xDC00 && u <= 0xDFFF) return EILSEQ;
        if (u >= 0xD800 && u <= 0xDBFF) {
            if (left < 4) return EINVAL;
            uint16_t l = read_unit(p + 2, big);
            if (l < 0xDC00 || l > 0xDFFF) return EILSEQ;
            *cp = 0x10000 + (uint32_t(u - 0xD800) << 10) + (l - 0xDC00);
            *used = 4;
            return 0;
        }
        *cp = u;
        *used = 2;
        return 0;
    }
    case STR_ENC_UCS4: {
        if (left < 4) return EINVAL;
        uint32_t v;
        memcpy(&v, p, 4);
        if ((v >= 0xD800 && v <= 0xDFFF) || v > 0x10FFFF) return EILSEQ;
        *cp = v;
        *used = 4;
        return 0;
    }
    default:
        return EBADF;
    }
}

// Bytes of the character in the target encoding (written when out is
// given), or -errno.
int encode_one(int32_t to, uint32_t cp, unsigned char *out)
{
    switch (to) {
    case STR_ENC_UTF16BE:
    case STR_ENC_UTF16LE: {
        int32_t order = to == STR_ENC_UTF16BE ? 0 : 1;
        if (cp < 0x10000) {
            if (out) utf16_put_unit(reinterpret_cast<char *>(out), uint16_t(cp), order);
            return 2;
        }
        if (out) {
            uint32_t v = cp - 0x10000;
            utf16_put_unit(reinterpret_cast<char *>(out), uint16_t(0xD800 + (v >> 10)), order);
            utf16_put_unit(reinterpret_cast<char *>(out) + 2, uint16_t(0xDC00 + (v & 0x3FF)),
                           order);
        }
        return 4;
    }
    case STR_ENC_UCS4:
        if (out) memcpy(out, &cp, 4);
        return 4;
    case STR_ENC_UTF8:
        return utf8_encode_cp(reinterpret_cast<char *>(out), cp);
    case STR_ENC_ASCII:
        if (cp >= 0x80) return -EILSEQ;
        if (out) out[0] = static_cast<unsigned char>(cp);
        return 1;
    default:
        return -EBADF;
    }
}

bool known_encoding(int32_t e)
{
    return e == STR_ENC_UTF16BE || e == STR_ENC_UTF16LE || e == STR_ENC_UCS4 || e == STR_ENC_UTF8 ||
           e == STR_ENC_ASCII;
}

} // namespace

int64_t str_conv_imp(int32_t from, int32_t to, const char **in, size_t *in_left, char **out,
                     size_t *out_left)
{
    if (!in || !*in || !in_left || !*in_left) return 0;
    if (!known_encoding(from) || !known_encoding(to)) {
        errno = EBADF;
        return -1;
    }
    int64_t total = 0;
    while (*in_left) {
        uint32_t cp = 0;
        size_t used = 0;
        auto *p = reinterpret_cast<const unsigned char *>(*in);
        int err = decode_one(from, p, *in_left, &cp, &used);
        if (err) {
            errno = err;
            return -1;
        }
        int n = encode_one(to, cp, nullptr);
        if (n < 0) {
            errno = -n;
            return -1;
        }
        if (out && *out) {
            if (!out_left || size_t(n) > *out_left) {
                errno = E2BIG;
                return -1;
            }
            encode_one(to, cp, reinterpret_cast<unsigned char *>(*out));
            *out += n;
            *out_left -= size_t(n);
        }
        *in += used;
        *in_left -= used;
        total += n;
    }
    return total;
}

size_t str_utf16_len(const uint16_t *text)
{
    size_t n = 0;
    if (text)
        while (text[n])
            ++n;
    return n;
}

uint16_t *str_utf16_copy(uint16_t *dst, const uint16_t *src)
{
    memmove(dst, src, (str_utf16_len(src) + 1) * sizeof(uint16_t));
    return dst;
}

uint16_t *str_utf16_cat(uint16_t *dst, const uint16_t *src)
{
    str_utf16_copy(dst + str_utf16_len(dst), src);
    return dst;
}

namespace
{

// Converts a text and then its terminator (unit bytes), so that a sequence
// cut off by the end of the text is incomplete rather than invalid. The
// output bytes, or -1.
int64_t conv_text(int32_t from, int32_t to, const void *text, size_t body, size_t unit, void *out,
                  size_t len)
{
    const char *in = static_cast<const char *>(text);
    size_t in_left = body;
    char *o = static_cast<char *>(out);
    size_t o_left = len;
    int64_t n = str_conv_imp(from, to, &in, &in_left, out ? &o : nullptr, &o_left);
    if (n < 0) return -1;
    in_left = unit;
    int64_t t = str_conv_imp(from, to, &in, &in_left, out ? &o : nullptr, &o_left);
    return t < 0 ? -1 : n + t;
}

int64_t from_utf16(const uint16_t *text, char *out, size_t len)
{
    return conv_text(STR_ENC_UTF16LE, STR_ENC_UTF8, text, str_utf16_len(text) * 2, 2, out, len);
}

int64_t from_utf8(const char *text, uint16_t *out, size_t len)
{
    return conv_text(STR_ENC_UTF8, STR_ENC_UTF16LE, text, strlen(text), 1, out, len);
}

} // namespace

char *str_utf16_to_utf8_imp(const uint16_t *text, char *out, size_t len)
{
    if (!text || !out) return nullptr;
    return from_utf16(text, out, len) < 0 ? nullptr : out;
}

char *str_utf16_to_utf8(const uint16_t *text, char *out, size_t len)
{
    if (!out || !len) return out;
    out[0] = '\0';
    if (!str_utf16_to_utf8_imp(text, out, len)) out[0] = '\0';
    return out;
}

int64_t str_utf16_to_utf8_size(const uint16_t *text)
{
    if (!text) return -1;
    return from_utf16(text, nullptr, 0);
}

bool str_utf16_to_utf8_sized(char *out, size_t *size, const uint16_t *text)
{
    if (!size || !text) return false;
    int64_t n = from_utf16(text, out, *size);
    if (n < 0) {
        if (out && *size) out[0] = '\0';
        return false;
    }
    *size = size_t(n);
    return true;
}

uint16_t *str_utf8_to_utf16_imp(const char *text, uint16_t *out, size_t len)
{
    if (!text || !out) return nullptr;
    return from_utf8(text, out, len) < 0 ? nullptr : out;
}

uint16_t *str_utf8_to_utf16(const char *text, uint16_t *out, size_t len)
{
    if (!out) return out;
    // An empty text, as far as the caller's size allows.
    size_t clear = len < sizeof(uint16_t) ? len : sizeof(uint16_t);
    memset(out, 0, clear);
    if (!str_utf8_to_utf16_imp(text, out, len)) memset(out, 0, clear);
    return out;
}

int64_t str_utf8_to_utf16_size(const char *text)
{
    if (!text) return -1;
    return from_utf8(text, nullptr, 0);
}

int32_t utf8_encode_cp(char *buf, uint32_t cp)
{
    unsigned char b[4];
    int n;
    if (cp < 0x80) {
        b[0] = static_cast<unsigned char>(cp);
        n = 1;
    } else if (cp < 0x800) {
        b[0] = static_cast<unsigned char>(0xC0 | cp >> 6);
        b[1] = static_cast<unsigned char>(0x80 | (cp & 0x3F));
        n = 2;
    } else if (cp < 0x10000) {
        b[0] = static_cast<unsigned char>(0xE0 | cp >> 12);
        b[1] = static_cast<unsigned char>(0x80 | (cp >> 6 & 0x3F));
        b[2] = static_cast<unsigned char>(0x80 | (cp & 0x3F));
        n = 3;
    } else if (cp <= 0x10FFFF) {
        b[0] = static_cast<unsigned char>(0xF0 | cp >> 18);
        b[1] = static_cast<unsigned char>(0x80 | (cp >> 12 & 0x3F));
        b[2] = static_cast<unsigned char>(0x80 | (cp >> 6 & 0x3F));
        b[3] = static_cast<unsigned char>(0x80 | (cp & 0x3F));
        n = 4;
    } else {
        b[0] = '?';
        n = 1;
    }
    if (buf) memcpy(buf, b, size_t(n));
    return n;
}

void utf16_put_unit(char *buf, uint16_t unit, int32_t order)
{
    auto hi = static_cast<char>(unit >> 8), lo = static_cast<char>(unit & 0xFF);
    buf[0] = order % 2 == 0 ? hi : lo;
    buf[1] = order % 2 == 0 ? lo : hi;
}

const char *str_skip_utf8_bom(const char *text)
{
    if (text && strncmp(text, "\xEF\xBB\xBF", 3) == 0) return text + 3;
    return text;
}
