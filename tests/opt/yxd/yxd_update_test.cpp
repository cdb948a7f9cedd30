// The process-wide ioctl sub-commands on a daemon of their own: the
// self-update script and the working directory. A copy of yxd runs from a
// temporary folder holding a stub "yxd-update.sh" that notes each run; the
// client is tests/lib/libyxd/server/yxd_ioctl.py.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "common/loopback.h"
#include "common/piped_child.h"
#include "yxd_run.h"

extern char **environ;
namespace fs = std::filesystem;

namespace
{

std::string sq(const std::string &s)
{
    std::string out = "'";
    for (char c : s)
        out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

struct update_site : piped_child {
    std::string dir, T;
    int port = free_port();
    update_site()
    {
        std::string tmpl = (fs::temp_directory_path() / "yxd_update_XXXXXX").string();
        dir = mkdtemp(tmpl.data());
        T = dir + "/tree";
        fs::create_directories(T + "/data");
        fs::create_directories(T + "/outside");
        fs::copy_file(YXD_BIN, dir + "/yxd");
        std::ofstream(dir + "/yxd-update.sh") << "echo \"run $(pwd) $*\" >> marker\nsleep 1\necho done >> marker\n";
        std::ofstream(dir + "/users.ini") << "[writer]\npasswd=writerpw\npath_allow_rule=" << T
                                          << "/data/\nwrite_enable=1\nshell_enable=0\n[reader]\npasswd=readerpw\n"
                                          << "path_allow_rule=" << T << "/data/\nwrite_enable=0\nshell_enable=0\n";
        std::ofstream(dir + "/yxd.ini") << "[yxd]\nyxp_server_port=" << port
                                        << "\nyxp_server_addr=127.0.0.1\nyxps_server_port=0\nuser=admin\n"
                                           "passwd=adminpw\nuser_conf="
                                        << dir << "/users.ini\n";
        start({"/bin/sh", "-c", "cd " + sq(dir) + " && exec ./yxd -q -c yxd.ini -o yxd.log -l dbg"},
              dir + "/yxd.out");
    }
    ~update_site()
    {
        end();
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
    bool up()
    {
        for (int i = 0; i < 1000 && pid > 0; i++) {
            if (can_connect(port)) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }
};

} // namespace

TEST(yxd_update, only_the_shell_right_runs_the_script_and_moves_the_directory)
{
    update_site s;
    ASSERT_TRUE(s.up()) << s.dir;
    std::string py = access("/usr/bin/python3", X_OK) == 0 ? "/usr/bin/python3" : "python3";
    std::string cfg = "{\"port\": " + std::to_string(s.port) + ", \"tls_port\": 0, \"user\": \"admin\", " +
                      "\"passwd\": \"adminpw\", \"T\": \"" + s.T + "\", \"wpw\": \"writerpw\", \"rpw\": " +
                      "\"readerpw\", \"pid\": " + std::to_string(s.pid) + ", \"dir\": \"" + s.dir + "\"}";
    auto res = yxd_run::run(py, {std::string(YXD_TEST_SRCDIR) + "/tests/lib/libyxd/server/yxd_ioctl.py",
                                 "update", cfg},
                            s.dir);
    EXPECT_EQ(res.out, "ok\n") << res.err;
}
