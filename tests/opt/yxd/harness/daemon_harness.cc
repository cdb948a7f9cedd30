// A program on the application frame that stays alive as a daemon:
//   yxd_daemon_harness [-d] [-o log] [-s key=val] <dir>
// Once started it writes its pid to <dir>/daemon.pid and logs a line every
// 50 ms until it is ended.
#include <getopt.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "libpal/env/env.h"
#include "libpal/memory/mem.h"
#include "libpal/os/posix/os_signal.h"
#include "libpal/tframe/app_frame.h"
#include "libpal/log/log2.h"

namespace
{

os_opt table[] = {{"daemon_close_all_fd", &daemon_close_all_fd, OS_OPT_INT32, nullptr},
                  {nullptr, nullptr, 0, nullptr}};
std::string work_dir;

void parse(int32_t argc, char **argv)
{
    int c;
    while ((c = getopt(argc, argv, "do:s:")) != -1) {
        switch (c) {
        case 'd': app_opts.daemon = 1; break;
        case 'o': app_opts.log_file = os_strdup(optarg); break;
        case 's': os_opt_kv_get(table, optarg); break;
        default: _exit(2);
        }
    }
    if (optind < argc) work_dir = argv[optind];
}

} // namespace

int main(int argc, char **argv)
{
    g_app.app_name = "harness";
    g_app.app_ver = "1.8.16.2";
    g_app.app_ver_date = "2026-8-29";
    g_app.app_desc = "daemon harness";
    g_app.app_conf_file = "harness_missing.ini";
    g_app.opt_parse = parse;
    app_opts.opt_table = table;
    app_opts.quiet = 1;
    app_opts.chdir_exe = 1;
    app_opt_init(argc, argv);

    const std::string pid_file = work_dir + "/daemon.pid";
    const std::string tmp = pid_file + ".tmp";
    FILE *f = fopen(tmp.c_str(), "w");
    if (!f) return 3;
    fprintf(f, "%d\n", int(getpid()));
    fclose(f);
    rename(tmp.c_str(), pid_file.c_str());
    for (int i = 0;; i++) {
        log_warn("daemon tick %d", i);
        usleep(50000);
    }
}
