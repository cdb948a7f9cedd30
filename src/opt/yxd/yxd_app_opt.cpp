// The one-shot modes of yxd: chosen by -s settings, run after the settings
// are loaded and before the instance check. Each mode ends the process;
// scripts branch on its exit status.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "libconf/conf.h"
#include "libpal/log/log2.h"
#include "libnet/http_get.h"
#include "libpal/basic/pl_vector.h"
#include "libpal/memory/unique.h"
#include "libpal/os/os_misc.h"
#include "libpal/os/posix/os_pid.h"
#include "libpal/string/str_num.h"
#include "libpal/string/str_quote.h"
#include "libpal/tframe/app_frame.h"
#include "libssl/ssl_wrap.h"
#include "libupdate/update.h"
#include "libyxd/server/qd_conf.h"
#include "yxd_app.h"

namespace
{

[[noreturn]] void mode_exit(int status)
{
    fflush(stdout);
    fflush(stderr);
    exit(status);
}

bool is_set(const char *s)
{
    return s && s[0];
}

// A new random password for "root" in the configuration file. The file
// becomes owner-only before the password goes in (the save keeps the mode);
// the password reaches no output and no log line.
int create_user_pwd()
{
    const char *path = app_opts.conf_path ? app_opts.conf_path : "";
    char pwd[17];
    if (str_random_text(pwd, sizeof pwd, nullptr,
                        STR_RAND_DIGIT | STR_RAND_LOWER | STR_RAND_UPPER) < 0) {
        log_error("create_user_pwd: no random password could be made\n");
        return 1;
    }
    int rc = 1;
    conf_handle *h = nullptr;
    do {
        bool ok;
        {
            const os_unique_fd fd(open(path, O_RDONLY | O_CLOEXEC));
            if (!fd) {
                log_error_eno("create_user_pwd: open [%s] failed: ", path);
                break;
            }
            struct stat st {
            };
            ok = fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode);
            if (ok && (st.st_mode & 07777) != 0600 && fchmod(fd.get(), 0600) != 0) {
                log_error_eno("create_user_pwd: chmod 600 [%s] failed: ", path);
                break;
            }
        }
        if (!ok) {
            log_error("create_user_pwd: [%s] is not a regular file\n", path);
            break;
        }
        h = conf_load(path);
        if (!h) {
            log_error("create_user_pwd: conf_load [%s] failed\n", path);
            break;
        }
        if (conf_set_string(h, "yxd", "user", "root") != 0 ||
            conf_set_string(h, "yxd", "passwd", pwd) != 0) {
            log_error("create_user_pwd: set yxd:user and yxd:passwd in [%s] failed\n", path);
            break;
        }
        if (conf_save(h) != 0) {
            log_error_eno("create_user_pwd: save [%s] failed: ", path);
            break;
        }
        log_info("create_user_pwd: [%s] yxd:user=root, new yxd:passwd\n", path);
        rc = 0;
    } while (0);
    if (h) conf_close(h);
    explicit_bzero(pwd, sizeof pwd);
    return rc;
}

int new_key_x509_file()
{
    const char *key = g_qd_conf.yxps_key_file, *crt = g_qd_conf.yxps_crt_file;
    if (!is_set(key) || !is_set(crt)) {
        log_error("new_key_x509_file: yxps_key_file and yxps_crt_file must be set\n");
        return 1;
    }
    int32_t r = ssl_create_key_x509_file(key, crt);
    if (r != 0) {
        log_error("new_key_x509_file: key [%s] crt [%s] failed: %d\n", key, crt, r);
        return 1;
    }
    log_info("Certificate creation completed");
    return 0;
}

int merge_conf(const char *dst, const char *src)
{
    for (const char *f : {dst, src}) {
        conf_handle *h = conf_load(f);
        if (!h) {
            log_error("conf_merge: conf_load [%s] failed\n", f);
            return 1;
        }
        conf_close(h);
    }
    if (conf_merge_file(dst, src) != 0) {
        log_error_eno("conf_merge: copy [%s] into [%s] and save failed: ", src, dst);
        return 1;
    }
    return 0;
}

