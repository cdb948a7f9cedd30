// The tests' regular expressions (test_regex.h): one RE2 per call, in
// RE2's linear time, quiet on its own errors, which become test failures.
#include "common/test_regex.h"

#include <gtest/gtest.h>
#include <re2/re2.h>

namespace
{

bool compiled(const RE2 &re, const std::string &pattern)
{
    if (re.ok()) return true;
    ADD_FAILURE() << "pattern " << pattern << " does not compile: " << re.error();
    return false;
}

bool match(const std::string &text, const std::string &pattern, RE2::Anchor anchor,
           std::vector<std::string> *groups)
{
    RE2 re(pattern, RE2::Quiet);
    if (!compiled(re, pattern)) return false;
    const int n = 1 + re.NumberOfCapturingGroups();
    std::vector<re2::StringPiece> sub(static_cast<size_t>(n));
    if (!re.Match(text, 0, text.size(), anchor, sub.data(), n)) return false;
    if (groups) {
        groups->clear();
        for (const re2::StringPiece &s : sub)
            groups->emplace_back(s.data() ? std::string(s.data(), s.size()) : std::string());
    }
    return true;
}

} // namespace

bool re_whole(const std::string &text, const std::string &pattern, std::vector<std::string> *groups)
{
    return match(text, pattern, RE2::ANCHOR_BOTH, groups);
}

bool re_find(const std::string &text, const std::string &pattern, std::vector<std::string> *groups)
{
    return match(text, pattern, RE2::UNANCHORED, groups);
}

std::string re_replace_all(const std::string &text, const std::string &pattern,
                           const std::string &with)
{
    RE2 re(pattern, RE2::Quiet);
    if (!compiled(re, pattern)) return text;
    // RE2 reads \0..\9 in the rewrite as groups: a backslash stands for itself.
    std::string rewrite;
    for (char c : with) {
        if (c == '\\') rewrite += '\\';
        rewrite += c;
    }
    std::string out = text;
    RE2::GlobalReplace(&out, re, rewrite);
    return out;
}
