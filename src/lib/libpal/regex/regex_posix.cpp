// POSIX regular-expression syntax written as the linear engine's syntax.
//
// The reader follows the C library's grammar for the "C" locale token by
// token, so that a pattern means here what it means to regcomp:
// - Extended syntax: "( ) | * + ? {m,n}" are operators, "^" and "$" anchor
//   wherever they stand, a repetition operator with nothing before it (at
//   the start, after "(", "|" or an anchor) is an error, and an unmatched
//   ")" is a plain character.
// - Basic syntax: "\( \) \| \{ \}" and GNU "\+ \?" are the operators; '*' is
//   plain at the start, after "\(", "\|" or an anchor; '^' anchors only at
//   the start, after "\(" or "\|", '$' only at the end or before "\)" or
//   "\|"; '*' or "\{" directly after a repetition is an error.
// - Both: stacked repetitions ("a+?" is "(a+)?", never a lazy "+"), bounds
//   as the C library reads them (past its RE_DUP_MAX, 32767, its syntax
//   error and so ours; the engine's own bound is lower), GNU "\w \W \s \S
//   \b \B \` \'", and bracket expressions as POSIX has them: ']' first is
//   plain, a backslash is plain, '-' at either end is plain, [:class:], and
//   [.x.] and [=x=] of one character.
// Which byte is which token is two small tables: a byte alone, and a byte
// after a backslash. What is refused beyond the C library's syntax, and
// why, is pl_regex.h's list.
// The output spells every byte it matches as an escape or a class of byte
// ranges, and every anchor and '.' with explicit flags, so that nothing
// depends on the engine's defaults. Case-blind matching is written into the
// pattern too ([Aa]): the "C" locale folds ASCII letters only, and a bracket
// is first read with its letters in upper case and then matches every byte
// whose upper case it holds, as the C library does it.
#include "libpal/regex/regex_posix.h"

#include <algorithm>
#include <bitset>
#include <cstdio>
#include <cstring>
#include <vector>

