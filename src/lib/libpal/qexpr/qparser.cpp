// Parser of the rule language: a state machine read one char at a time.
#include "libpal/qexpr/qparser.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "libpal/memory/mem.h"
#include "libpal/os/assert.h"
#include "libpal/os/os_file_util.h"
#include "libpal/qexpr/qexpr.h"
#include "libpal/qexpr/qexpr_text.h"
#include "libpal/string/str_buf.h"
#include "libpal/string/str_escape.h"
#include "libpal/string/str_safe.h"

namespace
{

bool is_letter(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

bool is_digit(char c)
{
    return c >= '0' && c <= '9';
}

bool is_op_char(char c)
{
    return c == '=' || c == '!' || c == '<' || c == '>';
}

bool is_name_char(char c)
{
    return is_letter(c) || is_digit(c) || c == '.' || c == '@' || c == '_' || c == '-';
}

enum state : int32_t {
    S_BETWEEN = 0,
    S_AFTER_MARK = 1, // after "!" or "@"
    S_COMMENT = 2,
    S_QUOTED_SKIP = 3,
    S_AFTER_TILDE = 4,
    S_NAME = 5,
    S_AFTER_NAME = 6,
    S_OP = 7,
    S_BEFORE_VALUE = 8,
    S_VALUE = 9,
    S_AFTER_VALUE = 10,
};

struct parser {
    qparser_stmt st{};
    int32_t state = S_BETWEEN;
    int32_t line = 1;
    int32_t col = 1;
    size_t name_len = 0, op_len = 0, value_len = 0;
    bool op_overflow = false;

    void fresh(int32_t pos)
    {
        st.enabled = 1;
        st.name[0] = st.op[0] = st.value[0] = '\0';
        name_len = op_len = value_len = 0;
        op_overflow = false;
        st.quote = 0;
        st.mode = QEXPR_MODE_RULE;
        st.line = line;
        st.position = pos;
    }

    int32_t error(char c, const char *what)
    {
        str_sprintf_s(st.err, QPARSER_ERR_SIZE, "%d:%d [%c-0x%2x] %s", line, col, c,
                      static_cast<unsigned char>(c), what);
        return -1;
    }

    bool add_name(char c)
    {
        if (name_len + 1 >= QPARSER_NAME_SIZE) return false;
        st.name[name_len++] = c;
        st.name[name_len] = '\0';
        return true;
    }

    // An operator longer than its field becomes empty (and is refused).
    void add_op(char c)
    {
        if (op_overflow) return;
        if (op_len + 1 >= QPARSER_OP_SIZE) {
            op_overflow = true;
            st.op[0] = '\0';
            return;
        }
        st.op[op_len++] = c;
        st.op[op_len] = '\0';
    }

    bool add_value(char c)
    {
        if (value_len + 1 >= QPARSER_VALUE_SIZE) return false;
        st.value[value_len++] = c;
        st.value[value_len] = '\0';
        return true;
    }

    // One char; a negative result ends the parse. *counted: a newline that
    // counts for the line numbers.
    int32_t step(char c, int32_t pos, bool *counted);
};

constexpr const char *VAR_START = "error: Var must start with letter or underscore";
constexpr const char *NAME_LONG = "syntax error=2, name too long";
constexpr const char *VALUE_LONG = "syntax error=7, value too long";

int32_t parser::step(char c, int32_t pos, bool *counted)
{
    switch (state) {
    case S_BETWEEN:
        if (c == ' ' || c == '\t' || c == '\r') return 0;
        if (c == '\n') {
            *counted = true;
            return 0;
        }
        if (c == '#') {
            state = S_COMMENT;
            return 0;
        }
        if (c == '\'') {
            state = S_QUOTED_SKIP;
            return 0;
        }
        fresh(pos);
        if (c == '!' || c == '@') {
            st.mode = c == '!' ? QEXPR_MODE_NEGATED : QEXPR_MODE_CMD;
            state = S_AFTER_MARK;
        } else if (c == '~') {
            st.enabled = 0;
            state = S_AFTER_TILDE;
        } else if (is_letter(c) || c == '_') {
            add_name(c);
            state = S_NAME;
        } else {
            return error(c, VAR_START);
        }
        return 0;
    case S_AFTER_MARK:
        if (c == ' ' || c == '\t') return 0;
        if (!(is_letter(c) || c == '_')) return error(c, VAR_START);
        add_name(c);
        state = S_NAME;
        return 0;
    case S_COMMENT:
        if (c == '\n') {
            *counted = true;
            state = S_BETWEEN;
        } else if (c == ';') {
            state = S_BETWEEN;
        }
        return 0;
    case S_QUOTED_SKIP:
        if (c == '\'')
            state = S_BETWEEN;
        else if (c == '\n')
            *counted = true;
        return 0;
    case S_AFTER_TILDE:
        if (c == ' ' || c == '\t') return 0;
        if (c == '!' || c == '@') {
            st.mode = c == '!' ? QEXPR_MODE_NEGATED : QEXPR_MODE_CMD;
            state = S_AFTER_MARK;
        } else if (is_letter(c) || c == '_') {
            st.mode = QEXPR_MODE_RULE;
            add_name(c);
            state = S_NAME;
        } else {
            return error(c, "error:  ban_cmd character cannot appear");
        }
        return 0;
    case S_NAME:
        if (c == '\r') return 0;
        if (is_name_char(c)) return add_name(c) ? 0 : error(c, NAME_LONG);
        if (c == ' ') {
            state = st.mode == QEXPR_MODE_CMD ? S_BEFORE_VALUE : S_AFTER_NAME;
        } else if (is_op_char(c)) {
            add_op(c);
            state = S_OP;
        } else {
            return error(c, "syntax error=2");
        }
        return 0;
    case S_AFTER_NAME:
        if (c == ' ' || c == '\t') return 0;
        if (!(is_op_char(c) || is_letter(c))) return error(c, "syntax error=3");
        add_op(c);
        state = S_OP;
        return 0;
    case S_OP:
        if (c == ' ' || c == '\t') {
            state = S_BEFORE_VALUE;
        } else if (is_op_char(c)) {
            add_op(c);
        } else if (is_letter(c) || is_digit(c)) {
            // A symbolic operator may touch the value: "level<4".
            if (!op_overflow && st.op[0] && strchr("=<>", st.op[0])) {
                add_value(c);
                state = S_VALUE;
            } else {
                add_op(c);
            }
        } else {
            return error(c, "syntax error=4");
        }
        return 0;
    case S_BEFORE_VALUE:
        if (c == ' ' || c == '\t') {
            if (st.quote == 1) {
                add_value(c);
                state = S_VALUE;
            }
            return 0;
        }
        if (c == '"' || c == '\'') {
            st.quote = c == '"' ? 1 : 2;
            return 0;
        }
        if (c == '\r' || c == '\n') return error(c, "syntax error=5");
        add_value(c);
        state = S_VALUE;
        return 0;
    case S_VALUE: {
        bool end = false, stmt_end = false, comment = false;
        if (st.quote == 1 || st.quote == 2) {
            end = c == (st.quote == 1 ? '"' : '\'');
        } else if (c == ' ' || c == '\t' || c == '\r') {
            end = true;
        } else if (c == '\n' || c == ';') {
            end = stmt_end = true;
            *counted = c == '\n';
        } else if (c == '#') {
            end = comment = true;
        }
        if (!end) return add_value(c) ? 0 : error(c, VALUE_LONG);
        int32_t rc = expr_check(&st);
        if (rc < 0) return rc;
        state = stmt_end ? S_BETWEEN : comment ? S_COMMENT : S_AFTER_VALUE;
        return 0;
    }
    case S_AFTER_VALUE:
        if (c == ' ' || c == '\t' || c == '\r') return 0;
        if (c == ';') {
            state = S_BETWEEN;
        } else if (c == '\n') {
            *counted = true;
            state = S_BETWEEN;
        } else if (c == '#') {
            state = S_COMMENT;
        } else {
            return error(c, "syntax error=6");
        }
        return 0;
    default:
        return error(c, "syntax error=0");
    }
}

} // namespace

int32_t qparser_parse(const char *text, qparser_cb cb, void *user, char *err)
{
    PL_CHK_ASSERT(text != nullptr && err != nullptr, -1);
    err[0] = '\0';
    parser p;
    p.st.cb = cb;
    p.st.user = user;
    p.st.err = err;
    for (int32_t i = 0; text[i]; i++) {
        bool counted = false;
        int32_t rc = p.step(text[i], i, &counted);
        if (rc < 0) return rc;
        if (counted) {
            p.line++;
            p.col = 1;
        } else {
            p.col++;
        }
    }
    switch (p.state) {
    case S_VALUE:
        return expr_check(&p.st);
    case S_BETWEEN:
    case S_COMMENT:
    case S_AFTER_VALUE:
        return 0;
    default:
        str_sprintf_s(err, QPARSER_ERR_SIZE, "%d:0 mode=%d Incomplete expression error", p.line,
                      p.state);
        return -1;
    }
}

int32_t expr_check(qparser_stmt *st)
{
    PL_CHK_ASSERT(st != nullptr && st->err != nullptr, -1);
    int32_t code = 0;
    if (st->mode != QEXPR_MODE_CMD) {
        code = expr_opcode_id(st->op);
        if (code < 0) {
            str_sprintf_s(st->err, QPARSER_ERR_SIZE, "%d:0 opcode=[%s] Unsupported", st->line,
                          st->op);
            return -1;
        }
    }
    bool expand = st->mode != QEXPR_MODE_CMD && st->quote != 2;
    size_t size = 0;
    char *decoded = str_unescape_cstr_dup(st->value, &size);
    if (decoded) {
        // Decoding never makes a text longer, so it fits the field.
        str_safecopy_trunc(st->value, sizeof st->value, decoded);
        os_free(decoded);
    } else {
        log_debug("avg2=%s escape fail\n", st->value);
    }
    // Only values that can be written back within the field are taken, so
    // that every statement read can be written out and read again.
    if (qexpr_text::value(st->value, '\'', true).size() - 2 > qexpr_text::MAX_VALUE_TEXT) {
        str_sprintf_s(st->err, QPARSER_ERR_SIZE, "%d:0 value of [%s] is too long", st->line,
                      st->name);
        return QPARSER_TOO_LONG;
    }
    if (!st->cb) return 0;
    int32_t rc = st->cb(st->user, st->enabled, st->name, code, st->value, expand, st->mode);
    if (rc == QPARSER_NO_VAR)
        str_sprintf_s(st->err, QPARSER_ERR_SIZE, "var [%s] does not exist", st->name);
    else if (rc == QPARSER_TOO_LONG)
        str_sprintf_s(st->err, QPARSER_ERR_SIZE, "%d:0 value of [%s] is too long", st->line,
                      st->name);
    else if (rc < 0)
        str_sprintf_s(st->err, QPARSER_ERR_SIZE, "expr malloc failed");
    return rc;
}

int32_t qparser_check(const char *text, char *err)
{
    return qparser_parse(text, nullptr, nullptr, err);
}

int32_t qparser_format_cb(void *user, uint8_t enabled, const char *name, int32_t opcode,
                          const char *value, bool expand, int32_t mode)
{
    auto *b = static_cast<str_buf *>(user);
    std::string line =
        qexpr_text::line(enabled, name, expr_opcode_name(opcode), value, mode, !expand, '"');
    return str_buf_append(b, line.data(), line.size()) == 0 ? 0 : -1;
}

char *qparser_format(const char *text, char *err)
{
    PL_CHK_ASSERT(text != nullptr && err != nullptr, nullptr);
    str_buf *b = str_buf_new();
    if (!b) {
        str_safecopy(err, QPARSER_ERR_SIZE, "expr malloc failed");
        return nullptr;
    }
    if (qparser_parse(text, qparser_format_cb, b, err) < 0) {
        str_buf_free(b);
        return nullptr;
    }
    return str_buf_detach_dup(b);
}

char *qparser_read_file(const char *path)
{
    if (!path) {
        errno = EINVAL;
        return nullptr;
    }
    char *text = os_cat(path);
    if (text) return text;
    // os_cat gives NULL for an empty file too.
    FILE *f = fopen(path, "rb");
    if (!f) return nullptr;
    bool empty = fgetc(f) == EOF && !ferror(f);
    fclose(f);
    if (!empty) {
        if (!errno) errno = EIO;
        return nullptr;
    }
    return os_strdup("");
}

int32_t qparser_check_file(const char *path, char *err)
{
    PL_CHK_ASSERT(err != nullptr, -1);
    char *text = qparser_read_file(path);
    if (!text) {
        str_safecopy(err, QPARSER_ERR_SIZE, "file open failed");
        return -1;
    }
    int32_t rc = qparser_check(text, err);
    os_free(text);
    return rc;
}

char *qparser_format_file(const char *path, char *err)
{
    PL_CHK_ASSERT(err != nullptr, nullptr);
    char *text = qparser_read_file(path);
    if (!text) {
        str_safecopy(err, QPARSER_ERR_SIZE, "file open failed");
        return nullptr;
    }
    char *out = qparser_format(text, err);
    os_free(text);
    return out;
}
