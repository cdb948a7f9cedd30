// The shell's core: start and end, the line syntax, command lookup and the
// completion hook of the line editor.
#include "libsh/libsh.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>

#include "libpal/log/log2.h"
#include "libpal/basic/clock.h"
#include "libpal/comm/verr.h"
#include "libpal/log/log_dvar.h"
#include "libpal/memory/mem.h"
#include "libpal/memory/unique.h"
#include "libpal/string/str_cmdline.h"
#include "libpal/string/str_glob.h"
#include "libpal/string/str_ptr.h"
#include "libpal/string/str_safe.h"
#include "libpal/string/str_tools.h"
#include "libpal/string/str_vector.h"
#include "libpal/value/fvar.h"
#include "libpal/value/rvar.h"
#include "libpal/value/value2.h"
#include "libpal/vfile/yxfile.h"
#include "libsh/lined.h"
#include "libsh/libsh_priv.h"

dvar_mgr *g_libsh_dvar;
rvar_mgr *g_libsh_rvar;
fvar_mgr *g_libsh_fvar;
std::shared_mutex g_libsh_var_mu;

namespace
{
std::mutex g_init_mu;
std::atomic<bool> g_init{false};
char g_prompt[32] = ">";
std::atomic<const libsh_cmd *> g_app_cmds{nullptr};
std::atomic<libsh_exit_hook> g_exit_hook{nullptr};
std::atomic<libsh_cmd_filter> g_filter{nullptr};

int32_t noop_cmd(libsh_ctx *, int32_t, char **)
{
    return 0;
}

const libsh_cmd g_noop_entry = {"", noop_cmd, nullptr, ""};
} // namespace

const char *libsh_prompt()
{
    return g_prompt;
}

bool libsh_is_init()
{
    return g_init.load();
}

void *libsh_init(const libsh_init_args *args)
{
    std::lock_guard<std::mutex> lk(g_init_mu);
    if (g_init.load()) return nullptr;
    if (args) {
        const char *p = args->prompt ? args->prompt : ">";
        snprintf(g_prompt, sizeof g_prompt, "%s", p);
    }
    init_envv();
    lined_set_completion_hook(libsh_complete);
    lined_set_prompt_color(131);
    alias_init();
    {
        std::unique_lock<std::shared_mutex> vl(g_libsh_var_mu);
        g_libsh_dvar = dvar_mgr_new();
        if (!g_libsh_dvar) log_crit("malloc failed\n");
        log_dvar_register(g_libsh_dvar); // "log.level"
        g_libsh_rvar = rvar_mgr_new();
        if (!g_libsh_rvar) log_crit("malloc failed\n");
        g_libsh_fvar = fvar_mgr_new();
        if (!g_libsh_fvar) log_crit("malloc failed\n");
    }
    libsh_builtin_vars_init();
    libsh_set_start_ms(0);
    g_init.store(true);
    return nullptr;
}

int32_t libsh_exit()
{
    std::lock_guard<std::mutex> lk(g_init_mu);
    if (!g_init.load()) return 0;
    g_init.store(false);
    alias_exit();
    env_exit();
    std::unique_lock<std::shared_mutex> vl(g_libsh_var_mu);
    dvar_mgr_free(g_libsh_dvar);
    rvar_mgr_free(g_libsh_rvar);
    fvar_mgr_free(g_libsh_fvar);
    g_libsh_dvar = nullptr;
    g_libsh_rvar = nullptr;
    g_libsh_fvar = nullptr;
    lined_set_completion_hook(nullptr);
    return 0;
}

void libsh_set_exit_hook(libsh_exit_hook hook)
{
    g_exit_hook.store(hook);
}

void libsh_call_exit_hook()
{
    libsh_exit_hook h = g_exit_hook.load();
    if (h) h();
}

void libsh_set_cmd_filter(libsh_cmd_filter filter)
{
    g_filter.store(filter);
}

void libsh_set_app_cmds(const libsh_cmd *table)
{
    g_app_cmds.store(table);
}

const libsh_cmd *libsh_get_app_cmds()
{
    return g_app_cmds.load();
}

static const libsh_cmd *find_in(const libsh_cmd *table, const char *name)
{
    for (const libsh_cmd *c = table; c && c->name; c++)
        if (strcmp(c->name, name) == 0) return c;
    return nullptr;
}

