/* Stands in for the C library's <sys/pidfd.h> in CI's Release build
   (YXD_SHADOW_INCLUDE, see CMakeLists.txt): the declarations as some point
   releases of the C library shipped them, with no C++ linkage. A C++ file
   that includes this header and calls one of the functions names a mangled
   symbol that no library defines, and the build fails at its link, as it
   does against such a C library. Process descriptors go through libpal's
   os_pidfd_open and os_pidfd_send_signal (os/posix/os_pid.h) instead. */
#ifndef YXD_SHADOW_SYS_PIDFD_H
#define YXD_SHADOW_SYS_PIDFD_H

#include <fcntl.h>
#include <signal.h>
#include <sys/types.h>

#define PIDFD_NONBLOCK O_NONBLOCK

int pidfd_open(pid_t pid, unsigned int flags);
int pidfd_getfd(int pidfd, int targetfd, unsigned int flags);
int pidfd_send_signal(int pidfd, int sig, siginfo_t *info, unsigned int flags);

#endif
