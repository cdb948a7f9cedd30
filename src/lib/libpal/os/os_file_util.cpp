// Path-level file helpers.
#include "libpal/os/os_file_util.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "libpal/comm/verr.h"
#include "libpal/hash/hash_misc.h"
#include "libpal/memory/unique.h"
#include "libpal/os/assert.h"
#include "libpal/os/os_file.h"
#include "libpal/os/os_stat.h"
#include "libpal/os/posix/os_wrappers.h"
#include "libpal/os/posix/os_xattr.h"
#include "libpal/os/sysinfo.h"
#include "libpal/string/str_buf.h"
#include "libpal/string/str_codec.h"
#include "libpal/string/str_ptr.h"
#include "libpal/string/str_safe.h"
#include "libpal/string/str_size.h"
#include "libpal/utils/path.h"
#include "libpal/log/log2.h"

namespace
{

// fclose that keeps the first failure: 0 when both the stream was clean and
// the close succeeded.
int32_t finish_write(FILE *f, bool ok)
{
    ok = ok && !ferror(f);
    int eno = errno;
    if (fclose(f) != 0) return -1;
    errno = eno;
    return ok ? 0 : -1;
}

int32_t write_whole(const char *path, const void *buf, size_t len, const char *mode)
{
    os_mkdirs_parent(path);
    FILE *f = os_fopen(path, mode);
    if (!f) return -1;
    bool ok = len && fwrite(buf, len, 1, f) == 1;
    return finish_write(f, ok);
}

} // namespace

// ---- reading whole files ----

void *os_file_read_all_imp(const char *path, uint32_t max, size_t *len, bool text)
{
    if (len) *len = 0;
    PL_CHK_ASSERT(path, nullptr);
    os_unique_stdio f(os_fopen(path, "rbe"));
    if (!f) return nullptr;
    str_buf_ptr b(str_buf_new());
    if (!b) return nullptr;
    bool ok = true;
    uint64_t total = 0;
    char block[4096];
    while (max == UINT32_MAX || total < max) {
        size_t want = sizeof block;
        if (max != UINT32_MAX && max - total < want) want = size_t(max - total);
        size_t n = fread(block, 1, want, f.get());
        if (n && str_buf_append(b.get(), block, n) != 0) {
            ok = false;
            break;
        }
        total += n;
        if (n < want) break;
    }
    if (ferror(f.get())) ok = false;
    int eno = errno;
    f.reset();
    if (ok && text && str_buf_append(b.get(), "", 1) != 0) ok = false;
    if (!ok) {
        b.reset();
        errno = eno ? eno : EIO;
        return nullptr;
    }
    size_t got = b->len;
    void *data = str_buf_detach(b.release());
    if (len && data) *len = got;
    return data;
}

void *os_file_read_all(const char *path, size_t *len)
{
    return os_file_read_all_imp(path, UINT32_MAX, len, false);
}

char *os_file_read_text(const char *path)
{
    return static_cast<char *>(os_file_read_all_imp(path, UINT32_MAX, nullptr, true));
}

void *os_file_read_max(const char *path, uint32_t max, size_t *len)
{
    return os_file_read_all_imp(path, max, len, false);
}

char *os_file_read_text_max(const char *path, uint32_t max)
{
    return static_cast<char *>(os_file_read_all_imp(path, max, nullptr, true));
}

int os_fskip_bom(FILE *f)
{
    unsigned char bom[3];
    if (fread(bom, 1, 3, f) == 3 && bom[0] == 0xEF && bom[1] == 0xBB && bom[2] == 0xBF)
        return fseek(f, 3, SEEK_SET);
    return fseek(f, 0, SEEK_SET);
}

size_t os_fwrite_bom(FILE *f)
{
    PL_CHK_ASSERT(f, 0);
    return fwrite("\xEF\xBB\xBF", 3, 1, f);
}

