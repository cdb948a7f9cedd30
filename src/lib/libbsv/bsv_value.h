// Binary records: schemas of fixed-width numbers followed by NUL-terminated
// strings, and the schema context that reads fields out of a record.
#pragma once

#include <cstddef>
#include <cstdint>

// Field kinds (the typed-value kinds).
enum : uint32_t {
    BSV_TYPE_U8 = 2,
    BSV_TYPE_U16 = 6,
    BSV_TYPE_U32 = 10,
    BSV_TYPE_U64 = 14,
    VALUE_TYPE_STRING = 28,
};

constexpr size_t BSV_NAME_MAX = 32; // a field name, NUL included

// One field of a record as read: its kind and value (a string points into
// the record).
struct bsv_val {
    uint32_t type;
    union {
        uint8_t u8;
        uint16_t u16;
        uint32_t u32;
        uint64_t u64;
        const char *str;
    } v;
};

struct bsv_field {
    char name[BSV_NAME_MAX];
    uint32_t type;
    int32_t width;   // 1, 2, 4, 8, or -1 for a string
    uint32_t offset; // fixed fields and the first string
};

struct bsv_value {
    const uint8_t *rec; // record last read
    uint32_t rec_len;
    int32_t count_idx;  // fields
    int32_t str_idx;    // index of the first string field (count_idx when none)
    int32_t swap;       // numbers are byte-swapped
    uint32_t fixed_len; // bytes of the fixed fields
    bsv_field *val;
    int32_t *by_name; // field indexes sorted by name
};

// Parses a schema text such as "a-u8,b-u32,s|t-str"; NULL when rejected.
bsv_value *bsv_value_init(const char *schema, int32_t swap);
int32_t bsv_value_exit(bsv_value *ctx);

int32_t bsv_value_get_count(const bsv_value *ctx);
const bsv_field *bsv_value_get_name(const bsv_value *ctx, int32_t idx);
// Index of a field name, -1 when none.
int32_t bsv_value_find(const bsv_value *ctx, const char *name);

// A field of the record (rec, len). Reading past the record's end, or a
// string that does not end inside it, gives -1 / type 0.
int32_t bsv_value_get(bsv_value *ctx, const void *rec, uint32_t len, int32_t idx, bsv_val *out);
int32_t bsv_value_get_by_name(bsv_value *ctx, const void *rec, uint32_t len, const char *name,
                              bsv_val *out);
// Typed readers: 0 / NULL for a bad index, the wrong kind or a short record.
uint8_t bsv_value_get_u8(bsv_value *ctx, const void *rec, uint32_t len, int32_t idx);
uint16_t bsv_value_get_u16(bsv_value *ctx, const void *rec, uint32_t len, int32_t idx);
uint32_t bsv_value_get_u32(bsv_value *ctx, const void *rec, uint32_t len, int32_t idx);
uint64_t bsv_value_get_u64(bsv_value *ctx, const void *rec, uint32_t len, int32_t idx);
const char *bsv_value_get_str(bsv_value *ctx, const void *rec, uint32_t len, int32_t idx);
