// Named-attribute messages: encoding, building and parsing.
#include "libpack/msg/blobmsg.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "libpal/log/log2.h"
#include "libpal/memory/mem.h"
#include "libpal/memory/mem_str.h"
#include "libpal/os/assert.h"

namespace
{

// Attributes lie at 4-byte offsets of buffers that may hold them anywhere:
// every multi-byte access goes through libpal's unaligned accessors.

inline uint8_t *bytes(const void *p)
{
    return static_cast<uint8_t *>(const_cast<void *>(p));
}

inline size_t pad4(size_t n)
{
    return (n + 3) & ~static_cast<size_t>(3);
}

// Padding and name headers: a few bytes, not worth a library call.
inline void zero_small(uint8_t *p, size_t n)
{
    for (size_t i = 0; i < n; ++i)
        p[i] = 0;
}

// Replaces bits 0-23 and keeps the extended bit and the type.
inline void set_raw_len(blob_attr *attr, size_t len)
{
    uint32_t w = blob_raw_id_len(attr);
    mem_put_be32(attr, 0,
                 (w & ~BLOB_ATTR_LEN_MASK) | static_cast<uint32_t>(len & BLOB_ATTR_LEN_MASK));
}

inline void init_attr(blob_attr *attr, int32_t id, size_t len)
{
    uint32_t w = (static_cast<uint32_t>(id) << BLOB_ATTR_ID_SHIFT) & BLOB_ATTR_ID_MASK;
    mem_put_be32(attr, 0, w | static_cast<uint32_t>(len & BLOB_ATTR_LEN_MASK));
}

// Name header of an extended attribute: false when the header with its NUL
// does not fit the payload.
bool name_header(const blob_attr *attr, size_t *namelen, size_t *hdrlen)
{
    size_t payload = blob_len(attr);
    if (payload < 2) return false;
    const uint8_t *p = bytes(blob_data(attr));
    size_t n = mem_get_be16(p);
    size_t h = blobmsg_hdrlen(n);
    if (h > payload) return false;
    if (p[2 + n] != 0) return false;
    *namelen = n;
    *hdrlen = h;
    return true;
}

bool value_ok(int32_t type, const uint8_t *data, size_t len)
{
    switch (type) {
    case BLOBMSG_TYPE_STRING:
        return len >= 1 && data[len - 1] == 0;
    case BLOBMSG_TYPE_INT64:
        return len == 8;
    case BLOBMSG_TYPE_INT32:
        return len == 4;
    case BLOBMSG_TYPE_INT16:
        return len == 2;
    case BLOBMSG_TYPE_INT8:
        return len == 1;
    default:
        return true;
    }
}

// The attribute check on an attribute whose first word is w.
inline bool check_attr(const uint8_t *a, uint32_t w, bool name)
{
    size_t raw = w & BLOB_ATTR_LEN_MASK;
    if (raw < 4) return false;
    const uint8_t *value = a + 4;
    size_t len = raw - 4;
    if (w & BLOB_ATTR_EXTENDED) {
        if (len < 2) return false;
        size_t n = mem_get_be16(value);
        size_t h = (n + 6) & ~static_cast<size_t>(3);
        if (h > len || value[2 + n] != 0) return false;
        if (name && n == 0) return false;
        value += h;
        len -= h;
    } else if (name) {
        return false;
    }
    auto type = static_cast<int32_t>((w & BLOB_ATTR_ID_MASK) >> BLOB_ATTR_ID_SHIFT);
    if (type > BLOBMSG_TYPE_LAST) return false;
    if (type == BLOBMSG_TYPE_ARRAY || type == BLOBMSG_TYPE_TABLE) return true;
    return value_ok(type, value, len);
}

inline uint8_t *base(const blob_buf *buf)
{
    return static_cast<uint8_t *>(buf->buf);
}
inline size_t offset_of(const blob_buf *buf, const void *p)
{
    return static_cast<size_t>(bytes(p) - base(buf));
}
// Where the next attribute of the head goes.
inline size_t end_offset(const blob_buf *buf)
{
    return offset_of(buf, buf->head) + blob_pad_len(buf->head);
}

// Writes an attribute of the given payload at off, growing the buffer as
// needed; its padding is zeroed. The head's length is not touched. NULL when
// the message would pass the length limit or the buffer cannot grow.
blob_attr *add_at(blob_buf *buf, size_t off, int32_t id, size_t payload)
{
    if (payload > BLOB_ATTR_MAX_LEN - 4) return nullptr;
    size_t raw = 4 + payload;
    size_t need = off + pad4(raw);
    // The root starts at offset 0 and every open attribute ends where the
    // new one ends, so the root's length bounds them all.
    if (need > BLOB_ATTR_MAX_LEN) return nullptr;
    if (need > buf->buflen) {
        if (!buf->grow || !buf->grow(buf, need - buf->buflen) || need > buf->buflen) return nullptr;
    }
    auto *attr = reinterpret_cast<blob_attr *>(base(buf) + off);
    init_attr(attr, id, raw);
    zero_small(bytes(attr) + raw, pad4(raw) - raw);
    return attr;
}

inline void count_in_head(blob_buf *buf, const blob_attr *attr)
{
    size_t len = offset_of(buf, attr) + blob_pad_len(attr) - offset_of(buf, buf->head);
    set_raw_len(buf->head, len);
}

// A named attribute at the end of the message; counted in the head when
// count is set.
blob_attr *add_named(blob_buf *buf, int32_t type, const char *name, size_t payload, void **data,
                     bool count)
{
    PL_CHK_ASSERT(buf && buf->head, nullptr);
    if (!name) name = "";
    size_t n = strlen(name);
    if (n > 0xffff || payload > BLOB_ATTR_MAX_LEN) return nullptr;
    size_t hdr = blobmsg_hdrlen(n);
    blob_attr *attr = add_at(buf, end_offset(buf), type, hdr + payload);
    if (!attr) return nullptr;
    mem_put_be32(attr, 0, blob_raw_id_len(attr) | BLOB_ATTR_EXTENDED);
    uint8_t *p = bytes(blob_data(attr));
    mem_put_be16(p, 0, static_cast<uint16_t>(n));
    memcpy(p + 2, name, n);
    zero_small(p + 2 + n, hdr - 2 - n);
    if (count) count_in_head(buf, attr);
    if (data) *data = p + hdr;
    return attr;
}

// The string field reserved behind the head, or NULL.
blob_attr *reserved_string(blob_buf *buf, size_t *hdr)
{
    size_t off = end_offset(buf);
    if (off + 4 > buf->buflen) return nullptr;
    auto *attr = reinterpret_cast<blob_attr *>(base(buf) + off);
    size_t n;
    if (!blob_is_extended(attr) || blob_id(attr) != BLOBMSG_TYPE_STRING ||
        off + blob_pad_len(attr) > buf->buflen || !name_header(attr, &n, hdr))
        return nullptr;
    return attr;
}

constexpr size_t GROW_STEP = 256;
// Nothing is built past the length limit but a reservation's rounding.
constexpr size_t GROW_LIMIT = BLOB_ATTR_MAX_LEN + 1 + GROW_STEP;

} // namespace

