// Rule sets: rules of the form "variable operator value" that decide
// whether a record is dropped, evaluated against values that a getter
// supplies for each variable.
#pragma once

#include <cstddef>
#include <cstdint>

#include "libpal/qexpr/qparser.h"

struct os_mutex;
struct pl_parray;
struct pl_map;
struct str_map;

constexpr size_t QEXPR_ERR_SIZE = QPARSER_ERR_SIZE;

// Operator codes. A text operator's case-blind twin is its code + 2 and
// has no name; it is reached only through the case flag.
enum : int32_t {
    QOP_FINDHEX = 0,
    QOP_NFINDHEX = 1,
    QOP_EQ = 2,
    QOP_NE = 3,
    QOP_LT = 6,
    QOP_GT = 7,
    QOP_LE = 10,
    QOP_GE = 11,
    QOP_FIND = 14,
    QOP_NFIND = 15,
    QOP_GFIND = 18,
    QOP_NGFIND = 19,
    QOP_STARTSWITH = 22,
    QOP_NSTARTSWITH = 23,
    QOP_ENDSWITH = 26,
    QOP_NENDSWITH = 27,
    QOP_GLOB = 30,
    QOP_NGLOB = 31,
    QOP_MATCH = 34,
    QOP_NMATCH = 35,
    QOP_LAST = 37,
};

// Value types of qexpr_value (those of the comparison tables).
enum : uint32_t {
    QEXPR_U8 = 2,
    QEXPR_U16 = 6,
    QEXPR_U32 = 10,
    QEXPR_U64 = 14,
    QEXPR_STR = 28,
};

// What a getter fills for one variable: type and value, and for a number
// optionally its decimal text. Any other type compares false.
struct qexpr_value {
    uint32_t type;
    union {
        uint8_t u8;
        uint16_t u16;
        uint32_t u32;
        uint64_t u64;
        const char *str;
    } v;
    union {
        const char *text; // numbers: decimal text, or NULL
        uint64_t num;     // texts: the text read as a number
    } aux;
};

// Optional source of variables for evaluation without a getter, and of the
// names that rule values may expand.
struct qexpr_var_src {
    str_map *text_vars;  // name -> text
    str_map *typed_vars; // name -> qexpr_value pointer
    pl_map *expand;      // name -> text, for ${NAME} in rule values
    int32_t debug;       // log every comparison
    int32_t icase;       // compare texts without regard to letter case
};

struct qexpr_rule;

struct qexpr_ctx {
    qexpr_var_src *src;
    int32_t rule_mode; // 0 "or", 1 "and"
    os_mutex *lock;    // guards the installed rules and rule_mode
    pl_parray *main_rules;
    pl_parray *include_rules;
    pl_parray *build_main;
    pl_parray *build_include;
    int32_t build_level;     // 1 while an included file is parsed
    int32_t build_rule_mode; // set by the text being built, or -1
};

// getter(name, value to fill, context): negative when the variable has no value.
using qexpr_getter = int32_t (*)(const char *name, qexpr_value *out, void *ctx);
using qexpr_foreach_fn = void (*)(uint8_t enabled, bool is_cmd, const char *name, int32_t opcode,
                                  const char *value, int32_t mode, void *user);

qexpr_ctx *qexpr_new(qexpr_var_src *src);
int32_t qexpr_free(qexpr_ctx *h);
// Replaces the rules with those of the text: 0, or -1 with the reason in err
// (QEXPR_ERR_SIZE bytes) and the rules and rule_mode in force unchanged.
int32_t qexpr_set_rules(qexpr_ctx *h, const char *text, char *err);
int32_t qexpr_set_rules_file(qexpr_ctx *h, const char *path, char *err);
// Appends one rule to the rules being built (the value is expanded).
int32_t qexpr_add_rules(qexpr_ctx *h, uint8_t enabled, const char *name, const char *opname,
                        const char *value, int32_t mode);
int32_t qexpr_rules_reset(qexpr_ctx *h);
// Runs the commands of the rules being built and installs them.
int32_t qexpr_rules_commit(qexpr_ctx *h, char *err);
// The drop decision for one record.
bool qexpr_filter_drop(qexpr_ctx *h, qexpr_getter getter, void *ctx);
// rule_mode and the main rules (and the include rules) as rule text (os_free).
char *qexpr_dump_main_rules(qexpr_ctx *h);
char *qexpr_dump_rules_str(qexpr_ctx *h);
uint64_t qexpr_rules_crc64(qexpr_ctx *h);
int32_t qexpr_copy(qexpr_ctx *dst, qexpr_ctx *src);
int32_t qexpr_foreach(qexpr_ctx *h, qexpr_foreach_fn fn, void *user);
uint32_t qexpr_rule_count(qexpr_ctx *h);
bool qexpr_has_rules(qexpr_ctx *h);
int32_t qexpr_set_rule_mode(qexpr_ctx *h, int32_t mode);

// Resolver of ${NAME} in rule values (ctx: the variable source or NULL):
// the source's expansion map, the date words, then the environment.
char *qexpr_var_resolve(const char *name, void *ctx);

// Compares two texts with one operator; icase takes the twin of every
// code from 2 up; log writes the comparison at debug level first.
bool expr_operate_str(const char *text, const char *value, int32_t opcode, bool icase, bool log);
// Compares a variable with a rule value (a text record with its number).
bool expr_operate(const qexpr_value *var, const qexpr_value *value, int32_t opcode);
int32_t expr_opcode_id(const char *name);
const char *expr_opcode_name(int32_t code);
