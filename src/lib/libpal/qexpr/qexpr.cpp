// Rule sets and their evaluation.
#include "libpal/qexpr/qexpr.h"

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "libpal/basic/pl_array.h"
#include "libpal/basic/pl_cmp.h"
#include "libpal/basic/sync.h"
#include "libpal/env/env.h"
#include "libpal/hash/crc.h"
#include "libpal/memory/mem.h"
#include "libpal/memory/mem_diff.h"
#include "libpal/memory/unique.h"
#include "libpal/os/assert.h"
#include "libpal/os/os_time.h"
#include "libpal/qexpr/qexpr_text.h"
#include "libpal/regex/pl_regex.h"
#include "libpal/regex/regex_ex.h"
#include "libpal/string/str_codec.h"
#include "libpal/string/str_expand.h"
#include "libpal/string/str_glob.h"
#include "libpal/string/str_map.h"
#include "libpal/string/str_num.h"
#include "libpal/string/str_safe.h"
#include "libpal/string/str_tools.h"
#include "libpal/utils/pl_map.h"

// One rule; the fields after `mode` are worked out once when it is made, so
// that evaluation neither parses nor compiles nor allocates.
struct qexpr_rule {
    uint8_t enabled;
    char *name;
    int32_t opcode;
    char *value;
    int32_t mode;
    bool raw;         // written in single quotes: the value is never expanded
    uint64_t num;     // the value read as a number
    pl_regex *re[2];  // "match": case-sensitive and case-blind (NULL: did not compile)
    uint8_t *hex;     // "findhex": the byte pattern
    char *hex_mask;   // its '?' mask, or NULL
    uint32_t hex_len; // 0: the pattern finds nothing
};