// ---- reading ----

uint32_t blob_raw_id_len(const blob_attr *attr)
{
    return mem_get_be32(attr);
}

uint32_t blob_id(const blob_attr *attr)
{
    return (blob_raw_id_len(attr) & BLOB_ATTR_ID_MASK) >> BLOB_ATTR_ID_SHIFT;
}

bool blob_is_extended(const blob_attr *attr)
{
    return (blob_raw_id_len(attr) & BLOB_ATTR_EXTENDED) != 0;
}

size_t blob_raw_len(const blob_attr *attr)
{
    return blob_raw_id_len(attr) & BLOB_ATTR_LEN_MASK;
}

size_t blob_len(const blob_attr *attr)
{
    size_t raw = blob_raw_len(attr);
    return raw < 4 ? 0 : raw - 4;
}

size_t blob_pad_len(const blob_attr *attr)
{
    size_t raw = blob_raw_len(attr);
    return raw < 4 ? 4 : pad4(raw);
}

void *blob_data(const blob_attr *attr)
{
    return bytes(attr) + 4;
}

blob_attr *blob_next(const blob_attr *attr)
{
    return reinterpret_cast<blob_attr *>(bytes(attr) + blob_pad_len(attr));
}

bool blob_attr_fits(const blob_attr *attr, size_t rem)
{
    if (rem < 4) return false;
    size_t raw = blob_raw_len(attr);
    return raw >= 4 && pad4(raw) <= rem;
}

