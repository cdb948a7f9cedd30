// Bounded copy, append and print into caller buffers, and the safe_
// allocation family.
#include "libpal/string/str_safe.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "libpal/log/log2.h"
#include "libpal/memory/mem.h"
#include "libpal/os/assert.h"

// Programming errors of the bounded functions: logged with the expression
// text, then the trap.
#define STR_ASSERT(expr, text)                                                                     \
    do {                                                                                           \
        if (__builtin_expect(!(expr), 0)) {                                                        \
            log2_printf(nullptr, LOG_LV_ERR, LOG_TAG, __FILE__, __LINE__, __func__,                \
                        "expr[%s]: %s\n", "_Expr_val", text);                                      \
            pl_assert_trap();                                                                      \
        }                                                                                          \
    } while (0)

#define STR_CHECK_DST(dst, size)                                                                   \
    STR_ASSERT((dst) != nullptr && (size) > 0, "(dest) != NULL && (size) > 0")

// The overflow line tells the sizes only: the source may be a password or
// key. It names the core that found the overflow.
static int32_t str_overflow(char *dst, size_t size, size_t need, int32_t line, const char *func)
{
    dst[0] = '\0';
    if (log2_enabled(LOG_LV_ERR))
        log2_printf(nullptr, LOG_LV_ERR, LOG_TAG, __FILE__, line, func,
                    "buf_size=%zu need_size=%zu\n", size, need);
    pl_dump_stack();
    errno = ERANGE;
    return ERANGE;
}

int32_t str_safecopy_imp(char *dst, size_t size, const char *src, ptrdiff_t n, int32_t mode)
{
    if (dst == src) return 0;
    STR_CHECK_DST(dst, size);
    if (!src) dst[0] = '\0';
    STR_ASSERT(src != nullptr, "(src) != NULL");
    size_t len;
    if (n < 0) {
        len = strnlen(src, size);
        if (len < size) {
            memmove(dst, src, len + 1);
            return 0;
        }
    } else {
        len = static_cast<size_t>(n);
        if (len < size) {
            memmove(dst, src, len);
            dst[len] = '\0';
            return 0;
        }
    }
    if (mode == STR_MODE_TRUNC) {
        memmove(dst, src, size - 1);
        dst[size - 1] = '\0';
        return 0;
    }
    size_t need = (n < 0 ? strlen(src) : len) + 1;
    return str_overflow(dst, size, need, __LINE__, __func__);
}

int32_t str_safecopy(char *dst, size_t size, const char *src)
{
    return str_safecopy_imp(dst, size, src, -1, STR_MODE_ERROR);
}

int32_t str_safecopy_trunc(char *dst, size_t size, const char *src)
{
    return str_safecopy_imp(dst, size, src, -1, STR_MODE_TRUNC);
}

int32_t str_safecopy_n(char *dst, size_t size, const char *src, size_t n)
{
    STR_ASSERT(n <= PTRDIFF_MAX, "(n) <= PTRDIFF_MAX");
    return str_safecopy_imp(dst, size, src, static_cast<ptrdiff_t>(n), STR_MODE_ERROR);
}

size_t str_safecopy_len(char *dst, size_t size, const char *src)
{
    str_safecopy_trunc(dst, size, src);
    return strlen(dst);
}

int32_t str_safecat_imp(char *dst, size_t size, const char *src, ptrdiff_t n, int32_t mode)
{
    STR_CHECK_DST(dst, size);
    if (!src) dst[0] = '\0';
    STR_ASSERT(src != nullptr, "(src) != NULL");
    const char *end = static_cast<const char *>(memchr(dst, '\0', size));
    if (!end) dst[0] = '\0';
    STR_ASSERT(end != nullptr, "(\"String is not null terminated\" && 0)");
    size_t pos = static_cast<size_t>(end - dst);
    size_t room = size - pos;
    size_t len;
    if (n < 0) {
        len = strnlen(src, room);
        if (len < room) {
            memmove(dst + pos, src, len + 1);
            return 0;
        }
    } else {
        len = static_cast<size_t>(n);
        if (len < room) {
            memmove(dst + pos, src, len);
            dst[pos + len] = '\0';
            return 0;
        }
    }
    if (mode == STR_MODE_TRUNC) {
        memmove(dst + pos, src, room - 1);
        dst[size - 1] = '\0';
        return 0;
    }
    size_t need = pos + (n < 0 ? strlen(src) : len) + 1;
    return str_overflow(dst, size, need, __LINE__, __func__);
}

int32_t str_safecat(char *dst, size_t size, const char *src)
{
    return str_safecat_imp(dst, size, src, -1, STR_MODE_ERROR);
}

int32_t str_safecat_trunc(char *dst, size_t size, const char *src)
{
    return str_safecat_imp(dst, size, src, -1, STR_MODE_TRUNC);
}

int32_t str_safecat_n(char *dst, size_t size, const char *src, size_t n)
{
    STR_ASSERT(n <= PTRDIFF_MAX, "(n) <= PTRDIFF_MAX");
    return str_safecat_imp(dst, size, src, static_cast<ptrdiff_t>(n), STR_MODE_ERROR);
}

