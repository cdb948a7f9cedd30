// Matcher of JSONPath queries.
#include "libjsonfilter/jsonpath/jp_match.h"

#include <json-c/json_object.h>
#include <json-c/linkhash.h>

#include <cstring>
#include <string>
#include <string_view>

#include "libjsonfilter/jsonpath/jp_regex.h"
#include "libpal/log/log2.h"

namespace
{

// The value of a comparison operand.
struct value {
    enum kind_t { NONE, BOOL, NUM, STR, REGEX } kind = NONE;
    int64_t num = 0;       // BOOL (0 or 1) and NUM
    std::string_view str;  // STR: points into the node or the document
    const jp_node *re = nullptr; // REGEX
};

// Where the element under test sits in its parent.
struct place {
    json_object *parent; // object or array
    const char *key;     // member name, or NULL for an array element
    size_t index;
    size_t length;       // array length
    json_object *elem;
};

struct walker {
    json_object *root;
    size_t steps = 0;
    bool gave_up = false;

    bool step()
    {
        if (++steps <= JP_STEP_MAX) return true;
        gave_up = true;
        return false;
    }

    // Walks the segments from seg on below cur; results go to out until it
    // holds max (0: no limit). False once the walk is to stop.
    bool walk(const jp_node *seg, json_object *cur, std::vector<json_object *> &out, size_t max)
    {
        if (!step()) return false;
        if (!seg) {
            out.push_back(cur);
            return max == 0 || out.size() < max;
        }
        json_type t = json_object_get_type(cur);
        if ((seg->kind == JP_LABEL || seg->kind == JP_STRING)) {
            json_object *m = nullptr;
            if (t == json_type_object && json_object_object_get_ex(cur, seg->text.c_str(), &m) &&
                strlen(seg->text.c_str()) == seg->text.size())
                return walk(seg->next, m, out, max);
            return true;
        }
        if (seg->kind == JP_NUMBER) {
            if (t != json_type_array) return true;
            int64_t len = int64_t(json_object_array_length(cur));
            int64_t i = seg->num < 0 ? len + seg->num : seg->num;
            if (i < 0 || i >= len) return true;
            return walk(seg->next, json_object_array_get_idx(cur, size_t(i)), out, max);
        }
        if (t == json_type_object) {
            json_object_object_foreach(cur, key, val)
            {
                place p{cur, key, 0, 0, val};
                if (accepts(seg, p) && !walk(seg->next, val, out, max)) return false;
                if (gave_up) return false;
            }
        } else if (t == json_type_array) {
            size_t len = json_object_array_length(cur);
            for (size_t i = 0; i < len; i++) {
                json_object *val = json_object_array_get_idx(cur, i);
                place p{cur, nullptr, i, len, val};
                if (accepts(seg, p) && !walk(seg->next, val, out, max)) return false;
                if (gave_up) return false;
            }
        }
        return true;
    }

    // The first element a path yields, or false when it yields none.
    bool first_of(const jp_node *path, const place &p, json_object **found)
    {
        std::vector<json_object *> r;
        walk(path->child, path->kind == JP_ROOT ? root : p.elem, r, 1);
        if (r.empty()) return false;
        *found = r[0];
        return true;
    }

    // Tests one member or element against a selector.
    bool accepts(const jp_node *sel, const place &p)
    {
        if (!step()) return false;
        switch (sel->kind) {
        case JP_NUMBER: {
            if (p.key) return false;
            int64_t want = sel->num < 0 ? int64_t(p.length) + sel->num : sel->num;
            return want >= 0 && uint64_t(want) == p.index;
        }
        case JP_LABEL:
        case JP_STRING:
            return p.key && sel->text.size() == strlen(p.key) && sel->text == p.key;
        case JP_WILDCARD:
            return true;
        case JP_BOOL:
            return sel->num != 0;
        case JP_AND:
            for (const jp_node *c = sel->child; c; c = c->next)
                if (!accepts(c, p)) return false;
            return true;
        case JP_OR:
        case JP_UNION:
            for (const jp_node *c = sel->child; c; c = c->next)
                if (accepts(c, p)) return true;
            return false;
        case JP_NOT:
            return !accepts(sel->child, p) && !gave_up;
        case JP_ROOT:
        case JP_THIS: {
            json_object *found;
            return first_of(sel, p, &found);
        }
        case JP_EQ:
        case JP_NE:
        case JP_LT:
        case JP_LE:
        case JP_GT:
        case JP_GE:
        case JP_MATCH:
            return compare(sel, p);
        default:
            return false;
        }
    }

