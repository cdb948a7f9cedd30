// The server's settings, loaded from yxd.ini, and the rights of each user.
#pragma once

#include <cstddef>
#include <cstdint>

struct libpwd_ctx;
struct path_rules;
struct qd_ctx;

// Rights of one account, attached to it in the account store.
struct user_rights {
    path_rules *rules; // NULL: no path rules
    uint8_t path_rule_debug_enable;
    uint8_t trace_file_access_enable;
    uint8_t write_enable;
    uint8_t lsblk_enable;
    uint8_t shell_enable;
    uint32_t upload_max_rate; // bytes per second, 0 no limit
    uint32_t download_max_rate;
};

using qd_shell_cmd_proc = int32_t (*)(const char *line, char **out, void *arg);

struct qd_conf {
    char *name;
    char *version;
    char *conf_path;
    int32_t yxp_server_port;
    char *yxp_server_addr;
    int32_t yxps_server_port;
    char *yxps_server_addr;
    char *yxps_crt_file;
    char *yxps_key_file;
    int32_t new_key_x509_file;
    int32_t create_user_pwd;
    char *vdev_conf_file;
    int32_t read_timeout; // ms
    int32_t max_clients; // logged-in sessions; 0 = no limit
    // Fair share. Each 0 = no limit.
    int32_t max_open_handles;      // open files and directories per connection; default 1024
    int32_t max_detached_per_user; // detached sessions kept per account; default 4
    int32_t idle_session_timeout; // ms
    uint32_t upload_max_rate;
    uint32_t download_max_rate;
    int32_t trace_file_access_enable; // set at run time: pl_atomic_*
    char *user;
    char *passwd;
    int32_t permit_root_login;
    char *login_file;
    uint64_t login_file_size;
    int32_t login_fail_count;
    int32_t login_fail_wait_m;
    char *lsblk_blacklist;
    char *dir_out_dir;
    int32_t readonly; // CONF_SET may turn it on while sessions read it: pl_atomic_*
    libpwd_ctx *pwd;
    qd_shell_cmd_proc shell_cmd_proc;
    // debug and login keys
    int32_t shell_server_port;
    char *shell_server_addr;
    char *debug_pipe_name;
    int32_t http_server_port;
    char *http_server_addr;
    char *panic_dump_dir;
    char *user_conf;
    char *bridge_conf;
};

// The process's settings.
extern qd_conf g_qd_conf;

constexpr int32_t QD_READ_TIMEOUT_MAX_S = 600;
constexpr int32_t QD_OPEN_HANDLES_DEFAULT = 1024;
constexpr int32_t QD_DETACHED_PER_USER_DEFAULT = 4;
constexpr int32_t QD_TIMEOUT_MIN_MS = 3000;

void qd_conf_defaults(qd_conf *c);
// Loads path into g_qd_conf and builds the account store. 0, or -1 when the
// file cannot be loaded (the store then exists without accounts).
int32_t yxd_load_conf(const char *path);
// Builds the account store of g_qd_conf (replacing one that exists), with
// the default account and the accounts of the per-user file when set.
int32_t yxd_load_user_conf(const char *path);
// Post-load steps run at server start. 0, or -1 when a step failed.
int32_t qd_conf_apply(qd_conf *c);
void qd_conf_free(qd_conf *c);
void qd_conf_flags(int32_t *allow_add_user, int32_t *allow_set_readonly);
// Rights of a user of the store (NULL: no such user).
user_rights *qd_conf_user_rights(const char *user);
// Copies the configured user and password under the settings' lock (each
// "" when unset, cut to fit and always terminated).
void qd_conf_login_pair(char *user, size_t user_size, char *pass, size_t pass_size);
// A new text (os_free) of every setting; secrets masked.
char *yxd_conf_dump();

// CONF_GET: "allow_add_user=%d\nallow_set_readonly=%d" into out; *size in:
// capacity, out: length. 0 or -1.
int32_t qd_conf_get_text(char *out, uint32_t *size);

// CONF_SET of a caller with the given rights. tls: the request came over
// yxps; login_key: the session's login key ("" after a plain login). 0, or
// a negative status with its text in err (VERR_ERR_SIZE bytes).
struct errp;
int32_t qd_conf_set(const user_rights *rights, bool tls, const char *login_key, const char *text,
                    errp *e);

// Rights records.
user_rights *user_rights_new();
void user_rights_free_cb(void *data);
