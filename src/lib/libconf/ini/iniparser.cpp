// The ini format: the line parser that keeps comments with the entries
// after them, the writer that quotes what would not read back, and the
// safe save through a synced temporary file and a rename.
#include "libconf/ini/iniparser.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <strings.h>
#include <new>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "libconf/conf_ptr.h"
#include "libpal/log/log2.h"
#include "libpal/memory/mem.h"
#include "libpal/os/os_file.h"
#include "libpal/os/os_file_util.h"
#include "libpal/os/os_stat.h"
#include "libpal/string/str_buf.h"
#include "libpal/string/str_ptr.h"
#include "libpal/vfile/yxfile.h"

namespace
{

int default_err(const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    int r = vfprintf(stderr, fmt, ap);
    va_end(ap);
    return r;
}

iniparser_err_fn err_print = default_err;
iniparser_decode_fn decode_hook = nullptr;

bool is_ws(char c)
{
    return c == ' ' || (c >= '\t' && c <= '\r');
}

// Removes trailing white space in place; the new length.
size_t rtrim(char *s, size_t n)
{
    while (n > 0 && is_ws(s[n - 1]))
        n--;
    s[n] = '\0';
    return n;
}

// Trims both ends in place; returns the new start.
char *trim(char *s)
{
    while (is_ws(*s))
        s++;
    rtrim(s, strlen(s));
    return s;
}

// ---- line sources: buffered streams (a leading byte-order mark skipped,
// CR LF read as LF) ----

char *yx_gets(char *buf, int32_t size, void *h)
{
    return yxfgets(buf, size, static_cast<yxfile *>(h));
}

bool yx_eof(void *h)
{
    return yxeof(static_cast<yxfile *>(h)) != 0;
}

// A read error fails the load: a part of a file must never be taken for
// all of it (a later save would drop the rest).
dictionary *load_stream(yxfile *f)
{
    ini_line_src src{f, yx_gets, yx_eof};
    dictionary *d = iniparser_load_all(&src);
    if (d && yxerror(f)) {
        dictionary_del(d);
        d = nullptr;
    }
    yxfclose(f);
    return d;
}

// ---- parsing ----

enum class line_kind { blank, comment, section, value, error };

// Classifies the trimmed line; key and val receive the parts.
line_kind parse_line(const char *line, std::string &key, std::string &val)
{
    if (!*line) return line_kind::blank;
    size_t len = strlen(line);
    if (line[0] == ';' || line[0] == '#') return line_kind::comment;
    char k[INI_LINE_SIZE];
    char v[INI_LINE_SIZE];
    if (line[0] == '[' && line[len - 1] == ']') {
        if (sscanf(line, "[%1023[^]]", k) != 1) return line_kind::error;
        key = trim(k);
        // A TAB would make the name read as a section and a key.
        return key.empty() || key.find('\t') != std::string::npos ? line_kind::error
                                                                  : line_kind::section;
    }
    if (sscanf(line, "%1023[^=] = \"%1023[^\"]\"", k, v) == 2 ||
        sscanf(line, "%1023[^=] = '%1023[^']'", k, v) == 2) {
        key = trim(k);
        val = v;
        return line_kind::value;
    }
    if (sscanf(line, "%1023[^=] = %1023[^;#]", k, v) == 2) {
        key = trim(k);
        const char *t = trim(v);
        if (strcmp(t, "\"\"") == 0 || strcmp(t, "''") == 0) t = "";
        val = t;
        return line_kind::value;
    }
    if (sscanf(line, "%1023[^=] = %1023[;#]", k, v) == 2 ||
        sscanf(line, "%1023[^=] %1023[=]", k, v) == 2) {
        key = trim(k);
        val.clear();
        return line_kind::value;
    }
    return line_kind::error;
}

} // namespace

void iniparser_set_decode_hook(iniparser_decode_fn fn)
{
    decode_hook = fn;
}

