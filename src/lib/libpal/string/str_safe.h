// Bounded copy, append and print into caller buffers, and the safe_
// allocation family that ends the process when memory runs out.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>

// mode for the *_imp cores
enum : int32_t {
    STR_MODE_TRUNC = 0, // cut the text to fit
    STR_MODE_ERROR = 1, // overflow empties dst, errno 34, result 34 / needed length
};

int32_t str_safecopy_imp(char *dst, size_t size, const char *src, ptrdiff_t n, int32_t mode);
int32_t str_safecopy(char *dst, size_t size, const char *src);
int32_t str_safecopy_trunc(char *dst, size_t size, const char *src);
int32_t str_safecopy_n(char *dst, size_t size, const char *src, size_t n);
size_t str_safecopy_len(char *dst, size_t size, const char *src);

int32_t str_safecat_imp(char *dst, size_t size, const char *src, ptrdiff_t n, int32_t mode);
int32_t str_safecat(char *dst, size_t size, const char *src);
int32_t str_safecat_trunc(char *dst, size_t size, const char *src);
int32_t str_safecat_n(char *dst, size_t size, const char *src, size_t n);
int32_t str_safecat_chr(char *dst, size_t size, char c);

int32_t str_vsprintf_s_imp(char *dst, size_t size, const char *fmt, va_list ap, int32_t mode)
    __attribute__((format(printf, 3, 0)));
int32_t str_vsprintf_s(char *dst, size_t size, const char *fmt, va_list ap)
    __attribute__((format(printf, 3, 0)));
int32_t str_vsprintf_s2(char *dst, size_t size, const char *fmt, va_list ap)
    __attribute__((format(printf, 3, 0)));
int32_t str_sprintf_s(char *dst, size_t size, const char *fmt, ...)
    __attribute__((format(printf, 3, 4)));
int32_t str_sprintf_s2(char *dst, size_t size, const char *fmt, ...)
    __attribute__((format(printf, 3, 4)));
int32_t strcat_vprintf(char *dst, size_t size, const char *fmt, va_list ap, int32_t mode)
    __attribute__((format(printf, 3, 0)));
int32_t strcat_printf(char *dst, size_t size, const char *fmt, ...)
    __attribute__((format(printf, 3, 4)));
int32_t strcat_printf2(char *dst, size_t size, const char *fmt, ...)
    __attribute__((format(printf, 3, 4)));

// These never return on failure: the failure is logged and the process ends.
void *safe_malloc(size_t size);
void *safe_calloc(size_t n, size_t size);
void *safe_realloc(void *p, size_t size);
char *safe_strdup(const char *s);
int32_t safe_vasprintf(char **out, const char *fmt, va_list ap) __attribute__((format(printf, 2, 0)));
int32_t safe_asprintf(char **out, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