const libsh_cmd *libsh_cmd_find(const char *name)
{
    if (!name) return nullptr;
    const libsh_cmd *app = find_in(g_app_cmds.load(), name);
    const libsh_cmd *builtin = find_in(libsh_builtin_cmds, name);
    return builtin ? builtin : app;
}

const char *libsh_cmd_help(const char *name)
{
    const libsh_cmd *c = libsh_cmd_find(name);
    return c && c->help ? c->help : "get cmd help failed";
}

// ---- variables ----

int32_t libsh_dvar_add(dvar_item *item)
{
    std::unique_lock<std::shared_mutex> lk(g_libsh_var_mu);
    return g_libsh_dvar ? dvar_mgr_add(g_libsh_dvar, item) : -1;
}

int32_t libsh_rvar_add(rvar_item *item)
{
    std::unique_lock<std::shared_mutex> lk(g_libsh_var_mu);
    return g_libsh_rvar ? rvar_mgr_add(g_libsh_rvar, item) : -1;
}

int32_t libsh_fvar_add(fvar_item *item)
{
    std::unique_lock<std::shared_mutex> lk(g_libsh_var_mu);
    return g_libsh_fvar ? fvar_mgr_add(g_libsh_fvar, item) : -1;
}

char *libsh_dvar_json()
{
    std::shared_lock<std::shared_mutex> lk(g_libsh_var_mu);
    return g_libsh_dvar ? dvar_mgr_json(g_libsh_dvar) : nullptr;
}

int32_t libsh_dvar_set(const char *name, const char *value, char *err)
{
    std::shared_lock<std::shared_mutex> lk(g_libsh_var_mu);
    if (!g_libsh_dvar) return -1;
    return dvar_mgr_set(g_libsh_dvar, name, value, err);
}

// ---- option parsing of the commands ----

void libsh_opt_reset(libsh_ctx *ctx)
{
    pl_getopt_init(&ctx->opt);
    ctx->opt.opterr = 1;
}

int32_t libsh_getopt(libsh_ctx *ctx, int32_t argc, char **argv, const char *opts)
{
    return pl_getopt_r(&ctx->opt, argc, argv, opts);
}

int32_t libsh_optind(libsh_ctx *ctx)
{
    return ctx->opt.optind;
}

// ---- running lines ----

int32_t libsh_exec_argv(libsh_ctx *ctx, int32_t argc, char **argv)
{
    if (!ctx || argc < 1 || !argv || !argv[0]) return -1;
    const libsh_cmd *cmd = libsh_cmd_find(argv[0]);
    if (!cmd) {
        libsh_printf(ctx, "command not found: [%s]\n", argv[0]);
        libsh_printf(ctx, "Type `help` to learn how to use prompt\n");
        ctx->last_line[0] = '\0';
        return VERR_NOT_IMPLEMENTED;
    }
    libsh_cmd_filter filter = g_filter.load();
    if (filter && filter(cmd->name)) cmd = &g_noop_entry;
    libsh_opt_reset(ctx);
    // A wildcard is a name pattern from whoever typed the line: bounded
    // like every other, refused whole before a directory is read.
    const size_t wild = str_argv_glob_pattern_max(argc, argv);
    if (wild > PL_GLOB_REQUEST_MAX) {
        log_error("cmd=[%s] wildcard pattern of %zu bytes refused: longer than %zu bytes\n",
                  argv[0], wild, PL_GLOB_REQUEST_MAX);
        libsh_printf(ctx, "wildcard pattern too long (%zu bytes, at most %zu)\n", wild,
                     PL_GLOB_REQUEST_MAX);
        return VERR_INVALID_PARAMETER;
    }
    int32_t n = 0;
    char **expanded = str_argv_glob(argc, argv, &n);
    if (!expanded) {
        libsh_printf(ctx, "argv_expand_glob error\n");
        return VERR_NOT_IMPLEMENTED;
    }
    int32_t r = cmd->proc(ctx, n, expanded);
    if (expanded != argv) os_free(expanded);
    pl_flush_std();
    return r;
}

