// Parser of the rule language: splits a text into statements (rules and
// commands), checks each one and hands it to a callback when complete.
//
//   statement := ["~"] ["!" | "@"] name [operator] value
//   statements end at a newline or ';'; '#' starts a comment up to the
//   newline or the next ';'. Values may be quoted with '"' (expanded) or
//   '\'' (not expanded) and carry C escapes.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr size_t QPARSER_ERR_SIZE = 4096;
constexpr size_t QPARSER_NAME_SIZE = 256;
constexpr size_t QPARSER_OP_SIZE = 64;
constexpr size_t QPARSER_VALUE_SIZE = 256;

enum : int32_t {
    QEXPR_MODE_RULE = 0,    // plain rule
    QEXPR_MODE_NEGATED = 1, // "!" rule
    QEXPR_MODE_CMD = 2,     // "@" command
};

// Return codes of a callback beside 0 and -1.
enum : int32_t {
    QPARSER_NO_VAR = -2,   // "var [%s] does not exist"
    QPARSER_TOO_LONG = -3, // the value cannot be written back within its field
};

// One statement: (user, enabled, name, operator code (0 for commands),
// decoded value, whether the value may be expanded, mode). A negative result
// stops the parse.
using qparser_cb = int32_t (*)(void *user, uint8_t enabled, const char *name, int32_t opcode,
                               const char *value, bool expand, int32_t mode);

// The statement being read.
struct qparser_stmt {
    uint8_t enabled;
    char name[QPARSER_NAME_SIZE];
    char op[QPARSER_OP_SIZE];
    char value[QPARSER_VALUE_SIZE];
    int32_t quote; // 0 none, 1 double quotes, 2 single quotes
    int32_t mode;
    int32_t line;
    int32_t position;
    qparser_cb cb;
    void *user;
    char *err; // QPARSER_ERR_SIZE bytes
};

// 0 or more on success; negative at the first error, its text in err.
int32_t qparser_parse(const char *text, qparser_cb cb, void *user, char *err);
// Completes one statement: looks up its operator, decodes the value and
// calls the callback.
int32_t expr_check(qparser_stmt *st);
// Syntax and operator names only.
int32_t qparser_check(const char *text, char *err);
// The text in the canonical one-statement-per-line form (os_free); NULL
// after an error.
char *qparser_format(const char *text, char *err);
// The same on a file; an unreadable file gives "file open failed".
int32_t qparser_check_file(const char *path, char *err);
char *qparser_format_file(const char *path, char *err);
// The callback of qparser_format: user is the str_buf written to.
int32_t qparser_format_cb(void *user, uint8_t enabled, const char *name, int32_t opcode,
                          const char *value, bool expand, int32_t mode);

// Reads a rule or file text whole: os_cat, with an empty file giving "".
// NULL (errno set) when the file cannot be read.
char *qparser_read_file(const char *path);
