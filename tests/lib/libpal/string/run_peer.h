// Runs a peer program without a shell, feeds it stdin and collects its
// stdout, for tests that compare against real tools.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <string>
#include <vector>

// The exit status of the program (-1 when it could not be run); *out gets
// its standard output.
inline int run_peer(const std::vector<std::string> &args, const std::string &in, std::string *out)
{
    signal(SIGPIPE, SIG_IGN);
    int to[2], from[2];
    if (pipe2(to, O_CLOEXEC) != 0) return -1;
    if (pipe2(from, O_CLOEXEC) != 0) {
        close(to[0]);
        close(to[1]);
        return -1;
    }
    std::vector<char *> argv;
    for (const auto &a : args)
        argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        dup2(to[0], 0);
        dup2(from[1], 1);
        execvp(argv[0], argv.data());
        _exit(127);
    }
    close(to[0]);
    close(from[1]);
    if (pid < 0) {
        close(to[1]);
        close(from[0]);
        return -1;
    }
    out->clear();
    size_t sent = 0;
    int wfd = to[1];
    if (in.empty()) {
        close(wfd);
        wfd = -1;
    } else {
        fcntl(wfd, F_SETFL, O_NONBLOCK);
    }
    char buf[65536];
    for (;;) {
        pollfd fds[2] = {{from[0], POLLIN, 0}, {wfd, POLLOUT, 0}};
        if (poll(fds, wfd >= 0 ? 2 : 1, -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (wfd >= 0 && (fds[1].revents & (POLLOUT | POLLERR | POLLHUP))) {
            ssize_t w = write(wfd, in.data() + sent, in.size() - sent);
            if (w > 0) sent += static_cast<size_t>(w);
            if (w < 0 && errno != EAGAIN) sent = in.size();
            if (sent == in.size()) {
                close(wfd);
                wfd = -1;
            }
        }
        if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) {
            ssize_t r = read(from[0], buf, sizeof(buf));
            if (r <= 0) break;
            out->append(buf, static_cast<size_t>(r));
        }
    }
    if (wfd >= 0) close(wfd);
    close(from[0]);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}
