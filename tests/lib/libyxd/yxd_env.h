// Helpers of the server tests: temporary folders, files and peer commands.
#pragma once

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "common/shell_out.h"
#include "common/tmp_files.h"
#include "libpal/basic/clock.h"
#include "libyxd/server/qd_server.h"

namespace yxd_test
{

using ::read_file;
using ::tmp_dir;
using ::write_file;

// Output of a shell command, trailing line ends removed.
inline std::string run(const std::string &cmd)
{
    std::string out = shell_out("(" + cmd + ") 2>/dev/null");
    while (!out.empty() && out.back() == '\n')
        out.pop_back();
    return out;
}

inline std::string sq(const std::string &s)
{
    std::string out = "'";
    for (char c : s) {
        if (c == '\'')
            out += "'\\''";
        else
            out += c;
    }
    return out + "'";
}

// Stops the server and waits (a minute at most) for the session threads
// that outlived the stop's own wait: a loaded machine may keep one past it,
// and it still reads the settings the next test resets.
inline void stop_server_and_sessions()
{
    yxd_stop_server();
    for (int i = 0; i < 12000 && qd_srv_thread_count() > 0; i++)
        os_sleep_ms(5);
}

} // namespace yxd_test