size_t blobmsg_hdrlen(size_t namelen)
{
    return (namelen + 6) & ~static_cast<size_t>(3);
}

const char *blobmsg_name(const blob_attr *attr)
{
    size_t n, h;
    if (!blob_is_extended(attr) || !name_header(attr, &n, &h)) return "";
    return static_cast<const char *>(blob_data(attr)) + 2;
}

void *blobmsg_data(const blob_attr *attr)
{
    uint8_t *p = bytes(blob_data(attr));
    if (!blob_is_extended(attr)) return p;
    size_t n, h;
    if (!name_header(attr, &n, &h)) return p + blob_len(attr);
    return p + h;
}

size_t blobmsg_data_len(const blob_attr *attr)
{
    size_t len = blob_len(attr);
    if (!blob_is_extended(attr)) return len;
    size_t n, h;
    if (!name_header(attr, &n, &h)) return 0;
    return len - h;
}

int32_t blobmsg_type(const blob_attr *attr)
{
    return static_cast<int32_t>(blob_id(attr));
}

// A value shorter than the integer reads as 0: nothing past it is read.
uint8_t blobmsg_get_u8(const blob_attr *attr)
{
    return blobmsg_data_len(attr) < 1 ? 0 : *bytes(blobmsg_data(attr));
}

uint16_t blobmsg_get_u16(const blob_attr *attr)
{
    return blobmsg_data_len(attr) < 2 ? 0 : mem_get_be16(blobmsg_data(attr));
}

uint32_t blobmsg_get_u32(const blob_attr *attr)
{
    return blobmsg_data_len(attr) < 4 ? 0 : mem_get_be32(blobmsg_data(attr));
}

uint64_t blobmsg_get_u64(const blob_attr *attr)
{
    if (blobmsg_data_len(attr) < 8) return 0;
    const uint8_t *p = bytes(blobmsg_data(attr));
    return mem_get_be64(p);
}

char *blobmsg_get_string(const blob_attr *attr)
{
    return static_cast<char *>(blobmsg_data(attr));
}

// ---- checking and parsing ----

bool blob_check_type(const void *ptr, size_t len, int32_t kind)
{
    const uint8_t *p = static_cast<const uint8_t *>(ptr);
    switch (kind) {
    case BLOB_ATTR_STRING:
        return len >= 1 && p[len - 1] == 0;
    case BLOB_ATTR_INT8:
        return len == 1;
    case BLOB_ATTR_INT16:
        return len == 2;
    case BLOB_ATTR_INT32:
        return len == 4;
    case BLOB_ATTR_INT64:
        return len == 8;
    default:
        return true;
    }
}

bool blobmsg_attr_valid(const blob_attr *attr, bool name)
{
    return attr && check_attr(bytes(attr), blob_raw_id_len(attr), name);
}

bool blobmsg_check_array(const blob_attr *attr, int32_t type)
{
    if (!attr || blob_raw_len(attr) < 4) return false;
    int32_t own = blobmsg_type(attr);
    if (own != BLOBMSG_TYPE_ARRAY && own != BLOBMSG_TYPE_TABLE) return false;
    size_t n, h;
    if (blob_is_extended(attr) && !name_header(attr, &n, &h)) return false;
    bool named = own == BLOBMSG_TYPE_TABLE;
    blob_attr *pos;
    size_t rem;
    blob_for_each_attr(pos, blobmsg_data(attr), blobmsg_data_len(attr), rem)
    {
        if (type != BLOBMSG_TYPE_UNSPEC && blobmsg_type(pos) != type) return false;
        if (!blobmsg_attr_valid(pos, named)) return false;
    }
    // A list that does not end exactly at the value's end is malformed.
    return rem == 0;
}

