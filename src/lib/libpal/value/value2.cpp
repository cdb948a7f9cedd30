// Typed values (conversions between the type codes, range-checked) and the
// registry of get/set debug variables, which lists them as text or JSON for
// the command shell and the web console.
#include "libpal/value/value2.h"

#include <cerrno>
#include <cmath>
#include <cstring>
#include <memory>

#include "libpal/comm/verr.h"
#include "libpal/memory/mem.h"
#include "libpal/memory/unique.h"
#include "libpal/os/assert.h"
#include "libpal/string/str_buf.h"
#include "libpal/string/str_ptr.h"
#include "libpal/string/str_codec.h"
#include "libpal/string/str_num.h"
#include "libpal/string/str_quote.h"
#include "libpal/string/str_safe.h"
#include "libpal/string/str_vector.h"
#include "libpal/value/var_table.h"

namespace
{

constexpr double TWO63 = 9223372036854775808.0;
constexpr double TWO64 = 18446744073709551616.0;

void unsupported(uint32_t type)
{
    log_error("unsupport type=%d\n", static_cast<int32_t>(type));
    pl_dump_stack();
}

// Truncates a double towards zero without leaving the int64 range
// (a cast of an out-of-range double is undefined).
int64_t double_to_i64(double d)
{
    if (std::isnan(d)) return 0;
    if (d >= TWO63) return INT64_MAX;
    if (d < -TWO63) return INT64_MIN;
    return static_cast<int64_t>(d);
}

} // namespace

uint64_t value2_get_u64(const value2 *val)
{
    switch (val->type) {
    case VALUE2_I32:
        return static_cast<uint64_t>(static_cast<int64_t>(val->v.i32));
    case VALUE2_U32:
        return val->v.u32;
    case VALUE2_I64:
    case VALUE2_U64:
        return val->v.u64;
    case VALUE2_DOUBLE: {
        double d = val->v.d;
        if (d >= TWO64) return UINT64_MAX;
        if (d >= TWO63) return static_cast<uint64_t>(d);
        return static_cast<uint64_t>(double_to_i64(d));
    }
    default:
        unsupported(val->type);
        return UINT64_MAX;
    }
}

int64_t value2_get_i64(const value2 *val)
{
    switch (val->type) {
    case VALUE2_I32:
        return val->v.i32;
    case VALUE2_U32:
        return val->v.u32;
    case VALUE2_I64:
    case VALUE2_U64:
        return val->v.i64;
    case VALUE2_DOUBLE:
        return double_to_i64(val->v.d);
    default:
        unsupported(val->type);
        return -1;
    }
}

double value2_get_double(const value2 *val)
{
    switch (val->type) {
    case VALUE2_I32:
        return val->v.i32;
    case VALUE2_U32:
        return val->v.u32;
    case VALUE2_I64:
        return static_cast<double>(val->v.i64);
    case VALUE2_U64:
        return static_cast<double>(val->v.u64);
    case VALUE2_DOUBLE:
        return val->v.d;
    default:
        unsupported(val->type);
        return -1.0;
    }
}

int32_t value2_minus(value2 *val)
{
    switch (val->type) {
    case VALUE2_I32: {
        bool neg = val->v.i32 < 0;
        val->v.u32 = 0u - val->v.u32;
        return neg ? -2 : 0;
    }
    case VALUE2_I64: {
        bool neg = val->v.i64 < 0;
        val->v.u64 = 0u - val->v.u64;
        return neg ? -2 : 0;
    }
    case VALUE2_U32:
        val->v.u32 = 0u - val->v.u32;
        return 0;
    case VALUE2_U64:
        val->v.u64 = 0u - val->v.u64;
        return 0;
    case VALUE2_DOUBLE: {
        bool neg = std::signbit(val->v.d) && val->v.d != 0;
        val->v.d = -val->v.d;
        return neg ? -2 : 0;
    }
    default:
        unsupported(val->type);
        return -1;
    }
}

namespace
{

int32_t *value2_int_slot(value2 *val)
{
    if (val->type == VALUE2_I32_HELD) return &val->v.i32;
    if (val->type == VALUE2_I32_PTR) return val->v.pi32;
    return nullptr;
}

} // namespace

