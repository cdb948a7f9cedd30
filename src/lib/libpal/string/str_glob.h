// Glob matching of names: '*', '?', classes "[...]" and backslash escapes,
// with or without letter case, and lists of patterns separated by "|".
//
// A list is compiled once (pl_glob_compile) and then tested against any
// number of names: its classes and their ends are read once, and a test
// costs about the name's length times the list's steps / 64, however the
// patterns are made. The pl_glob_match forms compile and test in one call.
#pragma once

#include <cstddef>
#include <cstdint>

// The longest pattern list a request may send (an opendir pattern, each
// list of a listing, a command's wildcard): as long as the longest path.
// Patterns of the configuration have no bound.
constexpr size_t PL_GLOB_REQUEST_MAX = 4096;

// True when the whole name matches the whole pattern. '*' and '?' match any
// byte, '/' and a leading '.' included. A class ends at the next ']' after
// its first member; '!' right after '[' inverts it; an unclosed class makes
// its '[' an ordinary char, except that one ending in a range start ("[a-")
// matches nothing, as with fnmatch(3). A trailing '\' matches nothing.
// Without case, ASCII letters fold. With `debug`, a failed match is
// explained in debug log lines.
bool pl_glob_match(const char *pattern, const char *name, bool nocase, bool debug);

// True when the name matches at least one pattern of the "|"-separated list
// (tried in order; an empty pattern matches only an empty name).
bool pl_glob_match_list_imp(const char *name, const char *list, bool nocase, bool debug);
bool pl_glob_match_list_cs(const char *name, const char *list);
bool pl_glob_match_list(const char *name, const char *list);
bool pl_glob_match_list_cs_dbg(const char *name, const char *list);
bool pl_glob_match_list_dbg(const char *name, const char *list);

enum : uint32_t {
    PL_GLOB_NOCASE = 0x1, // ASCII letters match without case
    PL_GLOB_ONE = 0x2,    // each text is one pattern: '|' is an ordinary byte
};

// A compiled pattern list: it holds at most about 35 bytes a pattern byte
// (a bit a step for each of at most 256 classes of bytes that pass the
// same steps), a list of ordinary patterns 3 to 10, plus some 600 bytes:
// a list of PL_GLOB_REQUEST_MAX bytes at most 143,960 bytes (139,288 when
// every byte value stands in a class apart), "*.img" about 600. No
// compiled form is held between a directory's batches: an open directory
// keeps only its pattern's text, and a read compiles it for its batch; a
// session's one listing job holds its four lists compiled for its life.
struct pl_glob;
// Compiles the "|"-separated list (NULL: no pattern, nothing matches).
// NULL (errno ENOMEM) only when memory runs out.
pl_glob *pl_glob_compile(const char *list, uint32_t flags);
// Compiles count lists as groups of one object: pl_glob_first tells which
// group matched first.
pl_glob *pl_glob_compile_n(const char *const *lists, size_t count, uint32_t flags);
void pl_glob_free(pl_glob *g);
// The bytes the object holds.
size_t pl_glob_bytes(const pl_glob *g);
// The bytes all compiled lists of the process hold now.
size_t pl_glob_bytes_held();
// Whether the name matches a pattern of the object.
bool pl_glob_test(const pl_glob *g, const char *name);
// The index of the first group holding a pattern that matches the name, -1
// when none does.
int32_t pl_glob_first(const pl_glob *g, const char *name);

// A match over a text that arrives in parts (a walk's directory path, then
// each name below it): a run holds what the text so far left open, so a
// shared beginning is read once.
struct pl_glob_run;
// A run at the start of a text; NULL (errno ENOMEM) without memory.
pl_glob_run *pl_glob_run_new(const pl_glob *g);
void pl_glob_run_free(pl_glob_run *r);
// Back to the start of a text.
void pl_glob_run_reset(pl_glob_run *r);
// to takes the state of from (a run of the same object).
void pl_glob_run_copy(pl_glob_run *to, const pl_glob_run *from);
// Reads len more bytes of the text.
void pl_glob_run_feed(pl_glob_run *r, const char *text, size_t len);
// pl_glob_first of the text read so far.
int32_t pl_glob_run_first(const pl_glob_run *r);
