// The main module's library start and stop, configuration and server start.
#include "yxd_app.h"

#include <cstdio>
#include <cstdlib>

#include "libconf/conf.h"
#include "libpal/basic/pl_init.h"
#include "libpal/basic/thread_name.h"
#include "libpal/memory/mem.h"
#include "libpal/tframe/app_frame.h"
#include "liblog/log2.h"
#include "libsh/libsh.h"

namespace
{

conf_handle *g_conf = nullptr;

void set_text(char **slot, const char *value)
{
    os_free(*slot);
    *slot = value && value[0] ? os_strdup(value) : nullptr;
}

} // namespace

// The shell's exit hook: it may run on any session's thread, so it only
// asks for the stop; the terminal loop of the main thread then ends.
void app_shell_exit_hook()
{
    __atomic_store_n(&g_app.stop_flag, 1, __ATOMIC_SEQ_CST);
    libsh_stdio_loop_stop();
}

void app_lib_init()
{
    pl_init();
    libsh_init_args args{"yxd>"};
    libsh_init(&args);
    libsh_set_exit_hook(app_shell_exit_hook);
}

void app_lib_exit()
{
    log_verb("==>\n");
    libsh_exit();
    if (g_conf) {
        conf_close(g_conf);
        g_conf = nullptr;
    }
    os_thread_name_del();
    log2_exit(nullptr);
    pl_exit();
}

void app_conf_load(const char *path)
{
    if (g_conf) conf_close(g_conf);
    g_conf = conf_load(path);
    if (!g_conf) {
        log_debug("conf_load [%s] failed\n", path ? path : "");
        return;
    }
    // a loaded file decides the debug servers: a missing port is no server
    app_opts.shell_port = conf_get_int(g_conf, "debug", "shell_server_port", 0);
    app_opts.http_port = conf_get_int(g_conf, "debug", "http_server_port", 0);
    set_text(&app_opts.shell_addr, conf_get_string(g_conf, "debug", "shell_server_addr", ""));
    set_text(&app_opts.http_addr, conf_get_string(g_conf, "debug", "http_server_addr", ""));
    set_text(&app_opts.pipe_name, conf_get_string(g_conf, "debug", "debug_pipe_name", ""));
    set_text(&app_opts.dump_dir, conf_get_string(g_conf, "debug", "panic_dump_dir", ""));
}

char *app_conf_dump()
{
    char *text = g_conf ? conf_dump(g_conf) : nullptr;
    return text ? text : os_strdup("");
}

int32_t app_start_server()
{
    log_verb("==>\n");
    if (!app_opts.daemon) libsh_stdio_loop();
    log_verb("<==\n");
    return 0;
}

void app_shell_stdio_loop(const char *commands)
{
    libsh_run_script(commands);
}

void app_shell_connect_cmd(const char *pipe_name, int32_t shell_port, const char *commands)
{
    fprintf(stderr, "the command shell is not available in this build\n");
    exit(1);
}