namespace
{

// ---- operators ---------------------------------------------------------------

const pl_id_item OPCODES[] = {
    {QOP_EQ, "=="},
    {QOP_NE, "!="},
    {QOP_LT, "<"},
    {QOP_LE, "<="},
    {QOP_GT, ">"},
    {QOP_GE, ">="},
    {QOP_FIND, "find"},
    {QOP_NFIND, "!find"},
    {QOP_GFIND, "gfind"},
    {QOP_NGFIND, "!gfind"},
    {QOP_FINDHEX, "findhex"},
    {QOP_NFINDHEX, "!findhex"},
    {QOP_STARTSWITH, "startswith"},
    {QOP_NSTARTSWITH, "!startswith"},
    {QOP_ENDSWITH, "endswith"},
    {QOP_NENDSWITH, "!endswith"},
    {QOP_GLOB, "glob"},
    {QOP_NGLOB, "!glob"},
    {QOP_MATCH, "match"},
    {QOP_NMATCH, "!match"},
    {0, nullptr},
};
constexpr uint32_t OPCODE_ROWS = sizeof(OPCODES) / sizeof(OPCODES[0]) - 1;

// The case-blind twin of a named text operator (code + 2); other codes stay.
int32_t twin(int32_t code)
{
    return code >= QOP_EQ && code <= QOP_LAST && ((code >> 1) & 1) ? code + 2 : code;
}

bool find_hex(const void *data, uint32_t len, const char *pattern, const qexpr_rule *r)
{
    if (!r) return mem_find_hex(data, len, pattern) != nullptr;
    if (r->hex_len == 0) return false;
    if (r->hex_mask) return mem_find_mask(data, len, r->hex, r->hex_len, r->hex_mask) != nullptr;
    return mem_find(data, len, r->hex, r->hex_len) != nullptr;
}

bool regex_match(const char *text, const char *pattern, bool icase, const qexpr_rule *r)
{
    if (!r) return icase ? regmatch_icase(text, pattern) : regmatch(text, pattern);
    const pl_regex *re = r->re[icase ? 1 : 0];
    return re && pl_regex_search(re, text);
}

// The text operators; r, when given, carries the value's compiled forms.
bool operate_text(const char *t, const char *v, int32_t code, const qexpr_rule *r)
{
    switch (code) {
    case QOP_FINDHEX:
    case QOP_NFINDHEX:
        return find_hex(t, uint32_t(strnlen(t, UINT32_MAX)), v, r) == (code == QOP_FINDHEX);
    case QOP_EQ:
        return strcmp(t, v) == 0;
    case QOP_EQ + 2:
        return strcasecmp(t, v) == 0;
    case QOP_NE:
        return strcmp(t, v) != 0;
    case QOP_NE + 2:
        return strcasecmp(t, v) != 0;
    case QOP_LT:
        return strcmp(t, v) < 0;
    case QOP_LT + 2:
        return strcasecmp(t, v) < 0;
    case QOP_GT:
        return strcmp(t, v) > 0;
    case QOP_GT + 2:
        return strcasecmp(t, v) > 0;
    case QOP_LE:
        return strcmp(t, v) <= 0;
    case QOP_LE + 2:
        return strcasecmp(t, v) <= 0;
    case QOP_GE:
        return strcmp(t, v) >= 0;
    case QOP_GE + 2:
        return strcasecmp(t, v) >= 0;
    default:
        break;
    }
    if (code < QOP_FIND || code > QOP_LAST) return false;
    bool hit;
    switch (code & ~1) {
    case QOP_FIND:
        hit = strstr(t, v) != nullptr;
        break;
    case QOP_FIND + 2:
        hit = str_istr(t, v) != nullptr;
        break;
    case QOP_GFIND:
        hit = str_find_word(t, v) != nullptr;
        break;
    case QOP_GFIND + 2:
        hit = str_ifind_word(t, v) != nullptr;
        break;
    case QOP_STARTSWITH:
        hit = strncmp(t, v, strlen(v)) == 0;
        break;
    case QOP_STARTSWITH + 2:
        hit = strncasecmp(t, v, strlen(v)) == 0;
        break;
    case QOP_ENDSWITH:
        hit = str_has_suffix(t, v);
        break;
    case QOP_ENDSWITH + 2:
        hit = str_ihas_suffix(t, v);
        break;
    case QOP_GLOB:
        hit = pl_glob_match_list_cs(t, v);
        break;
    case QOP_GLOB + 2:
        hit = pl_glob_match_list(t, v);
        break;
    case QOP_MATCH:
        hit = regex_match(t, v, false, r);
        break;
    case QOP_MATCH + 2:
        hit = regex_match(t, v, true, r);
        break;
    default:
        return false;
    }
    return (code & 1) ? !hit : hit;
}

uint32_t number_width(uint32_t type)
{
    switch (type) {
    case QEXPR_U8:
        return 1;
    case QEXPR_U16:
        return 2;
    case QEXPR_U32:
        return 4;
    case QEXPR_U64:
        return 8;
    default:
        return 0;
    }
}

uint64_t number_of(const qexpr_value *v)
{
    switch (v->type) {
    case QEXPR_U8:
        return v->v.u8;
    case QEXPR_U16:
        return v->v.u16;
    case QEXPR_U32:
        return v->v.u32;
    default:
        return v->v.u64;
    }
}

// The decimal text of a number: the getter's, or one written into buf.
const char *number_text(const qexpr_value *v, char *buf, size_t size)
{
    if (v->aux.text) return v->aux.text;
    snprintf(buf, size, "%" PRIu64, number_of(v));
    return buf;
}

// var against the rule value (text v with its number num).
bool operate_imp(const qexpr_value *var, const char *v, uint64_t num, int32_t code,
                 const qexpr_rule *r)
{
    if (!v) return false;
    if (var->type == QEXPR_STR) return var->v.str && operate_text(var->v.str, v, code, r);
    uint32_t width = number_width(var->type);
    if (width == 0) return false;
    uint64_t n = number_of(var);
    uint64_t mask = width == 8 ? UINT64_MAX : (uint64_t(1) << (8 * width)) - 1;
    uint64_t m = num & mask;
    switch (code) {
    case QOP_EQ:
        return n == m;
    case QOP_NE:
        return n != m;
    case QOP_LT:
        return n < m;
    case QOP_GT:
        return n > m;
    case QOP_LE:
        return n <= m;
    case QOP_GE:
        return n >= m;
    case QOP_FINDHEX:
    case QOP_NFINDHEX: {
        uint8_t bytes[8];
        for (uint32_t i = 0; i < width; i++)
            bytes[i] = uint8_t(n >> (8 * i));
        return find_hex(bytes, width, v, r) == (code == QOP_FINDHEX);
    }
    default: {
        char buf[24];
        return operate_text(number_text(var, buf, sizeof buf), v, code, r);
    }
    }
}

// ---- rules ---------------------------------------------------------------------

void rule_free(qexpr_rule *r)
{
    if (!r) return;
    for (pl_regex *re : r->re)
        pl_regex_free(re);
    os_free(r->hex);
    os_free(r->hex_mask);
    os_free(r->name);
    os_free(r->value);
    os_free(r);
}

qexpr_rule *rule_new(uint8_t enabled, const char *name, int32_t code, const char *value,
                     int32_t mode, bool raw)
{
    auto *r = static_cast<qexpr_rule *>(os_malloc0(sizeof(qexpr_rule)));
    if (!r) return nullptr;
    r->enabled = enabled;
    r->opcode = mode == QEXPR_MODE_CMD ? 0 : code;
    r->mode = mode;
    r->raw = raw;
    r->name = os_strdup(name);
    r->value = os_strdup(value);
    if (!r->name || !r->value) {
        rule_free(r);
        return nullptr;
    }
    if (mode == QEXPR_MODE_CMD) return r;
    r->num = str_num_u64_get(value);
    if (code == QOP_MATCH || code == QOP_NMATCH) {
        // A pattern that does not compile matches nothing, as regmatch has it.
        r->re[0] = pl_regex_compile(value, PL_RE_EXTENDED | PL_RE_NEWLINE, LOG_LV_ERR, LOG_TAG);
        r->re[1] = r->re[0] ? pl_regex_compile(value, PL_RE_EXTENDED | PL_RE_NEWLINE | PL_RE_ICASE,
                                               LOG_LV_ERR, LOG_TAG)
                            : nullptr;
    } else if (code == QOP_FINDHEX || code == QOP_NFINDHEX) {
        size_t count = 0;
        if (strchr(value, '?')) {
            if (str_hex_mask_decode(value, &r->hex, &count, &r->hex_mask) <= 0) count = 0;
        } else {
            r->hex = static_cast<uint8_t *>(str_hex_decode_bin_dup(value, &count));
            if (!r->hex) count = 0;
        }
        r->hex_len = count <= UINT32_MAX ? uint32_t(count) : 0;
    }
    return r;
}

// The rule arrays have no lock of their own (the set's lock guards them).
qexpr_rule *rule_at(pl_parray *a, uint32_t i)
{
    return static_cast<qexpr_rule *>(a->items[i]);
}

uint32_t count_of(const pl_parray *a)
{
    return a ? a->count : 0;
}

pl_parray *array_new()
{
    auto *a = static_cast<pl_parray *>(os_malloc0(sizeof(pl_parray)));
    if (a && pl_parray_init(a, 16) != 0) {
        os_free(a);
        return nullptr;
    }
    return a;
}

void array_free(pl_parray *a)
{
    if (!a) return;
    for (uint32_t i = 0; i < a->count; i++)
        rule_free(rule_at(a, i));
    pl_parray_exit(a);
    os_free(a);
}

using rules_ptr = std::unique_ptr<pl_parray, pl_closer<array_free>>;

int32_t array_push(pl_parray **slot, qexpr_rule *r)
{
    if (!*slot && !(*slot = array_new())) return -1;
    return pl_parray_push(*slot, r) == 0 ? 0 : -1;
}

pl_parray *array_copy(pl_parray *a, bool *ok)
{
    *ok = true;
    if (!a) return nullptr;
    pl_parray *out = array_new();
    for (uint32_t i = 0; out && i < a->count; i++) {
        const qexpr_rule *r = rule_at(a, i);
        qexpr_rule *c = rule_new(r->enabled, r->name, r->opcode, r->value, r->mode, r->raw);
        if (!c || pl_parray_push(out, c) != 0) {
            rule_free(c);
            array_free(out);
            out = nullptr;
        }
    }
    *ok = out != nullptr;
    return out;
}

struct locked {
    explicit locked(os_mutex *mu) : mu_(mu) { os_mutex_lock(mu_); }
    ~locked() { os_mutex_unlock(mu_); }
    os_mutex *mu_;
};

bool has_var(const qexpr_var_src *src, const char *name)
{
    return (src->typed_vars && str_map_index(src->typed_vars, name) >= 0) ||
           (src->text_vars && str_map_index(src->text_vars, name) >= 0);
}

bool valid_name(const char *name)
{
    if (!name || !*name || strlen(name) >= QPARSER_NAME_SIZE) return false;
    auto letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
    if (!letter(name[0]) && name[0] != '_') return false;
    for (const char *p = name; *p; p++)
        if (!letter(*p) && !(*p >= '0' && *p <= '9') && !strchr(".@_-", *p)) return false;
    return true;
}

// The rule-adding step: expansion, the variable check, then the rule joins
// the rules being built at the current level.
int32_t add_rule(qexpr_ctx *h, uint8_t enabled, const char *name, int32_t code, const char *value,
                 bool expand, int32_t mode)
{
    char *expanded = nullptr;
    if (mode != QEXPR_MODE_CMD && expand) {
        expanded = str_expand_vars_imp(value, qexpr_var_resolve, h->src);
        if (!expanded) return -1;
        value = expanded;
    }
    int32_t rc = 0;
    if (mode != QEXPR_MODE_CMD && h->src && !has_var(h->src, name)) {
        rc = QPARSER_NO_VAR;
    } else if (qexpr_text::value(value, '\'', true).size() - 2 > qexpr_text::MAX_VALUE_TEXT) {
        // Every installed rule can be written out and read back.
        rc = QPARSER_TOO_LONG;
    } else {
        qexpr_rule *r =
            rule_new(enabled, name, code, value, mode, mode != QEXPR_MODE_CMD && !expand);
        pl_parray **slot = h->build_level == 1 ? &h->build_include : &h->build_main;
        if (!r || array_push(slot, r) != 0) {
            rule_free(r);
            rc = -1;
        }
    }
    os_free(expanded);
    return rc;
}

int32_t parse_cb(void *user, uint8_t enabled, const char *name, int32_t code, const char *value,
                 bool expand, int32_t mode)
{
    return add_rule(static_cast<qexpr_ctx *>(user), enabled, name, code, value, expand, mode);
}

void discard_building(qexpr_ctx *h)
{
    array_free(h->build_main);
    array_free(h->build_include);
    h->build_main = h->build_include = nullptr;
    h->build_level = 0;
    h->build_rule_mode = -1;
}

int32_t commit_level(qexpr_ctx *h, char *err, uint32_t start);

int32_t include_file(qexpr_ctx *h, const qexpr_rule *cmd, char *err)
{
    if (h->build_level == 1) {
        str_safecopy(err, QEXPR_ERR_SIZE, "Only one level of include is supported");
        return -1;
    }
    os_unique_str path(str_expand_vars(cmd->value));
    if (!path) {
        str_safecopy(err, QEXPR_ERR_SIZE, "expr malloc failed");
        return -1;
    }
    os_unique_str text(qparser_read_file(path.get()));
    if (!text) {
        str_sprintf_s(err, QEXPR_ERR_SIZE, "include [%s][%s] error: %s", cmd->value, path.get(),
                      strerror(errno));
        return -1;
    }
    path.reset();
    uint32_t start = count_of(h->build_include);
    h->build_level = 1;
    int32_t rc = qparser_parse(text.get(), parse_cb, h, err);
    if (rc >= 0) rc = commit_level(h, err, start);
    h->build_level = 0;
    return rc < 0 ? -1 : 0;
}

// Runs the enabled commands among the rules being built at the current
// level, from index start on.
int32_t commit_level(qexpr_ctx *h, char *err, uint32_t start)
{
    pl_parray *a = h->build_level == 1 ? h->build_include : h->build_main;
    for (uint32_t i = start; i < count_of(a); i++) {
        const qexpr_rule *r = rule_at(a, i);
        if (!r->enabled || r->mode != QEXPR_MODE_CMD) continue;
        if (strcmp(r->name, "rule_mode") == 0) {
            if (strcmp(r->value, "or") == 0) {
                h->build_rule_mode = 0;
            } else if (strcmp(r->value, "and") == 0) {
                h->build_rule_mode = 1;
            } else {
                str_sprintf_s(err, QEXPR_ERR_SIZE, "rule_mode = %s error, [or and]", r->value);
                return -1;
            }
        } else if (strcmp(r->name, "include") == 0) {
            if (include_file(h, r, err) < 0) return -1;
            a = h->build_level == 1 ? h->build_include : h->build_main;
        } else {
            str_sprintf_s(err, QEXPR_ERR_SIZE, "unsupprot cmd [%s] error", r->name);
            return -1;
        }
    }
    return 0;
}

std::string dump_imp(qexpr_ctx *h, bool with_include)
{
    auto lines = [](std::string &s, pl_parray *a) {
        for (uint32_t i = 0; i < count_of(a); i++) {
            const qexpr_rule *r = rule_at(a, i);
            // A value already expanded is written so that it is not expanded again.
            bool raw = r->raw || (r->mode != QEXPR_MODE_CMD && strchr(r->value, '$'));
            s += qexpr_text::line(r->enabled, r->name, expr_opcode_name(r->opcode), r->value,
                                  r->mode, raw, '\'');
        }
    };
    locked g(h->lock);
    std::string s = std::string("# rule_mode=") + (h->rule_mode ? "and" : "or") + "\n";
    s += "#main----------------------\n";
    lines(s, h->main_rules);
    if (with_include && count_of(h->include_rules) > 0) {
        s += "#include-------------------\n";
        lines(s, h->include_rules);
    }
    s += "#end-----------------------\n";
    return s;
}

// Fetches the variable of a rule; 1 when found, 0 to skip the rule, -1 to
// end the walk (no getter and no variable source).
int32_t fetch(qexpr_ctx *h, const qexpr_rule *r, qexpr_getter getter, void *ctx, qexpr_value *out)
{
    *out = qexpr_value{};
    if (getter) {
        if (getter(r->name, out, ctx) < 0) {
            log_error("var_proc get_arg1 [%s] failed\n", r->name);
            return 0;
        }
        return 1;
    }
    if (!h->src) return -1;
    if (h->src->typed_vars) {
        int32_t i = str_map_index(h->src->typed_vars, r->name);
        if (i >= 0) {
            auto *v = reinterpret_cast<const qexpr_value *>(
                str_map_val_at(h->src->typed_vars, uint32_t(i)));
            if (!v) return 0;
            *out = *v;
            return 1;
        }
    }
    if (h->src->text_vars) {
        int32_t i = str_map_index(h->src->text_vars, r->name);
        if (i >= 0) {
            out->type = QEXPR_STR;
            out->v.str = str_map_val_at(h->src->text_vars, uint32_t(i));
            return 1;
        }
    }
    return 0;
}

} // namespace

