// pl_glob_match and the list forms on any pattern and name.
#include <string>

#include "fuzz_common.h"
#include "libpal/string/str_glob.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    fuzz_quiet_log();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::string pat, name;
    fuzz_split2(data, size, &pat, &name);
    // (a match with case need not be one without: ranges compare folded
    // bounds, as fnmatch does, so "[--m]" takes 'U' but not under folding)
    pl_glob_match(pat.c_str(), name.c_str(), false, false);
    pl_glob_match(pat.c_str(), name.c_str(), true, false);
    pl_glob_match(pat.c_str(), name.c_str(), false, true);
    pl_glob_match_list(name.c_str(), pat.c_str());
    pl_glob_match_list_cs(name.c_str(), pat.c_str());
    // a pattern matches itself when it has no special byte
    if (pat.find_first_of("*?[\\") == std::string::npos &&
        !pl_glob_match(pat.c_str(), pat.c_str(), false, false))
        __builtin_trap();
    return 0;
}
