// The application frame.
#include "libpal/tframe/app_frame.h"

#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "libpal/basic/pl_init.h"
#include "libpal/basic/thread_name.h"
#include "libpal/env/env.h"
#include "libpal/memory/mem.h"
#include "libpal/os/assert.h"
#include "libpal/os/os_time.h"
#include "libpal/os/posix/os_signal.h"
#include "libpal/os/posix/os_user.h"
#include "libpal/os/posix/os_wrappers.h"
#include "libpal/os/sysinfo.h"
#include "libpal/string/str_cmdline.h"
#include "libpal/string/str_safe.h"
#include "libpal/utils/path.h"
#include "libpal/log/log2.h"

app_desc g_app;
app_options app_opts;

namespace
{

constexpr size_t path_size = 4096;

void set_owned(char **slot, char *value)
{
    os_free(*slot);
    *slot = value;
}

const char *or_empty(const char *s)
{
    return s ? s : "";
}

// A relative path in *slot becomes dir joined with it.
void resolve_from(const char *dir, char **slot)
{
    if (!dir[0] || !*slot || !(*slot)[0] || path_is_absolute(*slot)) return;
    char abs[path_size];
    if (path_join(abs, sizeof abs, dir, *slot)[0]) set_owned(slot, os_strdup(abs));
}

} // namespace

uint32_t app_ver_pack(const char *ver)
{
    uint32_t packed = 0;
    const char *p = ver ? ver : "";
    for (int part = 0; part < 4; part++) {
        uint32_t v = uint32_t(strtoul(p, nullptr, 10)) & 0xff;
        packed |= v << (8 * (3 - part));
        p = strchr(p, '.');
        if (!p) break;
        p++;
    }
    return packed;
}

char *app_baner_str(char *buf, uint32_t size)
{
    const char *os = g_app.host.os_name ? g_app.host.os_name : APP_PLAT_NAME;
    const char *arch = g_app.host.arch_name ? g_app.host.arch_name : APP_ARCH_NAME;
    str_sprintf_s(buf, size, "%s-%s-%s v%s (%s) - %s", or_empty(g_app.app_name), os, arch,
                  or_empty(g_app.app_ver), or_empty(g_app.app_ver_date), or_empty(g_app.app_desc));
    return buf;
}

void app_baner()
{
    char buf[256];
    app_baner_str(buf, sizeof buf);
    if (app_opts.daemon || app_opts.log_banner) {
        log_debug("%s\n", buf);
        if (app_opts.log_cmdline)
            LOG2_CALL_(LOG_LV_DBG | LOG_F_UDP, "cmdline=[%s] mode=[%s] os=[%s]\n", g_app.cmdline,
                       app_opts.daemon ? "Daemon" : "App", os_get_info_str());
    }
    if (!app_opts.quiet) {
        fprintf(stderr, "%s\n", buf);
        if (g_app.notice) fprintf(stderr, "%s\n", g_app.notice);
        if (app_opts.daemon) fprintf(stderr, "daemon startup is complete, press any key to continue\n");
        fflush(stderr);
    }
}

void app_opt_init(int32_t argc, char **argv)
{
    log_verb("==>\n");
    if (g_app.pre_init) g_app.pre_init();
    pl_init();
    os_thread_name_set("main");
    char now[32];
    os_time_str(6, now, sizeof now);
    os_setenv("proc_start_time", now, 1);
    os_setenv_fmt("pid", "%u", unsigned(getpid()));
    if (g_app.lib_init) g_app.lib_init();
    os_exe_path(g_app.exe_path, sizeof g_app.exe_path);
    if (argv) str_argv_join(argc, argv, g_app.cmdline, sizeof g_app.cmdline);
    if (g_app.opt_parse) {
        g_app.opt_parse(argc, argv);
        app_opt_set();
    } else {
        // no start-up of ours follows: signals are acted on from now
        os_sig_thread_start();
    }
    log_verb("<==\n");
}

