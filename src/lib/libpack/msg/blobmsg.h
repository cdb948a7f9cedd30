// Named-attribute messages: the wire encoding of every file-RPC request and
// reply, the growable buffer they are built in, and the policy-driven parse
// that points into a received message.
//
// Wire form of an attribute (all integers big-endian):
//   id_len  bit 31 extended (a name header follows), bits 24-30 the type,
//           bits 0-23 the length including these 4 bytes, without padding
//   payload length - 4 bytes, then zero padding up to a multiple of 4
// Name header of an extended attribute, at the payload's start: the 16-bit
// name length n, the name, a NUL, zeros up to (n + 6) & ~3 bytes. The value
// follows the header.
//
// A message is one unnamed type-2 (table) root whose payload is the list of
// its named fields.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>

// An attribute as it lies in a buffer; never built on the stack.
struct blob_attr {
    uint32_t id_len; // big-endian
};

enum : uint32_t {
    BLOB_ATTR_EXTENDED = 0x80000000u,
    BLOB_ATTR_ID_MASK = 0x7f000000u,
    BLOB_ATTR_ID_SHIFT = 24,
    BLOB_ATTR_LEN_MASK = 0x00ffffffu,
    // The longest attribute, and so the longest message.
    BLOB_ATTR_MAX_LEN = 0x00ffffffu,
};

enum blobmsg_type : int32_t {
    BLOBMSG_TYPE_UNSPEC = 0,
    BLOBMSG_TYPE_ARRAY = 1,
    BLOBMSG_TYPE_TABLE = 2,
    BLOBMSG_TYPE_BINARY = 3,
    BLOBMSG_TYPE_STRING = 4,
    BLOBMSG_TYPE_INT64 = 5,
    BLOBMSG_TYPE_INT32 = 6,
    BLOBMSG_TYPE_INT16 = 7,
    BLOBMSG_TYPE_INT8 = 8,
    BLOBMSG_TYPE_LAST = 8,
};

// Check kinds of blob_check_type and of the blob_parse info table.
enum blob_attr_type : int32_t {
    BLOB_ATTR_UNSPEC = 0,
    BLOB_ATTR_NESTED = 1,
    BLOB_ATTR_BINARY = 2,
    BLOB_ATTR_STRING = 3,
    BLOB_ATTR_INT8 = 4,
    BLOB_ATTR_INT16 = 5,
    BLOB_ATTR_INT32 = 6,
    BLOB_ATTR_INT64 = 7,
};

struct blob_buf;
// Asked for at least `extra` more bytes after buflen; true when it grew. A
// callback of its own keeps the headroom by growing with blob_buffer_grow_by.
using blob_grow_fn = bool (*)(blob_buf *buf, size_t extra);

// The buffer a message is built in, owned by its user and zeroed before
// first use. The allocation holds BLOB_BUF_HEADROOM bytes in front of buf
// so that a frame head can be written before the root and sent with it.
struct blob_buf {
    blob_attr *head; // the attribute being filled: the root or an open nest
    blob_grow_fn grow;
    size_t buflen; // bytes usable from buf on
    void *buf;     // the root lies here; kept across resets
};
constexpr size_t BLOB_BUF_HEADROOM = 8;

struct blobmsg_policy {
    const char *name; // NULL skips the entry
    int32_t type;     // 0 accepts any type
};

struct blob_attr_info {
    int32_t type; // check kind, blob_attr_type
    uint32_t minlen;
    uint32_t maxlen;
    bool (*validate)(const blob_attr_info *info, const blob_attr *attr);
};

// ---- reading an attribute ----

uint32_t blob_raw_id_len(const blob_attr *attr);
// The type, bits 24-30.
uint32_t blob_id(const blob_attr *attr);
bool blob_is_extended(const blob_attr *attr);
// The length with the 4-byte header (bits 0-23).
size_t blob_raw_len(const blob_attr *attr);
// The payload length: raw length - 4, 0 for a raw length below 4.
size_t blob_len(const blob_attr *attr);
// The raw length rounded up to 4 (at least 4).
size_t blob_pad_len(const blob_attr *attr);
void *blob_data(const blob_attr *attr);
blob_attr *blob_next(const blob_attr *attr);