int32_t str_safecat_chr(char *dst, size_t size, char c)
{
    return str_safecat_imp(dst, size, &c, 1, STR_MODE_ERROR);
}

int32_t str_vsprintf_s_imp(char *dst, size_t size, const char *fmt, va_list ap, int32_t mode)
{
    STR_CHECK_DST(dst, size);
    int n = vsnprintf(dst, size, fmt, ap);
    if (n < 0) {
        int eno = errno;
        dst[0] = '\0';
        log_error("buf_size=%zu fmt=[%s] eno=[%d] [%s]\n", size, fmt, eno, strerror(eno));
        pl_dump_stack();
        errno = eno;
        return n;
    }
    if (static_cast<size_t>(n) < size) return n;
    if (mode == STR_MODE_TRUNC)
        return static_cast<int32_t>(size - 1 > INT32_MAX ? INT32_MAX : size - 1);
    dst[0] = '\0';
    log_error("buf_size=%zu need_size=%zu fmt=[%s]\n", size, static_cast<size_t>(n) + 1, fmt);
    pl_dump_stack();
    return n;
}

int32_t str_vsprintf_s(char *dst, size_t size, const char *fmt, va_list ap)
{
    return str_vsprintf_s_imp(dst, size, fmt, ap, STR_MODE_ERROR);
}

int32_t str_vsprintf_s2(char *dst, size_t size, const char *fmt, va_list ap)
{
    return str_vsprintf_s_imp(dst, size, fmt, ap, STR_MODE_TRUNC);
}

int32_t str_sprintf_s(char *dst, size_t size, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    int32_t n = str_vsprintf_s_imp(dst, size, fmt, ap, STR_MODE_ERROR);
    va_end(ap);
    return n;
}

int32_t str_sprintf_s2(char *dst, size_t size, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    int32_t n = str_vsprintf_s_imp(dst, size, fmt, ap, STR_MODE_TRUNC);
    va_end(ap);
    return n;
}

int32_t strcat_vprintf(char *dst, size_t size, const char *fmt, va_list ap, int32_t mode)
{
    STR_CHECK_DST(dst, size);
    size_t pos = strnlen(dst, size);
    if (pos >= size) return -1;
    size_t room = size - pos;
    int32_t n = str_vsprintf_s_imp(dst + pos, room, fmt, ap, mode);
    if (n < 0 || static_cast<size_t>(n) >= room) return -1;
    size_t total = pos + static_cast<size_t>(n);
    return total > INT32_MAX ? INT32_MAX : static_cast<int32_t>(total);
}

int32_t strcat_printf(char *dst, size_t size, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    int32_t n = strcat_vprintf(dst, size, fmt, ap, STR_MODE_ERROR);
    va_end(ap);
    return n;
}

int32_t strcat_printf2(char *dst, size_t size, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    int32_t n = strcat_vprintf(dst, size, fmt, ap, STR_MODE_TRUNC);
    va_end(ap);
    return n;
}

// The safe_ family never returns on failure. The crit record ends the
// process by itself; when the log filters or has shut down, the process
// ends here all the same, since callers never test for NULL.
[[noreturn]] static void safe_bail_out()
{
    os_exit(1);
}

void *safe_malloc(size_t size)
{
    void *p = os_malloc(size);
    if (!p) {
        log_crit("Failed to malloc %zu bytes of memory: %s. Bailing out", size, strerror(errno));
        safe_bail_out();
    }
    memset(p, 0, size);
    return p;
}

void *safe_calloc(size_t n, size_t size)
{
    void *p = os_calloc(n, size);
    if (!p) {
        log_crit("Failed to calloc %zu-%zu bytes of memory: %s. Bailing out", n, size,
                 strerror(errno));
        safe_bail_out();
    }
    return p;
}

void *safe_realloc(void *p, size_t size)
{
    void *n = os_realloc(p, size);
    if (!n) {
        log_crit("Failed to realloc buffer to %zu bytes of memory: %s. Bailing out", size,
                 strerror(errno));
        safe_bail_out();
    }
    return n;
}

char *safe_strdup(const char *s)
{
    if (!s) {
        log_crit("safe_strdup called with NULL which would have crashed strdup. Bailing out");
        safe_bail_out();
    }
    char *p = os_strdup(s);
    if (!p) {
        log_crit("Failed to duplicate a string: %s. Bailing out", strerror(errno));
        safe_bail_out();
    }
    return p;
}

int32_t safe_vasprintf(char **out, const char *fmt, va_list ap)
{
    int32_t n = os_vasprintf(out, fmt, ap);
    if (n < 0) {
        log_crit("Failed to vasprintf: %s. Bailing out", strerror(errno));
        safe_bail_out();
    }
    return n;
}

int32_t safe_asprintf(char **out, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    int32_t n = safe_vasprintf(out, fmt, ap);
    va_end(ap);
    return n;
}
