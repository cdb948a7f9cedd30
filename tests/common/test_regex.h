// Regular expressions for checking texts in tests, over RE2 (RE2 syntax:
// \d, classes, {n} repeats; no back-references). A pattern that does not
// compile fails the test. groups, when given, gets the whole match as
// element 0 and the text of each capturing group after it.
#pragma once

#include <string>
#include <vector>

// True when the pattern matches the whole text.
bool re_whole(const std::string &text, const std::string &pattern,
              std::vector<std::string> *groups = nullptr);

// True when the pattern matches a part of the text; groups get the leftmost
// match.
bool re_find(const std::string &text, const std::string &pattern,
             std::vector<std::string> *groups = nullptr);

// The text with every match of the pattern replaced by the text with, taken
// as it stands.
std::string re_replace_all(const std::string &text, const std::string &pattern,
                           const std::string &with);