// Name header size for a name of n bytes: (n + 6) & ~3.
size_t blobmsg_hdrlen(size_t namelen);
// Name of an extended attribute whose header was checked (by a parse or
// blobmsg_attr_valid); "" for an unnamed one.
const char *blobmsg_name(const blob_attr *attr);
// The value and its length; for an attribute whose name header does not fit
// its payload the length is 0.
void *blobmsg_data(const blob_attr *attr);
size_t blobmsg_data_len(const blob_attr *attr);
int32_t blobmsg_type(const blob_attr *attr);

// Big-endian integers; 0 for a value shorter than the integer. A string is
// used in place: only an attribute that passed the check (type 4) surely
// ends in its NUL.
uint8_t blobmsg_get_u8(const blob_attr *attr);
uint16_t blobmsg_get_u16(const blob_attr *attr);
uint32_t blobmsg_get_u32(const blob_attr *attr);
uint64_t blobmsg_get_u64(const blob_attr *attr);
char *blobmsg_get_string(const blob_attr *attr);

// Walks the attributes of a list of len bytes at data. The walk ends at an
// attribute shorter than 4 bytes or one that does not fit the bytes left.
// rem is a size_t of the caller.
#define blob_for_each_attr(pos, data, len, rem)                                                    \
    for (rem = (len),                                                                              \
        pos = static_cast<blob_attr *>(const_cast<void *>(static_cast<const void *>(data)));       \
         blob_attr_fits(pos, rem); rem -= blob_pad_len(pos), pos = blob_next(pos))
// An attribute of at least 4 bytes whose padded length fits in rem bytes.
bool blob_attr_fits(const blob_attr *attr, size_t rem);

// ---- checking and parsing ----

// The attribute check a parse applies before accepting an attribute: a
// raw length of at least 4; a name header (when extended) that fits the
// payload with its NUL; a name when name is true; a type of at most 8; the
// value rule of its type. The caller guarantees blob_pad_len(attr) bytes.
bool blobmsg_attr_valid(const blob_attr *attr, bool name);
// True when attr is an array or table whose payload is exactly a list of
// valid elements of the given type (0: any), named for a table.
bool blobmsg_check_array(const blob_attr *attr, int32_t type);
bool blob_check_type(const void *ptr, size_t len, int32_t kind);

// Parses the root's payload (len bytes at data). The strict parse fails
// (-1) when an attribute is invalid or a policy field is missing; the lax
// one leaves missing fields NULL. The first attribute of a name wins.
int32_t blobmsg_parse(const blobmsg_policy *policy, int32_t count, blob_attr **tb, const void *data,
                      size_t len);
int32_t blobmsg_parse_lax(const blobmsg_policy *policy, int32_t count, blob_attr **tb,
                          const void *data, size_t len);
// Positional parse of an array's elements.
int32_t blobmsg_parse_array(const blobmsg_policy *policy, int32_t count, blob_attr **tb,
                            const void *data, size_t len);
// Fills data[id] with the last accepted child of attr of that id; the number
// of slots filled. info may be NULL.
int32_t blob_parse(const blob_attr *attr, blob_attr **data, const blob_attr_info *info,
                   int32_t count);
bool blob_attr_equal(const blob_attr *a, const blob_attr *b);
// A copy (os_malloc) of the attribute with its padding; NULL without memory.
blob_attr *blob_memdup(const blob_attr *attr);

// ---- building ----

