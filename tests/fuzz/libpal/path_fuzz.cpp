// Path normalisation and resolution, escaped names and variable expansion.
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <fuzzer/FuzzedDataProvider.h>

#include "fuzz_check.h"
#include "libpal/log/log2.h"
#include "libpal/memory/mem.h"
#include "libpal/string/str_escape.h"
#include "libpal/string/str_expand.h"
#include "libpal/utils/path.h"

namespace
{

// A resolved path: '/' first (or, in mode 0, a drive prefix and then '/' or
// nothing), and no "", "." or ".." component after the root.
void check_resolved(const char *r, int32_t mode)
{
    const char *p = r;
    if (mode == 0 && ((p[0] >= 'a' && p[0] <= 'z') || (p[0] >= 'A' && p[0] <= 'Z')) &&
        p[1] == ':') {
        p += 2;
        if (!*p) return;
    }
    FUZZ_CHECK(p[0] == '/');
    if (!p[1]) return;
    std::string rest = p + 1;
    size_t pos = 0;
    for (;;) {
        size_t next = rest.find('/', pos);
        std::string c =
            rest.substr(pos, next == std::string::npos ? std::string::npos : next - pos);
        FUZZ_CHECK(!c.empty() && c != "." && c != "..");
        if (next == std::string::npos) break;
        pos = next + 1;
    }
}

char *glob_any(const char *, void *)
{
    return os_strdup("?*");
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    log2_set_level(nullptr, 1);
    setenv("HOME", "/home/fz", 1);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    FuzzedDataProvider in(data, size);
    size_t out_size = in.ConsumeIntegralInRange<size_t>(1, 5000);
    std::string base = in.ConsumeRandomLengthString(64);
    std::string dir = in.ConsumeRandomLengthString(32);
    std::string path = in.ConsumeRemainingBytesAsString();
    path = path.substr(0, strlen(path.c_str()));
    base = base.substr(0, strlen(base.c_str()));
    dir = dir.substr(0, strlen(dir.c_str()));

    std::vector<char> out(out_size);
    if (!path_normalize_imp(out.data(), out.size(), path.c_str())) FUZZ_CHECK(out[0] == '\0');
    if (!path_normalize(out.data(), out.size(), path.c_str())) FUZZ_CHECK(out[0] == '\0');
    for (int32_t mode = 0; mode < 2; ++mode) {
        for (const char *b : {"/base/dir", base.c_str()}) {
            char *r = path_resolve_mode(mode, path.c_str(), b, out.data(), out.size());
            if (r)
                check_resolved(r, mode);
            else
                FUZZ_CHECK(out[0] == '\0');
        }
    }

    // Joined names stay below their directory.
    char joined[512];
    const char *d = dir.empty() ? "/d" : dir.c_str();
    path_build_unescape_name(joined, sizeof joined, d, path.c_str());
    if (joined[0] && strcmp(joined, d) != 0) {
        FUZZ_CHECK(strncmp(joined, d, strlen(d)) == 0);
        std::string tail = joined + strlen(d);
        for (size_t i = 0; i + 1 < tail.size(); ++i)
            if (tail[i] == '.' && tail[i + 1] == '.' &&
                (i == 0 || tail[i - 1] == '/' || tail[i - 1] == '\\'))
                FUZZ_CHECK(i + 2 < tail.size() && tail[i + 2] != '/' && tail[i + 2] != '\\');
    }

    std::vector<char> work(path.begin(), path.end());
    work.push_back('\0');
    work.resize(work.size() + 8);
    path_to_unix(work.data());
    path_strip_dot_tail(work.data());
    path_get_ext(work.data());
    path_map_drive(work.data(), work.size());
    char stem[16];
    path_get_stem(path.c_str(), stem, sizeof stem);
    path_is_absolute(path.c_str());
    path_is_relative(path.c_str());
    path_is_root(path.c_str());

    os_free(str_expand_vars_imp(path.c_str(), glob_any, nullptr));
    os_free(str_expand_pct_vars_imp(path.c_str(), glob_any, nullptr));
    return 0;
}
