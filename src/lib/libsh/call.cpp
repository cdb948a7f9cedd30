// The built-in commands, their completers, and the shell's own view and
// function variables.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>
#include <unistd.h>

#include "libpal/log/log2.h"
#include "libpal/basic/clock.h"
#include "libpal/comm/verr.h"
#include "libpal/memory/mem.h"
#include "libpal/network/resolve.h"
#include "libpal/os/assert.h"
#include "libpal/os/os_thread.h"
#include "libpal/os/posix/os_wrappers.h"
#include "libpal/os/sysinfo.h"
#include "libpal/string/str_buf.h"
#include "libpal/string/str_ptr.h"
#include "libpal/tframe/app_frame.h"
#include "libpal/string/str_quote.h"
#include "libpal/string/str_tools.h"
#include "libpal/string/str_vector.h"
#include "libpal/value/fvar.h"
#include "libpal/value/rvar.h"
#include "libpal/value/value2.h"
#include "libsh/lined.h"
#include "libsh/libsh_priv.h"
#include "yxd_version.h"

namespace
{
std::mutex g_info_mu;
std::string g_ver = YXD_VERSION_TEXT;
std::string g_ver_date;
uint64_t g_start_ms;

// ---- help, show, set, call ----

int32_t cmd_help(libsh_ctx *ctx, int32_t argc, char **argv)
{
    if (argc > 1) {
        const libsh_cmd *c = libsh_cmd_find(argv[1]);
        if (c) {
            char name[LIBSH_WORD_SIZE];
            char opt[] = "-h";
            snprintf(name, sizeof name, "%s", c->name);
            char *args[] = {name, opt, nullptr};
            libsh_opt_reset(ctx);
            c->proc(ctx, 2, args);
            return 0;
        }
    }
    for (const libsh_cmd *table : {libsh_get_app_cmds(), &libsh_builtin_cmds[0]})
        for (const libsh_cmd *c = table; c && c->name; c++)
            libsh_printf(ctx, "%-10s\t%s\n", c->name, c->help ? c->help : "");
    libsh_printf(ctx, "\nFor more information, type 'help command' for each command.\n");
    libsh_printf(ctx, "e.g. help pwd\n");
    return 0;
}

int32_t cmd_show(libsh_ctx *ctx, int32_t argc, char **argv)
{
    if (argc == 2) {
        rvar_item *item = nullptr;
        {
            std::shared_lock<std::shared_mutex> lk(g_libsh_var_mu);
            if (g_libsh_rvar) item = rvar_mgr_find(g_libsh_rvar, argv[1]);
        }
        if (!item) {
            libsh_printf(ctx, "error: The show variable '%s' does not exist\n", argv[1]);
            return VERR_NOT_IMPLEMENTED;
        }
        char *text = item->proc ? item->proc(g_libsh_rvar, argv[1]) : nullptr;
        if (text) {
            libsh_write(ctx, text, strlen(text));
            os_free(text);
        }
        return 0;
    }
    char *help = nullptr;
    {
        std::shared_lock<std::shared_mutex> lk(g_libsh_var_mu);
        if (g_libsh_rvar) help = rvar_mgr_help(g_libsh_rvar);
    }
    libsh_printf(ctx, "%s\n%s", libsh_cmd_help("show"), help ? help : "");
    os_free(help);
    return 0;
}

void set_help(libsh_ctx *ctx)
{
    char *help = nullptr;
    {
        std::shared_lock<std::shared_mutex> lk(g_libsh_var_mu);
        if (g_libsh_dvar) help = dvar_mgr_help(g_libsh_dvar);
    }
    libsh_printf(ctx, "%s\n%s", libsh_cmd_help("set"), help ? help : "");
    os_free(help);
}

int32_t cmd_set(libsh_ctx *ctx, int32_t argc, char **argv)
{
    if (argc == 3) {
        char err[DVAR_ERR_SIZE] = "";
        int32_t r = libsh_dvar_set(argv[1], argv[2], err);
        if (r < 0) libsh_printf(ctx, "error: %s\n", err);
        return r;
    }
    set_help(ctx);
    return argc == 2 && strcmp(argv[1], "-h") == 0 ? 0 : -1;
}

int32_t cmd_call(libsh_ctx *ctx, int32_t argc, char **argv)
{
    if (argc >= 2) {
        fvar_item *item = nullptr;
        {
            std::shared_lock<std::shared_mutex> lk(g_libsh_var_mu);
            if (g_libsh_fvar) item = fvar_mgr_find(g_libsh_fvar, argv[1]);
        }
        if (!item || !item->proc) {
            libsh_printf(ctx, "error: The call func '%s' does not exist\n", argv[1]);
            return VERR_NOT_IMPLEMENTED;
        }
        return item->proc(ctx, argc - 1, argv + 1);
    }
    char *help = nullptr;
    {
        std::shared_lock<std::shared_mutex> lk(g_libsh_var_mu);
        if (g_libsh_fvar) help = fvar_mgr_help(g_libsh_fvar, "call");
    }
    libsh_printf(ctx, "%s\n%s", libsh_cmd_help("call"), help ? help : "");
    os_free(help);
    return -1;
}

// ---- pwd, echo, source, exit, quit ----

int32_t cmd_pwd(libsh_ctx *ctx, int32_t argc, char **argv)
{
    int32_t c;
    while ((c = libsh_getopt(ctx, argc, argv, "h")) != -1) {
        if (c == 'h') {
            libsh_printf(ctx, "pwd\n%s\n\t-h Display this help\n", libsh_cmd_help("pwd"));
            return 0;
        }
    }
    char buf[4096];
    if (!os_getcwd(buf, sizeof buf)) {
        libsh_printf(ctx, "os_getcwd err: [%s]\n", os_strerror_last());
        return -1;
    }
    libsh_printf(ctx, "%s\n", buf);
    return 0;
}

bool echo_is_option(const char *arg)
{
    if (arg[0] != '-' || !arg[1]) return false;
    for (const char *p = arg + 1; *p; p++)
        if (!strchr("neEh", *p)) return false;
    return true;
}

int32_t cmd_echo(libsh_ctx *ctx, int32_t argc, char **argv)
{
    bool newline = true, escapes = false;
    int32_t i = 1;
    for (; i < argc && echo_is_option(argv[i]); i++) {
        for (const char *p = argv[i] + 1; *p; p++) {
            switch (*p) {
            case 'n': newline = false; break;
            case 'e': escapes = true; break;
            case 'E': escapes = false; break;
            default:
                libsh_printf(ctx, "echo [opt] [string|var]...\n%s\n\t-h Display this help\n",
                             libsh_cmd_help("echo"));
                return 1;
            }
        }
    }
    std::string line;
    bool stop = false;
    for (int32_t first = i; i < argc && !stop; i++) {
        if (i > first) line += ' ';
        if (!escapes) {
            line += argv[i];
            continue;
        }
        for (const char *p = argv[i]; *p;) {
            if (*p != '\\') {
                line += *p++;
                continue;
            }
            if (p[1] == 'c') {
                stop = true;
                newline = false;
                break;
            }
            const char *cur = p + 1;
            int32_t ch = str_echo_unescape_chr(&cur);
            line += static_cast<char>(ch);
            p = cur;
        }
    }
    if (newline) line += '\n';
    if (!line.empty()) libsh_write(ctx, line.data(), line.size());
    return 0;
}

int32_t source_usage(libsh_ctx *ctx, int32_t ret)
{
    libsh_printf(ctx, "source [opt] [file]...\n%s\n-h: Display this help\n",
                 libsh_cmd_help("source"));
    return ret;
}

int32_t source_file(libsh_ctx *ctx, const char *path)
{
    FILE *f = fopen(path, "r");
    if (!f) {
        libsh_printf(ctx, "open:[%s] error:%s\n", path, os_strerror_last());
        return -1;
    }
    int32_t r = 0;
    char *line = nullptr;
    size_t cap = 0;
    ssize_t n;
    while ((n = getline(&line, &cap, f)) >= 0) {
        while (n > 0 && (line[n - 1] == '\n' || line[n - 1] == '\r'))
            line[--n] = '\0';
        if (static_cast<size_t>(n) >= LIBSH_LINE_SIZE) {
            libsh_printf(ctx, "source: [%s] line too long (%zd bytes, at most %zu)\n", path, n,
                         LIBSH_LINE_SIZE - 1);
            r = -1;
            break;
        }
        // A blank line does nothing here: it must not repeat the line above.
        char *t = str_trim(line);
        if (!*t) continue;
        r = libsh_exec_line(ctx, t);
    }
    free(line);
    fclose(f);
    return r;
}

int32_t cmd_source(libsh_ctx *ctx, int32_t argc, char **argv)
{
    int32_t c;
    while ((c = libsh_getopt(ctx, argc, argv, "h")) != -1) {
        if (c == 'h') return source_usage(ctx, 0);
    }
    int32_t first = libsh_optind(ctx);
    if (first >= argc) return source_usage(ctx, 1);
    if (ctx->source_depth >= LIBSH_SOURCE_DEPTH_MAX) {
        libsh_printf(ctx, "source: nested too deep (at most %d levels)\n",
                     LIBSH_SOURCE_DEPTH_MAX);
        return -1;
    }
    // The files run with the context's own option state: keep the list.
    std::vector<std::string> files(argv + first, argv + argc);
    int32_t r = 0;
    ctx->source_depth++;
    for (const std::string &f : files) {
        r = source_file(ctx, f.c_str());
        if (r < 0) break;
    }
    ctx->source_depth--;
    return r;
}

bool wants_help(int32_t argc, char **argv)
{
    for (int32_t i = 1; i < argc; i++)
        if (strcmp(argv[i], "-h") == 0) return true;
    return false;
}

int32_t cmd_exit(libsh_ctx *ctx, int32_t argc, char **argv)
{
    if (wants_help(argc, argv)) {
        libsh_printf(ctx, "exit\n%s\n\t-h Display this help\n", libsh_cmd_help("exit"));
        return 0;
    }
    libsh_end_reply(ctx);
    libsh_call_exit_hook();
    ctx->exit_flag = 1;
    return 0;
}

int32_t cmd_quit(libsh_ctx *ctx, int32_t argc, char **argv)
{
    if (wants_help(argc, argv)) {
        libsh_printf(ctx, "quit\n%s\n\t-h Display this help\n", libsh_cmd_help("quit"));
        return 0;
    }
    libsh_end_reply(ctx);
    ctx->exit_flag = 1;
    return 0;
}

// ---- completers ----

// Offers the names that begin with prefix, and frees the list.
void offer_names(str_array *names, const char *prefix, lined_completions *list)
{
    for (uint32_t i = 0; names && i < names->count; i++)
        if (str_ihas_prefix(names->items[i], prefix))
            lined_completion_add(list, names->items[i], 134, nullptr, 0);
    str_array_free(names);
}

void complete_show(libsh_completion_req *req)
{
    std::shared_lock<std::shared_mutex> lk(g_libsh_var_mu);
    if (!g_libsh_rvar) return;
    if (req->count == 1 && req->last == ' ')
        offer_names(rvar_mgr_names(g_libsh_rvar), "", req->list);
    else if (req->count == 2 && req->last != ' ')
        offer_names(rvar_mgr_names(g_libsh_rvar), req->words[1], req->list);
}

void complete_call(libsh_completion_req *req)
{
    std::shared_lock<std::shared_mutex> lk(g_libsh_var_mu);
    if (!g_libsh_fvar) return;
    if (req->count == 1 && req->last == ' ')
        offer_names(fvar_mgr_names(g_libsh_fvar), "", req->list);
    else if (req->count == 2 && req->last != ' ')
        offer_names(fvar_mgr_names(g_libsh_fvar), req->words[1], req->list);
}

void complete_set(libsh_completion_req *req)
{
    std::shared_lock<std::shared_mutex> lk(g_libsh_var_mu);
    if (!g_libsh_dvar) return;
    bool blank = req->last == ' ';
    if (req->count == 1 && blank) {
        offer_names(dvar_mgr_names(g_libsh_dvar), "", req->list);
    } else if (req->count == 2 && !blank) {
        offer_names(dvar_mgr_names(g_libsh_dvar), req->words[1], req->list);
    } else if ((req->count == 2 && blank) || (req->count == 3 && !blank)) {
        str_array *choices = dvar_mgr_range_list(g_libsh_dvar, req->words[1]);
        offer_names(choices, req->count == 3 ? req->words[2] : "", req->list);
    }
}

// ---- view variables ----

std::string quoted(const char *text)
{
    char buf[4096];
    const char *q = str_squote_arg(text, buf, sizeof buf);
    return q && *q ? q : text;
}

std::string duration(double secs)
{
    char buf[128];
    str_duration_text(secs, buf, sizeof buf);
    return quoted(buf);
}

char *view_info(rvar_mgr *, const char *)
{
    std::string ver, date;
    uint64_t start;
    {
        std::lock_guard<std::mutex> lk(g_info_mu);
        ver = g_ver;
        date = g_ver_date;
        start = g_start_ms;
    }
    // The program's own descriptor, once it is filled.
    if (g_app.app_ver) {
        ver = g_app.app_ver;
        date = g_app.app_ver_date ? g_app.app_ver_date : "";
    }
    if (g_app.host_valid && g_app.host.start_clock) start = g_app.host.start_clock;
    uint64_t now = os_clock_ms();
    const char *level = log2_get_level_name(nullptr);
    str_buf *b = str_buf_new();
    if (!b) return nullptr;
    str_buf_printf(b, "ver=%s\n", ver.c_str());
    str_buf_printf(b, "ver_date=%s\n", quoted(date.c_str()).c_str());
    str_buf_printf(b, "start_time=%s\n", duration(double((now - start) / 1000)).c_str());
    str_buf_printf(b, "is_root=%d\n", geteuid() == 0 ? 1 : 0);
    str_buf_printf(b, "log_level=%s\n", level ? level : "");
    str_buf_printf(b, "cpu_endian=%s\n", "little");
    const char *os = os_get_info_str();
    str_buf_printf(b, "os_info=%s\n", quoted(os ? os : "").c_str());
    str_buf_printf(b, "hw_info=%llx\n", static_cast<unsigned long long>(os_mac_get()));
    str_buf_printf(b, "os_start_time=%s\n", duration(double(now / 1000)).c_str());
    return str_buf_detach(b);
}

char *view_memory(rvar_mgr *, const char *)
{
    return nullptr;
}

char *view_llog(rvar_mgr *, const char *)
{
    const char *text = log2_get_last_log(nullptr);
    return os_strdup(text ? text : "");
}

char *view_dvar(rvar_mgr *, const char *)
{
    std::shared_lock<std::shared_mutex> lk(g_libsh_var_mu);
    if (!g_libsh_dvar) return nullptr;
    const str_array_ptr names(dvar_mgr_names(g_libsh_dvar));
    str_buf *b = str_buf_new();
    if (!b) return nullptr;
    char value[DVAR_VALUE_SIZE];
    for (uint32_t i = 0; names && i < names->count; i++) {
        dvar_item *item = dvar_mgr_find(g_libsh_dvar, names->items[i]);
        value[0] = '\0';
        if (item) dvar_mgr_get(item, value, sizeof value);
        str_buf_printf(b, "%s=%s\n", names->items[i], value);
    }
    return str_buf_detach(b);
}

rvar_item g_views[] = {
    {"info", "View program running global info", view_info},
    {"memory", "View program memory stats", view_memory},
    {"llog", "show last log", view_llog},
    {"dvar", "View program Dynamic variable", view_dvar},
};

// ---- function variables ----

int32_t fn_kill(void *ctx, int32_t, char **)
{
    log_warn("user req exit!!\n");
    libsh_end_reply(static_cast<libsh_ctx *>(ctx));
    os_exit_now(0);
}

// The fault tests only log: a fault raised on purpose would take the whole
// daemon down with every client on it.
int32_t fn_null(void *ctx, int32_t, char **)
{
    log_warn("user req null=0 !!\n");
    libsh_end_reply(static_cast<libsh_ctx *>(ctx));
    return 0;
}

int32_t fn_thread_except(void *ctx, int32_t, char **)
{
    log_warn("test thread_panic\n");
    libsh_end_reply(static_cast<libsh_ctx *>(ctx));
    return 0;
}

void *stack_over_thread(void *)
{
    log_debug("stack_size=%d n_size=%d\n", 262144, 221184);
    log_debug("<==\n");
    return nullptr;
}

int32_t fn_stack_over(void *ctx, int32_t, char **)
{
    log_warn("stack_over pass!\n");
    libsh_end_reply(static_cast<libsh_ctx *>(ctx));
    os_thread *t = os_thread_init("stack_over", stack_over_thread, nullptr, 0);
    if (t) os_thread_free(t);
    return 0;
}

int32_t fn_tlog(void *ctx, int32_t, char **)
{
    log_verb("log_verb\n");
    log_debug("log_debug\n");
    log_info("log_info\n");
    log_notice("log_notice\n");
    log_warn("log_warn\n");
    log_error("log_error\n");
    log_crit2("log_crit2\n");
    libsh_end_reply(static_cast<libsh_ctx *>(ctx));
    return 0;
}

fvar_item g_funcs[] = {
    {"kill", "Execute exit() to exit the process", fn_kill},
    {"null", "null memory access exception", fn_null},
    {"thread_except", "Thread exception handling test", fn_thread_except},
    {"stack_over", "Test thread stack exceeded limit", fn_stack_over},
    {"tlog", "Test All log level output", fn_tlog},
};
} // namespace