dictionary *iniparser_load_all(const ini_line_src *src)
{
    dictionary_ptr d(dictionary_new(0));
    const str_buf_ptr com(str_buf_new()); // the comment lines before the next entry
    if (!d || !com) return nullptr;
    char line[INI_LINE_SIZE];
    std::string section;
    std::string key;
    std::string val;
    std::string full;
    size_t pos = 0;
    line[0] = '\0';
    while (src->gets(line + pos, static_cast<int32_t>(sizeof line - pos), src->h)) {
        size_t len = strlen(line);
        if (len <= 1) {
            str_buf_cat(com.get(), "\n");
            pos = 0;
            continue;
        }
        if (line[len - 1] != '\n' && !src->eof(src->h)) {
            return nullptr; // longer than the line buffer
        }
        len = rtrim(line, len);
        if (len > 0 && line[len - 1] == '\\') {
            pos = len - 1;
            continue;
        }
        pos = 0;
        char copy[INI_LINE_SIZE];
        memcpy(copy, line, len + 1);
        const char *t = trim(copy);
        bool failed = false;
        switch (parse_line(t, key, val)) {
        case line_kind::blank:
            str_buf_cat(com.get(), "\n");
            break;
        case line_kind::comment: {
            // Indentation is kept; carriage returns in front are no part of it.
            const char *c = line;
            while (*c == '\r')
                c++;
            str_buf_append(com.get(), c, len - static_cast<size_t>(c - line));
            str_buf_cat(com.get(), "\n");
            break;
        }
        case line_kind::section:
            section = key;
            failed =
                dictionary_set(d.get(), section.c_str(), nullptr, str_buf_data(com.get())) != 0;
            str_buf_clear(com.get());
            break;
        case line_kind::value:
            full.assign(section).append(1, '\t').append(key);
            failed =
                dictionary_set(d.get(), full.c_str(), val.c_str(), str_buf_data(com.get())) != 0;
            str_buf_clear(com.get());
            break;
        case line_kind::error:
            break; // skipped; its comment waits for the next entry
        }
        if (failed) {
            log2_printf(nullptr, LOG_LV_ERR, LOG_TAG, __FILE__, __LINE__, __func__,
                        "memory allocation failure\n");
            break;
        }
    }
    dictionary_set_end(d.get(), str_buf_data(com.get()));
    return d.release();
}

dictionary *iniparser_load_str(const char *text)
{
    if (!text) return nullptr;
    yxfile *f = yxfopen_str(text);
    if (!f) {
        err_print("iniparser: cannot open [str]\n");
        return nullptr;
    }
    return load_stream(f);
}

dictionary *iniparser_load(const char *path)
{
    if (!path) return nullptr;
    size_t n = strlen(path);
    if (n >= 4 && strcasecmp(path + n - 4, ".dat") == 0) {
        if (!decode_hook) return nullptr;
        yxfile *f = yxfopen_drv(path, "rb", yxfile_local_drv());
        if (!f) {
            err_print("iniparser: cannot open %s\n", path);
            return nullptr;
        }
        std::string bytes;
        char chunk[65536];
        size_t got;
        while ((got = yxfread(chunk, 1, sizeof chunk, f)) > 0)
            bytes.append(chunk, got);
        yxfclose(f);
        bytes.push_back('\0');
        if (decode_hook(bytes.data(), bytes.size() - 1) != 0) return nullptr;
        bytes.back() = '\0';
        return iniparser_load_str(bytes.c_str());
    }
    yxfile *f = yxfopen_drv(path, "r", yxfile_local_drv());
    if (!f) {
        err_print("iniparser: cannot open %s\n", path);
        return nullptr;
    }
    return load_stream(f);
}

// ---- writing ----

int32_t iniparser_value_quote(const char *v)
{
    if (!v) return 0;
    if (strchr(v, '\n')) return -1;
    size_t n = strlen(v);
    if (n == 0) return 0;
    bool ws_ends = is_ws(v[0]) || is_ws(v[n - 1]);
    bool comment = strpbrk(v, ";#") != nullptr;
    bool lead = v[0] == '"' || v[0] == '\'';
    bool backslash = v[n - 1] == '\\';
    if (!ws_ends && !comment && !lead && !backslash) return 0;
    if (!strchr(v, '"')) return '"';
    if (!strchr(v, '\'')) return '\'';
    // Both quote kinds: the value as it is, with an empty comment that ends
    // the line, when the plain form reads it back (a leading quote char
    // then has to be doubled, as in ""x).
    if (ws_ends || comment) return -1;
    if (lead && !(n == 1 || (n > 2 && v[1] == v[0]))) return -1;
    return ';';
}

