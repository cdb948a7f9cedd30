// The client's path and handle commands: thin calls that send one ioctl
// sub-command with a tab-separated argument text.
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "libpal/log/log2.h"
#include "libpal/memory/mem.h"
#include "libpal/string/str_codec.h"
#include "libpal/string/str_tools.h"
#include "libyxd/client/qd_client.h"

namespace
{

constexpr size_t TEXT_SIZE = 4096;
constexpr size_t ESC_SIZE = 8192;

// Sends text (NULL: no data) as the ioctl sub-command on the object's fd.
int32_t send_text(yxd_cli *cli, uint64_t fd, int32_t cmd, const char *text)
{
    return yxd_cli_set_last_error(cli, cli_file_ioctl(cli, fd, cmd, text, text ? -1 : 0)) ? -1 : 0;
}

// Formats the argument and sends it. A text that does not fit is refused
// here: cut short it would name another path.
__attribute__((format(printf, 4, 5))) int32_t send_fmt(void *obj, int32_t cmd, size_t size,
                                                       const char *fmt, ...)
{
    uint64_t fd = 0;
    yxd_cli *cli = cli_get_ctx(obj, &fd);
    if (!cli) return -1;
    char *text = static_cast<char *>(os_malloc(size));
    if (!text) return yxd_cli_set_last_error(cli, CLI_NO_MEMORY) ? -1 : 0;
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(text, size, fmt, ap);
    va_end(ap);
    int32_t r = -1;
    if (n < 0 || static_cast<size_t>(n) >= size)
        ERRP_SET(cli->err, VERR_INVALID_PARAMETER, "argument text too long");
    else
        r = send_text(cli, fd, cmd, text);
    str_wipe(text);
    os_free(text);
    return r;
}

int32_t path_cmd(void *obj, int32_t cmd, const char *path)
{
    return path ? send_fmt(obj, cmd, TEXT_SIZE, "%s", path) : -1;
}

// The tab escape of text into a new allocation, or NULL (record set) when
// memory runs out or the escape exceeds limit bytes with its NUL.
char *escaped(yxd_cli *cli, const char *text, size_t limit)
{
    char *e = str_escape_tab(text ? text : "");
    if (!e) {
        yxd_cli_set_last_error(cli, CLI_NO_MEMORY);
        return nullptr;
    }
    if (strlen(e) >= limit) {
        os_free(e);
        ERRP_SET(cli->err, VERR_INVALID_PARAMETER, "argument text too long");
        return nullptr;
    }
    return e;
}

// The fields of a set-stat record as the stat texts carry them.
#define SETSTAT_FMT "%d\t%x\t%x\t%llx\t%llx\t%llx\t%u\t%u"
#define SETSTAT_ARGS(r)                                                                            \
    static_cast<int32_t>((r)->type), (r)->mode, (r)->alt_mode,                                     \
        static_cast<unsigned long long>((r)->ctime), static_cast<unsigned long long>((r)->mtime),  \
        static_cast<unsigned long long>((r)->atime), (r)->uid, (r)->gid

int32_t times_cmd(void *obj, int32_t cmd, const char *path, const os_file_times *t)
{
    if (!path || !t) return -1;
    return send_fmt(obj, cmd, TEXT_SIZE, "%s\t%llu\t%llu\t%llu\t%u\t%u\t%u", path,
                    static_cast<unsigned long long>(t->atime.sec),
                    static_cast<unsigned long long>(t->mtime.sec),
                    static_cast<unsigned long long>(t->ctime.sec), t->atime.nsec, t->mtime.nsec,
                    t->ctime.nsec);
}

bool gate(void *obj, const char *ver)
{
    yxd_cli *cli = cli_get_ctx(obj, nullptr);
    return cli && yxd_cli_ver_gate(cli, ver);
}

} // namespace

int32_t yxd_cli_mkdir(void *obj, const char *path)
{
    return path_cmd(obj, YXD_IOCTL_MKDIR, path);
}

int32_t yxd_cli_mkdirs(void *obj, const char *path)
{
    return path_cmd(obj, YXD_IOCTL_MKDIRS, path);
}

int32_t yxd_cli_remove(void *obj, const char *path)
{
    return path_cmd(obj, YXD_IOCTL_REMOVE, path);
}

int32_t yxd_cli_rmdir(void *obj, const char *path)
{
    return path_cmd(obj, YXD_IOCTL_RMDIR, path);
}