namespace
{

// The C library's RE_DUP_MAX: a larger bound is its syntax error, and so
// ours (the engine refuses any above 1,000: pl_regex.h).
constexpr long DUP_MAX = 0x7fff;

enum tok_kind {
    T_END,
    T_CHAR,
    T_ANY,
    T_BRACKET,
    T_OPEN,
    T_CLOSE,
    T_ALT,
    T_STAR,
    T_PLUS,
    T_QUESTION,
    T_BRACE_OPEN,
    T_BRACE_CLOSE,
    T_BOL,
    T_EOL,
    T_BUF_FIRST,
    T_BUF_LAST,
    T_WORD_B,
    T_NOT_WORD_B,
    T_WORD_FIRST,
    T_WORD_LAST,
    T_WORD,
    T_NOT_WORD,
    T_SPACE,
    T_NOT_SPACE,
    T_BACKREF,
    T_BACKSLASH, // a backslash that ends the pattern
};

struct token {
    tok_kind kind = T_END;
    unsigned char ch = 0; // the byte it stands for when it is read as a plain character
    size_t len = 0;
};

// The syntaxes a row of a token table holds in.
constexpr uint8_t IN_ERE = 0x1, IN_BRE = 0x2, IN_BOTH = IN_ERE | IN_BRE;

// A byte that is a token other than a plain character, in the syntaxes
// named.
struct tok_row {
    unsigned char ch;
    tok_kind kind;
    uint8_t in;
};

// A byte alone. In basic syntax '^' and '$' anchor only where they stand
// first or last (peek_at).
constexpr tok_row PLAIN_TOKENS[] = {
    {'|', T_ALT, IN_ERE},      {'*', T_STAR, IN_BOTH},      {'+', T_PLUS, IN_ERE},
    {'?', T_QUESTION, IN_ERE}, {'{', T_BRACE_OPEN, IN_ERE}, {'}', T_BRACE_CLOSE, IN_ERE},
    {'(', T_OPEN, IN_ERE},     {')', T_CLOSE, IN_ERE},      {'[', T_BRACKET, IN_BOTH},
    {'.', T_ANY, IN_BOTH},     {'^', T_BOL, IN_ERE},        {'$', T_EOL, IN_ERE},
};

// A byte after a backslash ("\1" to "\9" are back-references besides).
constexpr tok_row ESCAPED_TOKENS[] = {
    {'|', T_ALT, IN_BRE},         {'(', T_OPEN, IN_BRE},        {')', T_CLOSE, IN_BRE},
    {'+', T_PLUS, IN_BRE},        {'?', T_QUESTION, IN_BRE},    {'{', T_BRACE_OPEN, IN_BRE},
    {'}', T_BRACE_CLOSE, IN_BRE}, {'<', T_WORD_FIRST, IN_BOTH}, {'>', T_WORD_LAST, IN_BOTH},
    {'b', T_WORD_B, IN_BOTH},     {'B', T_NOT_WORD_B, IN_BOTH}, {'w', T_WORD, IN_BOTH},
    {'W', T_NOT_WORD, IN_BOTH},   {'s', T_SPACE, IN_BOTH},      {'S', T_NOT_SPACE, IN_BOTH},
    {'`', T_BUF_FIRST, IN_BOTH},  {'\'', T_BUF_LAST, IN_BOTH},
};

// The token a row of the table gives the byte in the syntax, else a plain
// character.
template <size_t N> tok_kind tok_of(const tok_row (&rows)[N], unsigned char ch, uint8_t syntax)
{
    for (const tok_row &r : rows)
        if (r.ch == ch && (r.in & syntax)) return r.kind;
    return T_CHAR;
}

// Tokens inside a bracket expression.
enum btok_kind { B_END, B_CHAR, B_RANGE, B_CLOSE, B_NON_MATCH, B_OPEN_COLL, B_OPEN_EQUIV, B_OPEN_CLASS };

struct btoken {
    btok_kind kind = B_END;
    unsigned char ch = 0;
    size_t len = 0;
};

// One element of a bracket expression.
struct belem {
    enum { SB, COLL, EQUIV, CLASS } kind = SB;
    unsigned char ch = 0;
    std::string name;
};

using byteset = std::bitset<256>;

bool is_alpha(int c)
{
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}
bool is_digit(int c)
{
    return c >= '0' && c <= '9';
}
int to_upper(int c)
{
    return c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c;
}

// The classes of the "C" locale.
bool class_set(const std::string &name, byteset *out)
{
    struct row {
        const char *name;
        bool (*has)(int c);
    };
    static const row rows[] = {
        {"alpha", [](int c) { return is_alpha(c); }},
        {"upper", [](int c) { return c >= 'A' && c <= 'Z'; }},
        {"lower", [](int c) { return c >= 'a' && c <= 'z'; }},
        {"digit", [](int c) { return is_digit(c); }},
        {"xdigit",
         [](int c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }},
        {"space", [](int c) { return c == ' ' || (c >= '\t' && c <= '\r'); }},
        {"print", [](int c) { return c >= 0x20 && c < 0x7f; }},
        {"graph", [](int c) { return c > 0x20 && c < 0x7f; }},
        {"punct", [](int c) { return c > 0x20 && c < 0x7f && !is_alpha(c) && !is_digit(c); }},
        {"cntrl", [](int c) { return c < 0x20 || c == 0x7f; }},
        {"blank", [](int c) { return c == ' ' || c == '\t'; }},
        {"alnum", [](int c) { return is_alpha(c) || is_digit(c); }},
    };
    for (const row &r : rows) {
        if (name != r.name) continue;
        for (int c = 0; c < 256; c++)
            if (r.has(c)) out->set(size_t(c));
        return true;
    }
    return false;
}

byteset word_set()
{
    byteset s;
    class_set("alnum", &s);
    s.set('_');
    return s;
}

byteset space_set()
{
    byteset s;
    class_set("space", &s);
    return s;
}

// The bytes of "\w", "\W", "\s" or "\S".
byteset escape_class(tok_kind k)
{
    const byteset s = k == T_WORD || k == T_NOT_WORD ? word_set() : space_set();
    return k == T_NOT_WORD || k == T_NOT_SPACE ? ~s : s;
}

void put_byte(std::string *out, unsigned c)
{
    char b[8];
    snprintf(b, sizeof b, "\\x{%02X}", c);
    out->append(b);
}

// A set of bytes as a class of ranges.
std::string class_text(const byteset &s)
{
    if (s.none()) return "[^\\x{00}-\\x{FF}]";
    std::string out = "[";
    for (unsigned c = 0; c < 256;) {
        if (!s.test(c)) {
            c++;
            continue;
        }
        unsigned e = c;
        while (e + 1 < 256 && s.test(e + 1))
            e++;
        put_byte(&out, c);
        if (e > c) {
            out += '-';
            put_byte(&out, e);
        }
        c = e + 1;
    }
    out += ']';
    return out;
}

class translator
{
  public:
    translator(const char *pattern, uint32_t flags)
        : s_(reinterpret_cast<const unsigned char *>(pattern)), n_(strlen(pattern)),
          ere_((flags & RX_POSIX_EXTENDED) != 0), icase_((flags & RX_POSIX_ICASE) != 0),
          nl_((flags & RX_POSIX_NEWLINE) != 0)
    {
    }

