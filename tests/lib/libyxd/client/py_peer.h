// The python3 peers of the client tests (the relay, the scripted server): a
// script of this folder run with a JSON configuration that names its port,
// its frame log and a file it makes once it listens; ended by its pid.
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <initializer_list>
#include <sstream>
#include <string>
#include <vector>

#include "common/loopback.h"
#include "lib/libyxd/server/rw_server.h"

namespace yxd_test
{

struct py_peer {
    tmp_dir d;
    int port = free_port();
    pid_t pid = -1;

    // extra: further configuration fields, each beginning with ", ".
    py_peer(const std::string &script, const std::string &extra)
    {
        std::string cfg = "{\"port\": " + std::to_string(port) + ", \"log\": \"" + d.file("log") +
                          "\", \"ready\": \"" + d.file("ready") + "\"" + extra + "}";
        std::string path = std::string(YXD_TEST_SRCDIR) + "/tests/lib/libyxd/client/" + script;
        std::string py = py3();
        pid = fork();
        if (pid == 0) {
            execlp(py.c_str(), py.c_str(), path.c_str(), cfg.c_str(), nullptr);
            _exit(127);
        }
        for (int i = 0; i < 500 && access(d.file("ready").c_str(), F_OK) != 0; i++)
            usleep(10000);
    }
    ~py_peer()
    {
        if (pid > 0) {
            kill(pid, SIGTERM);
            waitpid(pid, nullptr, 0);
        }
    }
    py_peer(const py_peer &) = delete;
    py_peer &operator=(const py_peer &) = delete;

    std::string log() const { return read_file(d.file("log")); }
    std::vector<std::string> lines() const
    {
        std::vector<std::string> out;
        std::istringstream in(log());
        for (std::string l; std::getline(in, l);)
            out.push_back(l);
        return out;
    }
    // Log lines holding every one of the needles.
    int count(std::initializer_list<std::string> needles) const
    {
        int n = 0;
        for (const auto &l : lines()) {
            bool all = true;
            for (const auto &x : needles)
                all = all && l.find(x) != std::string::npos;
            n += all;
        }
        return n;
    }
};

// A relay in front of a server port on 127.0.0.1 (yxd_relay.py).
struct relay : py_peer {
    explicit relay(int target, const std::string &extra = "")
        : py_peer("yxd_relay.py", ", \"target\": " + std::to_string(target) + extra)
    {
    }
    std::string url(const std::string &query = "") const
    {
        return "yxp://admin:adminpw@127.0.0.1:" + std::to_string(port) + "/" +
               (query.empty() ? "" : "?" + query);
    }
};

} // namespace yxd_test
