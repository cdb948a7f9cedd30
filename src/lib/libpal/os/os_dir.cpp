// Directories: the directory object.
#include "libpal/os/os_dir.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "libpal/memory/mem.h"
#include "libpal/os/assert.h"
#include "libpal/string/str_glob.h"
#include "libpal/string/str_safe.h"

struct os_dir {
    DIR *stream;
    uint32_t flags;
    int fd; // the directory opened read-only, held for the object's life
    char *filter;
    os_dirent ent;
    char *path;
    uint64_t dev;
    uint64_t pos; // raw entries read, "." and ".." included
};

os_dir *os_opendir(const char *path)
{
    PL_CHK_ASSERT(path, nullptr);
    auto *dir = static_cast<os_dir *>(os_malloc0(sizeof(os_dir)));
    if (!dir) return nullptr;
    dir->fd = -1;
    struct stat st;
    int eno = 0;
    dir->stream = opendir(path);
    if (!dir->stream)
        eno = errno;
    else if (stat(path, &st) != 0)
        eno = errno;
    else if ((dir->fd = open(path, O_RDONLY | O_CLOEXEC)) < 0)
        eno = errno;
    else if (!(dir->path = os_strdup(path)))
        eno = ENOMEM;
    if (eno) {
        os_closedir(dir);
        errno = eno;
        return nullptr;
    }
    dir->dev = st.st_dev;
    return dir;
}

os_dir *os_opendir2(const char *path, const char *filter, uint32_t flags)
{
    os_dir *dir = os_opendir(path);
    if (!dir) return nullptr;
    dir->flags = flags;
    if (filter && filter[0] && !(dir->filter = os_strdup(filter))) {
        os_closedir(dir);
        errno = ENOMEM;
        return nullptr;
    }
    return dir;
}

os_dir *os_opendir_filter(const char *path, const char *filter)
{
    return os_opendir2(path, filter, 0);
}

os_dirent *os_readdir(os_dir *dir)
{
    PL_CHK_ASSERT(dir, nullptr);
    errno = 0;
    os_free(dir->ent.xattr);
    dir->ent.xattr = nullptr;
    struct dirent *de;
    do {
        de = readdir(dir->stream);
        if (!de) return nullptr;
        ++dir->pos;
    } while (dir->filter && !pl_glob_match_list_cs(de->d_name, dir->filter));
    memset(&dir->ent, 0, sizeof(dir->ent));
    str_safecopy_trunc(dir->ent.name, sizeof(dir->ent.name), de->d_name);
    return &dir->ent;
}

uint64_t os_telldir(os_dir *dir)
{
    PL_CHK_ASSERT(dir, 0);
    return dir->pos;
}

const char *os_dir_path(os_dir *dir)
{
    PL_CHK_ASSERT(dir, nullptr);
    return dir->path;
}

int32_t os_closedir(os_dir *dir)
{
    if (!dir) return 0;
    os_free(dir->ent.xattr);
    if (dir->fd >= 0) close(dir->fd);
    if (dir->stream) closedir(dir->stream);
    os_free(dir->filter);
    os_free(dir->path);
    os_free(dir);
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
