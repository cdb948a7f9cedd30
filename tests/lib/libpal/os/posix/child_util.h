// Runs a piece of a test in a forked child, for changes that must not
// touch the test process (identity, limits, descriptors, file mask).
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>

namespace posix_test
{

// fn's result becomes the child's exit status; a child killed by a signal
// gives 128 + the signal. The child is ended after timeout_s seconds.
template <class F> int in_child(F fn, unsigned timeout_s = 30)
{
    fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        alarm(timeout_s);
        _exit(fn());
    }
    int st = 0;
    waitpid(pid, &st, 0);
    return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
}

} // namespace posix_test
