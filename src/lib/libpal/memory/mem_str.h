// Byte-order accessors, packing of strings and byte runs into caller
// buffers, hex dumps and a zeroed multi-part allocation.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

// Values at buf + offset (unaligned), in host order; mem_get_* swaps the
// bytes when swap is not 0, mem_put_* only when swap is 1.
uint16_t mem_get_u16(int32_t swap, const void *buf, uint32_t offset);
uint32_t mem_get_u32(int32_t swap, const void *buf, uint32_t offset);
uint64_t mem_get_u64(int32_t swap, const void *buf, uint32_t offset);
void mem_put_u16(int32_t swap, void *buf, uint32_t offset, uint16_t value);
void mem_put_u32(int32_t swap, void *buf, uint32_t offset, uint32_t value);
void mem_put_u64(int32_t swap, void *buf, uint32_t offset, uint64_t value);

// Values kept in a fixed byte order whatever the host's, at buf + offset
// (unaligned): _le little-endian, _be big-endian. Files and wire formats read
// and write their integers through these, their offsets named in one place.
template <class T> inline T mem_bswap(T v)
{
    if constexpr (sizeof(T) == 2) return T(__builtin_bswap16(v));
    if constexpr (sizeof(T) == 4) return T(__builtin_bswap32(v));
    if constexpr (sizeof(T) == 8) return T(__builtin_bswap64(v));
}
template <class T, bool big> inline T mem_load_fixed(const void *buf, size_t offset)
{
    T v;
    memcpy(&v, static_cast<const uint8_t *>(buf) + offset, sizeof v);
    return (std::endian::native == std::endian::big) == big ? v : mem_bswap(v);
}
template <class T, bool big> inline void mem_store_fixed(void *buf, size_t offset, T v)
{
    if ((std::endian::native == std::endian::big) != big) v = mem_bswap(v);
    memcpy(static_cast<uint8_t *>(buf) + offset, &v, sizeof v);
}
inline uint16_t mem_get_le16(const void *b, size_t off = 0)
{
    return mem_load_fixed<uint16_t, false>(b, off);
}
inline uint32_t mem_get_le32(const void *b, size_t off = 0)
{
    return mem_load_fixed<uint32_t, false>(b, off);
}
inline uint64_t mem_get_le64(const void *b, size_t off = 0)
{
    return mem_load_fixed<uint64_t, false>(b, off);
}
inline uint16_t mem_get_be16(const void *b, size_t off = 0)
{
    return mem_load_fixed<uint16_t, true>(b, off);
}
inline uint32_t mem_get_be32(const void *b, size_t off = 0)
{
    return mem_load_fixed<uint32_t, true>(b, off);
}
inline uint64_t mem_get_be64(const void *b, size_t off = 0)
{
    return mem_load_fixed<uint64_t, true>(b, off);
}
inline void mem_put_le16(void *b, size_t off, uint16_t v)
{
    mem_store_fixed<uint16_t, false>(b, off, v);
}
inline void mem_put_le32(void *b, size_t off, uint32_t v)
{
    mem_store_fixed<uint32_t, false>(b, off, v);
}
inline void mem_put_le64(void *b, size_t off, uint64_t v)
{
    mem_store_fixed<uint64_t, false>(b, off, v);
}
inline void mem_put_be16(void *b, size_t off, uint16_t v)
{
    mem_store_fixed<uint16_t, true>(b, off, v);
}
inline void mem_put_be32(void *b, size_t off, uint32_t v)
{
    mem_store_fixed<uint32_t, true>(b, off, v);
}
inline void mem_put_be64(void *b, size_t off, uint64_t v)
{
    mem_store_fixed<uint64_t, true>(b, off, v);
}

// The same for formats whose magic picks the order: big is 0 for
// little-endian, anything else for big-endian.
inline uint16_t mem_get_ord16(int32_t big, const void *b, size_t off)
{
    return big ? mem_get_be16(b, off) : mem_get_le16(b, off);
}
inline uint32_t mem_get_ord32(int32_t big, const void *b, size_t off)
{
    return big ? mem_get_be32(b, off) : mem_get_le32(b, off);
}
inline uint64_t mem_get_ord64(int32_t big, const void *b, size_t off)
{
    return big ? mem_get_be64(b, off) : mem_get_le64(b, off);
}
inline void mem_put_ord16(int32_t big, void *b, size_t off, uint16_t v)
{
    big ? mem_put_be16(b, off, v) : mem_put_le16(b, off, v);
}
inline void mem_put_ord32(int32_t big, void *b, size_t off, uint32_t v)
{
    big ? mem_put_be32(b, off, v) : mem_put_le32(b, off, v);
}
inline void mem_put_ord64(int32_t big, void *b, size_t off, uint64_t v)
{
    big ? mem_put_be64(b, off, v) : mem_put_le64(b, off, v);
}

// One piece of mem_pack_bufs.
struct mem_piece {
    const uint8_t *data;
    uint32_t len;
};

// The failure of one bounded piece copy of the packers: logged, -1.
int32_t mem_add_str();

// Strings with their NULs back to back, the list closed by NULL. The bytes
// used, or -1 when a string does not fit (those before it stay copied).
int64_t mem_pack_strs(void *dst, uint32_t size, ...);
// A string that does not fit is cut, the last byte of dst set to NUL, and
// packing stops. The bytes used (at most size).
int64_t mem_pack_strs_trunc(void *dst, uint32_t size, ...);
int64_t mem_pack_bufs(void *dst, uint32_t size, const mem_piece *pieces, int32_t count);
int64_t mem_pack_bufs_trunc(void *dst, uint32_t size, const mem_piece *pieces, int32_t count);
// A new block (os_free) with the strings and their NULs back to back, the
// list closed by NULL; *total (when given) receives its size.
void *mem_pack_strs_dup(uint32_t *total, ...);

// One dump line of the bytes from offset: offset plus the bytes shown, or 0
// when offset >= len.
uint32_t mem_hexdump_line(const void *data, uint32_t len, uint32_t offset, char *out,
                          int32_t out_size);
// Whole dump / C array source as a new heap text; NULL for len 0.
char *mem_hexdump(const void *data, uint32_t len);
char *mem_dump_c_array(const void *data, uint32_t len, const char *name);

// One zero-filled block: part 0 of size0 bytes (the result), then pairs of
// (void **out, uint32_t size) closed by NULL; each out receives its part.
// NULL, and every out NULL, when the block cannot be had.
void *mem_calloc_parts(uint32_t size0, ...);