    bool run(std::string *out, std::string *why)
    {
        fetch(true);
        std::string r;
        if (!reg_exp(0, &r)) {
            *why = why_;
            return false;
        }
        *out = std::move(r);
        return true;
    }

  private:
    const unsigned char *s_;
    size_t n_;
    bool ere_, icase_, nl_;
    size_t pos_ = 0; // where the current token starts
    token tok_;
    std::string why_;

    bool fail(const char *why)
    {
        why_ = why;
        return false;
    }

    // The token at i. caret_here: a '^' of basic syntax anchors here (the
    // start of a group or of an alternative).
    token peek_at(size_t i, bool caret_here) const
    {
        token t;
        if (i >= n_) return t;
        const bool escaped = s_[i] == '\\';
        if (escaped && i + 1 >= n_) return {T_BACKSLASH, '\\', 1};
        t.ch = s_[i + escaped];
        t.len = escaped ? 2 : 1;
        const uint8_t syntax = ere_ ? IN_ERE : IN_BRE;
        if (escaped) {
            t.kind = t.ch >= '1' && t.ch <= '9' ? T_BACKREF : tok_of(ESCAPED_TOKENS, t.ch, syntax);
            return t;
        }
        t.kind = tok_of(PLAIN_TOKENS, t.ch, syntax);
        // Basic syntax: '^' first in the pattern, a group or an alternative;
        // '$' last in one of them.
        if (!ere_ && t.ch == '^' && (caret_here || i == 0)) t.kind = T_BOL;
        if (!ere_ && t.ch == '$') {
            const tok_kind next = i + 1 == n_ ? T_END : peek_at(i + 1, false).kind;
            if (next == T_END || next == T_ALT || next == T_CLOSE) t.kind = T_EOL;
        }
        return t;
    }

    void fetch(bool caret_here = false)
    {
        pos_ += tok_.len;
        tok_ = peek_at(pos_, caret_here);
    }

    bool branch_ends(int nest) const
    {
        return tok_.kind == T_ALT || tok_.kind == T_END || (nest > 0 && tok_.kind == T_CLOSE);
    }

    bool reg_exp(int nest, std::string *out)
    {
        out->clear();
        if (!branch_ends(nest) && !branch(nest, out)) return false;
        while (tok_.kind == T_ALT) {
            fetch(true);
            out->push_back('|');
            if (!branch_ends(nest) && !branch(nest, out)) return false;
        }
        return true;
    }