// ---- operators -------------------------------------------------------------

int32_t expr_opcode_id(const char *name)
{
    return pl_name_id_find(name, OPCODES, OPCODE_ROWS);
}

const char *expr_opcode_name(int32_t code)
{
    return pl_id_name(code, OPCODES, OPCODE_ROWS);
}

bool expr_operate_str(const char *text, const char *value, int32_t opcode, bool icase, bool log)
{
    if (!text || !value) return false;
    if (log) log_debug("%s [%s] [%s]\n", expr_opcode_name(opcode), text, value);
    return operate_text(text, value, icase ? twin(opcode) : opcode, nullptr);
}

bool expr_operate(const qexpr_value *var, const qexpr_value *value, int32_t opcode)
{
    if (!var || !value || value->type != QEXPR_STR) return false;
    return operate_imp(var, value->v.str, value->aux.num, opcode, nullptr);
}

// ---- rule sets -------------------------------------------------------------

char *qexpr_var_resolve(const char *name, void *ctx)
{
    auto *src = static_cast<qexpr_var_src *>(ctx);
    if (!name) return nullptr;
    if (src && src->expand) {
        auto *text = static_cast<const char *>(pl_map_get(src->expand, name));
        if (text) return os_strdup(text);
    }
    char date[16] = "";
    os_time_date_str(name, date, sizeof date);
    if (date[0]) return os_strdup(date);
    const char *env = os_getenv(name);
    return env ? os_strdup(env) : nullptr;
}