void app_opt_set()
{
    log_verb("==>\n");
    PL_ASSERT(g_app.app_name!=NULL);
    PL_ASSERT(g_app.app_desc!=NULL);
    PL_ASSERT(g_app.app_ver!=NULL);
    PL_ASSERT(g_app.app_ver_date!=NULL);
    // A daemon starts it after the fork; signals recorded until then wait.
    if (!app_opts.daemon) os_sig_thread_start();

    // app_init_env: files named on the command line belong to the directory
    // the program was started in; they are made absolute before it is left.
    char start_dir[path_size] = "";
    if (!os_getcwd(start_dir, sizeof start_dir)) start_dir[0] = '\0';
    resolve_from(start_dir, &app_opts.conf_path);
    resolve_from(start_dir, &app_opts.log_file);
    char exe_dir[path_size] = "";
    os_exe_get_dir(exe_dir, sizeof exe_dir);
    if (app_opts.chdir_exe && exe_dir[0] && os_chdir(exe_dir) != 0)
        log_error_eno("os_chdir(%s) error: ", exe_dir);
    const bool conf_given = app_opts.conf_path != nullptr;
    app_opts.conf_given = conf_given;
    if (!conf_given) {
        PL_ASSERT(g_app.app_conf_file!=NULL);
        char path[path_size];
        path_join(path, sizeof path, exe_dir, g_app.app_conf_file);
        set_owned(&app_opts.conf_path, os_strdup(path[0] ? path : g_app.app_conf_file));
    }
    log2_init_imp_file(app_opts.conf_path, nullptr);

    if (app_opts.log_file) {
        log2_ioctl(nullptr, 20, app_opts.log_file, -1);
        log2_ioctl(nullptr, 42, reinterpret_cast<const void *>(intptr_t(1)), 0);
    }
    if (app_opts.syslog_url) {
        log2_ioctl(nullptr, 31, app_opts.syslog_url, -1);
        log2_ioctl(nullptr, 43, reinterpret_cast<const void *>(intptr_t(1)), 0);
    }
    if (app_opts.log_level && log2_set_level_name(nullptr, app_opts.log_level) != 0)
        log_error("unknown log level [%s]\n", app_opts.log_level);

    if (!app_opts.conf_path || os_access(app_opts.conf_path, R_OK) != 0) {
        if (conf_given) {
            // a mistyped -c must not start the service on other settings
            int eno = errno;
            fprintf(stderr, "cannot read config file [%s]: %s\n", or_empty(app_opts.conf_path),
                    strerror(eno));
            errno = eno;
            log_error_eno("cannot read config file [%s] error: ", or_empty(app_opts.conf_path));
            exit(1);
        }
        log_debug("Load default %s\n", g_app.app_conf_file);
        set_owned(&app_opts.conf_path, os_strdup(g_app.app_conf_file));
    }
    if (g_app.conf_load) g_app.conf_load(app_opts.conf_path);

    if (app_opts.opt_table) {
        os_opt_apply(app_opts.opt_table);
        os_opt_free(app_opts.opt_table);
    }
    app_baner();

    if (app_opts.dump_conf) {
        if (!g_app.conf_dump_proc) {
            log_error("g_app.conf_dump_proc = NULL!\n");
            exit(0);
        }
        char *text = g_app.conf_dump_proc();
        printf("%s", or_empty(text));
        fflush(stdout);
        os_free(text);
        exit(0);
    }
    if (app_opts.local_cmds) {
        PL_ASSERT(g_app.shell_stdio_loop!=NULL);
        // The commands name files as their caller sees them.
        if (app_opts.chdir_exe && start_dir[0] && os_chdir(start_dir) != 0)
            log_error_eno("os_chdir(%s) error: ", start_dir);
        g_app.shell_stdio_loop(app_opts.local_cmds);
        exit(0);
    }
    if (app_opts.remote_cmds) {
        if (os_getenv_int("YX_LOG_SH") == 0)
            log2_ioctl(nullptr, 40, reinterpret_cast<const void *>(intptr_t(0)), 0);
        PL_ASSERT(g_app.shell_connet_cmd!=NULL);
        g_app.shell_connet_cmd(app_opts.pipe_name, app_opts.shell_port, app_opts.remote_cmds);
        exit(0);
    }

    if (g_app.pre_start) g_app.pre_start();
    if (g_app.check_instance && g_app.check_instance() < 0) exit(1);
    if (app_opts.warn_not_root && !os_is_root())
        log_warn("%s privileges are required to run the program\n", "root");
    if (app_opts.dump_dir && app_opts.dump_dir[0] && app_opts.dump_dir[0] != '/') {
        char abs[path_size];
        path_join(abs, sizeof abs, exe_dir, app_opts.dump_dir);
        if (abs[0]) set_owned(&app_opts.dump_dir, os_strdup(abs));
    }
    os_painc_set_dump_dir(or_empty(app_opts.dump_dir), g_app.app_name);
    if (app_opts.daemon) {
        log2_ioctl(nullptr, 40, reinterpret_cast<const void *>(intptr_t(0)), 0);
        os_daemonize();
        os_thread_name_set("main");
        os_sig_thread_start();
    }
}

int32_t app_exit()
{
    if (g_app.lib_exit) {
        void (*fn)() = g_app.lib_exit;
        g_app.lib_exit = nullptr;
        fn();
    }
    if (app_opts.opt_table) os_opt_free(app_opts.opt_table);
    char **owned[] = {&app_opts.conf_path,  &app_opts.log_file,    &app_opts.syslog_url,
                      &app_opts.log_level,  &app_opts.remote_cmds, &app_opts.local_cmds,
                      &app_opts.pipe_name,  &app_opts.shell_addr,  &app_opts.extra_text1,
                      &app_opts.extra_text2, &app_opts.http_addr,  &app_opts.dump_dir,
                      &app_opts.extra_text3};
    for (char **slot : owned)
        set_owned(slot, nullptr);
    memset(&app_opts, 0, sizeof app_opts);
    os_thread_name_del();
    return pl_exit();
}
