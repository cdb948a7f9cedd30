// Arbitrary bytes as a shell line in a captured context, and as keys of the
// line editor's decoder. The commands that reach the operating system or
// end the process do not run.
#include <cstring>
#include <string>

#include "fuzz_shell.h"
#include "libpal/string/str_buf.h"
#include "libsh/lined.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static bool ready = (fuzz_shell_setup(fuzz_shell_blocked), true);
    (void)ready;
    fuzz_shell_refresh();
    for (size_t off = 0; off < size;) {
        size_t used = 0;
        lined_decode_key(data + off, size - off, &used);
        off += used ? used : 1;
    }
    std::string line(reinterpret_cast<const char *>(data), size);
    line.resize(strlen(line.c_str()));
    str_buf *b = str_buf_new();
    auto *ctx = new libsh_ctx{};
    libsh_ctx_set_capture(ctx, b);
    libsh_exec_line(ctx, line.c_str());
    // The same line again through the empty-line repeat.
    libsh_exec_line(ctx, "");
    delete ctx;
    str_buf_free(b);
    char out[64];
    libsh_exec_cmd(line.c_str(), out, sizeof out);
    return 0;
}
