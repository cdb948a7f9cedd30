// File status, attributes and creation.
#include "libpal/os/os_stat.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <string>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include "libpal/basic/sync.h"
#include "libpal/comm/verr.h"
#include "libpal/hash/hash_misc.h"
#include "libpal/os/assert.h"
#include "libpal/os/os_dir.h"
#include "libpal/os/os_file_local.h"
#include "libpal/os/os_file_util.h"
#include "libpal/os/os_pathat.h"
#include "libpal/os/posix/os_wrappers.h"
#include "libpal/os/posix/os_xattr.h"
#include "libpal/string/str_cmdline.h"
#include "libpal/string/str_codec.h"
#include "libpal/string/str_safe.h"
#include "libpal/utils/path.h"

#define log_debug_eno(...) LOG2_CALL_(LOG_LV_DBG | LOG_F_ERRNO, __VA_ARGS__)

namespace
{

constexpr size_t NAME_BUF = 4096;
constexpr uint32_t SETID_BITS = 0xC00;
constexpr int UNIQUE_TRIES = 256;

os_mutex *g_cwd_mutex;
std::mutex g_cwd_fallback; // used until the platform start has made the mutex

// Field by field, so that the padding of the zeroed record stays zero.
void set_ftime(os_ftime *t, const struct timespec &ts)
{
    t->sec = int64_t(ts.tv_sec);
    t->nsec = uint32_t(ts.tv_nsec);
}

struct timespec timespec_or_omit(const os_ftime &t)
{
    if (!t.sec) return timespec{0, UTIME_OMIT};
    return timespec{time_t(t.sec), long(t.nsec)};
}

uint32_t mode_to_apply(const os_file_setstat *rec)
{
    return (rec->type & OS_FT_MARK_WATTR) ? rec->alt_mode : rec->mode;
}

os_file_times times_of(const os_file_setstat *rec)
{
    return os_file_times{{rec->atime, 0}, {rec->mtime, 0}, {rec->ctime, 0}};
}

// Another name cannot help: the disk is full, the target read-only or the
// directory missing.
bool unique_stop(int eno)
{
    return eno == ENOSPC || eno == EDQUOT || eno == EROFS || eno == ENOENT || eno == ENOTDIR ||
           eno == ENAMETOOLONG;
}

os_file *open_new_private(const char *path)
{
    return os_file_open_oflags(path, OS_O_RDWR | OS_O_CREAT | OS_O_EXCL, 0600);
}

} // namespace

// ---- status ----

void os_file_stat_from_os(const struct stat *os, os_file_stat *st)
{
    PL_CHK_ASSERT_VOID(os && st);
    memset(st, 0, sizeof *st);
    st->type = os_mode_to_type(os->st_mode);
    st->mode = os->st_mode;
    st->uid = os->st_uid;
    st->gid = os->st_gid;
    st->size = uint64_t(os->st_size);
    set_ftime(&st->atime, os->st_atim);
    set_ftime(&st->mtime, os->st_mtim);
    set_ftime(&st->ctime, os->st_ctim);
    st->nlink = uint32_t(os->st_nlink);
    st->dev = os->st_dev;
    st->rdev = os->st_rdev;
    st->ino = os->st_ino;
    st->blksize = os->st_blksize;
    st->blocks = uint64_t(os->st_blocks);
}

void os_file_stat_to_os(const os_file_stat *st, struct stat *os)
{
    PL_CHK_ASSERT_VOID(os && st);
    memset(os, 0, sizeof *os);
    os->st_mode = st->mode;
    if (st->type & OS_FT_MARK_WATTR)
        os->st_mode = (st->type & 0xFF) == OS_FT_DIR ? 040775 : 0100775;
    os->st_uid = st->uid;
    os->st_gid = st->gid;
    os->st_size = off_t(st->size);
    os->st_atim = timespec{time_t(st->atime.sec), long(st->atime.nsec)};
    os->st_mtim = timespec{time_t(st->mtime.sec), long(st->mtime.nsec)};
    os->st_ctim = timespec{time_t(st->ctime.sec), long(st->ctime.nsec)};
    os->st_nlink = st->nlink;
    os->st_dev = st->dev;
    os->st_rdev = st->rdev;
    os->st_ino = st->ino;
    os->st_blksize = blksize_t(st->blksize);
    os->st_blocks = blkcnt_t(st->blocks);
}