qexpr_ctx *qexpr_new(qexpr_var_src *src)
{
    auto *h = static_cast<qexpr_ctx *>(os_malloc0(sizeof(qexpr_ctx)));
    if (!h) return nullptr;
    h->lock = mutex_malloc();
    if (!h->lock) {
        os_free(h);
        return nullptr;
    }
    h->src = src;
    h->build_rule_mode = -1;
    return h;
}

int32_t qexpr_free(qexpr_ctx *h)
{
    if (!h) return 0;
    discard_building(h);
    array_free(h->main_rules);
    array_free(h->include_rules);
    os_mutex_free(h->lock);
    os_free(h);
    return 0;
}

int32_t qexpr_rules_reset(qexpr_ctx *h)
{
    PL_CHK_ASSERT(h != nullptr, -1);
    discard_building(h);
    return 0;
}

int32_t qexpr_add_rules(qexpr_ctx *h, uint8_t enabled, const char *name, const char *opname,
                        const char *value, int32_t mode)
{
    PL_CHK_ASSERT(h != nullptr, -1);
    if (mode < QEXPR_MODE_RULE || mode > QEXPR_MODE_CMD) return -1;
    int32_t code = 0;
    if (mode != QEXPR_MODE_CMD) {
        code = expr_opcode_id(opname);
        if (code < 0) {
            log_error("opcode=[%s] Unsupported", opname ? opname : "");
            return -1;
        }
    }
    if (!valid_name(name)) {
        log_error("name=[%s] error\n", name ? name : "");
        return -1;
    }
    return add_rule(h, enabled, name, code, value ? value : "", true, mode);
}

