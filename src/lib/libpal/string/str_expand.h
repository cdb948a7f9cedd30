// Expansion of variable references in texts: '${NAME}' and '$NAME' in the
// Unix manner, '%NAME%' in the Windows manner.
#pragma once

#include <cstddef>
#include <cstdint>

struct str_buf;

// Gives the value of a name as a new os_malloc text, or NULL when the name
// has none. The expander frees every text it gets.
using str_var_resolver_fn = char *(*)(const char *name, void *ctx);

// Resolvers: the process environment, and "?*" for every name.
char *str_var_resolve_env(const char *name, void *ctx);
char *str_var_resolve_glob(const char *name, void *ctx);

// Expands the "$" references of text (see the state machine in the source).
// A name without a value comes out as '${NAME}', whatever form it was
// written in. The result is a new os_malloc text ("" rather than NULL when
// empty), or NULL when memory runs out or text is NULL.
char *str_expand_vars_imp(const char *text, str_var_resolver_fn resolver, void *ctx);
// Appends the value of name to out, or '${name}' after logging the failure
// with the whole text. 0 when a value was found, 1 when not, -1 when out
// could not grow.
int32_t str_var_get(const char *text, str_buf *out, str_var_resolver_fn resolver, const char *name,
                    void *ctx);
char *str_expand_vars(const char *text);
// Into (buf, len); an expansion that does not fit leaves buf "" (logged).
char *str_expand_vars_buf(const char *text, char *buf, size_t len);
// Every reference becomes "?*": a file-name pattern of the names the text
// may expand to.
char *str_vars_to_glob_dup(const char *text);
char *str_vars_to_glob(const char *text, char *buf, size_t len);

// Expands '%NAME%' references; '%%' writes nothing, and a name without a
// value stays as '%NAME%'.
char *str_expand_pct_vars_imp(const char *text, str_var_resolver_fn resolver, void *ctx);
char *str_expand_pct_vars(const char *text);
char *str_expand_pct_vars_buf(const char *text, char *buf, size_t len);