int32_t os_stat(const char *path, os_file_stat *st)
{
    PL_CHK_ASSERT(path && st, -1);
    struct stat s;
    if (stat(path, &s) != 0) return -1;
    os_file_stat_from_os(&s, st);
    return 0;
}

int32_t os_lstat(const char *path, os_file_stat *st)
{
    PL_CHK_ASSERT(path && st, -1);
    struct stat s;
    if (lstat(path, &s) != 0) return -1;
    os_file_stat_from_os(&s, st);
    return 0;
}

uint32_t os_mode_to_type(uint32_t mode)
{
    switch (mode & S_IFMT) {
    case S_IFDIR:
        return OS_FT_DIR;
    case S_IFBLK:
        return OS_FT_BLOCK;
    case S_IFIFO:
    case S_IFCHR:
    case S_IFSOCK:
        return OS_FT_CHAR;
    case S_IFLNK:
        return OS_FT_LINK;
    default:
        return OS_FT_FILE;
    }
}

bool os_file_is_empty(const char *path)
{
    struct stat s;
    return !path || stat(path, &s) != 0 || s.st_size == 0;
}

bool os_same_file(const char *a, const char *b)
{
    struct stat sa, sb;
    if (!a || !b || stat(a, &sa) != 0 || stat(b, &sb) != 0) return false;
    return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

char *os_mode_str(uint32_t mode, char *buf, size_t size)
{
    PL_CHK_ASSERT(buf && size, buf);
    buf[0] = '\0';
    PL_CHK_ASSERT(size >= 11, buf);
    char t;
    switch (mode & S_IFMT) {
    case S_IFDIR:
        t = 'd';
        break;
    case S_IFLNK:
        t = 'l';
        break;
    case S_IFBLK:
        t = 'b';
        break;
    case S_IFCHR:
        t = 'c';
        break;
    case S_IFIFO:
        t = 'p';
        break;
    case S_IFSOCK:
        t = 's';
        break;
    default:
        t = '-';
        break;
    }
    buf[0] = t;
    static const char rwx[] = "rwx";
    for (int i = 0; i < 9; ++i)
        buf[1 + i] = (mode & (0400u >> i)) ? rwx[i % 3] : '-';
    auto special = [&](int pos, uint32_t bit, char on_x, char on_nox) {
        if (mode & bit) buf[pos] = buf[pos] == 'x' ? on_x : on_nox;
    };
    special(3, S_ISUID, 's', 'S');
    special(6, S_ISGID, 's', 'S');
    special(9, S_ISVTX, 't', 'T');
    buf[10] = '\0';
    return buf;
}

char *os_wattr_str(uint32_t attr, char *buf, size_t size)
{
    PL_CHK_ASSERT(buf && size, buf);
    buf[0] = '\0';
    PL_CHK_ASSERT(size >= 10, buf);
    static const struct {
        uint32_t bit;
        char c;
    } rows[] = {{0x20, 'a'},  {0x1, 'r'},    {0x2, 'h'},   {0x4, 's'},  {0x10, 'd'},
                {0x800, 'c'}, {0x4000, 'e'}, {0x100, 't'}, {0x400, 'l'}};
    for (size_t i = 0; i < 9; ++i)
        buf[i] = (attr != 0xFFFFFFFFu && (attr & rows[i].bit)) ? rows[i].c : '-';
    buf[9] = '\0';
    return buf;
}

char *os_stat_mode_str(const os_file_stat *st, char *buf, size_t size)
{
    PL_CHK_ASSERT(st, buf);
    if (st->type & OS_FT_MARK_WATTR) return os_wattr_str(st->mode, buf, size);
    return os_mode_str(st->mode, buf, size);
}

// ---- wrappers ----

int32_t os_chmod(const char *path, uint32_t mode)
{
    PL_CHK_ASSERT(path, -1);
    return chmod(path, mode);
}

int32_t os_lchmod(const char *path, uint32_t mode)
{
    PL_CHK_ASSERT(path, -1);
    return fchmodat(AT_FDCWD, path, mode, AT_SYMLINK_NOFOLLOW);
}

int32_t os_chown(const char *path, uint32_t uid, uint32_t gid)
{
    PL_CHK_ASSERT(path, -1);
    return chown(path, uid, gid);
}

int32_t os_lchown(const char *path, uint32_t uid, uint32_t gid)
{
    PL_CHK_ASSERT(path, -1);
    return lchown(path, uid, gid);
}

uint32_t os_umask(uint32_t mask)
{
    return umask(mask);
}

int32_t os_truncate(const char *path, int64_t len)
{
    PL_CHK_ASSERT(path, -1);
    return truncate64(path, len) == 0 ? 0 : -1;
}

int32_t os_utime_imp(const char *path, const os_file_times *t, bool follow)
{
    PL_CHK_ASSERT(path && t, -1);
    struct timespec ts[2] = {timespec_or_omit(t->atime), timespec_or_omit(t->mtime)};
    return utimensat(AT_FDCWD, path, ts, follow ? 0 : AT_SYMLINK_NOFOLLOW);
}

int32_t os_utime(const char *path, const os_file_times *t)
{
    return os_utime_imp(path, t, true);
}

int32_t os_lutime(const char *path, const os_file_times *t)
{
    return os_utime_imp(path, t, false);
}

int32_t os_rename2(const char *from, const char *to, uint32_t overwrite)
{
    PL_CHK_ASSERT(from && to, -1);
    if (overwrite & 0xFF) return rename(from, to);
    // One step: no window in which a name made meanwhile gets replaced.
    if (renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE) == 0) return 0;
    if (errno != EINVAL && errno != ENOSYS) return -1;
    // A file system without the flag: check, then rename.
    struct stat st;
    if (lstat(to, &st) == 0) {
        errno = EEXIST;
        return -1;
    }
    return rename(from, to);
}