int32_t qexpr_rules_commit(qexpr_ctx *h, char *err)
{
    PL_CHK_ASSERT(h != nullptr && err != nullptr, -1);
    if (commit_level(h, err, 0) < 0) {
        discard_building(h);
        return -1;
    }
    if (h->build_level == 1) return 0;
    pl_parray *old_main, *old_include;
    {
        locked g(h->lock);
        old_main = h->main_rules;
        old_include = h->include_rules;
        h->main_rules = h->build_main;
        h->include_rules = h->build_include;
        if (h->build_rule_mode >= 0) h->rule_mode = h->build_rule_mode;
    }
    h->build_main = h->build_include = nullptr;
    h->build_rule_mode = -1;
    array_free(old_main);
    array_free(old_include);
    return 0;
}

int32_t qexpr_set_rules(qexpr_ctx *h, const char *text, char *err)
{
    PL_CHK_ASSERT(h != nullptr && text != nullptr && err != nullptr, -1);
    discard_building(h);
    if (qparser_parse(text, parse_cb, h, err) < 0) {
        discard_building(h);
        return -1;
    }
    return qexpr_rules_commit(h, err);
}

int32_t qexpr_set_rules_file(qexpr_ctx *h, const char *path, char *err)
{
    PL_CHK_ASSERT(h != nullptr && err != nullptr, -1);
    char *text = qparser_read_file(path);
    if (!text) {
        // A filter that was never applied is not reported as applied.
        str_safecopy(err, QEXPR_ERR_SIZE, "file open failed");
        return -1;
    }
    int32_t rc = qparser_check(text, err);
    if (rc >= 0) rc = qexpr_set_rules(h, text, err);
    os_free(text);
    return rc < 0 ? -1 : rc;
}

