// Splitting command lines into argument vectors.
#include "libpal/string/str_cmdline.h"

#include <cerrno>
#include <cstring>

#include "libpal/memory/mem.h"

namespace {

bool is_blank(char c)
{
    return c == ' ' || c == '\t';
}

bool is_quote(char c)
{
    return c == '"' || c == '\'';
}

// Writes argument bytes into buf when it is given, else only counts them.
struct arg_sink {
    char **argv;
    char *buf;
    size_t used = 0;
    int32_t args = 0;
    void begin()
    {
        if (argv) argv[args] = buf + used;
        ++args;
    }
    void put(char c)
    {
        if (buf) buf[used] = c;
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
    if (!line) {
        errno = EINVAL;
        return -1;
    }
    arg_sink out{argv, buf};
    const char *p = line;

    // the first argument: quote chars toggle and are dropped
    out.begin();
    bool quoted = false;
    for (; *p; ++p) {
        if (is_quote(*p))
            quoted = !quoted;
        else if (is_blank(*p) && !quoted)
            break;
        else
            out.put(*p);
    }
    out.end();

    for (;;) {
        while (is_blank(*p))
            ++p;
        if (!*p) break;
        out.begin();
        quoted = false;
        for (;;) {
            char c = *p;
            if (c == '\\') {
                size_t n = 0;
                while (p[n] == '\\')
                    ++n;
                if (!is_quote(p[n])) {
                    out.put_n('\\', n);
                    p += n;
                    continue;
                }
                out.put_n('\\', n / 2);
                p += n;
                if (n % 2) {
                    out.put(*p++);
                    continue;
                }
                c = *p;
            }
            if (is_quote(c)) {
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
            out.put(c);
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
