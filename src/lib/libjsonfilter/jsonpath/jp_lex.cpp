// Lexer of JSONPath queries.
#include "libjsonfilter/jsonpath/jp_lex.h"

#include <cstring>

namespace
{

bool is_alpha(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
}

bool is_digit(char c)
{
    return c >= '0' && c <= '9';
}

int hex_value(char c)
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// n hex digits at q[i]; -1 when one is missing.
int32_t read_hex(const char *q, size_t i, int n)
{
    int32_t v = 0;
    for (int k = 0; k < n; k++) {
        int d = hex_value(q[i + k]);
        if (d < 0) return -1;
        v = v * 16 + d;
    }
    return v;
}

void put_utf8(std::string &out, uint32_t cp)
{
    if (cp < 0x80) {
        out += char(cp);
    } else if (cp < 0x800) {
        out += char(0xC0 | (cp >> 6));
        out += char(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += char(0xE0 | (cp >> 12));
        out += char(0x80 | ((cp >> 6) & 0x3F));
        out += char(0x80 | (cp & 0x3F));
    } else {
        out += char(0xF0 | (cp >> 18));
        out += char(0x80 | ((cp >> 12) & 0x3F));
        out += char(0x80 | ((cp >> 6) & 0x3F));
        out += char(0x80 | (cp & 0x3F));
    }
}

// One escape after the backslash at q[i - 1]; i is moved past it. A
// regular expression keeps the backslash of an escape it does not know,
// so that "\." stays a literal dot; its own delimiter drops it.
int32_t read_escape(const char *q, size_t &i, char quote, bool regex, std::string &out)
{
    char e = q[i];
    if (e == '\0') return JP_E_UNCLOSED;
    static const char letters[] = "abefnrtv";
    static const char bytes[] = {7, 8, 27, 12, 10, 13, 9, 11};
    if (const char *l = e ? strchr(letters, e) : nullptr) {
        out += bytes[l - letters];
        i++;
        return 0;
    }
    if (e == 'u') {
        int32_t cp = read_hex(q, i + 1, 4);
        if (cp < 0) return JP_E_ESCAPE;
        i += 5;
        if (cp >= 0xDC00 && cp <= 0xDFFF) return JP_E_ESCAPE; // a low half alone
        if (cp >= 0xD800 && cp <= 0xDBFF) {
            // A high half needs its low half right behind it.
            if (q[i] != '\\' || q[i + 1] != 'u') return JP_E_ESCAPE;
            int32_t lo = read_hex(q, i + 2, 4);
            if (lo < 0xDC00 || lo > 0xDFFF) return JP_E_ESCAPE;
            i += 6;
            cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
        }
        if (cp == 0) return JP_E_ESCAPE;
        put_utf8(out, uint32_t(cp));
        return 0;
    }
    if (e == 'x') {
        int32_t v = read_hex(q, i + 1, 2);
        if (v <= 0) return JP_E_ESCAPE; // missing digits, or a NUL byte
        out += char(v);
        i += 3;
        return 0;
    }
    if (e >= '0' && e <= '7') {
        int32_t v = 0;
        int n = 0;
        while (n < 3 && q[i] >= '0' && q[i] <= '7') {
            v = v * 8 + (q[i] - '0');
            i++;
            n++;
        }
        if (v == 0 || v > 255) return JP_E_ESCAPE;
        out += char(v);
        return 0;
    }
    if (regex && e != quote) out += '\\';
    out += e;
    i++;
    return 0;
}

// Text between quotes; q[i] is the opening quote.
int32_t read_quoted(const char *q, size_t &i, bool regex, std::string &out)
{
    char quote = q[i++];
    for (;;) {
        char c = q[i];
        if (c == '\0') return JP_E_UNCLOSED;
        if (c == quote) {
            i++;
            return 0;
        }
        if (c == '\\') {
            i++;
            if (int32_t r = read_escape(q, i, quote, regex, out)) return r;
        } else {
            out += c;
            i++;
        }
        if (out.size() > JP_TEXT_MAX) return JP_E_LONG;
    }
}

int32_t read_number(const char *q, size_t &i, int64_t &num)
{
    bool neg = q[i] == '-';
    if (neg) i++;
    if (!is_digit(q[i])) return JP_E_ESCAPE; // a lone '-'
    const uint64_t limit = neg ? uint64_t(INT64_MAX) + 1 : uint64_t(INT64_MAX);
    uint64_t v = 0;
    while (is_digit(q[i])) {
        uint64_t d = uint64_t(q[i] - '0');
        if (v > (limit - d) / 10) return JP_E_ESCAPE;
        v = v * 10 + d;
        i++;
    }
    num = neg ? int64_t(0 - v) : int64_t(v);
    return 0;
}

struct op_text {
    const char *text;
    int32_t kind;
};

// Two-character operators come first.
const op_text OPS[] = {
    {"&&", JP_AND}, {"||", JP_OR},      {"!=", JP_NE},      {">=", JP_GE},      {"<=", JP_LE},
    {",", JP_UNION}, {"=", JP_EQ},      {">", JP_GT},       {"<", JP_LT},       {"~", JP_MATCH},
    {"!", JP_NOT},   {"$", JP_ROOT},    {"@", JP_THIS},     {".", JP_DOT},      {"*", JP_WILDCARD},
    {"[", JP_LBRACKET}, {"]", JP_RBRACKET}, {"(", JP_LPAREN}, {")", JP_RPAREN},
};

} // namespace

int32_t jp_lex(const char *query, std::vector<jp_token> *out)
{
    if (!query || !out) return JP_E_SYNTAX;
    out->clear();
    const char *q = query;
    size_t i = 0;
    try {
        while (q[i]) {
            char c = q[i];
            if (c == ' ' || c == '\t' || c == '\n') {
                i++;
                continue;
            }
            jp_token t{0, 0, {}, 0, i};
            if (c == '\'' || c == '"') {
                t.kind = JP_STRING;
                if (int32_t r = read_quoted(q, i, false, t.text)) return r;
            } else if (c == '/') {
                t.kind = JP_REGEX;
                if (int32_t r = read_quoted(q, i, true, t.text)) return r;
                for (;; i++) {
                    if (q[i] == 'i')
                        t.flags |= JP_RE_ICASE;
                    else if (q[i] == 's')
                        t.flags |= JP_RE_DOTALL;
                    else if (q[i] == 'e')
                        t.flags |= JP_RE_EXTENDED;
                    else
                        break;
                }
            } else if (is_alpha(c)) {
                size_t start = i;
                while (is_alpha(q[i]) || is_digit(q[i]))
                    i++;
                if (i - start > JP_TEXT_MAX) return JP_E_LONG;
                t.text.assign(q + start, i - start);
                t.kind = JP_LABEL;
                if (t.text == "true" || t.text == "false") {
                    t.kind = JP_BOOL;
                    t.num = t.text == "true";
                }
            } else if (c == '-' || is_digit(c)) {
                t.kind = JP_NUMBER;
                if (int32_t r = read_number(q, i, t.num)) return r;
            } else {
                for (const op_text &op : OPS) {
                    size_t n = strlen(op.text);
                    if (strncmp(q + i, op.text, n) == 0) {
                        t.kind = op.kind;
                        i += n;
                        break;
                    }
                }
                if (!t.kind) return JP_E_CHAR;
            }
            out->push_back(std::move(t));
        }
    } catch (...) {
        return JP_E_NOMEM;
    }
    return 0;
}
