// Command-line splitting and joining.
#include <cstring>
#include <string>
#include <vector>

#include "fuzz_check.h"
#include "libpal/log/log2.h"
#include "libpal/memory/mem.h"
#include "libpal/string/str_cmdline.h"

namespace
{

std::vector<std::string> split(const char *line)
{
    int32_t n = 0;
    size_t bytes = 0;
    FUZZ_CHECK(str_cmdline_parse(line, nullptr, nullptr, &n, &bytes) == 0);
    std::vector<char *> argv(static_cast<size_t>(n));
    std::vector<char> buf(bytes);
    std::vector<uint8_t> live(bytes);
    FUZZ_CHECK(str_cmdline_parse_imp(line, argv.data(), buf.data(), live.data(), &n, &bytes) == 0);
    FUZZ_CHECK(argv[size_t(n) - 1] == nullptr);
    std::vector<std::string> out;
    for (int32_t i = 0; i + 1 < n; ++i)
        out.emplace_back(argv[size_t(i)]);
    for (size_t i = 0; i < bytes; ++i)
        if (live[i]) FUZZ_CHECK(buf[i] == '*' || buf[i] == '?' || buf[i] == '[');
    return out;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    log2_set_level(nullptr, 1);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::string line(reinterpret_cast<const char *>(data), size);
    line = line.substr(0, strlen(line.c_str()));
    std::vector<std::string> v = split(line.c_str());

    // Joining gives a line that splits back into the same arguments.
    std::vector<char *> ptrs;
    for (auto &a : v)
        ptrs.push_back(a.data());
    std::vector<char> joined(4 * line.size() + 64);
    if (str_argv_join(int32_t(ptrs.size()), ptrs.data(), joined.data(), joined.size()) == 0) {
        FUZZ_CHECK(split(joined.data()) == v);
    } else {
        FUZZ_CHECK(strpbrk(v[0].c_str(), "\"'"));
    }

    int32_t n = 0;
    os_free(str_cmdline_to_argv(line.c_str(), &n));
    char word[16];
    str_first_word(line.c_str(), word, sizeof word);
    std::vector<char> dst(line.size() + 16);
    str_replace_first_word(line.c_str(), "w", dst.data(), dst.size());
    std::string cut = line;
    str_cut_first_arg(cut.data());
    return 0;
}
