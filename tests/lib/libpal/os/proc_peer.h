// Helpers of the process and system-information tests: a temporary
// directory, small file helpers, python3 as the reference for captured
// runs, and /proc scans.
#pragma once

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/tmp_dir.h"
#include "common/tmp_files.h"
#include "lib/libpal/string/run_peer.h"

namespace proc_peer
{

// The shared temporary directory and whole-file helpers (one entity each,
// so that test files compiled together see no two of them).
using temp_dir = ::tmp_dir;
using ::read_file;
using ::write_file;

inline bool exists(const std::string &path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

// What python3's subprocess.run reports for "sh -c command".
struct run_result {
    int status = -1; // exit code, or the number of the ending signal
    std::string out, err;
};

inline std::string unhex(const std::string &h)
{
    std::string s;
    for (size_t i = 0; i + 1 < h.size(); i += 2)
        s += static_cast<char>(std::stoi(h.substr(i, 2), nullptr, 16));
    return s;
}

inline run_result python_run(const std::string &cmd)
{
    static const char *script = "import subprocess,sys\n"
                                "r=subprocess.run(['sh','-c',sys.argv[1]],executable='/bin/sh',"
                                "capture_output=True)\n"
                                "print(-r.returncode if r.returncode<0 else r.returncode)\n"
                                "print(r.stdout.hex())\n"
                                "print(r.stderr.hex())\n";
    std::string text;
    run_result res;
    if (run_peer({"python3", "-c", script, cmd}, "", &text) != 0) return res;
    std::istringstream in(text);
    std::string st, o, e;
    std::getline(in, st);
    std::getline(in, o);
    std::getline(in, e);
    res.status = std::stoi(st);
    res.out = unhex(o);
    res.err = unhex(e);
    return res;
}

struct proc_info {
    int pid = 0, ppid = 0, pgrp = 0;
    char state = 0;
};

inline bool read_proc(int pid, proc_info *out)
{
    std::string s = read_file("/proc/" + std::to_string(pid) + "/stat");
    size_t p = s.rfind(')');
    if (p == std::string::npos) return false;
    out->pid = pid;
    return sscanf(s.c_str() + p + 1, " %c %d %d", &out->state, &out->ppid, &out->pgrp) == 3;
}

inline std::vector<proc_info> all_procs()
{
    std::vector<proc_info> v;
    DIR *d = opendir("/proc");
    if (!d) return v;
    while (dirent *e = readdir(d)) {
        int pid = atoi(e->d_name);
        proc_info pi;
        if (pid > 0 && read_proc(pid, &pi)) v.push_back(pi);
    }
    closedir(d);
    return v;
}

// Live (not zombie) members of a process group.
inline std::vector<int> group_members(int pgrp)
{
    std::vector<int> v;
    for (const auto &p : all_procs())
        if (p.pgrp == pgrp && p.state != 'Z' && p.state != 'X') v.push_back(p.pid);
    return v;
}

// True once cond() holds, polling for up to ms milliseconds.
template <class F> bool wait_for(F cond, int ms = 5000)
{
    for (int i = 0; i < ms / 10; i++) {
        if (cond()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return cond();
}

inline bool alive(int pid)
{
    proc_info pi;
    return read_proc(pid, &pi) && pi.state != 'Z' && pi.state != 'X';
}

} // namespace proc_peer
