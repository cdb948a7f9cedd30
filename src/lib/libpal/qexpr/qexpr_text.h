// How values and rule lines are written so that the parser reads them back
// unchanged; shared by the parser's canonical form and the rule-set dump.
#pragma once

#include <cstdint>
#include <string>

namespace qexpr_text
{

// The value as the parser reads it back: C escapes for the backslash, the
// quote chars and control bytes. It is put between `quote` chars when
// `always` is set or when it holds a blank, ';', '#', a quote char or '$'.
// An empty value is written as an escaped NUL.
std::string value(const char *v, char quote, bool always);

// Longest value text (between its quotes) that the parser accepts.
constexpr size_t MAX_VALUE_TEXT = 255;

// The statement line (with its newline). For rules, raw marks a value that
// must not be expanded (written in single quotes); cmd_quote is the quote
// char for a command value that needs one.
std::string line(uint8_t enabled, const char *name, const char *opname, const char *value,
                 int32_t mode, bool raw, char cmd_quote);

} // namespace qexpr_text