int32_t yxd_cli_remove2(void *obj, const char *path, uint8_t flag)
{
    if (!path || !gate(obj, "1.7.8")) return -1;
    return send_fmt(obj, YXD_IOCTL_REMOVE2, TEXT_SIZE, "%s\t%d", path, flag);
}

int32_t yxd_cli_rmdir2(void *obj, const char *path, uint8_t flag)
{
    if (!path || !gate(obj, "1.7.8")) return -1;
    return send_fmt(obj, YXD_IOCTL_RMDIR2, TEXT_SIZE, "%s\t%d", path, flag);
}

int32_t yxd_cli_access(void *obj, const char *path, uint32_t mode)
{
    return path ? send_fmt(obj, YXD_IOCTL_ACCESS, TEXT_SIZE, "%s\t%u", path, mode) : -1;
}

int32_t yxd_cli_mkdir2(void *obj, const char *path, uint32_t mode)
{
    return path ? send_fmt(obj, YXD_IOCTL_MKDIR2, TEXT_SIZE, "%s\t%u", path, mode) : -1;
}

int32_t yxd_cli_mknod(void *obj, const char *path, uint32_t mode, uint64_t dev)
{
    return path ? send_fmt(obj, YXD_IOCTL_MKNOD, TEXT_SIZE, "%s\t%u\t%llu", path, mode,
                           static_cast<unsigned long long>(dev))
                : -1;
}

int32_t yxd_cli_mkfifo(void *obj, const char *path, uint32_t mode)
{
    return path ? send_fmt(obj, YXD_IOCTL_MKFIFO, TEXT_SIZE, "%s\t%u", path, mode) : -1;
}

int32_t yxd_cli_link(void *obj, const char *existing, const char *new_name)
{
    if (!existing || !new_name) return -1;
    return send_fmt(obj, YXD_IOCTL_LINK, TEXT_SIZE, "%s\t%s", new_name, existing);
}

int32_t yxd_cli_symlink(void *obj, const char *target, const char *link)
{
    if (!target || !link) return -1;
    return send_fmt(obj, YXD_IOCTL_SYMLINK, TEXT_SIZE, "%s\t%s", link, target);
}

int32_t yxd_cli_set_attrib(void *obj, const char *path, uint32_t attrib)
{
    return path ? send_fmt(obj, YXD_IOCTL_SET_ATTRIB, TEXT_SIZE, "%s\t%u", path, attrib) : -1;
}

int32_t yxd_cli_rename(void *obj, const char *old_path, const char *new_path, uint8_t flag)
{
    if (!old_path || !new_path) return -1;
    return send_fmt(obj, YXD_IOCTL_RENAME, TEXT_SIZE, "%s\t%s\t%u", old_path, new_path, flag);
}

int32_t yxd_cli_truncate(void *obj, const char *path, int64_t len)
{
    return path ? send_fmt(obj, YXD_IOCTL_TRUNCATE, TEXT_SIZE, "%s\t%lli", path,
                           static_cast<long long>(len))
                : -1;
}

int32_t yxd_cli_utime(void *obj, const char *path, const os_file_times *t)
{
    return times_cmd(obj, YXD_IOCTL_UTIME, path, t);
}

int32_t yxd_cli_lutime(void *obj, const char *path, const os_file_times *t)
{
    return times_cmd(obj, YXD_IOCTL_LUTIME, path, t);
}

int32_t yxd_cli_chmod(void *obj, const char *path, uint32_t mode)
{
    return path ? send_fmt(obj, YXD_IOCTL_CHMOD, TEXT_SIZE, "%s\t%u", path, mode) : -1;
}

int32_t yxd_cli_lchmod(void *obj, const char *path, uint32_t mode)
{
    return path ? send_fmt(obj, YXD_IOCTL_LCHMOD, TEXT_SIZE, "%s\t%u", path, mode) : -1;
}

int32_t yxd_cli_chown(void *obj, const char *path, uint32_t uid, uint32_t gid)
{
    return path ? send_fmt(obj, YXD_IOCTL_CHOWN, TEXT_SIZE, "%s\t%u\t%u", path, uid, gid) : -1;
}

int32_t yxd_cli_lchown(void *obj, const char *path, uint32_t uid, uint32_t gid)
{
    return path ? send_fmt(obj, YXD_IOCTL_LCHOWN, TEXT_SIZE, "%s\t%u\t%u", path, uid, gid) : -1;
}