char *os_cat(const char *path)
{
    PL_CHK_ASSERT(path, nullptr);
    os_unique_stdio f(fopen(path, "re"));
    if (!f) return nullptr;
    str_buf_ptr b(str_buf_new());
    if (!b) return nullptr;
    os_fskip_bom(f.get());
    char block[4096 + 1];
    bool ok = true;
    for (;;) {
        size_t n = fread(block, 1, 4096, f.get());
        block[n] = '\0';
        if (n && str_buf_cat(b.get(), block) != 0) {
            ok = false;
            break;
        }
        if (n < 4096) break;
    }
    // A read error is no end of the file.
    if (ferror(f.get())) ok = false;
    int eno = errno;
    f.reset();
    if (!ok) {
        b.reset();
        errno = eno ? eno : EIO;
        return nullptr;
    }
    return str_buf_detach(b.release());
}

// ---- writing whole files ----

int32_t os_file_write_str(const char *path, const char *text)
{
    PL_CHK_ASSERT(path && text, -1);
    return write_whole(path, text, strlen(text), "we");
}

int32_t os_file_write_bin(const char *path, const void *buf, size_t len)
{
    PL_CHK_ASSERT(path && (buf || !len), -1);
    return write_whole(path, buf, len, "wbe");
}

int32_t os_file_copy(const char *src, const char *dst)
{
    PL_CHK_ASSERT(src && dst, -1);
    os_unique_stdio in(os_fopen(src, "rbe"));
    if (!in) return -1;
    char target[4096];
    if (path_has_tail_sep(dst)) {
        if (!path_join(target, sizeof target, dst, path_basename(src))[0]) {
            errno = ENAMETOOLONG;
            return -1;
        }
    } else if (str_safecopy(target, sizeof target, dst) != 0) {
        errno = ENAMETOOLONG;
        return -1;
    }
    os_mkdirs_parent(target);
    // Opened without truncation first: the destination is emptied only
    // once it is known not to be the source itself.
    os_unique_fd fd(open(target, O_WRONLY | O_CREAT | O_CLOEXEC, 0666));
    struct stat si, so;
    if (fd && fstat(fileno(in.get()), &si) == 0 && fstat(fd.get(), &so) == 0 &&
        si.st_dev == so.st_dev && si.st_ino == so.st_ino) {
        fd.reset();
        in.reset();
        os_set_verr(VERR_INVALID_PARAMETER);
        return -1;
    }
    FILE *out = fd && ftruncate(fd.get(), 0) == 0 ? fdopen(fd.get(), "wb") : nullptr;
    if (!out) {
        int eno = errno;
        fd.reset();
        in.reset();
        errno = eno;
        return -1;
    }
    fd.release(); // now the stream's
    char block[4096];
    bool ok = true;
    for (;;) {
        size_t n = fread(block, 1, sizeof block, in.get());
        if (n && fwrite(block, 1, n, out) != n) {
            ok = false;
            break;
        }
        if (n < sizeof block) {
            if (ferror(in.get())) ok = false;
            break;
        }
    }
    int eno = errno;
    in.reset();
    errno = eno;
    return finish_write(out, ok);
}

int32_t os_file_touch_now(const char *path)
{
    PL_CHK_ASSERT(path, -1);
    if (os_stat_type(path) != OS_FT_FILE) os_touch(path);
    os_file *f = os_file_open(path, 0);
    if (!f) return -1;
    os_file_times t = {};
    t.atime.sec = t.mtime.sec = t.ctime.sec = time(nullptr);
    bool ok = os_file_set_times(f, &t);
    os_file_close(f);
    return ok ? 0 : -1;
}

int32_t os_file_create_empty(const char *path)
{
    PL_CHK_ASSERT(path, -1);
    os_mkdirs_parent(path);
    int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return -1;
    return close(fd) == 0 ? 0 : -1;
}

// ---- path tests ----

uint32_t os_stat_type(const char *path)
{
    PL_CHK_ASSERT(path, 0);
    struct stat st;
    if (stat(path, &st) != 0) return 0;
    return os_mode_to_type(st.st_mode);
}