// Starts a message: an empty attribute of the given id at the start of the
// allocation (id 2 for every message). 0, or -1 without memory.
int32_t blob_buffer_reset(blob_buf *buf, int32_t id);
void blob_buffer_release(blob_buf *buf);
// The default grow callback and the grow it is built on: the allocation
// grows by at least the missing bytes rounded up to 256, and by half its
// size for large messages; the new part is zeroed and head keeps its offset.
bool blob_buffer_grow(blob_buf *buf, size_t extra);
bool blob_buffer_grow_by(blob_buf *buf, size_t extra);
// The message (root) and its padded length.
blob_attr *blob_buffer_root(const blob_buf *buf);
size_t blob_buffer_len(const blob_buf *buf);

// Every append fails (NULL or -1) and leaves the message as it was when the
// buffer cannot grow or when the new field or any enclosing attribute would
// pass BLOB_ATTR_MAX_LEN.
blob_attr *blob_new(blob_buf *buf, int32_t id, size_t payload);
blob_attr *blob_put(blob_buf *buf, int32_t id, const void *data, size_t len);
// Copies a whole attribute (len >= 4) whose own raw length is len.
blob_attr *blob_put_raw(blob_buf *buf, const void *data, size_t len);

blob_attr *blobmsg_new(blob_buf *buf, int32_t type, const char *name, size_t payload, void **data);
int32_t blobmsg_put_field(blob_buf *buf, int32_t type, const char *name, const void *data,
                          size_t len);
int32_t blobmsg_add_u32(blob_buf *buf, const char *name, uint32_t val);
int32_t blobmsg_add_u64(blob_buf *buf, const char *name, uint64_t val);
int32_t blobmsg_add_string(blob_buf *buf, const char *name, const char *str);

// A binary field of len bytes for the caller to fill in place.
blob_attr *blobmsg_alloc_binary_buffer(blob_buf *buf, const char *name, size_t len, void **data);
void *blobmsg_alloc_binary(blob_buf *buf, const char *name, size_t len);
// Shrinks the value of attr, the last field appended, to len bytes: 0, or
// -1 when attr is not the last field or len is above its reservation. The
// padding the cut exposes is zeroed.
int32_t blobmsg_fix_binary_len(blob_buf *buf, blob_attr *attr, size_t len);
// A field whose value the caller sends from elsewhere (a file, say): attr,
// the last field of the root (no nest open), is reserved empty, and the
// message up to its end is copied to out (cap bytes) as it reads once its
// value holds extra bytes more: attr's length and the root's count them and
// the padding after them. The caller sends the copy, the extra bytes, then
// the padding (pad4(extra) - extra zero bytes); the buffer itself is not
// changed. The count copied, or 0 when attr is not the root's last field,
// the copy passes cap or the message would pass the length limit.
size_t blobmsg_head_with_value(const blob_buf *buf, const blob_attr *attr, size_t extra, void *out,
                               size_t cap);

// Nested fields. The cookie names the parent (0: the nest could not be
// opened); blob_nest_close makes the parent the head again (0 or -1).
uintptr_t blobmsg_nest_open(blob_buf *buf, const char *name, bool array);
uintptr_t blob_nest_start(blob_buf *buf, int32_t id);
int32_t blob_nest_close(blob_buf *buf, uintptr_t cookie);

// A string field of at most maxlen bytes with its NUL, not yet counted in
// the message; blobmsg_add_string_buffer counts it at its NUL (0, or -1 when
// no NUL lies within the reservation, which is then dropped).
char *blobmsg_alloc_string_buffer(blob_buf *buf, const char *name, size_t maxlen);
char *blobmsg_realloc_string_buffer(blob_buf *buf, size_t maxlen);
int32_t blobmsg_add_string_buffer(blob_buf *buf);
// Appends a formatted string field; its length, or -1.
int32_t blobmsg_vprintf(blob_buf *buf, const char *name, const char *fmt, va_list ap)
    __attribute__((format(printf, 3, 0)));
int32_t blobmsg_printf(blob_buf *buf, const char *name, const char *fmt, ...)
    __attribute__((format(printf, 3, 4)));
