// str_scanf_sep_val and str_scanf_sep_val_dup with random type lists.
// Input: type list, NUL, value text. Outputs of "str" and "estr" in copy
// mode are freed, so a leak of the reader shows.
#include <cstring>
#include <string>
#include <vector>

#include "fuzz_common.h"
#include "libpal/memory/mem.h"
#include "libpal/string/str_kv.h"

namespace {

constexpr int SLOTS = 12;

std::vector<std::string> words(const std::string &types)
{
    std::vector<std::string> w;
    size_t p = 0;
    for (;;) {
        size_t bar = types.find('|', p);
        w.push_back(types.substr(p, bar == std::string::npos ? std::string::npos : bar - p));
        if (bar == std::string::npos) break;
        p = bar + 1;
    }
    return w;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    fuzz_quiet_log();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::string types, text;
    fuzz_split2(data, size, &types, &text);
    auto w = words(types);
    if (w.size() > SLOTS) return 0;
    const char *seps = (size && data[0] & 1) ? "\t" : "\t,; ";

    alignas(8) unsigned char slot[SLOTS][16];
    auto P = [&](int i) { return static_cast<void *>(slot[i]); };

    // in place
    memset(slot, 0, sizeof(slot));
    std::string inplace = text;
    int32_t n = str_scanf_sep_val(inplace.data(), seps, 0, types.c_str(), P(0), P(1), P(2), P(3),
                                  P(4), P(5), P(6), P(7), P(8), P(9), P(10), P(11));
    if (n > SLOTS) __builtin_trap();

    // copy mode: the text is left alone, the texts are ours
    memset(slot, 0, sizeof(slot));
    n = str_scanf_sep_val_dup(text.c_str(), seps, 0, types.c_str(), P(0), P(1), P(2), P(3), P(4),
                              P(5), P(6), P(7), P(8), P(9), P(10), P(11));
    for (size_t i = 0; i < w.size(); ++i) {
        if (w[i] != "str" && w[i] != "estr") continue;
        char *s;
        memcpy(&s, slot[i], sizeof(s));
        os_free(s);
    }

    // sized form with numeric types only (each output followed by its size)
    bool numeric = true;
    for (const auto &t : w)
        numeric &= t == "u64" || t == "x64" || t == "u32" || t == "x32" || t == "int";
    if (numeric && w.size() <= 4) {
        size_t s = size > 1 ? (data[1] % 3 == 0 ? 4 : 8) : 8;
        str_scanf_sep_val_dup(text.c_str(), seps, 1, types.c_str(), P(0), s, P(1), s, P(2), s,
                              P(3), s);
    }
    return 0;
}
