// Schema contexts of binary records.
#include "libbsv/bsv_value.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "libpal/log/log2.h"
#include "libpal/memory/mem.h"
#include "libpal/memory/mem_str.h"
#include "libpal/os/assert.h"

namespace
{

struct type_name {
    const char *name;
    uint32_t type;
    int32_t width;
};

constexpr type_name types[] = {
    {"u8", BSV_TYPE_U8, 1},   {"u16", BSV_TYPE_U16, 2},       {"u32", BSV_TYPE_U32, 4},
    {"u64", BSV_TYPE_U64, 8}, {"str", VALUE_TYPE_STRING, -1},
};

const type_name *find_type(const std::string &t)
{
    for (const auto &e : types)
        if (t == e.name) return &e;
    return nullptr;
}

std::vector<std::string> split(const std::string &s, char sep)
{
    std::vector<std::string> out;
    size_t start = 0;
    for (;;) {
        size_t p = s.find(sep, start);
        out.push_back(s.substr(start, p == std::string::npos ? std::string::npos : p - start));
        if (p == std::string::npos) return out;
        start = p + 1;
    }
}

bool parse_schema(const char *schema, std::vector<bsv_field> &fields, uint32_t &fixed_len)
{
    fixed_len = 0;
    bool strings = false;
    for (const std::string &item : split(schema, ',')) {
        size_t dash = item.rfind('-');
        if (dash == std::string::npos) {
            log_error("buf=[%s] info=[%s] error\n", schema, item.c_str());
            return false;
        }
        std::string names = item.substr(0, dash);
        std::string tname = item.substr(dash + 1);
        const type_name *t = find_type(tname);
        if (!t) {
            log_error("type=[%s] error\n", tname.c_str());
            return false;
        }
        std::vector<std::string> list = split(names, '|');
        // The strings come last, one name per fixed field.
        if ((t->width > 0 && (strings || list.size() != 1))) {
            log_error("buf=[%s] info=[%s] error\n", schema, item.c_str());
            return false;
        }
        for (const std::string &n : list) {
            if (n.empty() || n.size() >= BSV_NAME_MAX) {
                log_error("buf=[%s] info=[%s] error\n", schema, item.c_str());
                return false;
            }
            bsv_field f{};
            memcpy(f.name, n.c_str(), n.size() + 1);
            f.type = t->type;
            f.width = t->width;
            if (t->width > 0) {
                f.offset = fixed_len;
                fixed_len += static_cast<uint32_t>(t->width);
            }
            fields.push_back(f);
        }
        strings |= t->width < 0;
    }
    for (auto &f : fields)
        if (f.width < 0) f.offset = fixed_len;
    return !fields.empty();
}

// Offset of string field idx inside the record, walking the strings before
// it; false when a string does not end inside the record.
bool string_offset(const bsv_value *ctx, const uint8_t *rec, uint32_t len, int32_t idx,
                   uint32_t *off)
{
    uint32_t o = ctx->fixed_len;
    for (int32_t i = ctx->str_idx;; i++) {
        if (o >= len) return false;
        const void *nul = memchr(rec + o, 0, len - o);
        if (!nul) return false;
        if (i == idx) {
            *off = o;
            return true;
        }
        o = static_cast<uint32_t>(static_cast<const uint8_t *>(nul) - rec) + 1;
    }
}

} // namespace

bsv_value *bsv_value_init(const char *schema, int32_t swap)
{
    std::vector<bsv_field> fields;
    uint32_t fixed_len = 0;
    if (!schema || !parse_schema(schema, fields, fixed_len)) {
        log_debug("value_get_info failed\n");
        return nullptr;
    }
    auto *ctx = static_cast<bsv_value *>(os_malloc0(sizeof(bsv_value)));
    if (!ctx) return nullptr;
    size_t n = fields.size();
    ctx->val = static_cast<bsv_field *>(os_calloc(n, sizeof(bsv_field)));
    ctx->by_name = static_cast<int32_t *>(os_calloc(n, sizeof(int32_t)));
    if (!ctx->val || !ctx->by_name) {
        bsv_value_exit(ctx);
        return nullptr;
    }
    memcpy(ctx->val, fields.data(), n * sizeof(bsv_field));
    ctx->count_idx = static_cast<int32_t>(n);
    ctx->str_idx = ctx->count_idx;
    for (int32_t i = 0; i < ctx->count_idx; i++) {
        ctx->by_name[i] = i;
        if (ctx->val[i].width < 0 && ctx->str_idx == ctx->count_idx) ctx->str_idx = i;
    }
    std::stable_sort(ctx->by_name, ctx->by_name + n, [ctx](int32_t a, int32_t b) {
        return strcmp(ctx->val[a].name, ctx->val[b].name) < 0;
    });
    ctx->swap = swap;
    ctx->fixed_len = fixed_len;
    return ctx;
}

int32_t bsv_value_exit(bsv_value *ctx)
{
    if (!ctx) return 0;
    os_free(ctx->val);
    os_free(ctx->by_name);
    os_free(ctx);
    return 0;
}

