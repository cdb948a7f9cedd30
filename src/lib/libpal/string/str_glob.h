// Glob matching of names: '*', '?', classes "[...]" and backslash escapes,
// with or without letter case, and lists of patterns separated by "|".
#pragma once

// True when the whole name matches the whole pattern. '*' and '?' match any
// byte, '/' and a leading '.' included. A class ends at the next ']' after
// its first member; '!' right after '[' inverts it; an unclosed class makes
// its '[' an ordinary char, except that one ending in a range start ("[a-")
// matches nothing, as with fnmatch(3). A trailing '\' matches nothing. With `debug`, a
// failed match is explained in debug log lines.
bool pl_glob_match(const char *pattern, const char *name, bool nocase, bool debug);

// True when the name matches at least one pattern of the "|"-separated list
// (tried in order; an empty pattern matches only an empty name).
bool pl_glob_match_list_imp(const char *name, const char *list, bool nocase, bool debug);
bool pl_glob_match_list_cs(const char *name, const char *list);
bool pl_glob_match_list(const char *name, const char *list);
bool pl_glob_match_list_cs_dbg(const char *name, const char *list);
bool pl_glob_match_list_dbg(const char *name, const char *list);
