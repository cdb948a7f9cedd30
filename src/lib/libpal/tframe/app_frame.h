// The application frame: the process-wide application descriptor, the
// options block, and the start of a program up to its own server start.
//
// The main module fills g_app and a few defaults of app_opts, then calls
// app_opt_init, its own server start, and app_exit. The frame owns the
// order of the steps; the main module supplies the work of each step
// through the callbacks of g_app.
#pragma once

#include <atomic>
#include <cstdint>

struct os_opt;

// The platform and architecture names that the banner, the crash
// information and the program's own reports (show_app_info) print.
constexpr const char APP_PLAT_NAME[] = "linux";
constexpr const char APP_ARCH_NAME[] = "i486";

// Facts about the host, written once by pl_sysinfo_init (valid set last).
struct app_host_facts {
    const char *os_name;   // "linux"
    const char *arch_name; // "i486"
    uint64_t mac;          // first MAC address, 0 when there is none
    int64_t boot_time;     // seconds since the epoch
    uint64_t start_clock;  // os_clock_ms at start
    char host_name[128];
    int64_t start_time; // real-time seconds at start
    uint8_t os_id;      // 2: "linux"
    uint8_t arch_id;    // 2: "x64"
};

struct app_desc {
    const char *app_name;
    const char *app_ver;
    const char *app_ver_date;
    const char *app_desc;
    const char *notice; // printed under the banner when set
    char exe_path[4096];
    char cmdline[4096];
    app_host_facts host;
    uint32_t ver_num; // one byte per part, highest part highest
    const char *app_conf_file;
    std::atomic<int32_t> stop_flag; // kept for the main module
    std::atomic<int32_t> host_valid; // the host facts are valid (exit signals act only then)

    void (*shell_stdio_loop)(const char *commands);
    void (*shell_connet_cmd)(const char *pipe_name, int32_t shell_port, const char *commands);
    void (*opt_parse)(int32_t argc, char **argv);
    void (*conf_load)(const char *conf_path);
    char *(*conf_dump_proc)();
    void (*pre_start)();
    int32_t (*check_instance)();
    int32_t (*sig_exit)(int32_t signo);
    void (*pre_init)();
    void (*lib_init)();
    void (*lib_exit)();
};

struct app_options {
    os_opt *opt_table;  // the -s key settings
    char *conf_path;    // -c, replaced by the resolved path
    char *log_level;    // -l
    char *log_file;     // -o
    char *syslog_url;   // -n
    int32_t daemon;     // -d
    int32_t quiet;      // -q
    int32_t dump_conf;  // -p
    int32_t warn_not_root;
    int32_t log_cmdline;
    int32_t log_banner;
    int32_t chdir_exe;
    char *remote_cmds; // -e
    char *local_cmds;  // -x
    int32_t shell_port;
    char *shell_addr;
    char *pipe_name;
    int32_t http_port;
    char *http_addr;
    char *extra_text1;
    char *extra_text2;
    char *dump_dir; // core files ("debug:panic_dump_dir")
    char *extra_text3;
    // set by the frame: a configuration path was given with -c
    int32_t conf_given;
};

extern app_desc g_app;
extern app_options app_opts;

// Packs "a.b.c.d" one byte per part, the first part in the highest byte.
uint32_t app_ver_pack(const char *ver);

// The start: pre_init, pl_init, the "main" thread name, "proc_start_time"
// and "pid", lib_init, the executable path and command line, then opt_parse
// and app_opt_set when opt_parse is set.
void app_opt_init(int32_t argc, char **argv);
// The part after option parsing (see app_frame.cpp).
void app_opt_set();
// Formats, logs and prints the banner.
void app_baner();
// The banner text "%s-%s-%s v%s (%s) - %s" into (buf, size).
char *app_baner_str(char *buf, uint32_t size);
// lib_exit once, frees the options block, drops the thread name, pl_exit.
int32_t app_exit();
