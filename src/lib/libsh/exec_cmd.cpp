// Captured runs, pipelines inside the shell, and pipelines handed to the
// operating system ("run" and "pipe_run").
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

#include "libpal/log/log2.h"
#include "libpal/env/env.h"
#include "libpal/memory/mem.h"
#include "libpal/memory/mem_buf.h"
#include "libpal/os/os_system2.h"
#include "libpal/os/pl_file.h"
#include "libpal/string/str_buf.h"
#include "libpal/string/str_ptr.h"
#include "libpal/string/str_tools.h"
#include "libpal/string/str_vector.h"
#include "libpal/tframe/app_frame.h"
#include "libpal/vfile/yxfile.h"
#include "libsh/libsh_priv.h"

namespace
{
// One pipeline at a time: a pipeline swaps the process-wide standard
// streams for its whole run. Recursive: a stage may run "pipe_run" again.
std::recursive_mutex g_pipe_mu;

std::mutex g_run_mu;
std::string g_run_exe;
std::string g_run_conf;

int32_t reader_read(void *h, void *buf, uint32_t len)
{
    return pipe_reader_read(static_cast<pipe_reader *>(h), buf, len);
}

int32_t writer_write(void *h, const void *buf, uint32_t len)
{
    return pipe_writer_write(static_cast<pipe_writer *>(h), buf, len);
}

// The text as one single-quoted word of the POSIX shell.
std::string squote(const std::string &text)
{
    std::string out = "'";
    for (char c : text) {
        if (c == '\'')
            out += "'\\''";
        else
            out += c;
    }
    out += '\'';
    return out;
}

std::string first_word(const char *stage)
{
    size_t n = strcspn(stage, " \t");
    return std::string(stage, n);
}
} // namespace

void libsh_set_run_conf(const char *exe_path, const char *conf_path)
{
    std::lock_guard<std::mutex> lk(g_run_mu);
    g_run_exe = exe_path ? exe_path : "";
    g_run_conf = conf_path ? conf_path : "";
}

int32_t libsh_exec_capture(const char *line, str_buf *out)
{
    if (!out) return -1;
    // On the heap: the context carries a 4096-byte line and runs on
    // request threads with small stacks.
    auto *ctx = static_cast<libsh_ctx *>(os_malloc0(sizeof(libsh_ctx)));
    if (!ctx) return -1;
    libsh_ctx_set_capture(ctx, out);
    int32_t r = libsh_exec_line(ctx, line ? line : "");
    if (r < 0) log_debug("exec [%s] failed\n", line ? line : "");
    os_free(ctx);
    return r;
}

int32_t libsh_exec_cmd(const char *line, char *out, size_t size)
{
    if (out && size) out[0] = '\0';
    str_buf *b = str_buf_new();
    if (!b) return -1;
    int32_t r = libsh_exec_capture(line, b);
    if (out && size && b->len) {
        // The output of the first command: up to the first end-of-reply mark.
        size_t n = strlen(b->data);
        if (n >= size) {
            log_warn("output of [%s] cut to %zu of %zu bytes\n", line ? line : "", size - 1, n);
            n = size - 1;
        }
        memcpy(out, b->data, n);
        out[n] = '\0';
    }
    str_buf_free(b);
    return r;
}

int32_t libsh_pipe_run(libsh_ctx *ctx, const char *pipeline, const char *input, char **out,
                       char **err, int32_t verbose)
{
    if (out) *out = nullptr;
    if (err) *err = nullptr;
    if (!ctx || !pipeline) return -1;
    str_vector stages;
    str_vector_init(&stages, STR_VEC_OWN);
    const str_vector_in_place hold(&stages);
    if (str_split_escape(pipeline, "|", "\"'", &stages) != 0) {
        log_error("synatx error");
        return -1;
    }
    std::lock_guard<std::recursive_mutex> lk(g_pipe_mu);
    const char *in = input ? input : "";
    const pipe_reader_ptr reader(pipe_reader_new(in, static_cast<uint32_t>(strlen(in))));
    const pipe_writer_ptr wout(pipe_writer_new());
    const pipe_writer_ptr werr(pipe_writer_new());
    if (!reader || !wout || !werr) return -1;
    // The standard streams go back before the reader and the writers.
    struct std_redirect {
        bool on = false;
        ~std_redirect()
        {
            if (on) pl_std_restore();
        }
    } redirected;
    for (uint32_t i = 0; i < stages.count; i++) {
        char *stage = str_trim(stages.items[i]);
        std::string name = first_word(stage);
        if (stage[0] != '#' && !libsh_cmd_find(name.c_str())) {
            log_error("func=[%s] not imp!", name.c_str());
            return -1;
        }
        if (!redirected.on) {
            pl_std_redirect(reader.get(), reader_read, wout.get(), writer_write, werr.get(),
                            writer_write);
            redirected.on = true;
        } else {
            pl_flush_std();
            pipe_reader_load(reader.get(), wout.get());
            if (verbose) {
                std::string text(reinterpret_cast<char *>(reader->data), reader->len);
                log_debug("stdin=[%s]", text.c_str());
            }
            pipe_writer_clear(werr.get());
        }
        yxfile_init_std_env();
        if (stage[0] == '#') continue;
        const int32_t r = exec_command2(ctx, stage);
        if (verbose) {
            pl_flush_std();
            const char *o = pipe_writer_text(wout.get());
            const char *e = pipe_writer_text(werr.get());
            log_debug("[%s] ret=%d", stage, r);
            log_debug("stdout=[%s]", o ? o : "");
            log_debug("stderr=[%s]", e ? e : "");
        }
        if (r != 0) return r;
    }
    pl_flush_std();
    if (out) pipe_writer_take(wout.get(), out);
    if (err) pipe_writer_take(werr.get(), err);
    return 0;
}

