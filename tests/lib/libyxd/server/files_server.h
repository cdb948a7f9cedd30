// A live server for the file-request tests, with a scratch tree T (data/
// and outside/) and three restricted accounts: "writer" (T/data/, may
// write, no shell), "reader" (the same without writing) and "bob" (as
// writer, but no "*.key" file). Scenarios run through
// the python3 client yxd_files.py.
#pragma once

#include <sys/resource.h>
#include <unistd.h>

#include <chrono>

#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "lib/libyxd/server/rw_server.h"

namespace yxd_test
{

struct files_server {
    tmp_dir t;
    std::string T;
    std::unique_ptr<rw_server> s;

    explicit files_server(const std::string &extra = "")
    {
        T = t.str();
        std::filesystem::create_directories(T + "/data");
        std::filesystem::create_directories(T + "/outside");
        std::string users = t.file("users.ini");
        write_file(users, "[writer]\npasswd=writerpw\npath_allow_rule=" + T +
                              "/data/\nwrite_enable=1\nshell_enable=0\n[reader]\npasswd=readerpw\n"
                              "path_allow_rule=" +
                              T + "/data/\nwrite_enable=0\nshell_enable=0\n[bob]\npasswd=bobpw\n" +
                              "path_allow_rule=" + T + "/data/\npath_deny_rule=*.key\n" +
                              "write_enable=1\nshell_enable=0\n");
        s = std::make_unique<rw_server>("user_conf=" + users + "\n" + extra);
    }
    bool started() const { return s && s->started; }
    // Runs a scenario of yxd_files.py (or of another script of this folder
    // on the same configuration); its output without the last line end.
    std::string run(const std::string &scenario, const std::string &extra = "",
                    const std::string &name = "yxd_files.py") const
    {
        std::string script = std::string(YXD_TEST_SRCDIR) + "/tests/lib/libyxd/server/" + name;
        std::string cfg = s->cfg(", \"T\": \"" + T + "\", \"wpw\": \"writerpw\", \"rpw\": " +
                                 "\"readerpw\", \"bpw\": \"bobpw\", \"pid\": " +
                                 std::to_string(getpid()) + extra);
        return yxd_test::run(py3() + " " + script + " " + scenario + " " + sq(cfg));
    }
};

// The processor time this process spends over one second, a second from
// now: what the server's threads (the clients are other processes) still
// do for a client that has gone.
inline double cpu_a_second_later()
{
    auto used = [] {
        rusage u{};
        getrusage(RUSAGE_SELF, &u);
        return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
               double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
    };
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const double before = used();
    std::this_thread::sleep_for(std::chrono::seconds(1));
    return used() - before;
}

} // namespace yxd_test
