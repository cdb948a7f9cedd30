// Parser of JSONPath queries: the expression tree of one query.
//
//   query      := path | label "=" path          (the label is ignored)
//   path       := ("$" | "@") segment*
//   segment    := "." label | "." "*" | "[" union "]"
//   union      := or ("," or)*
//   or         := and ("||" and)*
//   and        := comparison ("&&" comparison)*
//   comparison := operand [("=" | "!=" | "<" | "<=" | ">" | ">=" | "~") operand]
//   operand    := boolean | number | string | regex | "*" | path | "!" operand
//               | "(" or ")"
//
// A union, "or" or "and" of one element is the element itself.
#pragma once

#include <cstdint>
#include <deque>
#include <string>

#include "libjsonfilter/jsonpath/jp_lex.h"

// Deepest nesting of brackets, parentheses and "!" in a query.
constexpr int32_t JP_DEPTH_MAX = 64;

struct jp_regex; // a compiled regular expression, made when first used

// Expression node. A path (JP_ROOT, JP_THIS) has its segments as children;
// a label segment is JP_LABEL; the operators have their operands.
struct jp_node {
    int32_t kind = 0;
    int64_t num = 0;       // JP_NUMBER; 1 or 0 for JP_BOOL
    std::string text;      // JP_LABEL, JP_STRING, JP_REGEX
    uint32_t flags = 0;    // JP_RE_* of a JP_REGEX
    jp_node *child = nullptr;
    jp_node *next = nullptr;
    mutable jp_regex *re = nullptr; // owned by the query
};

// One parsed query: owns all of its nodes.
struct jp_query {
    std::deque<jp_node> nodes;
    jp_node *path = nullptr; // the query's path
    jp_query() = default;
    jp_query(const jp_query &) = delete;
    jp_query &operator=(const jp_query &) = delete;
    ~jp_query();
};

// Parses the query into q. 0, or a JP_E_* code (logged "jp_parse
// error_code=%d\n" at err level).
int32_t jp_parse(const char *query, jp_query *q);
