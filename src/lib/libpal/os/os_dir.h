// Directories: the directory object that reads one directory entry by entry.
#pragma once

#include <cstdint>

// One entry; the directory object holds one and overwrites it on every read.
// TODO: the entry's status record goes first here once file status is in.
struct os_dirent {
    char *xattr;     // extended-attribute listing, or NULL
    char link[4096]; // target of a symbolic link; else empty
    char name[512];  // the entry's name, without its directory
    char hash[64];   // content hash text, when asked for
};

struct os_dir;

// NULL, with errno from the failing step, when the directory cannot be opened.
os_dir *os_opendir(const char *path);
// Reads only the entries whose names match one of the "|"-separated glob
// patterns of filter (case-sensitive); NULL or "" for all entries.
os_dir *os_opendir_filter(const char *path, const char *filter);
os_dir *os_opendir2(const char *path, const char *filter, uint32_t flags);
// The next entry ("." and ".." included, unless the filter drops them), or
// NULL at the end (errno 0) or on a read failure. Valid until the next read
// or the close. The position counts every raw entry, filtered ones too.
os_dirent *os_readdir(os_dir *dir);
// Raw entries read so far.
uint64_t os_telldir(os_dir *dir);
const char *os_dir_path(os_dir *dir);
int32_t os_closedir(os_dir *dir);

// The canonical absolute path in out (at least 4096 bytes), "" when it
// cannot be resolved. Returns out.
char *os_realpath(const char *path, char *out);
