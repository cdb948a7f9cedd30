// A `yxd -d` started from a private folder on free loopback ports and ended
// by its pid, with the shell helpers the debug-door tests share.
#pragma once

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "common/loopback.h"
#include "common/shell_out.h"
#include "yxd_run.h"

// s as one shell word.
inline std::string quote(const std::string &s)
{
    std::string q = "'";
    for (char c : s)
        q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

struct daemon_site {
    std::string dir, bin, ini;
    int port = free_port();
    pid_t pid = -1;
    int was_subreaper = 0;

    // ini: the settings after the [yxd] section's ports and account.
    explicit daemon_site(const std::string &extra,
                         const std::string &account = "user=admin\npasswd=adminpw\n")
    {
        // The daemon's parent leaves at once: it is handed to this process,
        // which can then wait for its exit status. The setting is put back
        // at the end, for the other tests of the process.
        prctl(PR_GET_CHILD_SUBREAPER, &was_subreaper);
        prctl(PR_SET_CHILD_SUBREAPER, 1);
        std::string tmpl = (std::filesystem::temp_directory_path() / "yxd_debug_XXXXXX").string();
        dir = mkdtemp(tmpl.data());
        bin = dir + "/yxd";
        std::filesystem::copy_file(YXD_BIN, bin);
        ini = dir + "/t.ini";
        std::ofstream(ini) << "[yxd]\nyxp_server_port=" << port
                           << "\nyxp_server_addr=127.0.0.1\nyxps_server_port=0\n"
                           << account << extra;
    }
    ~daemon_site()
    {
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
        prctl(PR_SET_CHILD_SUBREAPER, was_subreaper);
    }
    // Starts it and waits until ready_port (when given) takes connections.
    bool start(int ready_port)
    {
        auto r =
            yxd_run::run(bin, {"-q", "-d", "-c", ini, "-o", dir + "/log.txt", "-l", "dbg"}, dir);
        if (r.status != 0) return false;
        yxd_run::wait_until([&] { return daemon_pid() > 0; }, 20000);
        pid = daemon_pid();
        return pid > 0 &&
               (!ready_port || yxd_run::wait_until([&] { return can_connect(ready_port); }, 20000));
    }
    std::string log() const { return yxd_run::read_file(dir + "/log.txt"); }
    pid_t daemon_pid() const { return yxd_run::daemon_pid_in_log(log()); }
    // Exit status, -2 on a signal, -3 when it did not end within limit_ms.
    int wait_exit(int limit_ms)
    {
        int st = 0;
        if (!yxd_run::wait_until([&] { return waitpid(pid, &st, WNOHANG) == pid; }, limit_ms))
            return -3;
        pid = -1;
        return WIFEXITED(st) ? WEXITSTATUS(st) : -2;
    }
};