int32_t blobmsg_parse_lax(const blobmsg_policy *policy, int32_t count, blob_attr **tb,
                          const void *data, size_t len)
{
    PL_CHK_ASSERT(count >= 0 && (tb || !count) && (policy || !count), -1);
    if (count) memset(tb, 0, sizeof(*tb) * static_cast<size_t>(count));
    if (!data || !len || !count) return 0;
    constexpr int32_t KEPT = 64;
    size_t lens[KEPT];
    for (int32_t i = 0; i < count && i < KEPT; ++i)
        lens[i] = policy[i].name ? strlen(policy[i].name) : 0;
    blob_attr *pos;
    size_t rem;
    blob_for_each_attr(pos, data, len, rem)
    {
        uint32_t w = blob_raw_id_len(pos);
        auto type = static_cast<int32_t>((w & BLOB_ATTR_ID_MASK) >> BLOB_ATTR_ID_SHIFT);
        const uint8_t *p = bytes(pos) + 4;
        size_t n = (w & BLOB_ATTR_EXTENDED) && (w & BLOB_ATTR_LEN_MASK) >= 6 ? mem_get_be16(p) : 0;
        int checked = -1; // the attribute check, made once when first needed
        for (int32_t i = 0; i < count; ++i) {
            const char *want = policy[i].name;
            if (!want) continue;
            if (policy[i].type != BLOBMSG_TYPE_UNSPEC && policy[i].type != type) continue;
            size_t wl = i < KEPT ? lens[i] : strlen(want);
            if (n != wl) continue;
            if (checked < 0) checked = check_attr(bytes(pos), w, true) ? 1 : 0;
            if (!checked) return -1;
            if (tb[i]) continue;
            // The check made sure the name with its NUL lies in the payload.
            if (memcmp(p + 2, want, n) == 0) tb[i] = pos;
        }
    }
    return 0;
}

int32_t blobmsg_parse(const blobmsg_policy *policy, int32_t count, blob_attr **tb, const void *data,
                      size_t len)
{
    if (blobmsg_parse_lax(policy, count, tb, data, len) < 0) return -1;
    for (int32_t i = 0; i < count; ++i)
        if (policy[i].name && !tb[i]) return -1;
    return 0;
}

int32_t blobmsg_parse_array(const blobmsg_policy *policy, int32_t count, blob_attr **tb,
                            const void *data, size_t len)
{
    PL_CHK_ASSERT(count >= 0 && (tb || !count) && (policy || !count), -1);
    if (count) memset(tb, 0, sizeof(*tb) * static_cast<size_t>(count));
    if (!data || !count) return 0;
    int32_t i = 0;
    blob_attr *pos;
    size_t rem;
    blob_for_each_attr(pos, data, len, rem)
    {
        if (policy[i].type != BLOBMSG_TYPE_UNSPEC && policy[i].type != blobmsg_type(pos)) continue;
        if (!blobmsg_attr_valid(pos, false)) return -1;
        if (!tb[i]) tb[i] = pos;
        if (++i == count) break;
    }
    return 0;
}

int32_t blob_parse(const blob_attr *attr, blob_attr **data, const blob_attr_info *info,
                   int32_t count)
{
    PL_CHK_ASSERT(attr && count >= 0 && (data || !count), -1);
    if (count) memset(data, 0, sizeof(*data) * static_cast<size_t>(count));
    int32_t found = 0;
    blob_attr *pos;
    size_t rem;
    blob_for_each_attr(pos, blob_data(attr), blob_len(attr), rem)
    {
        uint32_t id = blob_id(pos);
        if (id >= static_cast<uint32_t>(count)) continue;
        if (info) {
            const blob_attr_info &in = info[id];
            size_t len = blob_len(pos);
            if (!blob_check_type(blob_data(pos), len, in.type)) continue;
            if (in.minlen && len < in.minlen) continue;
            if (in.maxlen && len > in.maxlen) continue;
            if (in.validate && !in.validate(&in, pos)) continue;
        }
        if (!data[id]) found++;
        data[id] = pos;
    }
    return found;
}

