// Fixtures of the system-information tests: fixture roots for the /proc,
// /sys and /etc readers, a stand-in label program, and peer output.
#pragma once

#include <sys/stat.h>

#include <string>
#include <vector>

#include "lib/libpal/os/proc_peer.h"
#include "libpal/os/sysinfo.h"

namespace sysinfo_fixture
{

// Points the readers at a temporary tree; the real roots come back at the end.
struct fixture_roots {
    proc_peer::temp_dir dir;
    fixture_roots()
    {
        os_sysinfo_set_roots((dir / "proc").c_str(), (dir / "sys").c_str(), (dir / "etc").c_str());
    }
    ~fixture_roots() { os_sysinfo_set_roots(nullptr, nullptr, nullptr); }
    void put(const std::string &rel, const std::string &text)
    {
        proc_peer::write_file(dir / rel, text);
    }
};

// A label program standing in for blkid: records its arguments in `calls`
// and then runs body.
struct fake_label {
    proc_peer::temp_dir dir;
    std::string prog = dir / "blkid";
    std::string calls = dir / "calls";
    explicit fake_label(const std::string &body)
    {
        proc_peer::write_file(prog, "#!/bin/sh\necho \"$@\" >> " + calls + "\n" + body);
        chmod(prog.c_str(), 0755);
        os_sysinfo_set_label_prog(prog.c_str());
    }
    ~fake_label() { os_sysinfo_set_label_prog(nullptr); }
};

// The first line a peer prints.
inline std::string peer_line(const std::vector<std::string> &args)
{
    std::string out;
    EXPECT_EQ(run_peer(args, "", &out), 0) << args[0];
    return out.substr(0, out.find('\n'));
}

} // namespace sysinfo_fixture