bool qexpr_filter_drop(qexpr_ctx *h, qexpr_getter getter, void *ctx)
{
    PL_CHK_ASSERT(h != nullptr, true);
    const bool debug = h->src && h->src->debug;
    const bool icase = !h->src || h->src->icase;
    locked g(h->lock);
    uint32_t reached = 0;
    bool drop = false;
    bool stop = false;
    for (pl_parray *a : {h->main_rules, h->include_rules}) {
        for (uint32_t i = 0; !stop && i < count_of(a); i++) {
            const qexpr_rule *r = rule_at(a, i);
            if (!r->enabled || r->mode == QEXPR_MODE_CMD) continue;
            reached++;
            qexpr_value var;
            int32_t got = fetch(h, r, getter, ctx, &var);
            if (got < 0) {
                stop = true;
                break;
            }
            if (got == 0) continue;
            int32_t code = r->opcode;
            if (icase && ((var.type == QEXPR_STR && code >= QOP_EQ) ||
                          (number_width(var.type) && code >= QOP_FIND)))
                code = twin(code);
            bool match = operate_imp(&var, r->value, r->num, code, r);
            if (debug) {
                char buf[24];
                const char *shown = var.type == QEXPR_STR    ? (var.v.str ? var.v.str : "")
                                    : number_width(var.type) ? number_text(&var, buf, sizeof buf)
                                                             : "";
                log_debug("%s%s %s[%s] [%s] = %d\n", r->mode == QEXPR_MODE_NEGATED ? "!" : "",
                          expr_opcode_name(r->opcode), r->name, shown, r->value, match ? 1 : 0);
            }
            drop = r->mode == QEXPR_MODE_NEGATED ? match : !match;
            if (h->rule_mode == 0 ? match : !match) stop = true;
        }
        if (stop) break;
    }
    if (reached == 0) return h->rule_mode == 0;
    return drop;
}

