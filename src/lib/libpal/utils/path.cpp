// Path texts: tests, normalisation, resolution, joining and splitting.
#include "libpal/utils/path.h"

#include <strings.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "libpal/log/log2.h"
#include "libpal/env/env.h"
#include "libpal/hash/hash_misc.h"
#include "libpal/memory/mem.h"
#include "libpal/os/assert.h"
#include "libpal/os/posix/os_user.h"
#include "libpal/string/str_codec.h"
#include "libpal/string/str_escape.h"
#include "libpal/string/str_expand.h"
#include "libpal/string/str_glob.h"
#include "libpal/string/str_quote.h"
#include "libpal/string/str_safe.h"
#include "libpal/string/str_tools.h"

namespace
{

bool is_sep(char c)
{
    return c == '/' || c == '\\';
}

bool is_alpha(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// A letter and ':' first.
bool has_drive(const char *p)
{
    return is_alpha(p[0]) && p[1] == ':';
}

void to_slashes(char *p)
{
    for (; *p; ++p)
        if (*p == '\\') *p = '/';
}

// A working copy of up to PATH_BUF_SIZE bytes; ok is false when the text did
// not fit (the copy is then "").
struct work_copy {
    char buf[PATH_BUF_SIZE];
    bool ok;
    explicit work_copy(const char *src)
    {
        size_t n = src ? strlen(src) : 0;
        ok = n < sizeof buf;
        if (ok)
            memcpy(buf, src ? src : "", n + 1);
        else
            buf[0] = '\0';
    }
};

// The last separator of path, or NULL.
const char *last_sep(const char *path)
{
    const char *s = nullptr;
    for (const char *p = path; *p; ++p)
        if (is_sep(*p)) s = p;
    return s;
}

// Normaliser core. With strict, a ".." above the root of an absolute path
// fails instead of being dropped.
bool normalize_core(char *out, size_t size, const char *path, bool strict)
{
    struct entry {
        size_t pos;
        bool dotdot;
    };
    entry stack[PATH_MAX_COMPONENTS];
    int32_t depth = 0;
    size_t o = 0;
    // Keeps one byte for the terminator.
    auto room = [&](size_t n) { return o + n < size; };

    bool absolute = path[0] == '/';
    if (absolute) {
        if (!room(1)) return false;
        out[o++] = '/';
    }
    const char *p = path;
    while (*p) {
        while (*p == '/')
            ++p;
        if (!*p) break;
        const char *q = p;
        while (*q && *q != '/')
            ++q;
        size_t len = size_t(q - p);
        bool more = *q == '/';
        if (len == 1 && p[0] == '.') {
            p = q;
            continue;
        }
        bool dotdot = len == 2 && p[0] == '.' && p[1] == '.';
        if (dotdot && depth > 0 && !stack[depth - 1].dotdot) {
            o = stack[--depth].pos;
        } else if (dotdot && absolute) {
            if (strict) return false;
        } else {
            if (depth == PATH_MAX_COMPONENTS) return false;
            if (!room(len + (more ? 1 : 0))) return false;
            stack[depth++] = {o, dotdot};
            memcpy(out + o, p, len);
            o += len;
            if (more) out[o++] = '/';
        }
        p = q;
    }
    if (o > 1 && out[o - 1] == '/') --o;
    if (o == 0) {
        if (!room(1)) return false;
        out[o++] = '.';
    }
    out[o] = '\0';
    return true;
}

// A bounded print's result says the whole text fitted.
bool printed(int32_t n, size_t size)
{
    return n >= 0 && size_t(n) < size;
}

char *fail_out(char *out, size_t size)
{
    if (out && size) out[0] = '\0';
    return nullptr;
}

} // namespace

// ---- tests ----

bool path_is_absolute(const char *path)
{
    PL_CHK_ASSERT(path, false);
    if (is_sep(path[0]) || has_drive(path)) return true;
    return strstr(path, "://") || strstr(path, ":\\\\");
}

bool path_is_relative(const char *path)
{
    if (!path) return false;
    const char *p = path;
    while (isalnum(static_cast<unsigned char>(*p)) || *p == '+' || *p == '-' || *p == '.')
        ++p;
    if (p > path && strncmp(p, "://", 3) == 0) return false;
    if (is_sep(path[0])) return false;
    if (has_drive(path) && is_sep(path[2])) return false;
    return true;
}

bool path_is_root(const char *path)
{
    if (!path) return false;
    work_copy w(path);
    if (!w.ok) return false;
    to_slashes(w.buf);
    for (const char *r : {"//./", "//?/", "///", "//", "/"})
        if (strcmp(w.buf, r) == 0) return true;
    return false;
}

bool path_is_win(const char *path)
{
    if (!path) return false;
    return (path[0] && path[1] == ':') || path[0] == '\\';
}

bool path_has_no_sep(const char *path)
{
    return path && !last_sep(path);
}

bool path_has_tail_sep(const char *path)
{
    if (!path || !path[0]) return false;
    return is_sep(path[strlen(path) - 1]);
}

bool path_has_head_sep(const char *path)
{
    return path && is_sep(path[0]);
}

bool path_is_same_dir(const char *a, const char *b)
{
    if (!a || !b) return false;
    work_copy wa(a), wb(b);
    path_to_unix(path_get_dir(wa.buf));
    path_to_unix(path_get_dir(wb.buf));
    return strcmp(wa.buf, wb.buf) == 0;
}

int32_t path_cmp_imp(const char *a, const char *b, bool nocase)
{
    work_copy wa(a), wb(b);
    path_to_unix(wa.buf);
    path_to_unix(wb.buf);
    return nocase ? strcasecmp(wa.buf, wb.buf) : strcmp(wa.buf, wb.buf);
}

int32_t path_cmp(const char *a, const char *b)
{
    return path_cmp_imp(a, b, false);
}

int32_t path_casecmp(const char *a, const char *b)
{
    return path_cmp_imp(a, b, true);
}

// ---- in-place edits ----

char *path_to_unix(char *path)
{
    if (!path) return path;
    str_trim(path);
    str_unquote(path);
    to_slashes(path);
    if (path[0] && str_is_all_chr(path, '/')) {
        path[1] = '\0';
        return path;
    }
    if (strncmp(path, "file://", 7) == 0) memmove(path, path + 7, strlen(path + 7) + 1);
    path_squeeze_slash(path);
    return str_trim(path);
}

char *path_squeeze_sep(char *path, char sep)
{
    if (!path) return path;
    char other = sep == '/' ? '\\' : '/';
    str_replace_chr(path, other, sep);
    return str_squeeze_chr(path, sep);
}

char *path_squeeze_slash(char *path)
{
    return path_squeeze_sep(path, '/');
}

wchar_t *path_squeeze_wsep(wchar_t *path)
{
    if (!path) return path;
    wchar_t *o = path;
    for (const wchar_t *p = path; *p; ++p) {
        wchar_t c = *p == L'/' ? L'\\' : *p;
        if (c == L'\\' && o > path && o[-1] == L'\\') continue;
        *o++ = c;
    }
    *o = 0;
    return path;
}

char *path_dirname(char *path)
{
    if (!path) return path;
    if (const char *s = last_sep(path)) path[s - path] = '\0';
    return path;
}

char *path_get_dir(char *path)
{
    if (!path) return path;
    const char *s = last_sep(path);
    path[s ? s - path + 1 : 0] = '\0';
    return path;
}

char *path_del_ext(char *path)
{
    if (!path) return path;
    const char *s = last_sep(path);
    char *dot = strrchr(s ? path + (s - path) + 1 : path, '.');
    if (dot) *dot = '\0';
    return path;
}

char *path_del_tail_sep(char *path)
{
    if (path_has_tail_sep(path)) path[strlen(path) - 1] = '\0';
    return path;
}

char *path_strip_dot_tail(char *path)
{
    if (!path) return nullptr;
    size_t n = strlen(path);
    if (strcmp(path, ".") == 0) return path;
    if (n >= 2 && is_sep(path[n - 2]) && path[n - 1] == '.') {
        path[n - 2] = '\0';
        return path;
    }
    if (n >= 3 && is_sep(path[n - 3]) && path[n - 2] == '.' && path[n - 1] == '.') {
        if (n == 3)
            path[1] = '\0'; // "/.." is the root
        else if (n == 5 && has_drive(path))
            path[3] = '\0'; // 'C:/..' is the drive root
        else
            path[n - 3] = '\0';
    }
    return path;
}

char *path_drive_to_root(char *path, size_t size)
{
    if (!path || !size) return path;
    work_copy w(path);
    if (!w.ok || !w.buf[0] || !printed(str_sprintf_s(path, size, "/%s", w.buf), size)) {
        path[0] = '\0';
        return path;
    }
    if (strlen(w.buf) >= 2) path[2] = '_';
    return path;
}

char *path_map_drive(char *path, size_t size)
{
    if (!path) return path;
    str_trim(path);
    to_slashes(path);
    str_squeeze_chr(path, '/');
    if (pl_glob_match_list(path, "/?:*"))
        path[2] = '_';
    else if (pl_glob_match_list(path, "?:*"))
        path_drive_to_root(path, size);
    return path;
}

char *path_add_sep_not_exist_tail2(char *path, size_t size, char c)
{
    if (!path) return path;
    size_t n = strlen(path);
    if (n && is_sep(path[n - 1])) return path;
    if (n + 2 > size) {
        errno = ERANGE;
        return path;
    }
    path[n] = c;
    path[n + 1] = '\0';
    return path;
}

char *path_add_sep_not_exist_tail(char *path, size_t size)
{
    return path_add_sep_not_exist_tail2(path, size, '/');
}

// ---- pointers ----

const char *path_basename(const char *path)
{
    if (!path) return path;
    const char *s = last_sep(path);
    return s ? s + 1 : path;
}

const char *path_get_ext(const char *path)
{
    if (!path || !path[0]) return "";
    const char *name = path_basename(path);
    const char *dot = strrchr(name, '.');
    if (!dot || dot == name || !dot[1]) return "";
    return dot + 1;
}

// ---- copies ----

char *path_get_dir_static(const char *path)
{
    static thread_local char buf[PATH_BUF_SIZE];
    str_safecopy(buf, sizeof buf, path);
    return path_get_dir(buf);
}

char *path_get_stem(const char *path, char *dst, size_t dst_len)
{
    PL_ASSERT(dst != nullptr && dst_len > 0);
    work_copy w(path);
    path_to_unix(w.buf);
    const char *name = path_basename(w.buf);
    const char *dot = strrchr(name, '.');
    size_t n = dot ? size_t(dot - name) : strlen(name);
    if (n > dst_len - 1) n = dst_len - 1;
    memcpy(dst, name, n);
    dst[n] = '\0';
    return dst;
}

char *path_to_unix_buf(const char *path, char *buf, size_t len)
{
    str_safecopy(buf, len, path);
    return path_to_unix(buf);
}

char *path_map_drive_buf(const char *path, char *buf, size_t len)
{
    str_safecopy(buf, len, path);
    return path_map_drive(buf, len);
}

int32_t path_sep_count(const char *path)
{
    int32_t n = 0;
    for (const char *p = path ? path : ""; *p; ++p)
        if (is_sep(*p)) ++n;
    return n;
}

char *path_realpath(const char *path, char *out)
{
    PL_ASSERT(out != nullptr);
    static_assert(PATH_BUF_SIZE >= PATH_MAX);
    if (!path || !realpath(path, out)) return fail_out(out, 1);
    return out;
}

namespace
{

char *add_name_imp(char *buf, size_t size, const char *name)
{
    if (!path_has_tail_sep(buf) && str_safecat(buf, size, "/") != 0) return buf;
    if (!name) return buf;
    if (is_sep(name[0])) ++name;
    str_safecat(buf, size, name);
    return buf;
}

} // namespace

char *path_add_name(char *buf, size_t size, const char *name)
{
    return add_name_imp(buf, size, name);
}

char *path_cat_name(char *buf, size_t size, const char *name)
{
    return add_name_imp(buf, size, name);
}

char *path_add_names(char *buf, size_t size, ...)
{
    va_list ap;
    va_start(ap, size);
    while (const char *name = va_arg(ap, const char *))
        path_cat_name(buf, size, name);
    va_end(ap);
    return buf;
}

char *path_join_imp(char *buf, size_t size, const char *base, const char *name)
{
    bool empty_base = !base || !base[0];
    if (str_safecopy(buf, size, base) != 0 && !empty_base) return buf;
    return add_name_imp(buf, size, name);
}

char *path_join(char *buf, size_t size, const char *base, const char *name)
{
    return path_join_imp(buf, size, base, name);
}

char *path_build_unescape_name(char *buf, size_t len, const char *dir, const char *escaped)
{
    PL_ASSERT(buf != nullptr && len > 0);
    buf[0] = '\0';
    // Without a directory the name would become a path of its own.
    if (!dir || !dir[0]) return buf;
    if (str_safecopy(buf, len, dir) != 0) return buf;
    if (!escaped || !escaped[0]) return buf;
    if (!path_has_tail_sep(buf) && str_safecat(buf, len, "/") != 0) return buf;

    std::vector<char> name(PATH_BUF_SIZE);
    size_t decoded = 0;
    str_unescape_cstr_buf(escaped, name.data(), name.size(), &decoded);
    const char *n = name.data();
    size_t n_len = strlen(n);
    // The decoded name must stay below the directory: no embedded NUL and no
    // ".." component.
    bool refuse = n_len == 0 || n_len + 1 != decoded;
    for (const char *p = n; !refuse && *p;) {
        const char *q = p;
        while (*q && !is_sep(*q))
            ++q;
        if (q - p == 2 && p[0] == '.' && p[1] == '.') refuse = true;
        p = *q ? q + 1 : q;
    }
    if (refuse) {
        buf[0] = '\0';
        return buf;
    }
    size_t have = strlen(buf);
    if (len < have + decoded + 1) {
        log_error("path=[%s] escape_name=[%s] error: too long!!", dir, escaped);
        pl_dump_stack();
        buf[0] = '\0';
        return buf;
    }
    if (is_sep(n[0])) ++n;
    memcpy(buf + have, n, strlen(n) + 1);
    return buf;
}

char *path_normalize_imp(char *out, size_t size, const char *path)
{
    if (!out || !path || !size) return fail_out(out, size);
    if (!normalize_core(out, size, path, false)) return fail_out(out, size);
    return out;
}

char *path_normalize(char *out, size_t size, const char *path)
{
    if (!out || !path || !size) return fail_out(out, size);
    work_copy w(path);
    if (!w.ok) return fail_out(out, size);
    char *t = str_trim(w.buf);
    to_slashes(t);
    if (strncmp(t, "///", 3) == 0 && t[3] && t[3] != '/') {
        // A session name: "///" name, then a path that stays below it.
        const char *name = t + 3;
        const char *rest = strchr(name, '/');
        size_t name_len = rest ? size_t(rest - name) : strlen(name);
        if ((name_len == 1 && name[0] == '.') ||
            (name_len == 2 && name[0] == '.' && name[1] == '.'))
            return fail_out(out, size);
        char norm[PATH_BUF_SIZE];
        if (!normalize_core(norm, sizeof norm, rest ? rest : "/", true)) return fail_out(out, size);
        const char *tail = strcmp(norm, "/") == 0 ? "" : norm;
        if (!printed(str_sprintf_s(out, size, "///%.*s%s", int(name_len), name, tail), size))
            return fail_out(out, size);
        return out;
    }
    bool had_text = t[0] != '\0';
    path_map_drive(w.buf, sizeof w.buf);
    if (had_text && !w.buf[0]) return fail_out(out, size);
    return path_normalize_imp(out, size, w.buf);
}

namespace
{

// The home directory for "~": HOME, else the user database.
bool home_dir(char *buf, size_t size)
{
    const char *home = os_getenv("HOME");
    if (home && home[0]) return str_safecopy(buf, size, home) == 0;
    return os_user_home_dir(buf, size) == 0;
}

} // namespace

char *path_resolve_mode(int32_t mode, const char *path, const char *base, char *out, size_t size)
{
    if (!out || !size) return nullptr;
    out[0] = '\0';
    if (!path) return nullptr;

    // A bare drive stands for its root.
    if (mode == 0 && has_drive(path) && !path[2]) {
        if (str_safecopy(out, size, path) != 0) return fail_out(out, size);
        return out;
    }
    std::vector<char> work(PATH_BUF_SIZE);
    char *w = work.data();
    bool fits;
    if (path_is_absolute(path)) {
        fits = str_safecopy(w, PATH_BUF_SIZE, path) == 0;
    } else if (path[0] == '~' && (!path[1] || is_sep(path[1]))) {
        // "~" and "~/..." only: "~name" is an ordinary name.
        char home[PATH_BUF_SIZE];
        fits = home_dir(home, sizeof home) &&
               printed(str_sprintf_s(w, PATH_BUF_SIZE, "%s%s", home, path + 1), PATH_BUF_SIZE);
    } else {
        char cwd[PATH_BUF_SIZE];
        if (!base) base = getcwd(cwd, sizeof cwd);
        fits = base && path_join_imp(w, PATH_BUF_SIZE, base, path)[0];
    }

    char *dst = out;
    size_t dst_size = size;
    if (fits) {
        if (mode == 1) {
            path_map_drive(w, PATH_BUF_SIZE);
        } else {
            path_to_unix(w);
            if (has_drive(w)) {
                // The drive prefix is kept; what follows is normalised as a
                // path from the drive's root.
                if (size < 3) return fail_out(out, size);
                out[0] = w[0];
                out[1] = ':';
                dst += 2;
                dst_size -= 2;
                memmove(w + 1, w + 2, strlen(w + 2) + 1);
                w[0] = '/';
            }
        }
        // Only a text from the root resolves: anything else would be taken
        // relative to some other directory by whoever opens it.
        if (w[0] == '/' && normalize_core(dst, dst_size, w, false)) return out;
    }
    log_error("path_normalize_imp [%s] error", w);
    pl_dump_stack();
    return fail_out(out, size);
}

char *path_resolve(const char *path, const char *base, char *out, size_t size)
{
    return path_resolve_mode(0, path, base, out, size);
}

char *path_resolve_map_drive(const char *path, const char *base, char *out, size_t size)
{
    return path_resolve_mode(1, path, base, out, size);
}

char *path_expand_dir(const char *text, char *buf, size_t len)
{
    str_expand_vars_buf(text, buf, len);
    path_to_unix(buf);
    return path_add_sep_not_exist_tail(buf, len);
}

char *path_set_guid_name(const char *path, char *buf)
{
    PL_ASSERT(buf != nullptr);
    if (str_safecopy(buf, PATH_BUF_SIZE, path) != 0) return buf;
    path_del_ext(buf);
    char guid[PL_GUID_MAX_STR];
    guid_new_str(guid, sizeof guid);
    if (strcat_printf(buf, PATH_BUF_SIZE, ".%s", guid) < 0) buf[0] = '\0';
    return buf;
}