int update_check(const char *url)
{
    char ver[32];
    if (update_get_new_ver(url, 3000, ver, sizeof ver) != 0) return 1;
    const char *cur = g_app.app_ver ? g_app.app_ver : "";
    int newer = str_ver_cmp(ver, cur) > 0;
    log_info("update check: published [%s], running [%s]%s\n", ver, cur,
             newer ? ": a newer version" : "");
    return newer ? 2 : 0;
}

int conf_get_key(const char *file, const char *key)
{
    conf_handle *h = conf_load(file);
    if (!h) {
        log_error("conf_get_key: conf_load [%s] failed\n", file);
        return 1;
    }
    const char *v = conf_get_path_string(h, key, "");
    printf("%s\n", v ? v : "");
    conf_close(h);
    return 0;
}

// SIGKILL to one listed process, through a process descriptor and only
// while it still runs the executable (device and inode): 0 killed, 1 gone
// by itself (or running another program now), -1 failed.
int kill_one(int32_t pid, const struct stat &exe)
{
    const os_unique_fd pfd(os_pidfd_open(pid));
    if (!pfd && errno == ESRCH) return 1;
    if (!pfd && errno != ENOSYS) return -1;
    char link[64];
    snprintf(link, sizeof link, "/proc/%d/exe", pid);
    struct stat st {
    };
    int check = 0;
    if (stat(link, &st) != 0)
        check = errno == ENOENT || errno == ESRCH ? 1 : -1; // ended (or a zombie)
    else if (st.st_dev != exe.st_dev || st.st_ino != exe.st_ino)
        check = 1; // the id belongs to another program now
    if (check != 0) return check;
    // Without process descriptors (an old kernel) the check above is the
    // last one before the signal.
    const int r = pfd ? os_pidfd_send_signal(pfd.get(), SIGKILL) : kill(pid, SIGKILL);
    if (r == 0) return 0;
    return errno == ESRCH ? 1 : -1;
}

int kill_all(const char *name)
{
    char exe[4096];
    struct stat st {
    };
    if (os_find_exe(name, exe, sizeof exe) != 0 || stat(exe, &st) != 0) {
        log_error("kill_all: [%s] not found\n", name);
        return 2;
    }
    pl_u32_vector *pids = os_pid_find_by_exe(exe);
    if (!pids) {
        log_error("kill_all: no process list for [%s]\n", exe);
        return 2;
    }
    int rc = 0;
    const int32_t self = getpid();
    for (uint32_t i = 0; i < pids->count; i++) {
        auto pid = static_cast<int32_t>(pids->items[i]);
        if (pid == self) continue;
        int r = kill_one(pid, st);
        if (r < 0) {
            log_error_eno("kill_all: kill pid=%d [%s] failed: ", pid, exe);
            rc = 1;
        } else {
            log_info("kill_all: pid=%d [%s] %s\n", pid, exe, r == 0 ? "killed" : "already gone");
        }
    }
    pl_u32_vector_free(pids);
    return rc;
}

} // namespace

void app_opt_modes()
{
    const yxd_key_settings &k = g_yxd_keys;
    if (k.show_app_info) {
        printf("plat=%s\n", APP_PLAT_NAME);
        printf("arch=%s\n", APP_ARCH_NAME);
        mode_exit(0);
    }
    if (is_set(k.download_if) && is_set(k.download_of)) {
        int32_t show = 1;
        mode_exit(http_get_to_file(k.download_if, k.download_of, 3000, &show) == 0 ? 0 : 1);
    }
    if (is_set(k.new_wconf) && is_set(k.old_rconf)) mode_exit(merge_conf(k.new_wconf, k.old_rconf));
    if (is_set(k.update_check_url)) mode_exit(update_check(k.update_check_url));
    if (is_set(k.conf_file) && is_set(k.conf_get_key))
        mode_exit(conf_get_key(k.conf_file, k.conf_get_key));
    if (is_set(k.ver_cmp1) && is_set(k.ver_cmp2))
        mode_exit(str_ver_cmp(k.ver_cmp1, k.ver_cmp2) > 0 ? 1 : 0);
    if (is_set(k.kill_all)) mode_exit(kill_all(k.kill_all));
}

void yxd_app_opt_set()
{
    if (g_qd_conf.create_user_pwd != 0) mode_exit(create_user_pwd());
    if (g_qd_conf.new_key_x509_file != 0) mode_exit(new_key_x509_file());
    app_opt_modes();
}
