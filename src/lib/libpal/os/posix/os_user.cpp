// User identity: user database lookups and privilege changes.
#include "libpal/os/posix/os_user.h"

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "libpal/log/log2.h"

namespace
{

// The identity saved by a temporary drop.
struct saved_identity {
    uid_t euid;
    gid_t egid;
    int ngroups; // -1: none saved
    gid_t groups[32];
} saved = {0, 0, -1, {}};

[[noreturn]] void identity_fail(const char *what)
{
    int eno = errno;
    log_crit2("%s failed: %s", what, strerror(eno));
    abort();
}

size_t scratch_size(int which)
{
    long hint = sysconf(which);
    return hint > 0 ? size_t(hint) : 4096;
}

} // namespace

int32_t os_user_home_dir(char *buf, size_t size)
{
    if (!buf || !size) {
        errno = EINVAL;
        return -1;
    }
    buf[0] = '\0';
    std::vector<char> scratch(scratch_size(_SC_GETPW_R_SIZE_MAX));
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

bool os_is_root()
{
    return geteuid() == 0;
}

int64_t os_user_uid(const char *name)
{
    if (!name || !name[0]) return -1;
    std::vector<char> scratch(scratch_size(_SC_GETPW_R_SIZE_MAX));
    passwd pw{};
    passwd *found = nullptr;
    int rc;
    while ((rc = getpwnam_r(name, &pw, scratch.data(), scratch.size(), &found)) == ERANGE &&
           scratch.size() < (size_t(1) << 20))
        scratch.resize(scratch.size() * 2);
    return rc == 0 && found ? int64_t(found->pw_uid) : -1;
}

int64_t os_group_gid(const char *name)
{
    if (!name || !name[0]) return -1;
    std::vector<char> scratch(scratch_size(_SC_GETGR_R_SIZE_MAX));
    group gr{};
    group *found = nullptr;
    int rc;
    while ((rc = getgrnam_r(name, &gr, scratch.data(), scratch.size(), &found)) == ERANGE &&
           scratch.size() < (size_t(1) << 24))
        scratch.resize(scratch.size() * 2);
    return rc == 0 && found ? int64_t(found->gr_gid) : -1;
}

void os_drop_privileges(bool permanent)
{
    gid_t target_gid = getgid();
    uid_t target_uid = getuid();
    gid_t old_gid = getegid();
    uid_t old_uid = geteuid();

    if (!permanent) {
        saved.euid = old_uid;
        saved.egid = old_gid;
        int n = getgroups(32, saved.groups);
        saved.ngroups = n < 0 ? 0 : n;
    }
    if (target_uid == 0) return; // the real user is root: nothing to drop to

    if (old_uid == 0 && setgroups(1, &target_gid) != 0) identity_fail("setgroups");
    if (permanent) {
        // Setting the real id too replaces the saved set-id: no way back.
        if (setregid(target_gid, target_gid) != 0) identity_fail("setregid");
        if (setreuid(target_uid, target_uid) != 0) identity_fail("setreuid");
        uid_t r, e, s;
        gid_t rg, eg, sg;
        if (getresuid(&r, &e, &s) != 0 || r != target_uid || e != target_uid || s != target_uid)
            identity_fail("permanent uid drop");
        if (getresgid(&rg, &eg, &sg) != 0 || rg != target_gid || eg != target_gid ||
            sg != target_gid)
            identity_fail("permanent gid drop");
        if (seteuid(0) != -1) identity_fail("permanent drop check");
        return;
    }
    if (target_gid != old_gid && setregid(gid_t(-1), target_gid) != 0) identity_fail("setregid");
    if (target_uid != old_uid && setreuid(uid_t(-1), target_uid) != 0) identity_fail("setreuid");
    if (getegid() != target_gid) identity_fail("gid drop");
    if (geteuid() != target_uid) identity_fail("uid drop");
}

void os_restore_privileges()
{
    if (saved.ngroups < 0) return; // nothing was dropped
    if (geteuid() != saved.euid) {
        if (seteuid(saved.euid) != 0 || geteuid() != saved.euid) identity_fail("seteuid");
    }
    if (getegid() != saved.egid) {
        if (setegid(saved.egid) != 0 || getegid() != saved.egid) identity_fail("setegid");
    }
    if (saved.euid == 0 && setgroups(size_t(saved.ngroups), saved.groups) != 0)
        identity_fail("setgroups");
}