bool blob_attr_equal(const blob_attr *a, const blob_attr *b)
{
    if (!a && !b) return true;
    if (!a || !b) return false;
    if (blob_pad_len(a) != blob_pad_len(b)) return false;
    size_t raw = blob_raw_len(a);
    return raw == blob_raw_len(b) && memcmp(a, b, std::max<size_t>(raw, 4)) == 0;
}

blob_attr *blob_memdup(const blob_attr *attr)
{
    if (!attr) return nullptr;
    size_t len = blob_pad_len(attr);
    void *p = os_malloc(len);
    if (!p) return nullptr;
    size_t raw = std::max<size_t>(blob_raw_len(attr), 4);
    memcpy(p, attr, raw);
    memset(static_cast<uint8_t *>(p) + raw, 0, len - raw);
    return static_cast<blob_attr *>(p);
}

// ---- buffer ----

bool blob_buffer_grow_by(blob_buf *buf, size_t extra)
{
    if (extra > GROW_LIMIT) return false;
    size_t step = (extra / GROW_STEP + 1) * GROW_STEP;
    size_t newlen = buf->buflen + std::max(step, buf->buflen / 2);
    newlen = std::min(newlen, std::max(buf->buflen + step, GROW_LIMIT));
    size_t head_off = buf->head && buf->buf ? offset_of(buf, buf->head) : 0;
    uint8_t *raw = buf->buf ? base(buf) - BLOB_BUF_HEADROOM : nullptr;
    auto *nraw = static_cast<uint8_t *>(os_realloc(raw, BLOB_BUF_HEADROOM + newlen));
    if (!nraw) return false;
    memset(nraw + BLOB_BUF_HEADROOM + buf->buflen, 0, newlen - buf->buflen);
    buf->buf = nraw + BLOB_BUF_HEADROOM;
    buf->buflen = newlen;
    buf->head = reinterpret_cast<blob_attr *>(base(buf) + head_off);
    return true;
}

bool blob_buffer_grow(blob_buf *buf, size_t extra)
{
    return blob_buffer_grow_by(buf, extra);
}

int32_t blob_buffer_reset(blob_buf *buf, int32_t id)
{
    PL_CHK_ASSERT(buf, -1);
    if (!buf->grow) buf->grow = blob_buffer_grow;
    if (!buf->buf) buf->buflen = 0;
    buf->head = static_cast<blob_attr *>(buf->buf);
    if (buf->buflen < 4 && (!buf->grow(buf, 4 - buf->buflen) || buf->buflen < 4)) return -1;
    buf->head = static_cast<blob_attr *>(buf->buf);
    init_attr(buf->head, id, 4);
    return 0;
}

void blob_buffer_release(blob_buf *buf)
{
    if (!buf) return;
    if (buf->buf) os_free(base(buf) - BLOB_BUF_HEADROOM);
    buf->buf = nullptr;
    buf->head = nullptr;
    buf->buflen = 0;
}

blob_attr *blob_buffer_root(const blob_buf *buf)
{
    return static_cast<blob_attr *>(buf->buf);
}

size_t blob_buffer_len(const blob_buf *buf)
{
    return buf->buf ? blob_pad_len(blob_buffer_root(buf)) : 0;
}

// ---- building ----

blob_attr *blob_new(blob_buf *buf, int32_t id, size_t payload)
{
    PL_CHK_ASSERT(buf && buf->head, nullptr);
    blob_attr *attr = add_at(buf, end_offset(buf), id, payload);
    if (attr) count_in_head(buf, attr);
    return attr;
}

blob_attr *blob_put(blob_buf *buf, int32_t id, const void *data, size_t len)
{
    blob_attr *attr = blob_new(buf, id, len);
    if (attr && len) memcpy(blob_data(attr), data, len);
    return attr;
}

blob_attr *blob_put_raw(blob_buf *buf, const void *data, size_t len)
{
    PL_CHK_ASSERT(buf && buf->head, nullptr);
    if (!data || len < 4 || len > BLOB_ATTR_MAX_LEN) return nullptr;
    if ((mem_get_be32(data) & BLOB_ATTR_LEN_MASK) != len) return nullptr;
    blob_attr *attr = add_at(buf, end_offset(buf), 0, len - 4);
    if (!attr) return nullptr;
    memcpy(attr, data, len);
    count_in_head(buf, attr);
    return attr;
}