bool os_is_file(const char *path)
{
    return os_stat_type(path) == OS_FT_FILE;
}

bool os_is_dir(const char *path)
{
    return os_stat_type(path) == OS_FT_DIR;
}

char *os_path_copy(const char *src, char *dst, size_t size)
{
    PL_CHK_ASSERT(src && dst && size, dst);
    str_safecopy(dst, size, src);
    return dst;
}

// ---- directories ----

int32_t os_mkdir_owner(const char *path, uint32_t mode, uint32_t uid, uint32_t gid)
{
    PL_CHK_ASSERT(path, -1);
    if (os_stat_type(path) == OS_FT_DIR) return 0;
    if (mkdir(path, mode) != 0) return -1;
    // The new directory itself, never what a link put in its place leads to.
    if (uid != uint32_t(-1) && gid != uint32_t(-1)) return lchown(path, uid, gid);
    return 0;
}

int32_t os_mkdir2(const char *path, uint32_t mode)
{
    return os_mkdir_owner(path, mode, uint32_t(-1), uint32_t(-1));
}

int32_t os_mkdir(const char *path)
{
    return os_mkdir2(path, 0755);
}

int32_t os_mkdirs(const char *path)
{
    PL_CHK_ASSERT(path, -1);
    char buf[4096];
    if (str_safecopy(buf, sizeof buf, path) != 0) return -1;
    for (char *p = buf + 1; *p; ++p) {
        if (*p != '/' && *p != '\\') continue;
        *p = '\0';
        if (access(buf, F_OK) != 0) os_mkdir(buf);
        *p = '/';
    }
    return os_mkdir(buf);
}

int32_t os_mkdirs_parent(const char *path)
{
    PL_CHK_ASSERT(path, -1);
    char buf[4096];
    if (str_safecopy(buf, sizeof buf, path) != 0) return -1;
    char *cut = nullptr;
    for (char *p = buf; *p; ++p)
        if (*p == '/' || *p == '\\') cut = p;
    if (!cut) return -1;
    if (cut == buf) return 0; // the root
    *cut = '\0';
    return os_mkdirs(buf);
}

int32_t os_rmdir(const char *path)
{
    PL_CHK_ASSERT(path, -1);
    return rmdir(path);
}

int32_t os_rmdir2(const char *path, void *arg1, void *arg2)
{
    (void)arg1;
    (void)arg2;
    return os_rmdir(path);
}

// ---- removal ----

int32_t os_unlink(const char *path)
{
    PL_CHK_ASSERT(path, -1);
    return unlink(path);
}

int32_t os_remove(const char *path)
{
    PL_CHK_ASSERT(path, -1);
    return remove(path);
}

int32_t os_remove_path(const char *path, void *arg)
{
    (void)arg;
    return os_remove(path);
}

int32_t os_remove2(const char *path, void *arg1, void *arg2)
{
    (void)arg1;
    (void)arg2;
    return os_remove(path);
}

int32_t os_remove_any(const char *path)
{
    PL_CHK_ASSERT(path, -1);
    if (remove(path) == 0) return 0;
    return rmdir(path);
}

int32_t os_remove_spec_imp(const char *spec)
{
    PL_CHK_ASSERT(spec, -1);
    const char *items[3] = {};
    int64_t n = str_split_zz(spec, items, 3, nullptr);
    if (n < 1) {
        os_set_verr(VERR_INVALID_PARAMETER);
        return -1;
    }
    if (n == 1) return os_remove(items[0]);
    if (!strcmp(items[1], "X")) return os_lrmxattr(items[0], n > 2 ? items[2] : "");
    os_set_verr(VERR_NOT_SUPPORTED);
    return -1;
}

int32_t os_remove_spec(const char *spec, uint32_t plain)
{
    PL_CHK_ASSERT(spec, -1);
    if (plain & 0xFF) return os_remove(spec);
    return os_remove_spec_imp(spec);
}