int32_t os_rename(const char *from, const char *to)
{
    return os_rename2(from, to, 1);
}

int32_t os_set_attrib(const char *path, uint32_t attr)
{
    (void)path;
    (void)attr;
    return 0;
}

// ---- applying a status ----

int32_t os_set_file_fstat(os_file *f, const os_file_setstat *rec)
{
    PL_CHK_ASSERT(f && rec, -1);
    int32_t rc = 0;
    os_file_times t = times_of(rec);
    if (!os_file_set_times(f, &t)) {
        log_debug_eno("futime err: ");
        rc = -1;
    }
    // The owner goes before the mode: a change of owner clears the set-id
    // bits, and a file whose owner could not be set gets none.
    uint32_t mode = mode_to_apply(rec);
    if (!os_file_chown(f, rec->uid, rec->gid)) {
        log_debug_eno("fchown uid=%u gid=%u err: ", rec->uid, rec->gid);
        mode &= ~SETID_BITS;
        rc = -1;
    }
    if (!os_file_chmod(f, mode)) {
        log_debug_eno("fchmod mode=0x%x err: ", mode);
        rc = -1;
    }
    return rc;
}

int32_t os_set_file_lstat(const char *path, const os_file_setstat *rec)
{
    PL_CHK_ASSERT(path && rec, -1);
    return os_set_file_lstat_at(AT_FDCWD, path, rec);
}

int32_t os_set_file_lstat_at(int dir, const char *name, const os_file_setstat *rec)
{
    PL_CHK_ASSERT(name && rec, -1);
    int32_t rc = 0;
    os_file_times t = times_of(rec);
    struct timespec ts[2] = {timespec_or_omit(t.atime), timespec_or_omit(t.mtime)};
    if (utimensat(dir, name, ts, AT_SYMLINK_NOFOLLOW) != 0) {
        log_debug_eno("lutime [%s] err: ", name);
        rc = -1;
    }
    uint32_t mode = mode_to_apply(rec);
    if (fchownat(dir, name, rec->uid, rec->gid, AT_SYMLINK_NOFOLLOW) != 0) {
        log_debug_eno("lchown [%s] uid=%u gid=%u err: ", name, rec->uid, rec->gid);
        mode &= ~SETID_BITS;
        rc = -1;
    }
    if (fchmodat(dir, name, mode, AT_SYMLINK_NOFOLLOW) != 0) {
        log_debug_eno("lchmod [%s] mode=0x%x err: ", name, mode);
        rc = -1;
    }
    return rc;
}

// ---- creation ----

namespace
{

// Applies rec to the regular file just opened for writing as the local
// driver's handle h (taken over), named name; anything else that stood at
// the name is refused.
int32_t set_new_file(void *h, const char *name, const os_file_setstat *rec)
{
    if (!h) return -1;
    struct stat st;
    int fd = int(reinterpret_cast<intptr_t>(h) - 1);
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        os_local_file_exit(h);
        errno = EEXIST;
        return -1;
    }
    os_file *f = os_file_attach(&os_local_file_ops, h, name);
    if (!f) return -1;
    int32_t rc = os_set_file_fstat(f, rec);
    os_file_close(f);
    return rc;
}

} // namespace