    bool branch(int nest, std::string *out)
    {
        while (!branch_ends(nest))
            if (!expression(nest, out)) return false;
        return true;
    }

    std::string literal(unsigned char c) const
    {
        std::string out;
        if (icase_ && is_alpha(c)) {
            out = {'[', char(to_upper(c)), char(to_upper(c) - 'A' + 'a'), ']'};
        } else if (is_alpha(c) || is_digit(c) || c == '_') {
            out.assign(1, char(c)); // one byte: a plain character
        } else {
            put_byte(&out, c);
        }
        return out;
    }

    bool expression(int nest, std::string *out)
    {
        std::string atom;
        switch (tok_.kind) {
        case T_CHAR:
            atom = literal(tok_.ch);
            break;
        case T_ANY:
            atom = nl_ ? "[^\\x{0A}]" : "(?s:.)";
            break;
        case T_BRACKET:
            if (!bracket(&atom)) return false;
            break;
        case T_OPEN:
            if (!group(nest, &atom)) return false;
            break;
        case T_CLOSE: // only outside every group
            if (!ere_) return fail("unmatched ) or \\)");
            atom = literal(')');
            break;
        case T_BRACE_CLOSE:
            atom = literal('}');
            break;
        case T_STAR:
        case T_PLUS:
        case T_QUESTION:
            if (ere_) return fail("repetition operator without an operand");
            atom = literal(tok_.ch);
            break;
        case T_BRACE_OPEN:
            return fail("repetition interval without an operand");
        case T_BACKREF:
            return fail("back-references are not supported");
        case T_BACKSLASH:
            return fail("trailing backslash");
        case T_WORD_FIRST:
        case T_WORD_LAST:
            return fail("\\< and \\> are not supported");
        case T_WORD:
        case T_NOT_WORD:
        case T_SPACE:
        case T_NOT_SPACE:
            atom = class_text(escape_class(tok_.kind));
            break;
        case T_BOL:
        case T_EOL:
        case T_BUF_FIRST:
        case T_BUF_LAST:
        case T_WORD_B:
        case T_NOT_WORD_B:
            // An anchor takes no repetition: what follows starts anew.
            out->append(anchor(tok_.kind));
            fetch();
            return true;
        case T_ALT:
        case T_END:
            return fail("internal: empty expression");
        }
        fetch();
        // Stacked repetitions nest: "a+?" is "(?:a+)?".
        std::vector<std::string> ops;
        while (tok_.kind == T_STAR || tok_.kind == T_PLUS || tok_.kind == T_QUESTION ||
               tok_.kind == T_BRACE_OPEN) {
            std::string op;
            if (!dup_op(&op)) return false;
            ops.push_back(std::move(op));
            if (!ere_ && (tok_.kind == T_STAR || tok_.kind == T_BRACE_OPEN))
                return fail("repetition operator after a repetition");
        }
        for (size_t i = 1; i < ops.size(); i++)
            out->append("(?:");
        out->append(atom);
        for (size_t i = 0; i < ops.size(); i++) {
            if (i) out->push_back(')');
            out->append(ops[i]);
        }
        return true;
    }

    std::string anchor(tok_kind k) const
    {
        switch (k) {
        case T_BOL:
            return nl_ ? "(?m:^)" : "\\A";
        case T_EOL:
            return nl_ ? "(?m:$)" : "\\z";
        case T_BUF_FIRST:
            return "\\A";
        case T_BUF_LAST:
            return "\\z";
        case T_WORD_B:
            return "\\b";
        default:
            return "\\B";
        }
    }

    bool group(int nest, std::string *atom)
    {
        if (nest + 1 > RX_POSIX_MAX_DEPTH) return fail("groups nested too deep");
        fetch(true);
        std::string inner;
        if (tok_.kind != T_CLOSE) {
            if (!reg_exp(nest + 1, &inner)) return false;
            if (tok_.kind != T_CLOSE) return fail("unmatched ( or \\(");
        }
        *atom = "(" + inner + ")";
        return true;
    }