int32_t os_remove_zz(const char *spec, uint32_t plain)
{
    PL_CHK_ASSERT(spec, -1);
    int64_t n = spec[0] ? str_split_zz(spec, nullptr, 3, nullptr) : 0;
    if (n < 1) {
        os_set_verr(VERR_INVALID_PARAMETER);
        return -1;
    }
    return os_remove_spec(spec, n == 1 ? plain : 0);
}

// ---- space and sparse checks ----

int32_t os_file_save_space_check(const char *path, uint64_t size)
{
    PL_CHK_ASSERT(path, -1);
    if (size > uint64_t(INT64_MAX)) {
        errno = EFBIG;
        return -1;
    }
    int fd = open(path, O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return -1;
    struct stat st;
    int32_t rc = 0;
    if (fstat(fd, &st) != 0) {
        rc = -1;
    } else if (uint64_t(st.st_size) < size) {
        if (ftruncate(fd, off_t(size)) != 0)
            rc = -1;
        else if (ftruncate(fd, st.st_size) != 0)
            log_error_eno("ftruncate error:");
    }
    int eno = errno;
    close(fd);
    errno = eno;
    return rc;
}

int32_t os_disk_free_check(const char *path, uint64_t size, char *msg)
{
    PL_CHK_ASSERT(path && msg, -1);
    msg[0] = '\0';
    char dir[4096];
    if (str_safecopy(dir, sizeof dir, path) != 0) return -1;
    path_get_dir(dir);
    if (!dir[0]) str_safecopy(dir, sizeof dir, ".");
    os_vol_info info;
    memset(&info, 0, sizeof info);
    if (get_popen_val(dir, &info) != 0) return -1;
    if (info.free_bytes >= size) return 0;
    char have[32], need[32];
    str_size_text_buf(info.free_bytes, 0, have, sizeof have);
    str_size_text_buf(size, 0, need, sizeof need);
    str_sprintf_s2(msg, 4096, "%s free=[%s] ", dir, have);
    strcat_printf2(msg, 4096, " need=[%s] not enough space", need);
    return 1;
}

int32_t os_sparse_probe(const char *path)
{
    PL_CHK_ASSERT(path, -1);
    struct stat st;
    bool is_dir = false;
    if (stat(path, &st) == 0) {
        if (S_ISREG(st.st_mode) && uint64_t(st.st_blocks) * 512 < uint64_t(st.st_size)) return 1;
        is_dir = S_ISDIR(st.st_mode);
    }
    // A scratch file of a new name, created exclusively so that nothing
    // planted under that name is followed or truncated.
    char scratch[PATH_BUF_SIZE];
    os_unique_fd fd;
    for (int tries = 0; tries < 16 && !fd; ++tries) {
        if (is_dir) {
            char guid[PL_GUID_MAX_STR], name[PL_GUID_MAX_STR + 16];
            guid_new_str(guid, sizeof guid);
            str_sprintf_s(name, sizeof name, ".sparse.%s", guid);
            path_join(scratch, sizeof scratch, path, name);
        } else {
            path_set_guid_name(path, scratch);
        }
        if (!scratch[0]) {
            errno = ENAMETOOLONG;
            return -1;
        }
        fd.reset(open(scratch, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (!fd && errno != EEXIST) return -1;
    }
    if (!fd) return -1;
    int32_t rc = -1;
    if (lseek(fd.get(), 0x4000, SEEK_SET) == 0x4000 && write(fd.get(), "x", 1) == 1) {
        // The blocks are counted once the close has written them out.
        if (close(fd.release()) == 0 && stat(scratch, &st) == 0)
            rc = uint64_t(st.st_blocks) * 512 < uint64_t(st.st_size) ? 1 : 0;
    }
    fd.reset();
    unlink(scratch);
    return rc;
}

bool os_sparse_support(const char *path)
{
    return os_sparse_probe(path) == 1;
}
