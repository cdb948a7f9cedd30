// The main module of yxd: the callbacks the application frame runs, the
// server start, and the variables that the -s key settings set.
#pragma once

#include <cstdint>

struct os_opt;

// The command shell's exit hook: requests the stop, from any thread.
void app_shell_exit_hook();
// Library start and stop (the frame's lib_init and lib_exit).
void app_lib_init();
void app_lib_exit();
// The configuration file (conf_load) and its text for -p (conf_dump_proc).
void app_conf_load(const char *path);
char *app_conf_dump();
// The servers; 0, or the error of the start.
int32_t app_start_server();
// The one orderly stop: claimed once, later callers wait for it. 0.
int32_t app_stop_server();
// Asks for the stop from any thread (the main thread then runs it).
void app_request_stop();
// The frame's exit-signal callback: -1 for a signal that is not an exit
// signal; else the stop, and 0 (the main thread then ends the program).
int32_t app_signal_exit(int32_t signo);
// -s settings applied over the loaded file, then the one-shot modes (the
// frame's pre_start).
void app_pre_start();
// The one-shot modes in their order: the password, the certificate, then
// app_opt_modes. A mode ends the process; without one they return.
void yxd_app_opt_set();
// show_app_info, download, merge, update check, key query, version
// comparison, kill_all.
void app_opt_modes();
// 0, or -1 when another instance answers on the service port.
int32_t app_check_instance();
// The shell's variables, views, functions and aliases.
void dbg_vars_init();
void app_shell_exit_hook();
// The command line (opt_parse).
void app_opt_parse(int32_t argc, char **argv);
// Local (-x) and remote (-e) command runs.
void app_shell_stdio_loop(const char *commands);
void app_shell_connect_cmd(const char *pipe_name, int32_t shell_port, const char *commands);

// Targets of the -s key settings that belong to the main module.
struct yxd_key_settings {
    int32_t yxp_server_port;
    int32_t yxps_server_port;
    int32_t trace_file_access;
    int32_t new_key_x509_file;
    int32_t create_user_pwd;
    int32_t show_app_info;
    int32_t update_stability_minute;
    char *update_check_url;
    char *download_if;
    char *download_of;
    char *new_wconf;
    char *old_rconf;
    char *conf_file;
    char *conf_get_key;
    char *ver_cmp1;
    char *ver_cmp2;
    char *kill_all;
};
extern yxd_key_settings g_yxd_keys;

// The -s table: 20 rows and the closing row.
extern os_opt yxd_opt_table[21];
