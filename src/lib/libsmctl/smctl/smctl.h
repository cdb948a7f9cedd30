// The S.M.A.R.T. runner: runs the external tool smartctl with a client's
// argument text under a time limit and returns what it printed.
//
// The text never reaches a command interpreter: ';', '&', '|', CR and LF
// are removed, the rest is split at blanks, and each word is one argument
// of the tool, taken literally (quotes, '$', '*', '>' included). The tool
// is looked for only where the administrator put it: "smartctl" in the
// executable's directory, then "tool/smartctl/smartctl" there, then the
// absolute directories of PATH; never in the working directory.
#pragma once

#include <cstddef>
#include <cstdint>

#include "libpal/comm/verr.h"

constexpr int32_t SMCTL_TIMEOUT_MS = 8000;
constexpr size_t SMCTL_ARGS_MAX = 4095;

// Runs smartctl with the words of args. On entry *len is the size of out;
// on return out holds the tool's standard output and *len its length plus
// one. e->msg receives the tool's error output, trimmed. 0 when the tool
// printed something or ended with status 0. -1 with e filled (code of the
// errno) when no tool could be started (ENOENT or the start's errno), when
// it ran past the limit (ETIMEDOUT; its process group is killed), when it
// printed nothing and failed, when the text is too long (EINVAL), or when
// the output did not fit (ERANGE: out holds the part that fits). The tool
// runs once whatever happens.
int32_t smctl_run_cmd(const char *args, char *out, uint32_t *len, errp *e);

// The tool that smctl_run_cmd runs, into out. 0, or -1 (ENOENT) when none.
int32_t smctl_find_tool(char *out, size_t size);

// Test seams: the executable's directory (NULL: the real one), the search
// path (NULL: the environment's PATH) and the time limit (<= 0: 8000 ms).
void smctl_set_exe_dir(const char *dir);
void smctl_set_search_path(const char *path);
void smctl_set_timeout_ms(int32_t ms);