int32_t libsh_build_cmd(const char *pipeline, char *buf)
{
    if (!pipeline || !buf) return -1;
    buf[0] = '\0';
    str_vector stages;
    str_vector_init(&stages, STR_VEC_OWN);
    const str_vector_in_place hold(&stages);
    if (str_split_escape(pipeline, "|", "\"'", &stages) != 0) {
        log_error("synatx error");
        return -1;
    }
    std::string exe, conf;
    {
        std::lock_guard<std::mutex> lk(g_run_mu);
        exe = g_run_exe;
        conf = g_run_conf;
    }
    // Unless set here, the running program's executable and configuration.
    if (exe.empty()) {
        exe = g_app.exe_path;
        if (app_opts.conf_path) conf = app_opts.conf_path;
    }
    if (exe.empty()) {
        char path[4096];
        exe = os_exe_get_path(path, sizeof path) == 0 ? path : "/proc/self/exe";
    }
    std::string cmd;
    for (uint32_t i = 0; i < stages.count; i++) {
        const char *stage = str_trim(stages.items[i]);
        std::string name = first_word(stage);
        if (libsh_cmd_find(name.c_str())) {
            // A built-in stage runs as a script of a quiet second instance,
            // which runs its -x text and ends without serving.
            cmd += squote(exe) + " -q ";
            if (!conf.empty()) cmd += "-c " + squote(conf) + " ";
            cmd += "-x " + squote(stage) + " |";
        } else {
            cmd += stage;
            cmd += " |";
        }
    }
    if (!cmd.empty()) cmd.pop_back();
    if (cmd.size() >= LIBSH_OUT_SIZE) {
        log_error("command line too long (%zu bytes)", cmd.size());
        return -1;
    }
    memcpy(buf, cmd.c_str(), cmd.size() + 1);
    return 0;
}

int32_t cmd_run(libsh_ctx *ctx, int32_t argc, char **argv)
{
    int32_t c;
    while ((c = libsh_getopt(ctx, argc, argv, "h")) != -1) {
        if (c == 'h') {
            libsh_printf(ctx, "run \"cmd|cmd2|cmd3\"\n%s\n-h: Display this help\n",
                         libsh_cmd_help("run"));
            return 0;
        }
    }
    int32_t first = libsh_optind(ctx);
    if (first >= argc) {
        libsh_printf(ctx, "run \"cmd|cmd2|cmd3\"\n%s\n-h: Display this help\n",
                     libsh_cmd_help("run"));
        return 1;
    }
    char cmd[LIBSH_OUT_SIZE];
    if (libsh_build_cmd(argv[first], cmd) != 0) return -1;
    char *out = nullptr, *err = nullptr;
    int32_t r = os_system(cmd, -1, &out, &err);
    if (out) yxfputs(out, yxf_stdout);
    if (err) yxfputs(err, yxf_stderr);
    os_free(out);
    os_free(err);
    pl_flush_std();
    return r;
}

int32_t cmd_pipe_run(libsh_ctx *ctx, int32_t argc, char **argv)
{
    int32_t c;
    while ((c = libsh_getopt(ctx, argc, argv, "h")) != -1) {
        if (c == 'h') {
            libsh_printf(ctx, "pipe_run \"cmd|cmd2|cmd3\"\n%s\n-h: Display this help\n",
                         libsh_cmd_help("pipe_run"));
            return 0;
        }
    }
    int32_t first = libsh_optind(ctx);
    if (first >= argc) {
        libsh_printf(ctx, "pipe_run \"cmd|cmd2|cmd3\"\n%s\n-h: Display this help\n",
                     libsh_cmd_help("pipe_run"));
        return 1;
    }
    std::string pipeline = argv[first];
    char *out = nullptr, *err = nullptr;
    int32_t r = libsh_pipe_run(ctx, pipeline.c_str(), nullptr, &out, &err, 0);
    if (out) yxfputs(out, yxf_stdout);
    if (err) yxfputs(err, yxf_stderr);
    os_free(out);
    os_free(err);
    pl_flush_std();
    return r;
}