    bool is_comma() const { return tok_.kind == T_CHAR && tok_.ch == ','; }

    // The digits of a bound up to ',' or the closing brace: -1 none, -2 not
    // a number (or the pattern ended), else the number (capped above DUP_MAX).
    long fetch_number()
    {
        long num = -1;
        for (;;) {
            fetch();
            if (tok_.kind == T_END) return -2;
            if (tok_.kind == T_BRACE_CLOSE || is_comma()) break;
            if (tok_.kind != T_CHAR || !is_digit(tok_.ch) || num == -2)
                num = -2;
            else
                num = num == -1 ? tok_.ch - '0' : std::min(DUP_MAX + 1, num * 10 + tok_.ch - '0');
        }
        return num;
    }

    // The repetition operator at the current token, in the engine's words;
    // the token after it becomes current.
    bool dup_op(std::string *op)
    {
        if (tok_.kind == T_BRACE_OPEN) {
            long start = fetch_number(), end = 0;
            if (start == -1) {
                if (!is_comma()) return fail("invalid repetition count");
                start = 0; // "{,m}" is "{0,m}"
            }
            if (start != -2) end = tok_.kind == T_BRACE_CLOSE ? start : is_comma() ? fetch_number() : -2;
            if (start == -2 || end == -2)
                return fail(tok_.kind == T_END ? "unmatched { or \\{" : "invalid repetition count");
            if ((end != -1 && start > end) || tok_.kind != T_BRACE_CLOSE)
                return fail("invalid repetition count");
            if ((end == -1 ? start : end) > DUP_MAX) return fail("repetition count too large");
            *op = "{" + std::to_string(start);
            if (end != start) *op += "," + (end == -1 ? std::string() : std::to_string(end));
            *op += "}";
        } else {
            op->assign(1, tok_.kind == T_STAR ? '*' : tok_.kind == T_PLUS ? '+' : '?');
        }
        fetch();
        return true;
    }

    // ---- bracket expressions ----

    unsigned char fold(unsigned char c) const { return icase_ ? static_cast<unsigned char>(to_upper(c)) : c; }

    btoken bpeek(size_t i) const
    {
        btoken t;
        if (i >= n_) return t;
        unsigned char c = s_[i];
        t.len = 1;
        t.ch = fold(c);
        if (c == '[') {
            unsigned char c2 = i + 1 < n_ ? s_[i + 1] : 0;
            t.kind = c2 == '.' ? B_OPEN_COLL : c2 == '=' ? B_OPEN_EQUIV : c2 == ':' ? B_OPEN_CLASS : B_CHAR;
            if (t.kind != B_CHAR) t.len = 2;
            return t;
        }
        t.kind = c == '-' ? B_RANGE : c == ']' ? B_CLOSE : c == '^' ? B_NON_MATCH : B_CHAR;
        return t;
    }

    // "[.x.]", "[=x=]" or "[:name:]" after its opening; i past its end.
    bool bsymbol(size_t *i, const btoken &t, belem *e)
    {
        const unsigned char delim = t.kind == B_OPEN_COLL ? '.' : t.kind == B_OPEN_EQUIV ? '=' : ':';
        if (*i >= n_) return fail("unmatched [");
        for (int k = 0;; k++) {
            if (k >= 32) return fail("unmatched [");
            unsigned char ch = t.kind == B_OPEN_CLASS ? s_[*i] : fold(s_[*i]);
            ++*i;
            if (*i >= n_) return fail("unmatched [");
            if (ch == delim && s_[*i] == ']') break;
            e->name.push_back(char(ch));
        }
        ++*i;
        e->kind = t.kind == B_OPEN_COLL ? belem::COLL : t.kind == B_OPEN_EQUIV ? belem::EQUIV : belem::CLASS;
        return true;
    }

