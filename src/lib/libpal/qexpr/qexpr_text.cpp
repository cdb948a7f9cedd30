// Written form of rule values and statements.
#include "libpal/qexpr/qexpr_text.h"

#include <cstdio>
#include <cstring>

#include "libpal/qexpr/qparser.h"

namespace qexpr_text
{

std::string value(const char *v, char quote, bool always)
{
    if (!v) v = "";
    std::string esc;
    bool needs = always;
    for (const char *p = v; *p; p++) {
        auto c = static_cast<unsigned char>(*p);
        if (strchr(" ;#\"'$", c)) needs = true;
        switch (c) {
        case '\\':
            esc += "\\\\";
            break;
        // A quote char ends a quoted value even after a backslash.
        case '"':
            esc += "\\042";
            break;
        case '\'':
            esc += "\\047";
            break;
        case '\n':
            esc += "\\n";
            break;
        case '\r':
            esc += "\\r";
            break;
        case '\t':
            esc += "\\t";
            break;
        case '\b':
            esc += "\\b";
            break;
        case '\f':
            esc += "\\f";
            break;
        default:
            if (c < 0x20 || c == 0x7f) {
                char oct[8];
                snprintf(oct, sizeof oct, "\\%03o", c);
                esc += oct;
            } else {
                esc += char(c);
            }
        }
    }
    if (esc.empty()) esc = "\\0"; // reads back as an empty text
    if (!needs) return esc;
    // Blanks right after an opening single quote are skipped by the parser.
    if (quote == '\'' && esc[0] == ' ') esc.replace(0, 1, "\\040");
    return quote + esc + quote;
}

std::string line(uint8_t enabled, const char *name, const char *opname, const char *v, int32_t mode,
                 bool raw, char cmd_quote)
{
    std::string s = enabled ? "" : "~ ";
    if (mode == QEXPR_MODE_CMD) return s + "@ " + name + " " + value(v, cmd_quote, false) + "\n";
    if (mode == QEXPR_MODE_NEGATED) s += "!";
    return s + name + " " + opname + " " + value(v, raw ? '\'' : '"', raw) + "\n";
}

} // namespace qexpr_text