int32_t os_create_file_or_dir(const char *path, const os_file_setstat *rec)
{
    PL_CHK_ASSERT(path && rec, -1);
    if ((rec->type & 0x1FF) == OS_FT_DIR) {
        if (os_mkdirs(path) != 0) return -1;
        return os_set_file_lstat(path, rec);
    }
    if ((rec->type & OS_FT_MARK_LINK) && (rec->type & OS_FT_MARK_JUNCTION)) {
        log_error("os_create_junction [%s]->[%s] error: not supported", path,
                  rec->link_target ? rec->link_target : "");
        os_set_verr(VERR_NOT_SUPPORTED);
        return -1;
    }
    // The entry made through the directory that holds it, as the form by
    // descriptor makes it.
    char name[NAME_BUF];
    if (!os_file_name_prepare(path, 0, name, sizeof name)) return -1;
    std::string text(name);
    size_t sl = text.rfind('/');
    std::string last = sl == std::string::npos ? text : text.substr(sl + 1);
    std::string parent = sl == std::string::npos ? std::string(".")
                         : sl == 0               ? std::string("/")
                                                 : text.substr(0, sl);
    if (last.empty() || last == "." || last == "..") {
        // A name that can only be a directory.
        errno = (rec->type & OS_FT_MARK_LINK) ? EEXIST : EISDIR;
        return -1;
    }
    os_unique_fd dir(open(parent.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!dir) return -1;
    return os_create_file_or_dir_at(dir.get(), last.c_str(), rec);
}

int32_t os_replace_at(int dir, const char *name, bool dirs, os_replace_proc make, void *user)
{
    PL_CHK_ASSERT(name && name[0] && make, -1);
    char tmp[32];
    for (int i = 0;; ++i) {
        if (i == UNIQUE_TRIES) {
            errno = EEXIST;
            return -1;
        }
        char rnd[17];
        pl_rand_alnum_str(rnd, sizeof rnd);
        snprintf(tmp, sizeof tmp, ".yxd_new_%s", rnd);
        if (make(dir, tmp, user) == 0) break;
        if (errno != EEXIST) return -1;
    }
    struct stat st;
    if (renameat(dir, tmp, dir, name) == 0) {
        // Two names of one file: the kernel's rename leaves both.
        if (fstatat(dir, tmp, &st, AT_SYMLINK_NOFOLLOW) == 0) unlinkat(dir, tmp, 0);
        return 0;
    }
    int eno = errno;
    if (dirs && (eno == EISDIR || eno == ENOTEMPTY || eno == EEXIST) &&
        fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode)) {
        // An empty directory gives its place: exchanged with the new entry
        // in one step and then removed; one that holds anything is put
        // back.
        if (renameat2(dir, tmp, dir, name, RENAME_EXCHANGE) == 0) {
            if (unlinkat(dir, tmp, AT_REMOVEDIR) == 0) return 0;
            renameat2(dir, tmp, dir, name, RENAME_EXCHANGE);
        } else if ((errno == EINVAL || errno == ENOSYS) && unlinkat(dir, name, AT_REMOVEDIR) == 0) {
            // A file system without the exchange: the empty directory
            // goes, and the new entry, made already, takes its free name.
            if (renameat(dir, tmp, dir, name) == 0) return 0;
            eno = errno;
        }
    }
    unlinkat(dir, tmp, 0);
    errno = eno;
    return -1;
}

namespace
{

struct new_link {
    const char *target;
    const os_file_setstat *rec;
};

int32_t make_link(int dir, const char *tmp, void *user)
{
    auto *l = static_cast<const new_link *>(user);
    if (symlinkat(l->target, dir, tmp) != 0) return -1;
    os_set_file_lstat_at(dir, tmp, l->rec);
    return 0;
}

int32_t make_file(int dir, const char *tmp, void *user)
{
    const std::string entry = os_fd_text(dir) + "/" + tmp;
    int flags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NONBLOCK;
    void *h = os_local_file_oopen_at(dir, tmp, flags, 0600);
    if (!h) return -1;
    if (set_new_file(h, entry.c_str(), static_cast<const os_file_setstat *>(user)) == 0) return 0;
    int eno = errno;
    unlinkat(dir, tmp, 0);
    // Never taken for a name in use: the entry was made.
    errno = eno == EEXIST ? EIO : eno;
    return -1;
}

} // namespace

