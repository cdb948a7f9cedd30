// Conditional quoting read back by the command-line splitter, and shell
// quoting, on any text: a quoted text comes back as exactly one argument.
#include <cstring>
#include <string>
#include <vector>

#include "fuzz_common.h"
#include "libpal/memory/mem.h"
#include "libpal/string/str_cmdline.h"
#include "libpal/string/str_quote.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    fuzz_quiet_log();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::string text(reinterpret_cast<const char *>(data), size);
    text.resize(strlen(text.c_str()));
    using fn = char *(*)(const char *, char *, size_t);
    const fn fns[] = {str_dquote_arg, str_squote_arg, str_dquote_shell, str_squote_shell};
    const char quotes[] = {'"', '\'', '"', '\''};
    std::vector<char> buf(text.size() * 3 + 8);
    for (int f = 0; f < 4; ++f) {
        fns[f](text.c_str(), buf.data(), buf.size());
        std::string out = buf.data();
        if (out.empty()) __builtin_trap();
        if (out == text && !text.empty() && text[0] == quotes[f]) continue;
        std::string line = "p " + out + " end";
        int32_t n = 0;
        char **argv = str_cmdline_to_argv(line.c_str(), &n);
        if (!argv) continue;
        if (n != 4 || text != argv[1] || strcmp(argv[2], "end") != 0) __builtin_trap();
        os_free(argv);
    }
    str_dquote_conf(text.c_str(), buf.data(), buf.size());
    str_shell_quote(text.c_str(), buf.data(), buf.size());
    char small[5];
    str_dquote_arg(text.c_str(), small, sizeof(small));
    str_shell_quote(text.c_str(), small, sizeof(small));
    std::string u = text;
    str_unquote_val(u.data());
    const char *p = text.c_str();
    while (*p) {
        if (*p++ == '\\') str_echo_unescape_chr(&p);
    }
    char err[STR_CHECK_ERR_SIZE];
    str_check_input(text.c_str(), 0x1f, err);
    os_free(str_cmdline_to_argv(text.c_str(), nullptr));
    return 0;
}