const libsh_cmd libsh_builtin_cmds[] = {
    {"show", cmd_show, complete_show, "Show the status of the program"},
    {"set", cmd_set, complete_set, "Set public options"},
    {"call", cmd_call, complete_call, "call application commands"},
    {"pwd", cmd_pwd, nullptr, "Print working directory"},
    {"alias", cmd_alias, nullptr, "Define or display alias"},
    {"unalias", cmd_unalias, nullptr, "Delete the alias set by alias"},
    {"unset", cmd_unset, nullptr, "Cancel environment variable"},
    {"echo", cmd_echo, nullptr, "Echo the STRING(s) to output"},
    {"env", cmd_env, nullptr, "Display all variables"},
    {"source", cmd_source, nullptr, "Exec commands from file"},
    {"run", cmd_run, nullptr, "Execute a shell command with libsh builtin support"},
    {"pipe_run", cmd_pipe_run, nullptr, "Execute a shell pipeline using libsh commands"},
    {"exit", cmd_exit, nullptr, "Exit the service program"},
    {"quit", cmd_quit, nullptr, "Quit the current session"},
    {"help", cmd_help, nullptr, "Display this text"},
    {"?", cmd_help, nullptr, "Synonym for `help'"},
    {nullptr, nullptr, nullptr, nullptr},
};

void libsh_builtin_vars_init()
{
    for (rvar_item &v : g_views)
        libsh_rvar_add(&v);
    for (fvar_item &f : g_funcs)
        libsh_fvar_add(&f);
}

void libsh_set_start_ms(uint64_t start_ms)
{
    std::lock_guard<std::mutex> lk(g_info_mu);
    if (start_ms == 0 && g_start_ms != 0) return;
    g_start_ms = start_ms ? start_ms : os_clock_ms();
}