char *qexpr_dump_main_rules(qexpr_ctx *h)
{
    // clang-format off
    PL_CHK_ASSERT(h!=NULL, nullptr);
    // clang-format on
    return os_strdup(dump_imp(h, false).c_str());
}

char *qexpr_dump_rules_str(qexpr_ctx *h)
{
    // clang-format off
    PL_CHK_ASSERT(h!=NULL, nullptr);
    // clang-format on
    return os_strdup(dump_imp(h, true).c_str());
}

uint64_t qexpr_rules_crc64(qexpr_ctx *h)
{
    char *text = qexpr_dump_rules_str(h);
    if (!text) return 0;
    uint64_t crc = hash_crc64(text, uint32_t(strlen(text)), 0);
    os_free(text);
    return crc;
}

int32_t qexpr_copy(qexpr_ctx *dst, qexpr_ctx *src)
{
    PL_CHK_ASSERT(dst != nullptr && src != nullptr, -1);
    if (dst == src) return 0;
    // The copies, and after the swap the destination's former rules.
    rules_ptr m, inc;
    int32_t mode;
    bool ok_m, ok_i;
    {
        locked g(src->lock);
        m.reset(array_copy(src->main_rules, &ok_m));
        inc.reset(array_copy(src->include_rules, &ok_i));
        mode = src->rule_mode;
    }
    if (!ok_m || !ok_i) return -1;
    {
        locked g(dst->lock);
        m.reset(std::exchange(dst->main_rules, m.release()));
        inc.reset(std::exchange(dst->include_rules, inc.release()));
        dst->rule_mode = mode;
    }
    return 0;
}

int32_t qexpr_foreach(qexpr_ctx *h, qexpr_foreach_fn fn, void *user)
{
    PL_CHK_ASSERT(h != nullptr && fn != nullptr, -1);
    locked g(h->lock);
    for (uint32_t i = 0; i < count_of(h->main_rules); i++) {
        const qexpr_rule *r = rule_at(h->main_rules, i);
        bool cmd = r->mode == QEXPR_MODE_CMD;
        fn(r->enabled, cmd, r->name, cmd ? 0 : r->opcode, r->value, cmd ? 0 : r->mode, user);
    }
    return 0;
}

uint32_t qexpr_rule_count(qexpr_ctx *h)
{
    PL_CHK_ASSERT(h != nullptr, 0);
    locked g(h->lock);
    return count_of(h->main_rules);
}

bool qexpr_has_rules(qexpr_ctx *h)
{
    PL_CHK_ASSERT(h != nullptr, false);
    locked g(h->lock);
    for (pl_parray *a : {h->main_rules, h->include_rules})
        for (uint32_t i = 0; i < count_of(a); i++) {
            const qexpr_rule *r = rule_at(a, i);
            if (r->enabled && r->mode != QEXPR_MODE_CMD) return true;
        }
    return false;
}

int32_t qexpr_set_rule_mode(qexpr_ctx *h, int32_t mode)
{
    PL_CHK_ASSERT(h != nullptr, -1);
    locked g(h->lock);
    h->rule_mode = mode ? 1 : 0;
    return 0;
}
