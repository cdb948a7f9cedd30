// Arbitrary bytes as a shell line in a captured context, and as keys of the
// line editor's decoder. The commands that reach the operating system or
// end the process do not run.
#include <cstring>
#include <string>

#include "liblog/log2.h"
#include "libpal/os/pl_file.h"
#include "libpal/string/str_buf.h"
#include "libpal/vfile/yxfile.h"
#include "libsh/libsh.h"
#include "libsh/lined.h"

namespace
{
bool blocked(const char *name)
{
    static const char *const names[] = {"run", "source", "exit", "quit", "call"};
    for (const char *n : names)
        if (strcmp(n, name) == 0) return true;
    return false;
}

void setup()
{
    log2_set_level(nullptr, LOG_LV_CRIT);
    pl_file_init();
    yxfile_init();
    libsh_init_args args{"yxd>"};
    libsh_init(&args);
    libsh_set_cmd_filter(blocked);
    libsh_set_run_conf("/nonexistent/yxd", nullptr);
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static bool ready = (setup(), true);
    (void)ready;
    static unsigned runs = 0;
    // Assignments and aliases pile up: start again from time to time.
    if (++runs % 2000 == 0) {
        env_exit();
        init_envv();
        alias_clear();
        alias_init();
    }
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