int32_t bsv_value_get_count(const bsv_value *ctx)
{
    // The checks' texts are logged as written.
    // clang-format off
    PL_ASSERT(ctx!=NULL);
    // clang-format on
    return ctx->count_idx;
}

const bsv_field *bsv_value_get_name(const bsv_value *ctx, int32_t idx)
{
    // clang-format off
    PL_ASSERT(ctx!=NULL);
    // clang-format on
    PL_CHK_ASSERT(idx >= 0 && idx < ctx->count_idx, nullptr);
    return &ctx->val[idx];
}

int32_t bsv_value_find(const bsv_value *ctx, const char *name)
{
    if (!ctx || !name) return -1;
    int32_t lo = 0, hi = ctx->count_idx;
    while (lo < hi) {
        int32_t mid = (lo + hi) / 2;
        int c = strcmp(ctx->val[ctx->by_name[mid]].name, name);
        if (c == 0) return ctx->by_name[mid];
        if (c < 0)
            lo = mid + 1;
        else
            hi = mid;
    }
    return -1;
}

int32_t bsv_value_get(bsv_value *ctx, const void *rec, uint32_t len, int32_t idx, bsv_val *out)
{
    *out = {};
    if (!ctx || !rec || idx < 0 || idx >= ctx->count_idx) return -1;
    auto *r = static_cast<const uint8_t *>(rec);
    ctx->rec = r;
    ctx->rec_len = len;
    const bsv_field &f = ctx->val[idx];
    if (f.width < 0) {
        uint32_t off;
        if (!string_offset(ctx, r, len, idx, &off)) return -1;
        out->type = VALUE_TYPE_STRING;
        out->v.str = reinterpret_cast<const char *>(r + off);
        return 0;
    }
    if (f.offset + static_cast<uint32_t>(f.width) > len) return -1;
    out->type = f.type;
    switch (f.width) {
    case 1:
        out->v.u8 = r[f.offset];
        break;
    case 2:
        out->v.u16 = mem_get_u16(ctx->swap, r, f.offset);
        break;
    case 4:
        out->v.u32 = mem_get_u32(ctx->swap, r, f.offset);
        break;
    default:
        out->v.u64 = mem_get_u64(ctx->swap, r, f.offset);
        break;
    }
    return 0;
}

int32_t bsv_value_get_by_name(bsv_value *ctx, const void *rec, uint32_t len, const char *name,
                              bsv_val *out)
{
    *out = {};
    int32_t idx = bsv_value_find(ctx, name);
    if (idx < 0) return -1;
    return bsv_value_get(ctx, rec, len, idx, out);
}

namespace
{

// Numeric value of field idx, widened; 0 after a failed check.
uint64_t get_num(bsv_value *ctx, const void *rec, uint32_t len, int32_t idx)
{
    PL_CHK_ASSERT(ctx != nullptr, 0);
    PL_CHK_ASSERT(idx >= 0, 0);
    PL_CHK_ASSERT(idx < ctx->count_idx, 0);
    // clang-format off
    PL_CHK_ASSERT(ctx->val[idx].type!=VALUE_TYPE_STRING, 0);
    // clang-format on
    bsv_val v;
    if (bsv_value_get(ctx, rec, len, idx, &v) != 0) return 0;
    switch (v.type) {
    case BSV_TYPE_U8:
        return v.v.u8;
    case BSV_TYPE_U16:
        return v.v.u16;
    case BSV_TYPE_U32:
        return v.v.u32;
    default:
        return v.v.u64;
    }
}

} // namespace

uint8_t bsv_value_get_u8(bsv_value *ctx, const void *rec, uint32_t len, int32_t idx)
{
    return static_cast<uint8_t>(get_num(ctx, rec, len, idx));
}

uint16_t bsv_value_get_u16(bsv_value *ctx, const void *rec, uint32_t len, int32_t idx)
{
    return static_cast<uint16_t>(get_num(ctx, rec, len, idx));
}

uint32_t bsv_value_get_u32(bsv_value *ctx, const void *rec, uint32_t len, int32_t idx)
{
    return static_cast<uint32_t>(get_num(ctx, rec, len, idx));
}

uint64_t bsv_value_get_u64(bsv_value *ctx, const void *rec, uint32_t len, int32_t idx)
{
    return get_num(ctx, rec, len, idx);
}

const char *bsv_value_get_str(bsv_value *ctx, const void *rec, uint32_t len, int32_t idx)
{
    PL_CHK_ASSERT(ctx != nullptr, nullptr);
    PL_CHK_ASSERT(idx >= 0, nullptr);
    PL_CHK_ASSERT(idx < ctx->count_idx, nullptr);
    // clang-format off
    PL_CHK_ASSERT(ctx->val[idx].type==VALUE_TYPE_STRING, nullptr);
    // clang-format on
    bsv_val v;
    if (bsv_value_get(ctx, rec, len, idx, &v) != 0) return nullptr;
    return v.v.str;
}
