// The standard output of a shell command, for tests and benchmarks that ask
// a peer tool (sha256sum, python3, tshark, ...) what it makes of the same
// input. Header only, so that the benchmarks, which do not link the test
// helpers' objects, use it too.
#pragma once

#include <cstdio>
#include <string>

// Everything cmd, run by /bin/sh, writes to its standard output, whatever
// its exit status; "" when it cannot be started. *status, when given, gets
// the wait status pclose(3) returns, or -1 when the command did not start.
inline std::string shell_out(const std::string &cmd, int *status = nullptr)
{
    std::string out;
    FILE *p = popen(cmd.c_str(), "r");
    if (!p) {
        if (status) *status = -1;
        return out;
    }
    char buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0)
        out.append(buf, n);
    int st = pclose(p);
    if (status) *status = st;
    return out;
}

// The standard output of cmd when it exits with status 0; "" otherwise.
inline std::string shell_out_ok(const std::string &cmd)
{
    int st = 0;
    std::string out = shell_out(cmd, &st);
    return st == 0 ? out : "";
}