int32_t exec_command2(libsh_ctx *ctx, const char *item)
{
    if (!ctx || !item) return -1;
    // The first word, at most 255 characters.
    size_t wlen = strcspn(item, " ");
    char word[LIBSH_WORD_SIZE];
    snprintf(word, sizeof word, "%.*s", static_cast<int>(std::min<size_t>(wlen, 255)), item);

    std::string text(item);
    char value[LIBSH_LINE_SIZE];
    if (wlen <= 255 && alias_get(word, value, sizeof value)) {
        text = std::string(value) + (item + wlen);
        if (text.size() >= LIBSH_LINE_SIZE) {
            libsh_printf(ctx, "line too long after alias expansion\n");
            return -1;
        }
    }
    if (env_assign(text.c_str())) return 0;

    int32_t count = 0;
    const os_unique<char *> owned(str_cmdline_to_argv(text.c_str(), &count));
    char **argv = owned.get();
    if (!argv) return -1;
    int32_t argc = count - 1;
    if (argc < 1 || !argv[0] || !argv[0][0]) {
        libsh_end_reply(ctx);
        return 0;
    }
    log_verb("cmd=[%s] func=[%s]\n", text.c_str(), argv[0]);
    int32_t r = libsh_exec_argv(ctx, argc, argv);
    libsh_end_reply(ctx);
    return r;
}

static int32_t exec_line_imp(libsh_ctx *ctx, const char *line);

int32_t libsh_exec_line(libsh_ctx *ctx, const char *line)
{
    if (!ctx || !line) return -1;
    try {
        return exec_line_imp(ctx, line);
    } catch (const std::bad_alloc &) {
        log_error("out of memory running [%.64s]\n", line);
        return -1;
    }
}

static int32_t exec_line_imp(libsh_ctx *ctx, const char *line)
{
    size_t len = strlen(line);
    if (len >= LIBSH_LINE_SIZE) {
        // Not run in pieces, and not taken for an empty line either.
        libsh_printf(ctx, "line too long (%zu bytes, at most %zu)\n", len, LIBSH_LINE_SIZE - 1);
        libsh_end_reply(ctx);
        return -1;
    }
    char buf[LIBSH_LINE_SIZE];
    memcpy(buf, line, len + 1);
    str_trim(buf);
    if (!buf[0]) {
        if (!ctx->last_line[0]) {
            libsh_end_reply(ctx);
            return 0;
        }
        memcpy(buf, ctx->last_line, sizeof buf);
    }
    str_vector items;
    str_vector_init(&items, STR_VEC_OWN);
    const str_vector_in_place hold(&items);
    if (str_split_escape(buf, ";", "\"'", &items) != 0) {
        ctx->last_line[0] = '\0';
        return -1;
    }
    memcpy(ctx->last_line, buf, sizeof buf);
    int32_t r = 0;
    for (uint32_t i = 0; i < items.count; i++) {
        char *item = str_trim(items.items[i]);
        if (item[0] == '#') {
            r = 0;
            continue;
        }
        r = exec_command2(ctx, item);
        if (r < 0) break;
    }
    return r;
}

// ---- completion ----

static void offer_table(const libsh_cmd *table, const char *prefix, lined_completions *list)
{
    int32_t pos = 0;
    for (const libsh_cmd *c = table; c && c->name; c++, pos++) {
        if (!str_ihas_prefix(c->name, prefix)) continue;
        lined_completion_add(list, c->name, pos < 8 ? 132 : 135, c->help, pos % 2 ? 8 : 7);
    }
}

void libsh_complete(const char *line, lined_completions *list)
{
    if (!line || !list) return;
    libsh_completion_req req{};
    req.count = sscanf(line, "%255s %255s %255s %255s", req.words[0], req.words[1], req.words[2],
                       req.words[3]);
    size_t len = strlen(line);
    req.last = len ? line[len - 1] : '\0';
    req.list = list;
    const libsh_cmd *cmd = req.count >= 1 ? libsh_cmd_find(req.words[0]) : nullptr;
    if (!cmd && req.count <= 1) {
        const char *prefix = req.count >= 1 ? req.words[0] : "";
        offer_table(g_app_cmds.load(), prefix, list);
        offer_table(libsh_builtin_cmds, prefix, list);
        return;
    }
    if (cmd && cmd->complete) cmd->complete(&req);
}