int32_t value2_set_str(value2 *val, const char *text)
{
    PL_CHK_ASSERT(val != nullptr, -1);
    if (val->type != VALUE2_I32_HELD && val->type != VALUE2_I32_PTR) {
        log_error("unsupport type=%d\n", static_cast<int32_t>(val->type));
        return -1;
    }
    int32_t *slot = value2_int_slot(val);
    PL_CHK_ASSERT(slot != nullptr, -1);
    if (text == nullptr) return -2;
    int32_t n = str_atoi(text);
    if (errno != 0) return -2; // not a number: the setting stays
    *slot = n;
    return 0;
}

int32_t value2_get_str(const value2 *val, char *buf, size_t size)
{
    PL_CHK_ASSERT(val != nullptr && buf != nullptr && size != 0, -1);
    if (val->type != VALUE2_I32_HELD && val->type != VALUE2_I32_PTR) {
        log_error("unsupport type=%d\n", static_cast<int32_t>(val->type));
        return -1;
    }
    const int32_t *slot = value2_int_slot(const_cast<value2 *>(val));
    PL_CHK_ASSERT(slot != nullptr, -1);
    str_sprintf_s(buf, size, "%d", *slot);
    return 0;
}

// ---- get/set variables -----------------------------------------------------

namespace
{

using heap_text = os_unique_str;

dvar_item *item_at(dvar_mgr *m, uint32_t i)
{
    return var_table::at<dvar_item>(&m->items, i);
}

using var_table::or_empty;

bool has_typed_value(const dvar_item *item)
{
    return item->value.type == VALUE2_I32_HELD || item->value.v.u64 != 0;
}

// Appends the JSON-escaped text; false when memory runs out.
bool json_add(str_buf *b, const char *text)
{
    heap_text esc(str_escape_json_dup(or_empty(text)));
    return esc && str_buf_cat(b, esc.get()) == 0;
}

} // namespace

dvar_mgr *dvar_mgr_new()
{
    return var_table::mgr_new<dvar_mgr>();
}

int32_t dvar_mgr_free(dvar_mgr *m)
{
    return var_table::mgr_free(m);
}

dvar_item *dvar_mgr_find(dvar_mgr *m, const char *name)
{
    PL_CHK_ASSERT(m != nullptr, nullptr);
    return var_table::find<dvar_item>(&m->items, name);
}

int32_t dvar_mgr_has(dvar_mgr *m, const char *name)
{
    return dvar_mgr_find(m, name) ? 1 : 0;
}

int32_t dvar_mgr_add(dvar_mgr *m, dvar_item *item)
{
    PL_CHK_ASSERT(m != nullptr && item != nullptr && item->name != nullptr, -1);
    if (dvar_mgr_find(m, item->name)) {
        log_error("error: var=%s already exists\n", item->name);
        return -1;
    }
    if (!item->set && !has_typed_value(item)) {
        log_error("var=%s set error\n", item->name);
        return -1;
    }
    return pl_parray_push(&m->items, item) == 0 ? 0 : -1;
}

int32_t dvar_mgr_get(const dvar_item *item, char *buf, size_t size)
{
    PL_CHK_ASSERT(item != nullptr && buf != nullptr && size != 0, -1);
    buf[0] = '\0';
    if (item->get) return item->get(buf, size);
    if (has_typed_value(item)) return value2_get_str(&item->value, buf, size);
    str_safecopy_trunc(buf, size, "error: not support");
    log_error("error: var.name %s get=NULL error\n", or_empty(item->name));
    return -1;
}

int32_t dvar_mgr_set(dvar_mgr *m, const char *name, const char *value, char *err)
{
    PL_CHK_ASSERT(m != nullptr && err != nullptr, -1);
    err[0] = '\0';
    dvar_item *item = dvar_mgr_find(m, name);
    if (!item) {
        str_sprintf_s(err, DVAR_ERR_SIZE, "The set variable '%s' does not exist", or_empty(name));
        return VERR_NOT_IMPLEMENTED;
    }
    if (item->set) return item->set(or_empty(value), err);
    if (!has_typed_value(item)) return -1;
    int32_t rc = value2_set_str(&item->value, or_empty(value));
    if (rc == -2)
        str_sprintf_s(err, DVAR_ERR_SIZE, "The value '%s' of '%s' is not a number", or_empty(value),
                      item->name);
    return rc;
}

