// The allocation hook table, the allocation family built on it and the
// memory facts read at start.
#include "libpal/memory/mem.h"

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

#include "libpal/log/log2.h"
#include "libpal/os/assert.h"
#include "libpal/os/sysinfo.h"

static void *pl_default_malloc(size_t size)
{
    void *p = malloc(size);
    if (!p) {
        log_error("size=%zu malloc failed\n", size);
        pl_dump_stack();
    }
    return p;
}

static void *pl_default_realloc(void *old, size_t size)
{
    void *p = realloc(old, size);
    if (!p) {
        log_error("ptr=%p size=%zu realloc failed\n", old, size);
        pl_dump_stack();
    }
    return p;
}

pl_mem_hooks_t pl_mem_hooks = {free, pl_default_realloc, pl_default_malloc};

void pl_malloc_init(pl_malloc_fn m, pl_realloc_fn r, pl_free_fn f)
{
    // clang-format off
    PL_ASSERT(m!=NULL);
    PL_ASSERT(r!=NULL);
    PL_ASSERT(f!=NULL);
    // clang-format on
    pl_mem_hooks.free = f;
    pl_mem_hooks.realloc = r;
    pl_mem_hooks.malloc = m;
}

void *os_malloc(size_t size)
{
    return pl_mem_hooks.malloc(size);
}

void os_free(void *p)
{
    if (p) pl_mem_hooks.free(p);
}

void *os_malloc0(size_t size)
{
    void *p = os_malloc(size);
    if (p) memset(p, 0, size);
    return p;
}

void *os_calloc(size_t n, size_t size)
{
    size_t total;
    if (__builtin_mul_overflow(n, size, &total)) {
        errno = ENOMEM;
        return nullptr;
    }
    return os_malloc0(total);
}

void *os_realloc(void *p, size_t size)
{
    return pl_mem_hooks.realloc(p, size);
}

void *os_realloc0(void *p, size_t size)
{
    log_error("_realloc not support extend mem clear 0");
    return os_realloc(p, size);
}

void *os_realloc_zero(void *p, size_t old_size, size_t new_size)
{
    auto *n = static_cast<uint8_t *>(os_realloc(p, new_size));
    if (n && old_size < new_size) memset(n + old_size, 0, new_size - old_size);
    return n;
}

void *os_memdup(const void *src, size_t len)
{
    void *p = os_malloc(len);
    if (p && len) memcpy(p, src, len);
    return p;
}

char *os_strdup(const char *s)
{
    if (!s) return nullptr;
    size_t len = strlen(s) + 1;
    if (len > 33554431) {
        log_error("len=%zu, str is too long, may invalid", len);
        pl_dump_stack();
    }
    auto *p = static_cast<char *>(os_malloc(len));
    if (p) memcpy(p, s, len);
    return p;
}

char *os_strdup_empty()
{
    return os_strdup("");
}

size_t os_strnlen(const char *s, size_t max)
{
    return strnlen(s, max);
}

char *os_strndup(const char *s, size_t max)
{
    size_t len = strnlen(s, max);
    auto *p = static_cast<char *>(os_malloc(len + 1));
    if (p) {
        memcpy(p, s, len);
        p[len] = '\0';
    }
    return p;
}

int32_t os_vsnprintf(char *buf, size_t size, const char *fmt, va_list ap)
{
    return vsnprintf(buf, size, fmt, ap);
}

int32_t os_vasprintf_imp(char **out, const char *fmt, va_list ap, void *allocator, void *ctx)
{
    *out = nullptr;
    va_list ap2;
    va_copy(ap2, ap);
    int n = vsnprintf(nullptr, 0, fmt, ap2);
    va_end(ap2);
    if (n < 0) {
        log_error("fmt=[%s] vsnprintf failed\n", fmt);
        pl_dump_stack();
        return -1;
    }
    size_t size = static_cast<size_t>(n) + 1;
    char *buf;
    if (!allocator)
        buf = static_cast<char *>(os_malloc(size));
    else if (!ctx)
        buf = static_cast<char *>(reinterpret_cast<pl_alloc_fn>(allocator)(size));
    else
        buf = static_cast<char *>(reinterpret_cast<pl_alloc_ctx_fn>(allocator)(ctx, size));
    if (!buf) return -1;
    va_copy(ap2, ap);
    int m = vsnprintf(buf, size, fmt, ap2);
    va_end(ap2);
    if (m < 0) {
        // Only a block of the hook table can be given back here; a pool
        // keeps its blocks until it is released as a whole.
        if (!allocator || allocator == reinterpret_cast<void *>(&os_malloc) ||
            allocator == reinterpret_cast<void *>(pl_mem_hooks.malloc))
            os_free(buf);
        log_error("fmt=[%s] vsnprintf failed\n", fmt);
        pl_dump_stack();
        return -1;
    }
    *out = buf;
    return m;
}

int32_t os_vasprintf(char **out, const char *fmt, va_list ap)
{
    return os_vasprintf_imp(out, fmt, ap, reinterpret_cast<void *>(&os_malloc), nullptr);
}

int32_t os_asprintf(char **out, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    int32_t n = os_vasprintf(out, fmt, ap);
    va_end(ap);
    return n;
}

// An aligned block lies inside a larger plain block; the whole pointer to
// the plain block sits in the word just before the aligned address.
void *os_malloc_align(size_t len, size_t align)
{
    if (align < alignof(std::max_align_t)) align = alignof(std::max_align_t);
    PL_CHK_ASSERT((align & (align - 1)) == 0, nullptr);
    size_t total;
    if (__builtin_add_overflow(len, align + sizeof(void *), &total)) {
        errno = ENOMEM;
        return nullptr;
    }
    void *plain = os_malloc(total);
    if (!plain) return nullptr;
    uintptr_t addr = (reinterpret_cast<uintptr_t>(plain) + sizeof(void *) + align - 1) &
                     ~static_cast<uintptr_t>(align - 1);
    void **slot = reinterpret_cast<void **>(addr) - 1;
    *slot = plain;
    return reinterpret_cast<void *>(addr);
}

void *os_malloc_align0(size_t len, size_t align)
{
    void *p = os_malloc_align(len, align);
    if (p) memset(p, 0, len);
    return p;
}

void os_free_align(void *p)
{
    if (p) os_free(static_cast<void **>(p)[-1]);
}

int32_t mem_pagesize = 4096;
int32_t mem_pageshift = 12;
uint64_t mem_phys_total = 0;

int32_t mem_init()
{
    long ps = sysconf(_SC_PAGESIZE);
    if (ps < 1 || ps > INT32_MAX) {
        log_warn("mem_pagesize get failed fix=4096");
        ps = 4096;
    }
    mem_pagesize = static_cast<int32_t>(ps);
    int32_t shift = 0;
    while ((static_cast<long>(1) << (shift + 1)) <= ps)
        ++shift;
    mem_pageshift = shift;
    log_verb("pagesize=%d\n", mem_pagesize);
    mem_phys_total = os_mem_total();
    return 0;
}

bool mem_is_filled(const uint8_t *p, uint8_t value, size_t len)
{
    // An empty range holds no byte that differs.
    if (len == 0) return true;
    return p[0] == value && memcmp(p, p + 1, len - 1) == 0;
}

int32_t mem_replace_byte(uint8_t *buf, size_t len, uint8_t from, uint8_t to)
{
    size_t n = 0;
    for (size_t i = 0; i < len; ++i) {
        if (buf[i] == from) {
            buf[i] = to;
            ++n;
        }
    }
    return n > INT32_MAX ? INT32_MAX : static_cast<int32_t>(n);
}
