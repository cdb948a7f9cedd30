// Parser of JSONPath queries: recursive descent over the lexer's tokens.
#include "libjsonfilter/jsonpath/jp_parse.h"

#include <vector>

#include "libjsonfilter/jsonpath/jp_regex.h"
#include "libpal/log/log2.h"

namespace
{

struct parser {
    const std::vector<jp_token> &toks;
    jp_query &q;
    size_t pos = 0;
    int32_t depth = 0;
    int32_t err = 0;

    int32_t peek() const { return pos < toks.size() ? toks[pos].kind : 0; }

    jp_node *fail(int32_t code)
    {
        if (!err) err = code;
        return nullptr;
    }

    jp_node *make(int32_t kind)
    {
        q.nodes.emplace_back();
        jp_node *n = &q.nodes.back();
        n->kind = kind;
        return n;
    }

    jp_node *from_token(const jp_token &t)
    {
        jp_node *n = make(t.kind);
        n->num = t.num;
        n->text = t.text;
        n->flags = t.flags;
        return n;
    }

    // path := ("$" | "@") segment*
    jp_node *path()
    {
        jp_node *p = make(toks[pos++].kind);
        jp_node **tail = &p->child;
        for (;;) {
            jp_node *seg = nullptr;
            if (peek() == JP_DOT) {
                pos++;
                int32_t k = peek();
                if (k == JP_LABEL || k == JP_BOOL) {
                    seg = make(JP_LABEL);
                    seg->text = toks[pos++].text;
                } else if (k == JP_WILDCARD) {
                    seg = make(JP_WILDCARD);
                    pos++;
                } else {
                    return fail(JP_E_SYNTAX);
                }
            } else if (peek() == JP_LBRACKET) {
                pos++;
                if (++depth > JP_DEPTH_MAX) return fail(JP_E_DEEP);
                seg = list(JP_UNION);
                depth--;
                if (!seg) return nullptr;
                if (peek() != JP_RBRACKET) return fail(JP_E_SYNTAX);
                pos++;
            } else {
                return p;
            }
            *tail = seg;
            tail = &seg->next;
        }
    }

    // A list of one level: union of "or", "or" of "and", "and" of
    // comparisons; one element stands for itself.
    jp_node *list(int32_t kind)
    {
        jp_node *first = kind == JP_UNION ? list(JP_OR) : kind == JP_OR ? list(JP_AND) : comparison();
        if (!first) return nullptr;
        if (peek() != kind) return first;
        jp_node *n = make(kind);
        n->child = first;
        jp_node *last = first;
        while (peek() == kind) {
            pos++;
            jp_node *e = kind == JP_UNION ? list(JP_OR) : kind == JP_OR ? list(JP_AND) : comparison();
            if (!e) return nullptr;
            last->next = e;
            last = e;
        }
        return n;
    }

    jp_node *comparison()
    {
        jp_node *a = operand();
        if (!a) return nullptr;
        int32_t k = peek();
        if (k != JP_EQ && k != JP_NE && k != JP_LT && k != JP_LE && k != JP_GT && k != JP_GE &&
            k != JP_MATCH)
            return a;
        pos++;
        jp_node *b = operand();
        if (!b) return nullptr;
        jp_node *n = make(k);
        n->child = a;
        a->next = b;
        return n;
    }

    jp_node *operand()
    {
        switch (peek()) {
        case JP_BOOL:
        case JP_NUMBER:
        case JP_STRING:
        case JP_REGEX:
        case JP_WILDCARD:
            return from_token(toks[pos++]);
        case JP_ROOT:
        case JP_THIS:
            return path();
        case JP_NOT: {
            pos++;
            if (++depth > JP_DEPTH_MAX) return fail(JP_E_DEEP);
            jp_node *a = operand();
            depth--;
            if (!a) return nullptr;
            jp_node *n = make(JP_NOT);
            n->child = a;
            return n;
        }
        case JP_LPAREN: {
            pos++;
            if (++depth > JP_DEPTH_MAX) return fail(JP_E_DEEP);
            jp_node *e = list(JP_OR);
            depth--;
            if (!e) return nullptr;
            if (peek() != JP_RPAREN) return fail(JP_E_SYNTAX);
            pos++;
            return e;
        }
        default:
            return fail(JP_E_SYNTAX);
        }
    }

    jp_node *query()
    {
        if (peek() == JP_LABEL && pos + 1 < toks.size() && toks[pos + 1].kind == JP_EQ) pos += 2;
        if (peek() != JP_ROOT && peek() != JP_THIS) return fail(JP_E_SYNTAX);
        jp_node *p = path();
        if (p && pos != toks.size()) return fail(JP_E_SYNTAX);
        return p;
    }
};

} // namespace

jp_query::~jp_query()
{
    for (jp_node &n : nodes)
        jp_regex_free(n.re);
}

int32_t jp_parse(const char *query, jp_query *q)
{
    std::vector<jp_token> toks;
    int32_t r = jp_lex(query, &toks);
    if (r == 0) {
        try {
            parser p{toks, *q};
            q->path = p.query();
            r = q->path ? 0 : p.err ? p.err : JP_E_SYNTAX;
        } catch (...) {
            r = JP_E_NOMEM;
        }
    }
    if (r != 0) {
        q->path = nullptr;
        log_error("jp_parse error_code=%d\n", r);
    }
    return r;
}
