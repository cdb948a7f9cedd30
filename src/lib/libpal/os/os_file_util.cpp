// Path-level file helpers.
#include "libpal/os/os_file_util.h"

#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

#include "libpal/comm/verr.h"
#include "libpal/os/assert.h"
#include "libpal/os/os_stat.h"
#include "libpal/os/posix/os_xattr.h"
#include "libpal/string/str_buf.h"
#include "libpal/string/str_codec.h"
#include "libpal/string/str_safe.h"

int os_fskip_bom(FILE *f)
{
    unsigned char bom[3];
    if (fread(bom, 1, 3, f) == 3 && bom[0] == 0xEF && bom[1] == 0xBB && bom[2] == 0xBF)
        return fseek(f, 3, SEEK_SET);
    return fseek(f, 0, SEEK_SET);
}

char *os_cat(const char *path)
{
    PL_CHK_ASSERT(path, nullptr);
    FILE *f = fopen(path, "re");
    if (!f) return nullptr;
    str_buf *b = str_buf_new();
    if (!b) {
        fclose(f);
        return nullptr;
    }
    os_fskip_bom(f);
    char block[4096 + 1];
    for (;;) {
        size_t n = fread(block, 1, 4096, f);
        block[n] = '\0';
        if (n && str_buf_cat(b, block) != 0) break;
        if (n < 4096) break;
    }
    fclose(f);
    return str_buf_detach(b);
}

uint32_t os_stat_type(const char *path)
{
    PL_CHK_ASSERT(path, 0);
    struct stat st;
    if (stat(path, &st) != 0) return 0;
    return os_mode_to_type(st.st_mode);
}

int32_t os_mkdir_owner(const char *path, uint32_t mode, uint32_t uid, uint32_t gid)
{
    PL_CHK_ASSERT(path, -1);
    if (os_stat_type(path) == OS_FT_DIR) return 0;
    if (mkdir(path, mode) != 0) return -1;
    if (uid != uint32_t(-1) && gid != uint32_t(-1)) return chown(path, uid, gid);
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

int32_t os_remove(const char *path)
{
    PL_CHK_ASSERT(path, -1);
    return remove(path);
}

int32_t os_remove2(const char *path, void *arg1, void *arg2)
{
    (void)arg1;
    (void)arg2;
    return os_remove(path);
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
