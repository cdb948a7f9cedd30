// Helpers of the shell tests: captured runs that keep every byte, bash as a
// peer, temporary directories and the library set-up.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/shell_out.h"
#include "common/tmp_dir.h"
#include "libpal/memory/mem.h"
#include "libpal/string/str_buf.h"
#include "libsh/libsh.h"

namespace sh_test
{

struct result {
    int32_t ret;
    std::string out; // every byte, the zero bytes of the replies included
};

// Runs lines in one captured context (so that the last line is kept).
class capture
{
  public:
    capture() : buf_(str_buf_new()), ctx_(new libsh_ctx{}) { libsh_ctx_set_capture(ctx_.get(), buf_); }
    ~capture() { str_buf_free(buf_); }
    result run(const std::string &line)
    {
        str_buf_clear(buf_);
        int32_t r = libsh_exec_line(ctx_.get(), line.c_str());
        return {r, std::string(buf_->data, buf_->len)};
    }
    // Runs one command of arguments as they stand (no line split, so no
    // line bound).
    result run_args(std::vector<std::string> args)
    {
        str_buf_clear(buf_);
        std::vector<char *> argv;
        for (std::string &a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        int32_t r = libsh_exec_argv(ctx_.get(), int32_t(args.size()), argv.data());
        return {r, std::string(buf_->data, buf_->len)};
    }
    libsh_ctx *ctx() { return ctx_.get(); }

  private:
    str_buf *buf_;
    std::unique_ptr<libsh_ctx> ctx_;
};

inline result run1(const std::string &line)
{
    capture c;
    return c.run(line);
}

// Removes CR and zero bytes.
inline std::string plain(const std::string &s)
{
    std::string o;
    for (char c : s)
        if (c != '\r' && c != '\0') o += c;
    return o;
}

// The output and exit status of a command run by /bin/sh.
inline std::pair<std::string, int> sh_output(const std::string &cmd)
{
    int st = -1;
    std::string out = shell_out(cmd, &st);
    return {out, WIFEXITED(st) ? WEXITSTATUS(st) : -1};
}

// A line as one single-quoted word of the POSIX shell.
inline std::string squote(const std::string &s)
{
    std::string o = "'";
    for (char c : s)
        o += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return o + "'";
}

inline std::string bash_c(const std::string &line)
{
    return sh_output("bash -c " + squote(line)).first;
}

// The shared temporary directory, with the accessors these tests use.
struct temp_dir : ::tmp_dir {
    std::string path() const { return str(); }
    void write(const std::string &name, const std::string &text) const
    {
        std::ofstream(file(name), std::ios::binary) << text;
    }
};

} // namespace sh_test
