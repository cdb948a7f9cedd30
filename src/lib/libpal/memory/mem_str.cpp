// Byte-order accessors, packers, hex dumps and the multi-part allocation.
#include "libpal/memory/mem_str.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "libpal/log/log2.h"
#include "libpal/memory/mem.h"
#include "libpal/os/assert.h"
#include "libpal/string/str_buf.h"
#include "libpal/string/str_safe.h"

namespace {

template <typename T> T get_val(int32_t swap, const void *buf, uint32_t offset)
{
    T v;
    memcpy(&v, static_cast<const uint8_t *>(buf) + offset, sizeof v);
    if (swap) {
        if constexpr (sizeof(T) == 2) v = __builtin_bswap16(v);
        if constexpr (sizeof(T) == 4) v = __builtin_bswap32(v);
        if constexpr (sizeof(T) == 8) v = __builtin_bswap64(v);
    }
    return v;
}

template <typename T> void put_val(int32_t swap, void *buf, uint32_t offset, T v)
{
    if (swap == 1) {
        if constexpr (sizeof(T) == 2) v = __builtin_bswap16(v);
        if constexpr (sizeof(T) == 4) v = __builtin_bswap32(v);
        if constexpr (sizeof(T) == 8) v = __builtin_bswap64(v);
    }
    memcpy(static_cast<uint8_t *>(buf) + offset, &v, sizeof v);
}

// Packs n bytes at *used. Without trunc a piece that does not fit fails;
// with trunc it is cut, the last byte of dst becomes NUL, and 1 says stop.
int32_t pack_piece(uint8_t *dst, uint32_t size, uint64_t *used, const void *src, uint64_t n,
                   bool trunc)
{
    const uint64_t left = size - *used;
    if (n <= left) {
        if (n) memcpy(dst + *used, src, size_t(n));
        *used += n;
        return *used == size ? 1 : 0;
    }
    if (!trunc) return mem_add_str();
    if (left) memcpy(dst + *used, src, size_t(left));
    *used = size;
    if (size) dst[size - 1] = '\0';
    return 1;
}

int64_t pack_strs(uint8_t *dst, uint32_t size, va_list ap, bool trunc)
{
    uint64_t used = 0;
    while (const char *s = va_arg(ap, const char *)) {
        const int32_t r = pack_piece(dst, size, &used, s, strlen(s) + 1, trunc);
        if (r < 0) return -1;
        if (r > 0 && trunc) break;
    }
    return int64_t(used);
}

int64_t pack_bufs(uint8_t *dst, uint32_t size, const mem_piece *pieces, int32_t count, bool trunc)
{
    uint64_t used = 0;
    for (int32_t i = 0; i < count; ++i) {
        PL_CHK_ASSERT(pieces[i].data != nullptr || pieces[i].len == 0, -1);
        const int32_t r = pack_piece(dst, size, &used, pieces[i].data, pieces[i].len, trunc);
        if (r < 0) return -1;
        if (r > 0 && trunc) break;
    }
    return int64_t(used);
}

} // namespace

uint16_t mem_get_u16(int32_t swap, const void *buf, uint32_t offset)
{
    return get_val<uint16_t>(swap, buf, offset);
}

uint32_t mem_get_u32(int32_t swap, const void *buf, uint32_t offset)
{
    return get_val<uint32_t>(swap, buf, offset);
}

uint64_t mem_get_u64(int32_t swap, const void *buf, uint32_t offset)
{
    return get_val<uint64_t>(swap, buf, offset);
}

void mem_put_u16(int32_t swap, void *buf, uint32_t offset, uint16_t value)
{
    put_val(swap, buf, offset, value);
}

void mem_put_u32(int32_t swap, void *buf, uint32_t offset, uint32_t value)
{
    put_val(swap, buf, offset, value);
}

void mem_put_u64(int32_t swap, void *buf, uint32_t offset, uint64_t value)
{
    put_val(swap, buf, offset, value);
}

int32_t mem_add_str()
{
    log2_printf(nullptr, LOG_LV_ERR, LOG_TAG, __FILE__, __LINE__, __func__,
                "expr[%s]: chk_assert failed\n", "slen <= blen");
    pl_dump_stack();
    return -1;
}

int64_t mem_pack_strs(void *dst, uint32_t size, ...)
{
    PL_CHK_ASSERT(dst != nullptr || size == 0, -1);
    va_list ap;
    va_start(ap, size);
    const int64_t r = pack_strs(static_cast<uint8_t *>(dst), size, ap, false);
    va_end(ap);
    return r;
}

int64_t mem_pack_strs_trunc(void *dst, uint32_t size, ...)
{
    PL_CHK_ASSERT(dst != nullptr || size == 0, -1);
    if (size == 0) return 0;
    va_list ap;
    va_start(ap, size);
    const int64_t r = pack_strs(static_cast<uint8_t *>(dst), size, ap, true);
    va_end(ap);
    return r;
}

int64_t mem_pack_bufs(void *dst, uint32_t size, const mem_piece *pieces, int32_t count)
{
    PL_CHK_ASSERT(dst != nullptr || size == 0, -1);
    PL_CHK_ASSERT(pieces != nullptr || count <= 0, -1);
    return pack_bufs(static_cast<uint8_t *>(dst), size, pieces, count, false);
}

