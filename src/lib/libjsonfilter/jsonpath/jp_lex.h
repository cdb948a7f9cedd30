// Lexer of JSONPath queries: the token kinds (shared with the expression
// nodes of the parser) and the error codes of a query that cannot be read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// Token and node kinds.
enum : int32_t {
    JP_AND = 1,       // "&&"
    JP_OR = 2,        // "||"
    JP_UNION = 3,     // ","
    JP_EQ = 4,        // "="
    JP_NE = 5,        // "!="
    JP_GT = 6,        // ">"
    JP_GE = 7,        // ">="
    JP_LT = 8,        // "<"
    JP_LE = 9,        // "<="
    JP_MATCH = 10,    // "~"
    JP_NOT = 11,      // "!"
    JP_LABEL = 12,    // letter or '_', then letters, digits and '_'
    JP_ROOT = 13,     // "$"
    JP_THIS = 14,     // "@"
    JP_DOT = 15,      // "."
    JP_WILDCARD = 16, // "*"
    JP_LBRACKET = 17, // "["
    JP_RBRACKET = 18, // "]"
    JP_BOOL = 19,     // the labels true and false
    JP_NUMBER = 20,   // '-' or a digit, then a decimal integer (64 bits)
    JP_STRING = 21,   // text in single or double quotes
    JP_REGEX = 22,    // text between '/' and '/', then flags
    JP_LPAREN = 23,   // "("
    JP_RPAREN = 24,   // ")"
};

// Error codes of a query.
enum : int32_t {
    JP_E_UNCLOSED = -1, // a string or regular expression without its closing quote
    JP_E_ESCAPE = -2,   // a bad escape, a NUL byte, a lone '-', a number that overflows
    JP_E_LONG = -3,     // a string or label longer than JP_TEXT_MAX bytes
    JP_E_CHAR = -4,     // a character that starts no token
    JP_E_SYNTAX = -5,   // tokens that do not form a query
    JP_E_DEEP = -6,     // brackets and parentheses nested deeper than JP_DEPTH_MAX
    JP_E_NOMEM = -8,
};

// Regular-expression flags.
enum : uint32_t {
    JP_RE_ICASE = 0x1,    // "i"
    JP_RE_DOTALL = 0x2,   // "s": '.' also matches a line feed
    JP_RE_EXTENDED = 0x4, // "e": extended syntax
};

constexpr size_t JP_TEXT_MAX = 127;

struct jp_token {
    int32_t kind;
    int64_t num;      // JP_NUMBER; 1 or 0 for JP_BOOL
    std::string text; // decoded text of labels, strings and regular expressions
    uint32_t flags;   // JP_RE_* of a regular expression
    size_t pos;       // offset of the token in the query
};

// Splits the query into tokens. 0, or a JP_E_* code.
int32_t jp_lex(const char *query, std::vector<jp_token> *out);