char *dvar_mgr_help(dvar_mgr *m)
{
    PL_CHK_ASSERT(m != nullptr, nullptr);
    return var_table::help<dvar_item>(&m->items, [](str_buf *b, const dvar_item *item) {
        return str_buf_printf(b, "set %s [%s] -- %s\n", item->name, or_empty(item->range),
                              or_empty(item->desc));
    });
}

str_array *dvar_mgr_names(dvar_mgr *m)
{
    PL_CHK_ASSERT(m != nullptr, nullptr);
    return var_table::names<dvar_item>(&m->items);
}

str_array *dvar_mgr_range_list(dvar_mgr *m, const char *name)
{
    const dvar_item *item = dvar_mgr_find(m, name);
    if (!item) return nullptr;
    return str_array_split(or_empty(item->range), "|");
}

char *dvar_mgr_dump(dvar_mgr *m)
{
    PL_CHK_ASSERT(m != nullptr, nullptr);
    str_buf_ptr b(str_buf_new());
    if (!b) return nullptr;
    std::unique_ptr<char[]> value(new (std::nothrow) char[DVAR_VALUE_SIZE]);
    // A quoted value may need an escape for every char and the quotes.
    std::unique_ptr<char[]> quoted(new (std::nothrow) char[2 * DVAR_VALUE_SIZE + 8]);
    if (!value || !quoted) return nullptr;
    for (uint32_t i = 0; i < m->items.count; i++) {
        const dvar_item *item = item_at(m, i);
        dvar_mgr_get(item, value.get(), DVAR_VALUE_SIZE);
        str_squote_arg(value.get(), quoted.get(), 2 * DVAR_VALUE_SIZE + 8);
        if (str_buf_printf(b.get(), "%s=%s\n", item->name, quoted.get()) < 0) return nullptr;
    }
    return str_buf_detach_dup(b.release());
}

char *dvar_mgr_json(dvar_mgr *m)
{
    PL_CHK_ASSERT(m != nullptr, nullptr);
    str_buf *b = str_buf_new();
    if (!b) return nullptr;
    std::unique_ptr<char[]> value(new (std::nothrow) char[DVAR_VALUE_SIZE]);
    bool ok = value != nullptr && str_buf_cat(b, "[") == 0;
    for (uint32_t i = 0; ok && i < m->items.count; i++) {
        const dvar_item *item = item_at(m, i);
        dvar_mgr_get(item, value.get(), DVAR_VALUE_SIZE);
        bool is_enum = item->type == DVAR_TYPE_ENUM;
        ok = str_buf_cat(b, "{\"desc\":\"") == 0 && json_add(b, item->desc) &&
             str_buf_cat(b, "\",\"name\":\"") == 0 && json_add(b, item->name) &&
             str_buf_cat(b, "\",\"value\":\"") == 0 && json_add(b, value.get()) &&
             str_buf_printf(b, "\",\"type\":\"%s\"", is_enum ? "enum" : "string") >= 0;
        if (ok && is_enum) {
            str_safecopy_trunc(value.get(), DVAR_VALUE_SIZE, or_empty(item->range));
            for (char *p = value.get(); *p; p++)
                if (*p == '|') *p = '/';
            ok = str_buf_cat(b, ",\"range\":\"") == 0 && json_add(b, value.get()) &&
                 str_buf_cat(b, "\"") == 0;
        }
        ok = ok && str_buf_cat(b, "},") == 0;
    }
    if (ok && m->items.count > 0) {
        b->data[b->len - 1] = ' ';
        ok = str_buf_cat(b, "]") == 0;
    } else if (ok) {
        ok = str_buf_cat(b, "]") == 0;
    }
    if (!ok) {
        str_buf_free(b);
        return nullptr;
    }
    return str_buf_detach(b);
}
