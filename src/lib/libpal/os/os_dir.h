// Directories and listings: the directory object that reads one directory
// entry by entry into full records, the sorted breadth-first walk of the
// listing service, tree removal, the subdirectory probe, one-path records
// and the removal of old files.
#pragma once

#include <cstddef>
#include <cstdint>

#include "libpal/os/os_stat.h"

// Flags of the directory object.
enum : uint32_t {
    OS_DIR_F_LINK_ABS = 0x2,    // link targets made absolute
    OS_DIR_F_XATTR = 0x4,       // the xattr text is filled
    OS_DIR_F_SUBDIR = 0x20,     // directories holding a subdirectory get 0x1000
    OS_DIR_F_HASH = 0x40,       // content hashes of regular files and xattr values
    OS_DIR_F_NO_DIRS = 0x100,   // alone: only entries that are not directories
    OS_DIR_F_ONLY_DIRS = 0x200, // alone: only directories
    OS_DIR_F_MOUNT = 0x10000,   // directories on another device get 0x100 and link "."
};

// Marks of an entry's type besides OS_FT_MARK_LINK (a link, the low byte
// then its target's type; or, with OS_DIR_F_MOUNT, a mount point).
enum : uint32_t {
    OS_FT_MARK_SPARSE = 0x400,      // a regular file with fewer blocks than its size
    OS_FT_MARK_HAS_SUBDIR = 0x1000, // a directory that holds a subdirectory
};

// One entry; the directory object holds one and overwrites it on every read.
struct os_dirent {
    os_file_stat stat; // of the entry itself (not followed), with the type above
    // One line per extended attribute, "%s\t%s\t%lld" (name, "X", value
    // length), then "\t%s" with the value's hash when hashing, then "\n".
    // Names holding a tab, CR, LF or backslash are tab-escaped. NULL: none.
    char *xattr;
    char link[4096]; // target of a symbolic link; "." for a mount point
    char name[512];  // the entry's name, without its directory
    char hash[64];   // content hash text, when asked for
};

// True for a directory that is not a link or a mount point.
inline bool os_dirent_is_dir(const os_dirent *e)
{
    return (e->stat.type & 0x1FF) == OS_FT_DIR;
}

// Judges one entry of an open directory (its path, the entry's name, and
// whether it is a directory that is not a link) before its attributes are
// read or its contents hashed; false drops it from the reads.
using os_dir_accept_proc = bool (*)(const char *dir, const char *name, bool is_dir, void *user);

// Asked by os_readdir at every OS_DIR_CANCEL_EVERY-th raw entry, and by the
// sorted walks before each directory: true ends the read (NULL, errno
// ECANCELED; the next read goes on from there) or the walk. Its time is the
// reader's: it must be cheap.
using os_dir_cancel_proc = bool (*)(void *user);
constexpr uint32_t OS_DIR_CANCEL_EVERY = 256;

// What the open functions hand to os_opendir_imp.
struct os_dir_param {
    uint32_t flags;
    const char *path;
    const char *filter;    // "|"-separated glob patterns; NULL or "" for none (its text
                           // is kept; a read compiles it when it needs it)
    const char *hash_algo; // for OS_DIR_F_HASH (mfile_hash_init)
    int32_t hash_arg;      // size limit of the hashes
    // Descriptor + 1 of the directory, open for reading, that the object
    // reads (taken over by the open, also when it fails); path is then only
    // its name (os_dir_path, the judge's directory, absolute link targets).
    // 0: path is opened.
    int32_t dir_h;
};

struct os_dir;

// NULL, with errno from the failing step, when the directory cannot be
// opened (or the hash algorithm is unknown: EINVAL). A path that is a link
// is replaced by its target. Entries are read, their attributes and hashes
// taken relative to the open directory, never by joined path texts.
os_dir *os_opendir_imp(const os_dir_param *p);
os_dir *os_opendir(const char *path);
// Reads only the entries whose names match one of the "|"-separated glob
// patterns of filter (case-sensitive); NULL or "" for all entries.
os_dir *os_opendir_filter(const char *path, const char *filter);
os_dir *os_opendir2(const char *path, const char *filter, uint32_t flags);
os_dir *os_opendir_hash(const char *path, const char *filter, const char *algo, int32_t arg,
                        uint32_t flags);
