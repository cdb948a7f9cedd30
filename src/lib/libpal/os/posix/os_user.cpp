// User identity: user database lookups of the process's users.
#include "libpal/os/posix/os_user.h"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

int32_t os_user_home_dir(char *buf, size_t size)
{
    if (!buf || !size) {
        errno = EINVAL;
        return -1;
    }
    buf[0] = '\0';
    long hint = sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> scratch(hint > 0 ? size_t(hint) : 4096);
    passwd pw{};
    passwd *found = nullptr;
    int rc;
    while ((rc = getpwuid_r(getuid(), &pw, scratch.data(), scratch.size(), &found)) == ERANGE &&
           scratch.size() < (size_t(1) << 20))
        scratch.resize(scratch.size() * 2);
    if (rc != 0 || !found || !found->pw_dir || !found->pw_dir[0]) {
        errno = rc ? rc : ENOENT;
        return -1;
    }
    size_t n = strlen(found->pw_dir);
    if (n >= size) {
        errno = ERANGE;
        return -1;
    }
    memcpy(buf, found->pw_dir, n + 1);
    return 0;
}