int32_t iniparser_check_entry(const char *sec, const char *key, const char *val)
{
    // Room of the longest line a key is written on ("\t<key> = <val>",
    // quotes) and of a header: both below the parser's line buffer.
    constexpr size_t max_line = INI_LINE_SIZE - 2;
    if (sec) {
        size_t n = strlen(sec);
        if (strpbrk(sec, "\r\n\t]") || (n && (is_ws(sec[0]) || is_ws(sec[n - 1]))) ||
            n + 2 > max_line)
            return -1;
    }
    if (key) {
        size_t n = strlen(key);
        if (n == 0 || strpbrk(key, "\r\n=") || is_ws(key[0]) || is_ws(key[n - 1]) ||
            key[0] == ';' || key[0] == '#' || key[0] == '[')
            return -1;
        size_t vn = val ? strlen(val) : 0;
        if (n + vn + 6 > max_line) return -1;
    }
    if (val && (strchr(val, '\r') || iniparser_value_quote(val) < 0)) return -1;
    return 0;
}

namespace
{

// The dump's text; any failed append fails the whole dump, so that a save
// never writes a part of the configuration.
struct dump_buf {
    str_buf *b;
    bool failed = false;

    void cat(const char *s) { failed |= str_buf_cat(b, s) != 0; }
    void chr(char c) { failed |= str_buf_add_chr(b, c) != 0; }
};

// The quote a value is written with on a line that starts with key: 0 for
// none. A line that would start with '[' and end with ']' reads as a
// header, so such a value is quoted as well.
int32_t quote_for(const char *key, const char *v)
{
    int32_t q = iniparser_value_quote(v);
    size_t n = strlen(v);
    if (q == 0 && key[0] == '[' && n && v[n - 1] == ']')
        q = !strchr(v, '"') ? '"' : !strchr(v, '\'') ? '\'' : ';';
    return q < 0 ? 0 : q; // a value that cannot be written was refused when it was set
}

void put_value(dump_buf &o, const char *v, int32_t q)
{
    if (q == ';') {
        o.cat(v);
        o.chr(';');
    } else if (q) {
        o.chr(static_cast<char>(q));
        o.cat(v);
        o.chr(static_cast<char>(q));
    } else {
        o.cat(v);
    }
}

void put_key_entry(dump_buf &o, const dictionary *d, int32_t i)
{
    if (d->comment[i]) o.cat(d->comment[i]);
    const char *k = strchr(d->key[i], '\t');
    k = k ? k + 1 : d->key[i];
    const char *v = d->val[i] ? d->val[i] : "";
    o.cat(k);
    o.chr('=');
    put_value(o, v, quote_for(k, v));
    o.chr('\n');
}

// A file without sections: "<stored key> = <value>" lines; one that would
// not fit the parser's line buffer so is written as "<key>=<value>".
void put_plain_entry(dump_buf &o, const dictionary *d, int32_t i)
{
    const char *stored = d->key[i];
    const char *k = stored[0] == '\t' ? stored + 1 : stored;
    const char *v = d->val[i] ? d->val[i] : "";
    int32_t q = quote_for(k, v);
    size_t line = strlen(stored) + 3 + strlen(v) + (q ? 2 : 0);
    if (line + 2 > INI_LINE_SIZE) {
        o.cat(k);
        o.chr('=');
    } else {
        o.cat(stored);
        o.cat(" = ");
    }
    put_value(o, v, q);
    o.chr('\n');
}

} // namespace

char *iniparser_dump(const dictionary *d)
{
    if (!d) return nullptr;
    dump_buf o{str_buf_new()};
    if (!o.b) return nullptr;
    try {
        // Key entries grouped by section, each group in slot order.
        std::unordered_map<std::string_view, std::vector<int32_t>> groups;
        std::vector<int32_t> sections;
        for (int32_t i = 0; i < d->size; i++) {
            const char *k = d->key[i];
            if (!k) continue;
            const char *tab = strchr(k, '\t');
            if (!tab)
                sections.push_back(i);
            else
                groups[std::string_view(k, static_cast<size_t>(tab - k))].push_back(i);
        }
        if (sections.empty()) {
            for (int32_t i = 0; i < d->size; i++)
                if (d->key[i]) put_plain_entry(o, d, i);
        } else {
            // Keys before the first header come first, with their comments.
            auto pre = groups.find(std::string_view());
            if (pre != groups.end())
                for (int32_t i : pre->second)
                    put_key_entry(o, d, i);
            bool first = true;
            for (int32_t s : sections) {
                if (d->comment[s])
                    o.cat(d->comment[s]);
                else if (!first)
                    o.chr('\n');
                first = false;
                o.chr('[');
                o.cat(d->key[s]);
                o.cat("]\n");
                auto g = groups.find(std::string_view(d->key[s]));
                if (g != groups.end())
                    for (int32_t i : g->second)
                        put_key_entry(o, d, i);
            }
            o.cat(d->end ? d->end : "\n");
        }
    } catch (const std::bad_alloc &) {
        o.failed = true;
    }
    if (o.failed) {
        str_buf_free(o.b);
        return nullptr;
    }
    return str_buf_detach_dup(o.b);
}

