// Typed values (a type code and an 8-byte value) and the registry of
// get/set debug variables that the command shell and the web console serve.
#pragma once

#include <cstddef>
#include <cstdint>

#include "libpal/basic/pl_array.h"

enum : uint32_t {
    VALUE2_I32 = 8,
    VALUE2_U32 = 10,
    VALUE2_I64 = 12,
    VALUE2_U64 = 14,
    VALUE2_I32_HELD = 22, // an int32 held in the record
    VALUE2_I32_PTR = 23,  // a pointer to an int32 held elsewhere
    VALUE2_DOUBLE = 26,
};

struct value2 {
    uint32_t type;
    union {
        int32_t i32;
        uint32_t u32;
        int64_t i64;
        uint64_t u64;
        double d;
        int32_t *pi32;
    } v;
};

// As uint64; all ones (logged) for a type without a number.
uint64_t value2_get_u64(const value2 *val);
// As int64; -1 (logged) for a type without a number.
int64_t value2_get_i64(const value2 *val);
// As double; -1.0 (logged) for a type without a number.
double value2_get_double(const value2 *val);
// Negates in place; -2 when the signed value was negative before, 0 otherwise,
// -1 for a type without a number.
int32_t value2_minus(value2 *val);
// Types 22 and 23: the int32 becomes the number of text; 0. A text that is
// not a whole int32 number gives -2 and leaves the value as it was. Other
// types: "unsupport type=%d" and -1.
int32_t value2_set_str(value2 *val, const char *text);
// Types 22 and 23: the int32 as "%d" into (buf, size); 0. Other types: -1.
int32_t value2_get_str(const value2 *val, char *buf, size_t size);

// ---- get/set variables -----------------------------------------------------

constexpr size_t DVAR_VALUE_SIZE = 8192; // value texts of get procedures
constexpr size_t DVAR_ERR_SIZE = 4096;   // error texts of set procedures

enum : int32_t {
    DVAR_TYPE_ENUM = 1, // the range lists the choices; any other type: a free string
};

// Sets the variable from a text: 0, or negative with a text in err
// (DVAR_ERR_SIZE bytes).
using dvar_set_fn = int32_t (*)(const char *value, char *err);
// Writes the current value as text into (buf, size): 0 or negative.
using dvar_get_fn = int32_t (*)(char *buf, size_t size);

// Registered by its owner (usually a static record); the registry keeps only
// its address. It needs a set procedure or a typed value (type 22, or a
// non-zero value word such as the pointer of type 23).
struct dvar_item {
    const char *name;
    int32_t type;
    uintptr_t reserved;
    const char *range; // choices separated by '|'
    const char *desc;
    dvar_set_fn set;
    dvar_get_fn get;
    value2 value; // used where a procedure is missing
};

// No lock: items are added during start-up, before anyone reads or sets.
struct dvar_mgr {
    pl_parray items;
};

dvar_mgr *dvar_mgr_new();
int32_t dvar_mgr_free(dvar_mgr *m);
dvar_item *dvar_mgr_find(dvar_mgr *m, const char *name);
int32_t dvar_mgr_has(dvar_mgr *m, const char *name);
// 0, or -1 (logged) for a name already present or an item that cannot be set.
int32_t dvar_mgr_add(dvar_mgr *m, dvar_item *item);
// The current value as text into (buf, size), size normally DVAR_VALUE_SIZE.
int32_t dvar_mgr_get(const dvar_item *item, char *buf, size_t size);
// The set procedure's result, else that of the typed value (-2 with a text
// in err for a value that is not a number); VERR_NOT_IMPLEMENTED for an
// unknown name.
int32_t dvar_mgr_set(dvar_mgr *m, const char *name, const char *value, char *err);
// "set NAME [RANGE] -- DESC" lines (os_free); NULL when empty.
char *dvar_mgr_help(dvar_mgr *m);
struct str_array;
// The names, not copied.
str_array *dvar_mgr_names(dvar_mgr *m);
// The choices of a variable's range (owning); NULL for an unknown name.
str_array *dvar_mgr_range_list(dvar_mgr *m, const char *name);
// "NAME=VALUE" lines, the value quoted where a command line needs it.
char *dvar_mgr_dump(dvar_mgr *m);
// A JSON array of {"desc","name","value","type"[,"range"]} objects.
char *dvar_mgr_json(dvar_mgr *m);
