// Directories and listings.
#include "libpal/os/os_dir.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "libpal/basic/pl_cmp.h"
#include "libpal/comm/posix/errno_map.h"
#include "libpal/hash/mfile_hash.h"
#include "libpal/memory/mem.h"
#include "libpal/memory/unique.h"
#include "libpal/os/assert.h"
#include "libpal/os/os_file_util.h"
#include "libpal/os/os_pathat.h"
#include "libpal/string/str_buf.h"
#include "libpal/string/str_codec.h"
#include "libpal/string/str_glob.h"
#include "libpal/string/str_safe.h"
#include "libpal/utils/path.h"
#include "libpal/log/log2.h"

struct os_dir {
    DIR *stream;
    uint32_t flags;
    int fd;          // the directory, held for the object's life; entries are read through it
    char *pattern;   // the filter's text, NULL for none
    pl_glob *filter; // its compiled form, made by a read, freed by os_dir_free_compiled_filter
    os_dirent ent;
    char *path;
    uint64_t dev;
    uint64_t pos; // raw entries read, "." and ".." included
    mfile_hash *hash;
    os_dir_accept_proc accept; // consulted before attributes and hashes
    void *accept_user;
    os_dir_cancel_proc cancel;
    void *cancel_user;
};

namespace
{

bool is_dot(const char *name)
{
    return name[0] == '.' && (!name[1] || (name[1] == '.' && !name[2]));
}

// Scans an open directory stream for a subdirectory by the entry types of
// the stream, asking the status only where the file system gives none.
int32_t stream_has_subdir(DIR *d)
{
    int32_t rc = 0;
    while (struct dirent *de = readdir(d)) {
        if (is_dot(de->d_name)) continue;
        if (de->d_type == DT_DIR) {
            rc = 1;
            break;
        }
        struct stat st;
        if (de->d_type == DT_UNKNOWN &&
            fstatat(dirfd(d), de->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode)) {
            rc = 1;
            break;
        }
    }
    return rc;
}

// The probe of os_dir_is_has_subdir on an entry of an open directory.
int32_t has_subdir_at(int parent, const char *name)
{
    int fd = openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return -1;
    DIR *d = fdopendir(fd);
    if (!d) {
        int eno = errno;
        close(fd);
        errno = eno;
        return -1;
    }
    int32_t rc = stream_has_subdir(d);
    closedir(d);
    return rc;
}

bool name_needs_escape(const char *name)
{
    return strpbrk(name, "\t\r\n\\") != nullptr;
}

// The attribute step of os_readdir. full names the entry through the
// directory's descriptor, so that the attribute calls (which never follow
// the entry itself) reach the entry that was listed.
void fill_attrs(os_dir *dir, const char *full, const struct stat &ls)
{
    os_dirent &e = dir->ent;
    const bool hashing = (dir->flags & OS_DIR_F_HASH) && dir->hash;
    if (hashing && (e.stat.type & 0x1FF) == OS_FT_FILE && ls.st_size > 0 &&
        uint64_t(ls.st_size) <= dir->hash->limit) {
        // Opened relative to the directory, not following a link and not
        // waiting on a FIFO, and only when it is still the file that was
        // listed: an entry swapped meanwhile is not hashed.
        int fd = openat(dir->fd, e.name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        struct stat fs;
        if (fd < 0) {
            str_sprintf_s(e.hash, sizeof e.hash, "E=%d", os_verr_get(errno));
        } else if (fstat(fd, &fs) == 0 && S_ISREG(fs.st_mode) && fs.st_ino == ls.st_ino &&
                   fs.st_dev == ls.st_dev) {
            mfile_hash_fd(dir->hash, fd, uint64_t(ls.st_size), e.hash, sizeof e.hash);
        }
        if (fd >= 0) close(fd);
    }

    ssize_t n = llistxattr(full, nullptr, 0);
    if (n <= 0) return;
    std::vector<char> names(size_t(n) + 1);
    n = llistxattr(full, names.data(), names.size() - 1);
    if (n <= 0) return;
    names[size_t(n)] = '\0';
    str_buf *b = str_buf_new();
    if (!b) return;
    for (const char *a = names.data(); a < names.data() + n; a += strlen(a) + 1) {
        if (!a[0]) continue;
        ssize_t vlen = lgetxattr(full, a, nullptr, 0);
        if (vlen < 0) continue;
        char *escaped = name_needs_escape(a) ? str_escape_tab(a) : nullptr;
        str_buf_printf(b, "%s\t%s\t%lld", escaped ? escaped : a, "X", static_cast<long long>(vlen));
        os_free(escaped);
        if (hashing) {
            char h[64] = "";
            mfile_hash_xattr(dir->hash, full, a, uint64_t(vlen), h, sizeof h);
            str_buf_printf(b, "\t%s", h);
        }
        str_buf_add_chr(b, '\n');
    }
    e.xattr = str_buf_detach(b); // NULL when nothing was listed
}

// Fills the record for one raw entry; false when the type filter drops it.
bool fill_entry(os_dir *dir, const char *name)
{
    os_dirent &e = dir->ent;
    memset(&e.stat, 0, sizeof e.stat);
    e.xattr = nullptr;
    e.link[0] = '\0';
    e.hash[0] = '\0';
    // A directory entry's name has at most NAME_MAX (255) bytes: it fits.
    str_safecopy_trunc(e.name, sizeof e.name, name);

    struct stat ls;
    if (fstatat(dir->fd, name, &ls, AT_SYMLINK_NOFOLLOW) != 0) // the name alone
        return !dir->accept || dir->accept(dir->path, name, false, dir->accept_user);
    uint32_t type = os_mode_to_type(ls.st_mode);
    if (S_ISLNK(ls.st_mode)) {
        ssize_t n = readlinkat(dir->fd, name, e.link, sizeof e.link - 1);
        e.link[n < 0 ? 0 : n] = '\0';
        if ((dir->flags & OS_DIR_F_LINK_ABS) && e.link[0] && e.link[0] != '/') {
            char abs[4096];
            if (path_join(abs, sizeof abs, dir->path, e.link)[0])
                memcpy(e.link, abs, strlen(abs) + 1);
        }
        struct stat ts;
        if (fstatat(dir->fd, name, &ts, 0) == 0) type = os_mode_to_type(ts.st_mode);
        type |= OS_FT_MARK_LINK;
    }
    // The type filter counts a link to a directory with the non-directories.
    const bool is_dir = (type & 0x1FF) == OS_FT_DIR;
    const uint32_t only = dir->flags & (OS_DIR_F_NO_DIRS | OS_DIR_F_ONLY_DIRS);
    if ((only == OS_DIR_F_ONLY_DIRS && !is_dir) || (only == OS_DIR_F_NO_DIRS && is_dir)) {
        e.link[0] = '\0';
        return false;
    }
    if (S_ISDIR(ls.st_mode)) {
        if ((dir->flags & OS_DIR_F_MOUNT) && uint64_t(ls.st_dev) != dir->dev) {
            type |= OS_FT_MARK_LINK;
            str_safecopy(e.link, sizeof e.link, ".");
        }
        if (dir->flags & OS_DIR_F_SUBDIR) {
            int32_t rc = has_subdir_at(dir->fd, name);
            if (rc < 0)
                LOG2_CALL_(LOG_LV_VERB | LOG_F_ERRNO,
                           "os_dir_is_has_subdir [%s/%s] err: ", dir->path, name);
            else if (rc == 1)
                type |= OS_FT_MARK_HAS_SUBDIR;
        }
    } else if (S_ISREG(ls.st_mode) && uint64_t(ls.st_blocks) * 512 < uint64_t(ls.st_size)) {
        type |= OS_FT_MARK_SPARSE;
    }
    os_file_stat_from_os(&ls, &e.stat);
    e.stat.type = type;
    // A refused entry is dropped before its attributes are read or hashed.
    if (dir->accept && !dir->accept(dir->path, name, (type & 0x1FF) == OS_FT_DIR, dir->accept_user)) {
        e.link[0] = '\0';
        return false;
    }

    if (dir->flags & (OS_DIR_F_XATTR | OS_DIR_F_HASH)) {
        char full[4096];
        int n = snprintf(full, sizeof full, "/proc/self/fd/%d/%s", dir->fd, name);
        if (n > 0 && size_t(n) < sizeof full) fill_attrs(dir, full, ls);
    }
    return true;
}

using mfile_hash_ptr = std::unique_ptr<mfile_hash, pl_closer<mfile_hash_exit>>;
using str_stack_in_place = std::unique_ptr<str_stack, pl_closer<str_stack_exit>>;

void close_parts(os_dir *dir)
{
    os_free(dir->ent.xattr);
    dir->ent.xattr = nullptr;
    if (dir->stream) closedir(dir->stream);
    if (dir->fd >= 0) close(dir->fd);
    mfile_hash_exit(dir->hash);
    pl_glob_free(dir->filter);
    os_free(dir->pattern);
    os_free(dir->path);
    os_free(dir);
}

} // namespace

os_dir *os_opendir_imp(const os_dir_param *p)
{
    PL_CHK_ASSERT(p && p->path, nullptr);
    os_unique_fd held(p->dir_h - 1); // the caller's descriptor is the listing's
    mfile_hash_ptr hash;
    if (p->flags & OS_DIR_F_HASH) {
        hash.reset(mfile_hash_init(p->hash_algo, p->hash_arg));
        if (!hash) {
            errno = EINVAL;
            return nullptr;
        }
    }
    auto *dir = static_cast<os_dir *>(os_malloc0(sizeof(os_dir)));
    if (!dir) {
        errno = ENOMEM;
        return nullptr;
    }
    dir->fd = held.release();
    dir->hash = hash.release();
    char path[4096];
    int eno = 0;
    if (str_safecopy(path, sizeof path, p->path) != 0) {
        eno = ENAMETOOLONG;
    } else {
        struct stat st;
        char target[4096];
        if (!p->dir_h && lstat(path, &st) == 0 && S_ISLNK(st.st_mode) &&
            os_readlink_abs(path, target, sizeof target) == 0)
            memcpy(path, target, strlen(target) + 1);
        int sfd = -1;
        if (!p->dir_h) dir->fd = open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (dir->fd < 0 ||
            fstat(dir->fd, &st) != 0 || (sfd = fcntl(dir->fd, F_DUPFD_CLOEXEC, 0)) < 0 ||
            !(dir->stream = fdopendir(sfd))) {
            eno = errno;
            if (sfd >= 0 && !dir->stream) close(sfd);
        } else if (!(dir->path = os_strdup(path)) ||
                   (p->filter && p->filter[0] && !(dir->pattern = os_strdup(p->filter)))) {
            eno = ENOMEM;
        } else {
            dir->dev = uint64_t(st.st_dev);
        }
    }
    if (eno) {
        close_parts(dir);
        errno = eno;
        return nullptr;
    }
    dir->flags = p->flags;
    return dir;
}

os_dir *os_opendir(const char *path)
{
    return os_opendir2(path, nullptr, 0);
}

os_dir *os_opendir_filter(const char *path, const char *filter)
{
    return os_opendir2(path, filter, 0);
}

os_dir *os_opendir2(const char *path, const char *filter, uint32_t flags)
{
    os_dir_param p = {flags & ~uint32_t(OS_DIR_F_HASH), path, filter, nullptr, 0, 0};
    return os_opendir_imp(&p);
}

os_dir *os_opendir_hash(const char *path, const char *filter, const char *algo, int32_t arg,
                        uint32_t flags)
{
    os_dir_param p = {flags, path, filter, algo, arg, 0};
    return os_opendir_imp(&p);
}

os_dir *os_opendir_fd(int fd, const char *path, const char *filter, uint32_t flags)
{
    if (fd < 0) return nullptr;
    os_dir_param p = {flags & ~uint32_t(OS_DIR_F_HASH), path, filter, nullptr, 0, fd + 1};
    return os_opendir_imp(&p);
}

os_dirent *os_readdir(os_dir *dir)
{
    PL_CHK_ASSERT(dir, nullptr);
    os_free(dir->ent.xattr);
    dir->ent.xattr = nullptr;
    dir->ent.link[0] = '\0';
    dir->ent.hash[0] = '\0';
    if (dir->pattern && !dir->filter && !(dir->filter = pl_glob_compile(dir->pattern, 0))) {
        // Never unfiltered: the read ends, and the next one tries again.
        log_error("os_readdir [%s]: no memory to compile the name pattern\n", dir->path);
        errno = ENOMEM;
        return nullptr;
    }
    for (;;) {
        if (dir->cancel && dir->pos && dir->pos % OS_DIR_CANCEL_EVERY == 0 &&
            dir->cancel(dir->cancel_user)) {
            errno = ECANCELED;
            return nullptr;
        }
        errno = 0;
        struct dirent *de = readdir(dir->stream);
        if (!de) return nullptr;
        ++dir->pos;
        if (dir->filter && !pl_glob_test(dir->filter, de->d_name)) continue;
        int eno = errno;
        bool keep = fill_entry(dir, de->d_name);
        errno = eno;
        if (keep) return &dir->ent;
    }
}

void os_dir_set_accept(os_dir *dir, os_dir_accept_proc accept, void *user)
{
    PL_CHK_ASSERT(dir, );
    dir->accept = accept;
    dir->accept_user = user;
}

void os_dir_set_cancel(os_dir *dir, os_dir_cancel_proc cancel, void *user)
{
    PL_CHK_ASSERT(dir, );
    dir->cancel = cancel;
    dir->cancel_user = user;
}

void os_dir_free_compiled_filter(os_dir *dir)
{
    PL_CHK_ASSERT(dir, );
    pl_glob_free(dir->filter);
    dir->filter = nullptr;
}

size_t os_dir_compiled_filter_bytes(const os_dir *dir)
{
    return dir ? pl_glob_bytes(dir->filter) : 0;
}

int32_t os_seekdir(os_dir *dir, uint64_t pos)
{
    PL_CHK_ASSERT(dir, -1);
    errno = 0;
    if (pos == dir->pos) return 0;
    if (pos < dir->pos) {
        rewinddir(dir->stream);
        dir->pos = 0;
    }
    for (uint64_t n = dir->pos; n < pos && readdir(dir->stream); ++n) {
    }
    dir->pos = pos;
    errno = 0;
    return 0;
}

uint64_t os_telldir(os_dir *dir)
{
    PL_CHK_ASSERT(dir, 0);
    return dir->pos;
}

int32_t os_dir_removed(os_dir *dir)
{
    struct stat st;
    if (!dir || fstat(dir->fd, &st) != 0) return -1;
    return st.st_nlink == 0 ? 1 : 0;
}

const char *os_dir_path(os_dir *dir)
{
    PL_CHK_ASSERT(dir, nullptr);
    return dir->path;
}

int32_t os_closedir(os_dir *dir)
{
    if (!dir) return 0;
    close_parts(dir);
    return 0;
}

int32_t os_dir_is_has_subdir(const char *path)
{
    PL_CHK_ASSERT(path, -1);
    DIR *d = opendir(path);
    if (!d) return -1;
    int32_t rc = stream_has_subdir(d);
    closedir(d);
    return rc;
}

int32_t os_ldirent(const char *path, uint32_t flags, os_dirent *out)
{
    PL_CHK_ASSERT(path && out, -1);
    memset(&out->stat, 0, sizeof out->stat);
    out->xattr = nullptr;
    out->link[0] = out->name[0] = out->hash[0] = '\0';
    char p[4096];
    if (str_safecopy(p, sizeof p, path) != 0) {
        errno = ENAMETOOLONG;
        return -1;
    }
    if (strlen(p) > 1) path_del_tail_sep(p);
    struct stat ls;
    if (lstat(p, &ls) != 0) return -1;
    os_file_stat_from_os(&ls, &out->stat);
    str_safecopy_trunc(out->name, sizeof out->name, path_basename(p));
    if (S_ISLNK(ls.st_mode)) {
        if (flags & OS_DIR_F_LINK_ABS)
            os_readlink_abs(p, out->link, sizeof out->link);
        else
            os_readlink_imp(p, out->link, sizeof out->link);
    } else if (S_ISDIR(ls.st_mode) && (flags & OS_DIR_F_SUBDIR)) {
        int32_t rc = os_dir_is_has_subdir(p);
        if (rc < 0)
            LOG2_CALL_(LOG_LV_VERB | LOG_F_ERRNO, "os_dir_is_has_subdir [%s] err: ", p);
        else if (rc == 1)
            out->stat.type |= OS_FT_MARK_HAS_SUBDIR;
    }
    return 0;
}

int32_t os_ldirent_at(int dir, const char *dir_path, const char *name, uint32_t flags,
                      os_dirent *out)
{
    PL_CHK_ASSERT(dir_path && name && out, -1);
    memset(&out->stat, 0, sizeof out->stat);
    out->xattr = nullptr;
    out->link[0] = out->name[0] = out->hash[0] = '\0';
    struct stat ls;
    if (fstatat(dir, name, &ls, AT_SYMLINK_NOFOLLOW) != 0) return -1;
    os_file_stat_from_os(&ls, &out->stat);
    str_safecopy_trunc(out->name, sizeof out->name, name);
    if (S_ISLNK(ls.st_mode)) {
        ssize_t n = readlinkat(dir, name, out->link, sizeof out->link - 1);
        out->link[n < 0 ? 0 : n] = '\0';
        if ((flags & OS_DIR_F_LINK_ABS) && out->link[0] && out->link[0] != '/') {
            char abs[4096];
            if (path_join(abs, sizeof abs, dir_path, out->link)[0])
                memcpy(out->link, abs, strlen(abs) + 1);
        }
    } else if (S_ISDIR(ls.st_mode) && (flags & OS_DIR_F_SUBDIR)) {
        int32_t rc = has_subdir_at(dir, name);
        if (rc < 0)
            LOG2_CALL_(LOG_LV_VERB | LOG_F_ERRNO, "os_dir_is_has_subdir [%s/%s] err: ", dir_path,
                       name);
        else if (rc == 1)
            out->stat.type |= OS_FT_MARK_HAS_SUBDIR;
    }
    return 0;
}

// ---- walks ----

namespace
{

// What the sorted walk keeps of one entry until it is reported.
struct walk_rec {
    os_file_stat st;
    os_unique_str xattr;
    std::string name;
    std::string link;
    std::string hash;
};

walk_rec take_rec(os_dirent *e)
{
    walk_rec r{e->stat, os_unique_str(e->xattr), e->name, e->link, e->hash};
    e->xattr = nullptr; // now the record's
    return r;
}

void to_dirent(const walk_rec &r, os_dirent *e)
{
    e->stat = r.st;
    e->xattr = r.xattr.get(); // still the record's
    // The texts came from these same fields (take_rec): they fit again.
    str_safecopy_trunc(e->link, sizeof e->link, r.link.c_str());
    str_safecopy_trunc(e->name, sizeof e->name, r.name.c_str());
    str_safecopy_trunc(e->hash, sizeof e->hash, r.hash.c_str());
}

int32_t status_of(int eno)
{
    return eno ? os_verr_get(eno) : 0;
}

} // namespace

int32_t os_lsdir_iterative_sort(const char *path, uint32_t flags, const char *algo, int32_t arg,
                                os_lsdir_proc proc, void *user)
{
    return os_lsdir_iterative_sort2(path, flags, algo, arg, nullptr, proc, user);
}

int32_t os_lsdir_iterative_sort2(const char *path, uint32_t flags, const char *algo, int32_t arg,
                                 os_dir_accept_proc accept, os_lsdir_proc proc, void *user)
{
    PL_CHK_ASSERT(path && proc, -1);
    int root = open(path, O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (root < 0) {
        // The failure is the first directory's: reported as the walk would.
        int eno = errno;
        proc(path, OS_LSDIR_BEGIN, 0, nullptr, user);
        log_error_eno("opendir [%s] eno=%u err: ", path, unsigned(eno));
        proc(path, OS_LSDIR_FAILED, status_of(eno), nullptr, user);
        uint64_t none = 0;
        proc(nullptr, OS_LSDIR_DONE, 0, &none, user);
        return 0;
    }
    int32_t rc =
        os_lsdir_iterative_sort_at(root, path, flags, algo, arg, accept, nullptr, proc, user);
    close(root);
    return rc;
}

int32_t os_lsdir_iterative_sort_at(int root, const char *path, uint32_t flags, const char *algo,
                                   int32_t arg, os_dir_accept_proc accept,
                                   os_dir_cancel_proc cancel, os_lsdir_proc proc, void *user)
{
    PL_CHK_ASSERT(path && proc && root >= 0, -1);
    const size_t root_len = strlen(path);
    os_unique<os_dirent> scratch(static_cast<os_dirent *>(os_malloc0(sizeof(os_dirent))));
    if (!scratch) return -1;
    std::deque<std::string> queue{path};
    std::vector<walk_rec> subs, others;
    uint64_t dropped = 0;
    auto by_name = [](const walk_rec &a, const walk_rec &b) { return a.name < b.name; };

    while (!queue.empty() && !(cancel && cancel(user))) {
        const std::string dir = std::move(queue.front());
        queue.pop_front();
        proc(dir.c_str(), OS_LSDIR_BEGIN, 0, nullptr, user);
        // Opened below the root by the part of its path past the root's.
        const char *rel = dir.c_str() + std::min(root_len, dir.size());
        while (*rel == '/')
            ++rel;
        int fd = os_open_beneath(root, rel, O_RDONLY | O_DIRECTORY);
        os_dir *d = nullptr;
        if (fd >= 0) {
            os_dir_param dp = {flags, dir.c_str(), nullptr, algo, arg, fd + 1};
            d = os_opendir_imp(&dp);
        }
        if (!d) {
            int eno = errno;
            log_error_eno("opendir [%s] eno=%u err: ", dir.c_str(), unsigned(eno));
            proc(dir.c_str(), OS_LSDIR_FAILED, status_of(eno), nullptr, user);
            continue;
        }
        if (accept) os_dir_set_accept(d, accept, user);
        if (cancel) os_dir_set_cancel(d, cancel, user);
        subs.clear();
        others.clear();
        while (os_dirent *e = os_readdir(d)) {
            if (is_dot(e->name)) continue;
            (os_dirent_is_dir(e) ? subs : others).push_back(take_rec(e));
        }
        const int eno = errno;
        const int32_t status = status_of(eno);
        if (eno == ECANCELED) {
            // What was read stays unreported: the walk ends here.
            proc(dir.c_str(), OS_LSDIR_END, status, nullptr, user);
            os_closedir(d);
            break;
        }
        std::sort(subs.begin(), subs.end(), by_name);
        std::sort(others.begin(), others.end(), by_name);

        for (walk_rec &r : subs) {
            to_dirent(r, scratch.get());
            if (proc(dir.c_str(), OS_LSDIR_ENTRY, 0, scratch.get(), user) != OS_LSDIR_PRUNE) {
                char sub[4096];
                if (path_join_imp(sub, sizeof sub, dir.c_str(), r.name.c_str())[0]) {
                    queue.emplace_back(sub);
                } else {
                    log_warn("drop_long_dir=[%s/%s]", dir.c_str(), r.name.c_str());
                    ++dropped;
                }
            }
        }
        for (walk_rec &r : others) {
            to_dirent(r, scratch.get());
            proc(dir.c_str(), OS_LSDIR_ENTRY, 0, scratch.get(), user);
        }
        proc(dir.c_str(), OS_LSDIR_END, status, nullptr, user);
        os_closedir(d);
    }
    proc(nullptr, OS_LSDIR_DONE, 0, &dropped, user);
    return 0;
}

int32_t os_lsdir_iterative(const char *path, os_lsdir_proc proc, void *user)
{
    PL_CHK_ASSERT(path && proc, -1);
    str_stack stack;
    const str_stack_in_place hold(&stack);
    if (str_stack_init(&stack, 0x1) != 0 || str_stack_push(&stack, path) != 0) return -1;
    while (os_unique_str popped{str_stack_pop(&stack)}) {
        char *dir = popped.get();
        proc(dir, OS_LSDIR_BEGIN, 0, nullptr, user);
        os_dir *d = os_opendir(dir);
        if (!d) {
            proc(dir, OS_LSDIR_FAILED, status_of(errno), nullptr, user);
            continue;
        }
        while (os_dirent *e = os_readdir(d)) {
            if (is_dot(e->name)) continue;
            int32_t rc = proc(dir, OS_LSDIR_ENTRY, 0, e, user);
            if (!os_dirent_is_dir(e) || rc == OS_LSDIR_PRUNE) continue;
            char sub[4096];
            if (path_join_imp(sub, sizeof sub, dir, e->name)[0])
                str_stack_push(&stack, sub);
            else
                log_warn("drop_long_dir=[%s/%s]", dir, e->name);
        }
        proc(dir, OS_LSDIR_END, status_of(errno), nullptr, user);
        os_closedir(d);
    }
    return 0;
}

int32_t os_lsdir(const char *path, void *arg1, void *arg2)
{
    return os_remove_tree(path, arg1, arg2);
}

int32_t os_remove_tree(const char *path, void *arg1, void *arg2)
{
    (void)arg1;
    (void)arg2;
    PL_CHK_ASSERT(path, -1);
    struct stat st;
    if (lstat(path, &st) != 0) return -1;
    if (S_ISLNK(st.st_mode)) return unlink(path); // the link, never what it names

    // One directory is open at a time. Going down opens the child relative
    // to its parent without following links; coming back up reopens ".."
    // and checks that it is still the parent the walk came from.
    struct frame {
        dev_t dev;
        ino_t ino;
        std::string name; // in its parent
        std::vector<std::string> subdirs;
        bool listed;
    };
    os_unique_fd fd(open(path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) return -1;
    if (fstat(fd.get(), &st) != 0) return -1;
    std::vector<frame> stack;
    stack.push_back({st.st_dev, st.st_ino, "", {}, false});
    auto fail = []() {
        if (!errno) errno = EIO;
        return -1;
    };
    for (;;) {
        frame &top = stack.back();
        if (!top.listed) {
            os_unique_fd lfd(fcntl(fd.get(), F_DUPFD_CLOEXEC, 0));
            DIR *d = lfd ? fdopendir(lfd.get()) : nullptr;
            if (!d) return fail();
            lfd.release(); // now the stream's
            rewinddir(d);
            int eno = 0;
            for (;;) {
                errno = 0;
                struct dirent *de = readdir(d);
                if (!de) {
                    eno = errno;
                    break;
                }
                if (is_dot(de->d_name)) continue;
                bool sub = de->d_type == DT_DIR;
                struct stat es;
                if (de->d_type == DT_UNKNOWN &&
                    fstatat(fd.get(), de->d_name, &es, AT_SYMLINK_NOFOLLOW) == 0)
                    sub = S_ISDIR(es.st_mode);
                if (!sub && unlinkat(fd.get(), de->d_name, 0) != 0) {
                    if (errno == EISDIR) {
                        sub = true;
                    } else if (errno != ENOENT) {
                        eno = errno;
                        break;
                    }
                }
                if (sub) top.subdirs.emplace_back(de->d_name);
            }
            closedir(d);
            if (eno) {
                errno = eno;
                return fail();
            }
            top.listed = true;
        }
        if (!top.subdirs.empty()) {
            std::string name = std::move(top.subdirs.back());
            top.subdirs.pop_back();
            os_unique_fd cfd(
                openat(fd.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            if (!cfd) {
                if (errno == ENOENT) continue; // gone meanwhile
                if (errno == ENOTDIR || errno == ELOOP) {
                    // Replaced by a file or a link: that entry itself goes.
                    if (unlinkat(fd.get(), name.c_str(), 0) != 0 && errno != ENOENT) return fail();
                    continue;
                }
                return fail();
            }
            if (fstat(cfd.get(), &st) != 0) return fail();
            fd = std::move(cfd);
            stack.push_back({st.st_dev, st.st_ino, std::move(name), {}, false});
            continue;
        }
        // Everything below this directory is gone: remove it from its parent.
        if (stack.size() == 1) {
            fd.reset();
            return rmdir(path);
        }
        os_unique_fd pfd(openat(fd.get(), "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (!pfd) return fail();
        const frame &parent = stack[stack.size() - 2];
        if (fstat(pfd.get(), &st) != 0 || st.st_dev != parent.dev || st.st_ino != parent.ino) {
            errno = ESTALE; // the tree was moved while it was removed
            return fail();
        }
        fd = std::move(pfd);
        if (unlinkat(fd.get(), top.name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT)
            return fail();
        stack.pop_back();
    }
}

int32_t os_dir_remove_old(const char *dir, const char *filter, int32_t keep)
{
    PL_CHK_ASSERT(dir, -1);
    os_dir *d = os_opendir_filter(dir, filter);
    if (!d) return -1;
    std::vector<std::string> names;
    while (os_dirent *e = os_readdir(d))
        if (!is_dot(e->name) && (e->stat.type & 0xFF) == OS_FT_FILE) names.emplace_back(e->name);
    os_closedir(d);
    if (keep < 0) keep = 0;
    if (names.size() > size_t(keep)) {
        std::sort(names.begin(), names.end());
        for (size_t i = 0; i < names.size() - size_t(keep); ++i) {
            char full[4096];
            if (path_join(full, sizeof full, dir, names[i].c_str())[0])
                os_remove_path(full, nullptr);
        }
    }
    return 0;
}

char *os_realpath(const char *path, char *out)
{
    PL_CHK_ASSERT(out, out);
    out[0] = '\0';
    PL_CHK_ASSERT(path, out);
    char *r = realpath(path, nullptr);
    if (!r) return out;
    str_safecopy(out, 4096, r);
    free(r);
    return out;
}

char *os_realpath2(const char *path, char *out, uint32_t size, void *arg)
{
    (void)size;
    (void)arg;
    return os_realpath(path, out);
}

int32_t os_dirent_cmp_name(const void *a, const void *b)
{
    PL_CHK_ASSERT(a && b, 0);
    return cmp_str(static_cast<const os_dirent *>(a)->name,
                   static_cast<const os_dirent *>(b)->name);
}