namespace
{

bool write_all(os_file *f, const char *p, size_t n)
{
    while (n > 0) {
        uint32_t chunk = n > (1u << 30) ? (1u << 30) : static_cast<uint32_t>(n);
        int32_t w = os_file_write(f, p, chunk);
        if (w <= 0) {
            if (w == 0) errno = EIO;
            return false;
        }
        p += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}

// Gives the new file the target's owner and mode. Without the owner (a
// process that may not give files away), the group and others lose their
// bits, so that nobody reads the file who could not read the target.
void take_target_attrs(os_file *f, const char *tmp, const char *path)
{
    struct stat st;
    if (stat(path, &st) != 0) return; // no target: the new file stays owner-only
    uint32_t mode = st.st_mode & 07777;
    struct stat mine;
    if (fstat(os_file_fd(f), &mine) == 0 &&
        (mine.st_uid != st.st_uid || mine.st_gid != st.st_gid)) {
        if (fchown(os_file_fd(f), st.st_uid, st.st_gid) != 0) {
            log2_printf(nullptr, LOG_LV_WARN | LOG_F_ERRNO, LOG_TAG, __FILE__, __LINE__, __func__,
                        "chown [%s] to %u:%u err: ", tmp, static_cast<unsigned>(st.st_uid),
                        static_cast<unsigned>(st.st_gid));
            mode &= ~07077u;
        }
    }
    if (fchmod(os_file_fd(f), mode) != 0)
        log2_printf(nullptr, LOG_LV_WARN | LOG_F_ERRNO, LOG_TAG, __FILE__, __LINE__, __func__,
                    "chmod [%s] err: ", tmp);
}

void sync_dir_of(const char *path)
{
    std::string dir(path);
    size_t slash = dir.rfind('/');
    dir = slash == std::string::npos ? "." : slash == 0 ? "/" : dir.substr(0, slash);
    int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    fsync(fd);
    close(fd);
}

} // namespace

int32_t iniparser_save(const dictionary *d, const char *path)
{
    if (!d || !path || !*path) return -1;
    const os_unique_str text(iniparser_dump(d));
    if (!text) return -1;
    char tmp[4096 + 32];
    os_file *f = os_file_create_unique(path, tmp, sizeof tmp);
    if (!f) {
        log2_printf(nullptr, LOG_LV_DBG | LOG_F_ERRNO, LOG_TAG, __FILE__, __LINE__, __func__,
                    "fopen [%s] err: ", path);
        return -1;
    }
    take_target_attrs(f, tmp, path);
    bool ok = write_all(f, "\xEF\xBB\xBF", 3) && write_all(f, text.get(), strlen(text.get()));
    if (ok && !os_file_fsync(f)) ok = false;
    if (!ok)
        log2_printf(nullptr, LOG_LV_DBG | LOG_F_ERRNO, LOG_TAG, __FILE__, __LINE__, __func__,
                    "write [%s] err: ", tmp);
    if (!os_file_close(f) && ok) {
        log2_printf(nullptr, LOG_LV_DBG | LOG_F_ERRNO, LOG_TAG, __FILE__, __LINE__, __func__,
                    "close [%s] err: ", tmp);
        ok = false;
    }
    if (!ok) {
        os_remove(tmp);
        return -1;
    }
    int32_t r = os_rename(tmp, path);
    if (r != 0) {
        log2_printf(nullptr, LOG_LV_DBG | LOG_F_ERRNO, LOG_TAG, __FILE__, __LINE__, __func__,
                    "rename [%s] to [%s] err: ", tmp, path);
        os_remove(tmp);
        return r < 0 ? r : -1;
    }
    sync_dir_of(path);
    return 0;
}
