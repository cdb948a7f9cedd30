// Program entry of yxd: the application descriptor, the defaults of the
// options block, and the command line.
#include <getopt.h>

#include <cstdio>
#include <cstdlib>

#include "libpal/env/env.h"
#include "libpal/memory/mem.h"
#include "libpal/tframe/app_frame.h"
#include "yxd_app.h"
#include "yxd_version.h"

namespace
{

const char *const usage_lines[] = {
    "Usage: yxd [opt] [arguments] ...",
    "\t-c [config_file]  set config file",
    "\t-p dump current config",
    "\t-s [list|key=val] Set configuration options",
    "\t-e [\"cmd;...\"] execute string 'cmd'",
    "\t-x [\"cmd;...\"] execute string 'cmd' in the local shell",
    "\t-v show version",
    "\t-q Do not display the startup banner and copyright message",
    "\t-d Run as a daemon",
    "\t-o [log_file]     set output log file",
    "\t-n [syslog_url]   set syslog output: udp://host[:port] or tcp://host[:port]",
    "\t-l [log_level]    set log level: verb, dbg, info, warn, err",
    "\t-h display this help",
};

[[noreturn]] void usage_exit(int status)
{
    FILE *out = status == 0 ? stdout : stderr;
    char banner[256];
    fprintf(out, "%s\n", app_baner_str(banner, sizeof banner));
    for (const char *line : usage_lines)
        fprintf(out, "%s\n", line);
    fflush(out);
    exit(status);
}

void set_copy(char **slot, const char *value)
{
    os_free(*slot);
    *slot = os_strdup(value);
}

} // namespace

void app_opt_parse(int32_t argc, char **argv)
{
    optind = 1;
    int c;
    while ((c = getopt(argc, argv, "c:o:n:l:dqpiue:vhs:wx:")) != -1) {
        switch (c) {
        case 'c': set_copy(&app_opts.conf_path, optarg); break;
        case 'o': set_copy(&app_opts.log_file, optarg); break;
        case 'n': set_copy(&app_opts.syslog_url, optarg); break;
        case 'l': set_copy(&app_opts.log_level, optarg); break;
        case 'd': app_opts.daemon = 1; break;
        case 'q': app_opts.quiet = 1; break;
        case 'p': app_opts.dump_conf = 1; break;
        case 'e': set_copy(&app_opts.remote_cmds, optarg); break;
        case 'x': set_copy(&app_opts.local_cmds, optarg); break;
        case 's': os_opt_kv_get(app_opts.opt_table, optarg); break;
        case 'v':
            printf("%s\n", g_app.app_ver);
            fflush(stdout);
            exit(0);
        case 'h': usage_exit(0);
        default: usage_exit(1); // -i, -u, -w and unknown options
        }
    }
}

int main(int argc, char **argv)
{
    g_app.app_name = "yxd";
    g_app.app_ver = YXD_VERSION_TEXT;
    g_app.ver_num = YXD_VERSION_NUM;
    g_app.app_ver_date = YXD_VERSION_DATE;
    g_app.app_desc = "YXD File RPC Service";
    g_app.app_conf_file = "yxd.ini";
    g_app.shell_stdio_loop = app_shell_stdio_loop;
    g_app.shell_connet_cmd = app_shell_connect_cmd;
    g_app.opt_parse = app_opt_parse;
    g_app.conf_load = app_conf_load;
    g_app.conf_dump_proc = app_conf_dump;
    g_app.pre_start = app_pre_start; // the one-shot modes come here
    g_app.check_instance = app_check_instance;
    g_app.sig_exit = app_signal_exit;
    g_app.pre_init = nullptr;
    g_app.lib_init = app_lib_init;
    g_app.lib_exit = app_lib_exit;

    app_opts.opt_table = yxd_opt_table;
    app_opts.warn_not_root = 1;
    app_opts.log_cmdline = 1;
    app_opts.log_banner = 0;
    app_opts.chdir_exe = 1;
    // The debug servers have no login: they start only when a loaded
    // configuration or -s gives their ports.
    app_opts.shell_port = 0;
    app_opts.http_port = 0;
    // -s settings not given stay -1 and leave the file's values.
    g_yxd_keys.yxp_server_port = -1;
    g_yxd_keys.yxps_server_port = -1;
    g_yxd_keys.trace_file_access = -1;
    g_yxd_keys.new_key_x509_file = -1;
    g_yxd_keys.create_user_pwd = -1;

    app_opt_init(argc, argv);
    int32_t rc = app_start_server();
    app_exit();
    return rc;
}