// os_opendir2 of a directory already open for reading (fd, taken over also
// when the open fails), named path.
os_dir *os_opendir_fd(int fd, const char *path, const char *filter, uint32_t flags);
// The next accepted entry ("." and ".." included, unless the filter drops
// them), or NULL at the end (errno 0) or on a read failure. Valid until the
// next read or the close. An entry that vanished before its status could be
// read comes with only its name (type 0). The position counts every raw
// entry, filtered ones too. The first read after the open or after
// os_dir_free_compiled_filter compiles the filter; when memory for it runs
// out the read ends (NULL, errno ENOMEM), nothing read or skipped.
os_dirent *os_readdir(os_dir *dir);
// Frees the compiled form of the filter (only its text stays; the next
// read compiles it again): a server calls it when a request's reads end,
// so that an open directory holds no more than its pattern's text between
// requests.
void os_dir_free_compiled_filter(os_dir *dir);
// The bytes the compiled form of the filter holds now (0: none).
size_t os_dir_compiled_filter_bytes(const os_dir *dir);
// Sets (NULL: clears) the entry judge of an open directory.
void os_dir_set_accept(os_dir *dir, os_dir_accept_proc accept, void *user);
// Sets (NULL: clears) the cancel check of an open directory.
void os_dir_set_cancel(os_dir *dir, os_dir_cancel_proc cancel, void *user);
// To the position (raw entries); past the end the position stays there and
// the next read gives NULL. 0.
int32_t os_seekdir(os_dir *dir, uint64_t pos);
uint64_t os_telldir(os_dir *dir);
const char *os_dir_path(os_dir *dir);
// 1 when the open directory was removed (no name leads to it any more), 0
// when it stands, wherever it was moved; -1 (errno) when its status cannot
// be read. Asks the held descriptor, never the path text.
int32_t os_dir_removed(os_dir *dir);
int32_t os_closedir(os_dir *dir);

// 1 when the directory holds a subdirectory ("." and ".." aside; links and
// mount points are no subdirectories here), 0 when not, -1 when it cannot
// be opened.
int32_t os_dir_is_has_subdir(const char *path);
// The record of one path (not followed; one trailing separator ignored):
// flags OS_DIR_F_LINK_ABS and OS_DIR_F_SUBDIR apply. A link is 0x102,
// whatever its target. 0, or -1 when lstat fails.
int32_t os_ldirent(const char *path, uint32_t flags, os_dirent *out);
// The same for the entry name of the directory dir (a descriptor; O_PATH
// will do) whose path is dir_path (for absolute link targets).
int32_t os_ldirent_at(int dir, const char *dir_path, const char *name, uint32_t flags,
                      os_dirent *out);

// Walk events: (directory, event, status, item, user).
enum : int32_t {
    OS_LSDIR_BEGIN = 0,  // a directory is about to be listed; status 0, item NULL
    OS_LSDIR_FAILED = 1, // it could not be opened; status of errno, item NULL
    OS_LSDIR_ENTRY = 2,  // one entry; item the os_dirent
    OS_LSDIR_END = 3,    // its listing is finished; status of errno after the last read
    OS_LSDIR_DONE = 4,   // the sorted walk is finished; directory NULL, item a
                         // uint64_t count of subdirectories dropped for their length
    OS_LSDIR_PRUNE = -3, // returned for a directory entry: do not descend
};
using os_lsdir_proc = int32_t (*)(const char *dir, int32_t event, int32_t status, void *item,
                                  void *user);

// Breadth-first walk without recursion: each directory's entries are
// reported before any of its subdirectories is listed, the subdirectories
// first, then the rest, each group in byte order of the names. A
// subdirectory whose path would not fit 4096 bytes is reported, logged
// ("drop_long_dir=[%s/%s]") and counted instead of listed. 0.
int32_t os_lsdir_iterative_sort(const char *path, uint32_t flags, const char *algo, int32_t arg,
                                os_lsdir_proc proc, void *user);
// The same; accept (may be NULL) judges every entry with the walk's user
// value before it is read further, reported or entered.
int32_t os_lsdir_iterative_sort2(const char *path, uint32_t flags, const char *algo, int32_t arg,
                                 os_dir_accept_proc accept, os_lsdir_proc proc, void *user);
// The same below an open directory root (a descriptor; O_PATH will do)
// named path: every directory of the walk is opened below root by its path
// relative to it, never through a link or "..", so the walk stays in the
// tree it began in however the names change meanwhile. cancel (may be
// NULL) is asked with the walk's user value before each directory and
// while one is read: once it says so, the directory being read ends with
// the status of ECANCELED and the walk with its final event.
int32_t os_lsdir_iterative_sort_at(int root, const char *path, uint32_t flags, const char *algo,
                                   int32_t arg, os_dir_accept_proc accept,
                                   os_dir_cancel_proc cancel, os_lsdir_proc proc, void *user);
// Depth-first walk in directory order, without sorting, filters or hashes
// and without the final event. 0.
int32_t os_lsdir_iterative(const char *path, os_lsdir_proc proc, void *user);
// os_remove_tree.
int32_t os_lsdir(const char *path, void *arg1, void *arg2);
// Removes the tree at path. A path that is a link loses the link only; the
// walk opens every directory relative to its parent without following
// links and removes entries relative to the open directory, so nothing
// outside the tree is touched even when the tree changes meanwhile. 0, or
// -1 at the first entry that cannot be removed.
int32_t os_remove_tree(const char *path, void *arg1, void *arg2);
// Removes all but the last keep regular files (also through links) of the
// directory whose names match filter, in byte order of the names. 0, or -1
// when the directory cannot be opened.
int32_t os_dir_remove_old(const char *dir, const char *filter, int32_t keep);

// The canonical absolute path in out (at least 4096 bytes), "" when it
// cannot be resolved. Returns out.
char *os_realpath(const char *path, char *out);
char *os_realpath2(const char *path, char *out, uint32_t size, void *arg);
// cmp_str of the names of two os_dirent records: the order of listings.
int32_t os_dirent_cmp_name(const void *a, const void *b);