int32_t yxd_cli_set_name(yxd_cli_handle *h, const char *name, uint8_t flag)
{
    return name ? send_fmt(h, YXD_IOCTL_SET_NAME, TEXT_SIZE, "%s\t%u", name, flag) : -1;
}

int32_t yxd_cli_fchmod(yxd_cli_handle *h, uint32_t mode)
{
    return send_fmt(h, YXD_IOCTL_FCHMOD, TEXT_SIZE, "%u", mode);
}

int32_t yxd_cli_fchown(yxd_cli_handle *h, uint32_t uid, uint32_t gid)
{
    return send_fmt(h, YXD_IOCTL_FCHOWN, TEXT_SIZE, "%u\t%u", uid, gid);
}

int32_t yxd_cli_fclose_del(yxd_cli_handle *h, uint8_t flag)
{
    return send_fmt(h, YXD_IOCTL_FCLOSE_DEL, TEXT_SIZE, "%u", flag);
}

int32_t yxd_cli_set_file_fstat(yxd_cli_handle *h, const os_file_setstat *r)
{
    return r ? send_fmt(h, YXD_IOCTL_SET_FILE_FSTAT, TEXT_SIZE, SETSTAT_FMT, SETSTAT_ARGS(r)) : -1;
}

int32_t yxd_cli_set_file_lstat(yxd_cli_handle *h, const os_file_setstat *r)
{
    return r ? send_fmt(h, YXD_IOCTL_SET_FILE_LSTAT, TEXT_SIZE, SETSTAT_FMT, SETSTAT_ARGS(r)) : -1;
}

int32_t yxd_cli_set_file_stat(void *obj, const char *path, const os_file_setstat *r)
{
    yxd_cli *cli = cli_get_ctx(obj, nullptr);
    if (!cli || !path || !r) return -1;
    char *p = escaped(cli, path, ESC_SIZE);
    if (!p) return -1;
    int32_t ret = send_fmt(obj, YXD_IOCTL_SET_FILE_STAT, ESC_SIZE + 128, "%s\t" SETSTAT_FMT, p,
                           SETSTAT_ARGS(r));
    os_free(p);
    return ret;
}

int32_t yxd_cli_create_file_stat(void *obj, const char *path, const os_file_setstat *r)
{
    yxd_cli *cli = cli_get_ctx(obj, nullptr);
    if (!cli || !path || !r) return -1;
    char *p = escaped(cli, path, ESC_SIZE);
    char *l = p ? escaped(cli, r->link_target, ESC_SIZE) : nullptr;
    int32_t ret = -1;
    if (l)
        ret = send_fmt(obj, YXD_IOCTL_CREATE_FILE_STAT, 2 * ESC_SIZE + 128, "%s\t%s\t" SETSTAT_FMT,
                       p, l, SETSTAT_ARGS(r));
    os_free(p);
    os_free(l);
    return ret;
}

int32_t yxd_cli_create_file_stat2(void *obj, const char *list, const os_file_setstat *r)
{
    yxd_cli *cli = cli_get_ctx(obj, nullptr);
    if (!cli || !list || !r) return -1;
    // The double-NUL list is escaped as such first, then as one field.
    char zz[ESC_SIZE];
    if (list[0] && str_zz_end(list, TEXT_SIZE) < 0) {
        yxd_cli_set_last_error(cli, CLI_BAD_LIST);
        return -1;
    }
    str_escape_tab_zz_buf(list, TEXT_SIZE, zz, sizeof zz);
    if (strlen(zz) >= sizeof zz - 1) {
        ERRP_SET(cli->err, VERR_INVALID_PARAMETER, "argument text too long");
        return -1;
    }
    char *p = escaped(cli, zz, ESC_SIZE);
    char *l = p ? escaped(cli, r->link_target, ESC_SIZE) : nullptr;
    int32_t ret = -1;
    if (l)
        ret = send_fmt(obj, YXD_IOCTL_CREATE_FILE_STAT2, 2 * ESC_SIZE + 128, "%s\t%s\t" SETSTAT_FMT,
                       p, l, SETSTAT_ARGS(r));
    os_free(p);
    os_free(l);
    return ret;
}

int32_t yxd_cli_update(void *obj, bool force)
{
    uint64_t fd = 0;
    yxd_cli *cli = cli_get_ctx(obj, &fd);
    if (!cli) return -1;
    return send_text(cli, 0, YXD_IOCTL_UPDATE, force ? "force" : nullptr);
}
