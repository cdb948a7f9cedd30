// A test step run in a network namespace of its own: what it sends, a name
// lookup included, never leaves the machine, and a lookup fails at once.
#pragma once

#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

// Brings the loopback device of the current network namespace up.
inline bool lo_up()
{
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    if (fd < 0) return false;
    ifreq ifr{};
    strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
    bool ok = ioctl(fd, SIOCGIFFLAGS, &ifr) == 0;
    ifr.ifr_flags |= IFF_UP | IFF_RUNNING;
    ok = ok && ioctl(fd, SIOCSIFFLAGS, &ifr) == 0;
    close(fd);
    return ok;
}

// Runs the test named name of this binary in a new process inside a network
// namespace of its own whose loopback is up (a fork of this process would
// miss its threads). The test finds YXD_IN_NETNS set; the suite netns_child,
// where such steps live, is not run on its own. Its exit status: 0 passed,
// 77 no namespace could be made.
inline int run_test_in_netns(const std::string &name)
{
    fflush(nullptr);
    pid_t pid = fork();
    if (pid < 0) return -1;
    if (pid == 0) {
        if (unshare(CLONE_NEWNET) != 0) _exit(77);
        if (!lo_up()) _exit(78);
        setenv("YXD_IN_NETNS", "1", 1);
        std::string filter = "--gtest_filter=" + name;
        char self[] = "/proc/self/exe";
        char *argv[] = {self, filter.data(), nullptr};
        execv(self, argv);
        _exit(127);
    }
    int st = 0;
    while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
}

inline bool in_netns_child()
{
    return getenv("YXD_IN_NETNS") != nullptr;
}
