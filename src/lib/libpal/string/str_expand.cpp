// Expansion of variable references in texts.
#include "libpal/string/str_expand.h"

#include <cstring>

#include "libpal/log/log2.h"
#include "libpal/env/env.h"
#include "libpal/memory/mem.h"
#include "libpal/string/str_buf.h"
#include "libpal/string/str_quote.h"
#include "libpal/string/str_safe.h"

namespace
{

// Chars that end a name written without braces.
bool ends_name(char c)
{
    return c == '$' || c == '-' || c == '/' || c == ':' || c == '=' || c == '\\';
}

// Literal runs are written straight from the input and names are gathered
// in a growable buffer, so no length of either loses text.
struct expander {
    const char *text;
    str_var_resolver_fn resolver;
    void *ctx;
    str_buf *out = nullptr;
    str_buf *name = nullptr;
    bool failed = false;

    bool init()
    {
        out = str_buf_new();
        name = str_buf_new();
        return out && name;
    }
    ~expander()
    {
        if (out) str_buf_free(out);
        if (name) str_buf_free(name);
    }
    void put(const char *p, size_t n)
    {
        if (n && str_buf_append(out, p, n) != 0) failed = true;
    }
    void put_name(const char *p, size_t n)
    {
        if (n && str_buf_append(name, p, n) != 0) failed = true;
    }
    const char *name_text() { return name->data; }
    bool name_empty() const { return name->len == 0; }
    void resolve()
    {
        if (!name_empty() && str_var_get(text, out, resolver, name->data, ctx) < 0) failed = true;
        str_buf_clear(name);
    }
    char *result()
    {
        if (failed) return nullptr;
        str_buf *b = out;
        out = nullptr;
        return str_buf_detach_dup(b);
    }
};

} // namespace

char *str_var_resolve_env(const char *name, void *)
{
    return os_getenv_dup(name);
}

char *str_var_resolve_glob(const char *, void *)
{
    return str_dup_glob_any();
}

int32_t str_var_get(const char *text, str_buf *out, str_var_resolver_fn resolver, const char *name,
                    void *ctx)
{
    char *value = resolver(name, ctx);
    if (value) {
        int32_t rc = str_buf_cat(out, value);
        os_free(value);
        return rc < 0 ? -1 : 0;
    }
    log_error("[%s] var=[%s] get_failed", text, name);
    if (str_buf_cat(out, "${") < 0 || str_buf_cat(out, name) < 0 || str_buf_cat(out, "}") < 0)
        return -1;
    return 1;
}

char *str_expand_vars_imp(const char *text, str_var_resolver_fn resolver, void *ctx)
{
    if (!text || !resolver) return nullptr;
    expander e{text, resolver, ctx};
    if (!e.init()) return nullptr;

    enum { TEXT, DOLLAR, BRACE } state = TEXT;
    const char *lit = text; // start of the pending literal run
    const char *p = text;
    for (; *p && !e.failed; ++p) {
        char c = *p;
        switch (state) {
        case TEXT:
            if (c == '$') {
                e.put(lit, size_t(p - lit));
                state = DOLLAR;
            }
            break;
        case DOLLAR:
            if (c == '{') {
                state = BRACE;
            } else if (!ends_name(c)) {
                e.put_name(p, 1);
            } else {
                e.resolve();
                if (c != '$') {
                    lit = p; // the ending char starts the next literal run
                    state = TEXT;
                }
            }
            break;
        case BRACE:
            if (c == '}') {
                e.resolve();
                lit = p + 1;
                state = TEXT;
            } else {
                e.put_name(p, 1);
            }
            break;
        }
    }
    switch (state) {
    case TEXT:
        e.put(lit, size_t(p - lit));
        break;
    case DOLLAR:
        e.resolve();
        break;
    case BRACE:
        log_error("[%s] syntax error", text);
        e.put("${", 2);
        e.put(e.name_text(), e.name->len);
        break;
    }
    return e.result();
}

char *str_expand_vars(const char *text)
{
    return str_expand_vars_imp(text, str_var_resolve_env, nullptr);
}

namespace
{

char *copy_out(char *expanded, char *buf, size_t len)
{
    if (!expanded) {
        if (buf && len) buf[0] = '\0';
        return buf;
    }
    str_safecopy(buf, len, expanded);
    os_free(expanded);
    return buf;
}

} // namespace

char *str_expand_vars_buf(const char *text, char *buf, size_t len)
{
    return copy_out(str_expand_vars(text), buf, len);
}

char *str_vars_to_glob_dup(const char *text)
{
    return str_expand_vars_imp(text, str_var_resolve_glob, nullptr);
}

char *str_vars_to_glob(const char *text, char *buf, size_t len)
{
    return copy_out(str_vars_to_glob_dup(text), buf, len);
}

char *str_expand_pct_vars_imp(const char *text, str_var_resolver_fn resolver, void *ctx)
{
    if (!text || !resolver) return nullptr;
    expander e{text, resolver, ctx};
    if (!e.init()) return nullptr;

    bool inside = false;
    const char *start = text; // start of the literal run or of the name
    const char *p = text;
    for (; *p && !e.failed; ++p) {
        if (*p != '%') continue;
        if (!inside) {
            e.put(start, size_t(p - start));
        } else if (p > start) {
            e.put_name(start, size_t(p - start));
            char *value = e.failed ? nullptr : resolver(e.name_text(), ctx);
            if (value) {
                e.put(value, strlen(value));
                os_free(value);
            } else {
                e.put(start - 1, size_t(p - start) + 2); // "%NAME%" as written
            }
            str_buf_clear(e.name);
        }
        inside = !inside;
        start = p + 1;
    }
    if (inside)
        e.put(start - 1, size_t(p - start) + 1);
    else
        e.put(start, size_t(p - start));
    return e.result();
}

char *str_expand_pct_vars(const char *text)
{
    return str_expand_pct_vars_imp(text, str_var_resolve_env, nullptr);
}

char *str_expand_pct_vars_buf(const char *text, char *buf, size_t len)
{
    return copy_out(str_expand_pct_vars(text), buf, len);
}