blob_attr *blobmsg_new(blob_buf *buf, int32_t type, const char *name, size_t payload, void **data)
{
    return add_named(buf, type, name, payload, data, true);
}

int32_t blobmsg_put_field(blob_buf *buf, int32_t type, const char *name, const void *data,
                          size_t len)
{
    void *v;
    if (!blobmsg_new(buf, type, name, len, &v)) return -1;
    if (len) memcpy(v, data, len);
    return 0;
}

int32_t blobmsg_add_u32(blob_buf *buf, const char *name, uint32_t val)
{
    uint8_t b[4];
    mem_put_be32(b, 0, val);
    return blobmsg_put_field(buf, BLOBMSG_TYPE_INT32, name, b, 4);
}

int32_t blobmsg_add_u64(blob_buf *buf, const char *name, uint64_t val)
{
    uint8_t b[8];
    mem_put_be64(b, 0, val);
    return blobmsg_put_field(buf, BLOBMSG_TYPE_INT64, name, b, 8);
}

int32_t blobmsg_add_string(blob_buf *buf, const char *name, const char *str)
{
    if (!str) str = "";
    return blobmsg_put_field(buf, BLOBMSG_TYPE_STRING, name, str, strlen(str) + 1);
}

blob_attr *blobmsg_alloc_binary_buffer(blob_buf *buf, const char *name, size_t len, void **data)
{
    return add_named(buf, BLOBMSG_TYPE_BINARY, name, len, data, true);
}

void *blobmsg_alloc_binary(blob_buf *buf, const char *name, size_t len)
{
    void *v = nullptr;
    return blobmsg_alloc_binary_buffer(buf, name, len, &v) ? v : nullptr;
}

int32_t blobmsg_fix_binary_len(blob_buf *buf, blob_attr *attr, size_t len)
{
    PL_CHK_ASSERT(buf && buf->head && attr, -1);
    uint8_t *b = base(buf);
    if (bytes(attr) <= bytes(buf->head) || bytes(attr) >= b + buf->buflen) return -1;
    // Only the last field of the head can change its length.
    if (offset_of(buf, attr) + blob_pad_len(attr) != end_offset(buf)) return -1;
    size_t n, h;
    if (!blob_is_extended(attr) || !name_header(attr, &n, &h)) return -1;
    size_t cur = blob_len(attr) - h;
    if (len > cur) return -1;
    size_t old_pad = blob_pad_len(attr);
    size_t raw = 4 + h + len;
    set_raw_len(attr, raw);
    memset(bytes(attr) + raw, 0, pad4(raw) - raw);
    set_raw_len(buf->head, blob_raw_len(buf->head) - (old_pad - pad4(raw)));
    return 0;
}

size_t blobmsg_head_with_value(const blob_buf *buf, const blob_attr *attr, size_t extra, void *out,
                               size_t cap)
{
    PL_CHK_ASSERT(buf && buf->head && attr && (out || !cap), 0);
    auto *root = static_cast<const blob_attr *>(buf->buf);
    if (buf->head != root || bytes(attr) <= bytes(root)) return 0;
    const size_t len = end_offset(buf);
    const size_t off = offset_of(buf, attr);
    if (off + blob_pad_len(attr) != len || blob_raw_len(attr) != blob_pad_len(attr)) return 0;
    const size_t grown = pad4(extra);
    if (extra > BLOB_ATTR_MAX_LEN || len + grown > BLOB_ATTR_MAX_LEN || len > cap) return 0;
    auto *o = static_cast<uint8_t *>(out);
    memcpy(o, root, len);
    set_raw_len(reinterpret_cast<blob_attr *>(o), blob_raw_len(root) + grown);
    set_raw_len(reinterpret_cast<blob_attr *>(o + off), blob_raw_len(attr) + extra);
    return len;
}

