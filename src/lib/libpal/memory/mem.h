// Allocation hooks, the allocation family built on them, and memory facts.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>

using pl_free_fn = void (*)(void *p);
using pl_realloc_fn = void *(*)(void *p, size_t size);
using pl_malloc_fn = void *(*)(size_t size);

// The process-wide allocator table: [0] free, [1] realloc, [2] malloc.
struct pl_mem_hooks_t {
    pl_free_fn free;
    pl_realloc_fn realloc;
    pl_malloc_fn malloc;
};
extern pl_mem_hooks_t pl_mem_hooks;

// Replaces all three slots; call before the first allocation or not at all.
void pl_malloc_init(pl_malloc_fn m, pl_realloc_fn r, pl_free_fn f);

void *os_malloc(size_t size);
void os_free(void *p);
void *os_malloc0(size_t size);
void *os_calloc(size_t n, size_t size);
void *os_realloc(void *p, size_t size);
void *os_realloc0(void *p, size_t size);
void *os_realloc_zero(void *p, size_t old_size, size_t new_size);
void *os_memdup(const void *src, size_t len);
char *os_strdup(const char *s);
char *os_strdup_empty();
size_t os_strnlen(const char *s, size_t max);
char *os_strndup(const char *s, size_t max);

int32_t os_vsnprintf(char *buf, size_t size, const char *fmt, va_list ap)
    __attribute__((format(printf, 3, 0)));

// Allocator for os_vasprintf_imp: called as alloc(size) when ctx is NULL,
// else as alloc_ctx(ctx, size).
using pl_alloc_fn = void *(*)(size_t size);
using pl_alloc_ctx_fn = void *(*)(void *ctx, size_t size);
int32_t os_vasprintf_imp(char **out, const char *fmt, va_list ap, void *allocator, void *ctx)
    __attribute__((format(printf, 2, 0)));
int32_t os_vasprintf(char **out, const char *fmt, va_list ap) __attribute__((format(printf, 2, 0)));
int32_t os_asprintf(char **out, const char *fmt, ...) __attribute__((format(printf, 2, 3)));

void *os_malloc_align(size_t len, size_t align);
void *os_malloc_align0(size_t len, size_t align);
void os_free_align(void *p);

// Memory facts, written once by mem_init.
extern int32_t mem_pagesize;
extern int32_t mem_pageshift;
extern uint64_t mem_phys_total;
int32_t mem_init();

bool mem_is_filled(const uint8_t *p, uint8_t value, size_t len);
int32_t mem_replace_byte(uint8_t *buf, size_t len, uint8_t from, uint8_t to);
