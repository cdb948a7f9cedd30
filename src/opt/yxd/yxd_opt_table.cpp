// The -s key settings of yxd: key, target, type (file names are OS_OPT_PATH:
// relative ones belong to the directory the program was started in).
#include "libpal/env/env.h"
#include "libpal/os/posix/os_signal.h"
#include "libpal/tframe/app_frame.h"
#include "yxd_app.h"

yxd_key_settings g_yxd_keys;

os_opt yxd_opt_table[21] = {
    {"yxp_server_port", &g_yxd_keys.yxp_server_port, OS_OPT_INT32, nullptr},
    {"yxps_server_port", &g_yxd_keys.yxps_server_port, OS_OPT_INT32, nullptr},
    {"http_server_port", &app_opts.http_port, OS_OPT_INT32, nullptr},
    {"debug_server_port", &app_opts.shell_port, OS_OPT_INT32, nullptr},
    {"trace_file_access", &g_yxd_keys.trace_file_access, OS_OPT_INT32, nullptr},
    {"new_key_x509_file", &g_yxd_keys.new_key_x509_file, OS_OPT_INT32, nullptr},
    {"create_user_pwd", &g_yxd_keys.create_user_pwd, OS_OPT_INT32, nullptr},
    {"show_app_info", &g_yxd_keys.show_app_info, OS_OPT_INT32, nullptr},
    {"update_check_url", &g_yxd_keys.update_check_url, OS_OPT_STR, nullptr},
    {"update_stability_minute", &g_yxd_keys.update_stability_minute, OS_OPT_INT32, nullptr},
    {"if", &g_yxd_keys.download_if, OS_OPT_STR, nullptr},
    {"of", &g_yxd_keys.download_of, OS_OPT_PATH, nullptr},
    {"new_wconf", &g_yxd_keys.new_wconf, OS_OPT_PATH, nullptr},
    {"old_rconf", &g_yxd_keys.old_rconf, OS_OPT_PATH, nullptr},
    {"conf_file", &g_yxd_keys.conf_file, OS_OPT_PATH, nullptr},
    {"conf_get_key", &g_yxd_keys.conf_get_key, OS_OPT_STR, nullptr},
    {"ver_cmp1", &g_yxd_keys.ver_cmp1, OS_OPT_STR, nullptr},
    {"ver_cmp2", &g_yxd_keys.ver_cmp2, OS_OPT_STR, nullptr},
    {"kill_all", &g_yxd_keys.kill_all, OS_OPT_STR, nullptr},
    {"daemon_close_all_fd", &daemon_close_all_fd, OS_OPT_INT32, nullptr},
    {nullptr, nullptr, 0, nullptr},
};
