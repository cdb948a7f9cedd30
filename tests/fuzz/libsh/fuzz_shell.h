// Shared set-up of the fuzz targets that run shell lines.
#pragma once

#include <cstring>

#include "libpal/log/log2.h"
#include "libpal/os/pl_file.h"
#include "libpal/vfile/yxfile.h"
#include "libsh/libsh.h"

// The commands that reach the operating system or end the process: the
// targets never let them run.
inline bool fuzz_shell_blocked(const char *name)
{
    static const char *const names[] = {"run", "source", "exit", "quit", "call"};
    for (const char *n : names)
        if (strcmp(n, name) == 0) return true;
    return false;
}

// The shell as the daemon starts it, quiet, with the command filter given
// (true refuses the command) and no program for "run" to start.
inline void fuzz_shell_setup(bool (*filter)(const char *))
{
    log2_set_level(nullptr, LOG_LV_CRIT);
    pl_file_init();
    yxfile_init();
    libsh_init_args args{"yxd>"};
    libsh_init(&args);
    libsh_set_cmd_filter(filter);
    libsh_set_run_conf("/nonexistent/yxd", nullptr);
}

// Assignments and aliases pile up over the runs: start them again from
// time to time.
inline void fuzz_shell_refresh()
{
    static unsigned runs = 0;
    if (++runs % 2000 == 0) {
        env_exit();
        init_envv();
        alias_clear();
        alias_init();
    }
}