uintptr_t blobmsg_nest_open(blob_buf *buf, const char *name, bool array)
{
    PL_CHK_ASSERT(buf && buf->head, 0);
    size_t parent = offset_of(buf, buf->head);
    blob_attr *attr =
        blobmsg_new(buf, array ? BLOBMSG_TYPE_ARRAY : BLOBMSG_TYPE_TABLE, name, 0, nullptr);
    if (!attr) return 0;
    buf->head = attr;
    return parent + 1;
}

uintptr_t blob_nest_start(blob_buf *buf, int32_t id)
{
    PL_CHK_ASSERT(buf && buf->head, 0);
    size_t parent = offset_of(buf, buf->head);
    blob_attr *attr = blob_new(buf, id, 0);
    if (!attr) return 0;
    buf->head = attr;
    return parent + 1;
}

int32_t blob_nest_close(blob_buf *buf, uintptr_t cookie)
{
    PL_CHK_ASSERT(buf && buf->head, -1);
    size_t head = offset_of(buf, buf->head);
    if (cookie == 0 || cookie - 1 >= head) return -1;
    auto *parent = reinterpret_cast<blob_attr *>(base(buf) + cookie - 1);
    // The parent counted the nest as it was opened: its header alone.
    size_t opened = 4;
    size_t n, h;
    if (blob_is_extended(buf->head) && name_header(buf->head, &n, &h)) opened += h;
    size_t len = blob_raw_len(parent) + blob_pad_len(buf->head) - opened;
    if (len > BLOB_ATTR_MAX_LEN) return -1;
    set_raw_len(parent, len);
    buf->head = parent;
    return 0;
}

char *blobmsg_alloc_string_buffer(blob_buf *buf, const char *name, size_t maxlen)
{
    void *v = nullptr;
    if (!add_named(buf, BLOBMSG_TYPE_STRING, name, maxlen, &v, false)) return nullptr;
    return static_cast<char *>(v);
}

char *blobmsg_realloc_string_buffer(blob_buf *buf, size_t maxlen)
{
    PL_CHK_ASSERT(buf && buf->head, nullptr);
    size_t h;
    blob_attr *attr = reserved_string(buf, &h);
    if (!attr || maxlen > BLOB_ATTR_MAX_LEN) return nullptr;
    size_t off = offset_of(buf, attr);
    size_t raw = 4 + h + maxlen;
    size_t need = off + pad4(raw);
    if (need > BLOB_ATTR_MAX_LEN) return nullptr;
    if (need > buf->buflen) {
        if (!buf->grow(buf, need - buf->buflen) || need > buf->buflen) return nullptr;
        attr = reinterpret_cast<blob_attr *>(base(buf) + off);
    }
    set_raw_len(attr, raw);
    return static_cast<char *>(blob_data(attr)) + h;
}

int32_t blobmsg_add_string_buffer(blob_buf *buf)
{
    PL_CHK_ASSERT(buf && buf->head, -1);
    size_t h;
    blob_attr *attr = reserved_string(buf, &h);
    if (!attr) return -1;
    char *s = static_cast<char *>(blob_data(attr)) + h;
    size_t cap = blob_len(attr) - h;
    size_t n = strnlen(s, cap);
    if (n == cap) return -1;
    size_t raw = 4 + h + n + 1;
    set_raw_len(attr, raw);
    memset(bytes(attr) + raw, 0, pad4(raw) - raw);
    count_in_head(buf, attr);
    return 0;
}

int32_t blobmsg_vprintf(blob_buf *buf, const char *name, const char *fmt, va_list ap)
{
    va_list ap2;
    va_copy(ap2, ap);
    int len = vsnprintf(nullptr, 0, fmt, ap2);
    va_end(ap2);
    if (len < 0) return -1;
    char *s = blobmsg_alloc_string_buffer(buf, name, static_cast<size_t>(len) + 1);
    if (!s) return -1;
    va_copy(ap2, ap);
    vsnprintf(s, static_cast<size_t>(len) + 1, fmt, ap2);
    va_end(ap2);
    if (blobmsg_add_string_buffer(buf) < 0) return -1;
    return len;
}

int32_t blobmsg_printf(blob_buf *buf, const char *name, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    int32_t r = blobmsg_vprintf(buf, name, fmt, ap);
    va_end(ap);
    return r;
}