    value eval(const jp_node *n, const place &p)
    {
        value v;
        switch (n->kind) {
        case JP_BOOL:
            v.kind = value::BOOL;
            v.num = n->num;
            break;
        case JP_NUMBER:
            v.kind = value::NUM;
            v.num = n->num;
            break;
        case JP_STRING:
            v.kind = value::STR;
            v.str = n->text;
            break;
        case JP_REGEX:
            v.kind = value::REGEX;
            v.re = n;
            break;
        case JP_ROOT:
        case JP_THIS: {
            json_object *o = nullptr;
            if (!first_of(n, p, &o)) break;
            switch (json_object_get_type(o)) {
            case json_type_boolean:
                v.kind = value::BOOL;
                v.num = json_object_get_boolean(o) ? 1 : 0;
                break;
            case json_type_int:
                v.kind = value::NUM;
                v.num = json_object_get_int64(o);
                break;
            case json_type_string:
                v.kind = value::STR;
                v.str = std::string_view(json_object_get_string(o),
                                         size_t(json_object_get_string_len(o)));
                break;
            default:
                break;
            }
            break;
        }
        case JP_WILDCARD:
            break;
        default: // logic and comparisons in parentheses: their truth
            v.kind = value::BOOL;
            v.num = accepts(n, p) ? 1 : 0;
            break;
        }
        return v;
    }

    static std::string text_of(const value &v)
    {
        switch (v.kind) {
        case value::BOOL:
            return v.num ? "true" : "false";
        case value::NUM:
            return std::to_string(v.num);
        case value::STR:
            return std::string(v.str);
        default:
            return {};
        }
    }

    static bool search(const jp_node *re_node, const std::string *pattern, uint32_t flags,
                       const std::string &subject)
    {
        if (re_node) {
            if (!re_node->re) re_node->re = jp_regex_new(re_node->text.c_str(), re_node->flags);
            return jp_regex_search(re_node->re, subject.c_str());
        }
        jp_regex *re = jp_regex_new(pattern->c_str(), flags);
        bool hit = jp_regex_search(re, subject.c_str());
        jp_regex_free(re);
        return hit;
    }

    bool compare(const jp_node *op, const place &p)
    {
        value a = eval(op->child, p);
        value b = eval(op->child->next, p);
        if (a.kind == value::NONE || b.kind == value::NONE) return false;
        if (op->kind == JP_MATCH) {
            if (a.kind == value::REGEX) {
                if (b.kind == value::REGEX) return false;
                return search(a.re, nullptr, 0, text_of(b));
            }
            if (b.kind == value::REGEX) return search(b.re, nullptr, 0, text_of(a));
            std::string pattern = text_of(b);
            return search(nullptr, &pattern, 0, text_of(a));
        }
        if (a.kind != b.kind || a.kind == value::REGEX) return false;
        int c;
        if (a.kind == value::STR)
            c = a.str.compare(b.str);
        else
            c = a.num < b.num ? -1 : a.num > b.num ? 1 : 0;
        switch (op->kind) {
        case JP_EQ:
            return c == 0;
        case JP_NE:
            return c != 0;
        case JP_LT:
            return c < 0;
        case JP_LE:
            return c <= 0;
        case JP_GT:
            return c > 0;
        default:
            return c >= 0;
        }
    }
};

} // namespace

int32_t jp_match(const jp_query *q, json_object *root, size_t max, std::vector<json_object *> *out)
{
    out->clear();
    if (!q->path) return 0;
    walker w{root};
    // A query of "@" starts at the element under test: the root here.
    w.walk(q->path->child, root, *out, max);
    if (w.gave_up) {
        log_error("query given up after %zu steps\n", JP_STEP_MAX);
        return -1;
    }
    return 0;
}