int64_t mem_pack_bufs_trunc(void *dst, uint32_t size, const mem_piece *pieces, int32_t count)
{
    PL_CHK_ASSERT(dst != nullptr || size == 0, -1);
    PL_CHK_ASSERT(pieces != nullptr || count <= 0, -1);
    if (size == 0) return 0;
    return pack_bufs(static_cast<uint8_t *>(dst), size, pieces, count, true);
}

void *mem_pack_strs_dup(uint32_t *total, ...)
{
    va_list ap;
    va_start(ap, total);
    uint64_t size = 0;
    while (const char *s = va_arg(ap, const char *))
        size += strlen(s) + 1;
    va_end(ap);
    auto *block = static_cast<uint8_t *>(os_malloc(size ? size_t(size) : 1));
    if (!block) return nullptr;
    uint8_t *p = block;
    va_start(ap, total);
    while (const char *s = va_arg(ap, const char *)) {
        const size_t n = strlen(s) + 1;
        memcpy(p, s, n);
        p += n;
    }
    va_end(ap);
    if (total) *total = uint32_t(size);
    return block;
}

uint32_t mem_hexdump_line(const void *data, uint32_t len, uint32_t offset, char *out,
                          int32_t out_size)
{
    PL_CHK_ASSERT(out != nullptr && out_size > 0, 0);
    if (offset >= len) return 0;
    PL_CHK_ASSERT(data != nullptr, 0);
    const auto *p = static_cast<const uint8_t *>(data) + offset;
    const uint32_t n = std::min<uint32_t>(16, len - offset);
    static const char digits[] = "0123456789abcdef";
    // offset (8) + 2 + 16 * 3 + 1 blanks up to column 60, bar, 16 chars, bar, LF.
    char line[96];
    int pos = snprintf(line, sizeof line, "%08X ", offset);
    for (uint32_t k = 0; k < n; ++k) {
        line[pos++] = ' ';
        line[pos++] = digits[p[k] >> 4];
        line[pos++] = digits[p[k] & 15];
        if (k == 7 && n > 8) line[pos++] = ' ';
    }
    while (pos < 60)
        line[pos++] = ' ';
    line[pos++] = '|';
    for (uint32_t k = 0; k < n; ++k)
        line[pos++] = p[k] >= 0x20 && p[k] <= 0x7E ? char(p[k]) : '.';
    line[pos++] = '|';
    line[pos++] = '\n';
    line[pos] = '\0';
    str_sprintf_s(out, size_t(out_size), "%s", line);
    return offset + n;
}

char *mem_hexdump(const void *data, uint32_t len)
{
    if (len == 0) return nullptr;
    PL_CHK_ASSERT(data != nullptr, nullptr);
    str_buf *b = str_buf_new();
    if (!b) return nullptr;
    char line[256];
    for (uint32_t off = 0; (off = mem_hexdump_line(data, len, off, line, sizeof line)) != 0;) {
        if (str_buf_cat(b, line) < 0) {
            str_buf_free(b);
            return nullptr;
        }
    }
    return str_buf_detach(b); // releases the buffer record
}

char *mem_dump_c_array(const void *data, uint32_t len, const char *name)
{
    if (len == 0) return nullptr;
    PL_CHK_ASSERT(data != nullptr && name != nullptr, nullptr);
    const auto *p = static_cast<const uint8_t *>(data);
    str_buf *b = str_buf_new();
    if (!b) return nullptr;
    bool ok = str_buf_printf(b, "uint8_t %s[%d] = {\n    ", name, int32_t(len)) >= 0;
    for (uint32_t i = 0; ok && i < len; ++i) {
        ok = str_buf_printf(b, "0x%02x, ", p[i]) >= 0;
        if (ok && (i + 1) % 16 == 0) ok = str_buf_cat(b, "\n    ") >= 0;
    }
    if (ok) {
        // Take back the separator behind the last byte.
        str_buf_drop_tail(b, len % 16 == 0 ? 7 : 2);
        ok = str_buf_cat(b, "\n};\n") >= 0;
    }
    if (!ok) {
        str_buf_free(b);
        return nullptr;
    }
    return str_buf_detach(b);
}

void *mem_calloc_parts(uint32_t size0, ...)
{
    va_list ap;
    // Summed in 64 bits: parts near 4 GiB must not wrap to a short block.
    uint64_t total = size0;
    bool overflow = false;
    va_start(ap, size0);
    while (void **out = va_arg(ap, void **)) {
        const uint32_t n = va_arg(ap, uint32_t);
        (void)out;
        overflow |= __builtin_add_overflow(total, uint64_t(n), &total);
    }
    va_end(ap);
    uint8_t *block = nullptr;
    if (overflow || total > SIZE_MAX)
        log_error("parts too big\n");
    else
        block = static_cast<uint8_t *>(os_malloc0(total ? size_t(total) : 1));
    va_start(ap, size0);
    uint64_t at = size0;
    while (void **out = va_arg(ap, void **)) {
        const uint32_t n = va_arg(ap, uint32_t);
        *out = block ? block + at : nullptr;
        at += n;
    }
    va_end(ap);
    return block;
}