    bool belement(size_t *i, const btoken &t, bool accept_hyphen, belem *e)
    {
        *i += t.len;
        if (t.kind == B_OPEN_COLL || t.kind == B_OPEN_EQUIV || t.kind == B_OPEN_CLASS)
            return bsymbol(i, t, e);
        // A '-' that is neither first, last nor a range's end.
        if (t.kind == B_RANGE && !accept_hyphen && bpeek(*i).kind != B_CLOSE) return fail("invalid range end");
        e->kind = belem::SB;
        e->ch = t.ch;
        return true;
    }

    // The one character a collating element or an equivalence class names.
    bool single(const belem &e, unsigned char *c)
    {
        if (e.kind == belem::SB) {
            *c = e.ch;
            return true;
        }
        if (e.name.size() != 1) return fail("invalid collating element");
        *c = static_cast<unsigned char>(e.name[0]);
        return true;
    }

    bool badd(byteset *set, const belem &e)
    {
        if (e.kind == belem::CLASS) {
            std::string name = e.name;
            if (icase_ && (name == "upper" || name == "lower")) name = "alpha";
            if (!class_set(name, set)) return fail("invalid character class");
            return true;
        }
        unsigned char c;
        if (!single(e, &c)) return false;
        set->set(c);
        return true;
    }

    bool brange(byteset *set, const belem &a, const belem &b)
    {
        if (a.kind == belem::CLASS || a.kind == belem::EQUIV || b.kind == belem::CLASS ||
            b.kind == belem::EQUIV)
            return fail("invalid range end");
        unsigned char lo, hi;
        if (!single(a, &lo) || !single(b, &hi)) return false;
        if (lo > hi) return fail("invalid range end");
        for (unsigned c = lo; c <= hi; c++)
            set->set(c);
        return true;
    }

    bool bracket(std::string *atom)
    {
        size_t i = pos_ + 1;
        byteset set;
        bool non_match = false;
        btoken t = bpeek(i);
        if (t.kind == B_NON_MATCH) {
            non_match = true;
            if (nl_) set.set('\n');
            i += t.len;
            t = bpeek(i);
            if (t.kind == B_END) return fail("unmatched [");
        }
        if (t.kind == B_CLOSE) t.kind = B_CHAR; // ']' first is plain
        for (bool first = true;; first = false) {
            belem start;
            if (!belement(&i, t, first, &start)) return false;
            t = bpeek(i);
            btoken t2;
            bool range = false;
            if (start.kind != belem::CLASS && start.kind != belem::EQUIV) {
                if (t.kind == B_END) return fail("unmatched [");
                if (t.kind == B_RANGE) {
                    t2 = bpeek(i + t.len);
                    if (t2.kind == B_END) return fail("unmatched [");
                    if (t2.kind == B_CLOSE) {
                        t.kind = B_CHAR; // '-' last is plain
                    } else {
                        i += t.len;
                        range = true;
                    }
                }
            }
            if (range) {
                belem end;
                if (!belement(&i, t2, true, &end)) return false;
                t = bpeek(i);
                if (!brange(&set, start, end)) return false;
            } else if (!badd(&set, start)) {
                return false;
            }
            if (t.kind == B_END) return fail("unmatched [");
            if (t.kind == B_CLOSE) break;
        }
        i += t.len;
        if (non_match) set.flip();
        byteset matched;
        for (unsigned c = 0; c < 256; c++)
            if (set.test(fold(static_cast<unsigned char>(c)))) matched.set(c);
        *atom = class_text(matched);
        tok_.len = i - pos_; // the whole bracket is the current token
        return true;
    }
};

} // namespace

bool regex_posix_translate(const char *pattern, uint32_t flags, std::string *out, std::string *why)
{
    if (!pattern) {
        *why = "no pattern";
        return false;
    }
    return translator(pattern, flags).run(out, why);
}