int32_t os_create_file_or_dir_at(int dir, const char *name, const os_file_setstat *rec)
{
    PL_CHK_ASSERT(name && name[0] && rec, -1);
    const std::string entry = os_fd_text(dir) + "/" + name;
    struct stat st;
    if ((rec->type & 0x1FF) == OS_FT_DIR) {
        if (mkdirat(dir, name, 0755) != 0) {
            int eno = errno;
            if (eno != EEXIST || fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) != 0 ||
                !S_ISDIR(st.st_mode)) {
                errno = eno;
                return -1;
            }
        }
        return os_set_file_lstat_at(dir, name, rec);
    }
    // A link, or a regular file where anything but a regular file of one
    // name stands, is made beside the name and then renamed over it: what
    // stood there (an empty directory too) stays until the new entry is
    // whole, and stays for good when it cannot be made.
    if (rec->type & OS_FT_MARK_LINK) {
        const char *target = rec->link_target ? rec->link_target : "";
        if (rec->type & OS_FT_MARK_JUNCTION) {
            log_error("os_create_junction [%s]->[%s] error: not supported", name, target);
            os_set_verr(VERR_NOT_SUPPORTED);
            return -1;
        }
        new_link l{target, rec};
        if (os_replace_at(dir, name, true, make_link, &l) == 0) return 0;
        // A directory that holds entries keeps the name.
        if (errno == EISDIR || errno == ENOTEMPTY) errno = EEXIST;
        return -1;
    }
    if (fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
        (!S_ISREG(st.st_mode) || st.st_nlink > 1)) {
        if (os_replace_at(dir, name, true, make_file, const_cast<os_file_setstat *>(rec)) == 0)
            return 0;
        if (errno == ENOTEMPTY || errno == EEXIST) errno = EISDIR;
        return -1;
    }
    int flags = O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_NONBLOCK;
    return set_new_file(os_local_file_oopen_at(dir, name, flags, 0600), entry.c_str(), rec);
}

int32_t os_create_from_spec(const char *spec, const os_file_setstat *rec)
{
    PL_CHK_ASSERT(spec, -1);
    const char *items[3] = {};
    int64_t n = str_split_zz(spec, items, 3, nullptr);
    if (n == 1) return os_create_file_or_dir(items[0], rec);
    if (n >= 2 && !strcmp(items[1], "S")) {
        os_set_verr(VERR_NOT_SUPPORTED);
        return -1;
    }
    if (n == 3 && !strcmp(items[1], "X")) return os_lsetxattr(items[0], items[2], "", 0, 0);
    os_set_verr(VERR_INVALID_PARAMETER);
    return -1;
}

int32_t os_touch(const char *path)
{
    PL_CHK_ASSERT(path, -1);
    if (os_stat_type(path) == OS_FT_FILE) return 0;
    int32_t rc = os_mkdirs_parent(path);
    if (rc != 0) return rc;
    int fd = open(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) return -1;
    close(fd);
    return 0;
}

int32_t os_mknod(const char *path, uint32_t mode, uint64_t dev)
{
    PL_CHK_ASSERT(path, -1);
    return mknod(path, mode, dev_t(dev));
}

int32_t os_mkfifo(const char *path, uint32_t mode)
{
    PL_CHK_ASSERT(path, -1);
    return mkfifo(path, mode);
}

int32_t os_symlink(const char *target, const char *path)
{
    PL_CHK_ASSERT(target && path, -1);
    return symlink(target, path);
}

int32_t os_link(const char *existing, const char *path)
{
    PL_CHK_ASSERT(existing && path, -1);
    return link(existing, path);
}

os_file *os_file_create_unique(const char *prefix, char *out, size_t size)
{
    PL_CHK_ASSERT(prefix, nullptr);
    for (int i = 0; i < UNIQUE_TRIES; ++i) {
        char rnd[17];
        char name[NAME_BUF];
        pl_rand_alnum_str(rnd, sizeof rnd);
        if (str_sprintf_s(name, sizeof name, "%s_%s", prefix, rnd) < 0 || !name[0]) {
            errno = ENAMETOOLONG;
            return nullptr;
        }
        if (os_file *f = open_new_private(name)) {
            if (out && size) str_safecopy(out, size, name);
            return f;
        }
        if (unique_stop(errno)) return nullptr;
    }
    return nullptr;
}

int32_t os_file_create_temp(const char *dir, const char *ext, char *out, size_t size)
{
    PL_CHK_ASSERT(dir, -1);
    for (int i = 0; i < UNIQUE_TRIES; ++i) {
        char name[128];
        pl_rand_alnum_str(name, 16);
        // An extension that does not fit is refused, not cut.
        if (ext && ext[0] && ((ext[0] != '.' && str_safecat(name, sizeof name, ".") != 0) ||
                              str_safecat(name, sizeof name, ext) != 0)) {
            errno = ENAMETOOLONG;
            return -1;
        }
        char full[NAME_BUF];
        if (!path_join(full, sizeof full, dir, name) || !full[0]) {
            errno = ENAMETOOLONG;
            return -1;
        }
        if (os_file *f = open_new_private(full)) {
            if (out && size) str_safecopy(out, size, full);
            os_file_close(f);
            return 0;
        }
        if (unique_stop(errno)) return -1;
    }
    return -1;
}

// ---- links and the working directory ----

int32_t os_readlink_imp(const char *path, char *buf, size_t size)
{
    PL_CHK_ASSERT(path && buf && size, -1);
    ssize_t n = readlink(path, buf, size - 1);
    if (n < 0) return -1;
    buf[n] = '\0';
    return int32_t(n);
}

int32_t os_readlink(const char *path, char *buf, size_t size)
{
    return os_readlink_imp(path, buf, size);
}

int32_t os_readlink_abs(const char *path, char *out, size_t size)
{
    PL_CHK_ASSERT(path && out && size, -1);
    char target[NAME_BUF];
    if (os_readlink_imp(path, target, sizeof target) < 0) return -1;
    if (target[0] == '/') return str_safecopy(out, size, target) == 0 ? 0 : -1;
    char dir[NAME_BUF];
    str_safecopy(dir, sizeof dir, path);
    path_get_dir(dir);
    // A link without a directory part lies in the working directory.
    if (!dir[0]) return str_safecopy(out, size, target) == 0 ? 0 : -1;
    char joined[NAME_BUF];
    if (!path_join(joined, sizeof joined, dir, target) || !joined[0]) return -1;
    return str_safecopy(out, size, joined) == 0 ? 0 : -1;
}

char *realpath_mt(const char *base, const char *rel, char *out, size_t size)
{
    PL_CHK_ASSERT(out && size, out);
    PL_CHK_ASSERT(base && rel, out);
    char b[NAME_BUF], r[NAME_BUF];
    path_map_drive_buf(base, b, sizeof b);
    path_map_drive_buf(rel, r, sizeof r);
    if (!strcmp(r, ".")) {
        str_safecopy(out, size, b);
        return out;
    }
    if (!strcmp(r, "..")) {
        size_t len = strlen(b);
        while (len > 1 && b[len - 1] == '/')
            --len; // a trailing separator is no component
        while (len > 0 && b[len - 1] != '/')
            --len;
        if (len == 0) {
            str_safecopy(out, size, b[0] == '/' ? "/" : "");
            return out;
        }
        b[len] = '\0'; // keeps the separator before the removed component
        str_safecopy(out, size, b);
        return out;
    }
    path_resolve_map_drive(r, b, out, size);
    return out;
}

void os_cwd_mutex_init()
{
    if (!g_cwd_mutex) g_cwd_mutex = mutex_malloc();
}

void os_cwd_mutex_exit()
{
    os_mutex_free(g_cwd_mutex);
    g_cwd_mutex = nullptr;
}

char *os_realpath_in(const char *path, const char *dir, char *out, size_t size)
{
    PL_CHK_ASSERT(path && dir && out && size, out);
    std::unique_lock<std::mutex> fallback(g_cwd_fallback, std::defer_lock);
    os_mutex *m = g_cwd_mutex;
    if (m)
        os_mutex_lock(m);
    else
        fallback.lock();
    char cwd[NAME_BUF];
    // Without a way back the directory is not left at all.
    if (os_getcwd(cwd, sizeof cwd) && os_chdir(dir) == 0) {
        char real[NAME_BUF];
        os_realpath(path, real);
        str_safecopy(out, size, real);
        if (os_chdir(cwd) != 0) log_error_eno("chdir [%s] error: ", cwd);
    }
    if (m) os_mutex_unlock(m);
    return out;
}

char *os_cmdline_join(int32_t argc, char *const *argv, char *out, size_t size)
{
    PL_CHK_ASSERT(out && size, out);
    out[0] = '\0';
    PL_CHK_ASSERT(argv || argc <= 0, out);
    char line[NAME_BUF];
    if (str_argv_join(argc, argv, line, sizeof line) != 0) return out;
    str_safecopy(out, size, line);
    return out;
}
