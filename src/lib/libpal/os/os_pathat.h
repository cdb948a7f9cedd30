// Paths resolved without letting the kernel follow a link: the directory
// that holds a path's last entry is held open, every link on the way is
// read and its target walked the same way, and the entry is then reached
// relative to that directory. A caller that judges the real path of what
// was resolved (its canonical text) and acts through the held directory
// acts on exactly the object it judged, however the names on the way
// change meanwhile.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "libpal/memory/unique.h"

struct os_file;
struct os_file_setstat;
struct os_file_stat;
struct os_file_times;

// Bits of os_pathat_resolve.
enum : uint32_t {
    // A last entry that is a link is followed (its target resolved the same
    // way, up to 40 links in all): the result names what the link leads to.
    // Without it the entry itself is the result, whatever it is.
    OS_PATHAT_FOLLOW = 0x1,
};

// A resolved path. The descriptors are O_PATH ones and close with the
// record.
struct os_pathat {
    // The directory that holds the entry; none when a directory on the way
    // is missing (err then tells why).
    os_unique_fd dir;
    // The entry's name in dir: one component, never "." or "..", except
    // "." for the root directory itself.
    std::string name;
    // The entry itself (without following it), when it exists.
    os_unique_fd obj;
    // The real path of the entry: the text of dir as the walk reached it
    // (each link replaced by its target), "/", name; a part that does not
    // exist is taken as written, "." and ".." applied to it as text (as
    // "realpath -m" does).
    std::string canon;
    // errno of the first directory on the way that could not be reached
    // (ENOENT, ENOTDIR, EACCES...); 0 when dir is held.
    int err = 0;
    // With err: the deepest directory reached, and the names below it that
    // lead to dir (what os_pathat_make_parents creates). When a "." or ".."
    // followed the name that could not be reached, below holds them too,
    // as written, and leads from the lowest directory they climb to.
    os_unique_fd base;
    std::vector<std::string> below;
    // The path ended with a separator after its last name: it names a
    // directory (a last name that is anything else gives err ENOTDIR), and
    // a link there was followed whatever the flags.
    bool slash = false;
    // ... and that last name was a link: the record names what it leads
    // to, so the acts that change the tree refuse it (rename, remove with
    // ENOTDIR; mkdir, mknod, symlink, link with EEXIST: the link takes the
    // name) rather than act on another entry than the one written.
    bool slash_link = false;
    // The path ended with "." (1) or ".." (2): the record names that
    // directory, which the acts that change the tree refuse to remove or
    // rename, as the kernel refuses such a last name (rmdir with EINVAL or
    // ENOTEMPTY, unlink with EISDIR, rename with EBUSY).
    int dots = 0;
    // With below: the first missing name (ENOENT) was reached through a
    // link of the text (its target, or a name below it, is missing), and
    // this many names of the text follow that link's name (0: the last
    // name's own link). -1 when the text itself names the first missing
    // one. "mkdir -p" never makes what a link leads to: it finds the link's
    // name taken (EEXIST); an act on the entry finds the name missing
    // (ENOENT).
    long link_miss_after = -1;
};

// Resolves path. A relative one is the working directory's text (getcwd)
// followed by it, walked from "/" as a whole: what the canonical text names
// is what the walk reached, even while another thread changes the working
// directory (never the text of one directory walked from another). 0 with
// out filled (also when a part is missing: see err), or -1 with errno:
// ELOOP (more than 40 links), ENAMETOOLONG (a path or result of PATH_MAX
// bytes or more, or a name of more than NAME_MAX bytes the walk reaches),
// EINVAL (empty), or the failure of a descriptor the walk needed (ENOENT
// when a directory walked moved while the walk went back through it); out
// then holds nothing but, in canon, the text of the directory the walk had
// reached ("" when none), which a caller judges before it tells why.
// A ".." goes back to the directory walked before it (the text's parent),
// never to the parent of the directory held. A path whose last component
// is "." or ".." names the directory it leads to. A "." or ".." after a
// name that is missing or no directory names nothing: err ENOENT or
// ENOTDIR, nothing held to act on (base and below for
// os_pathat_make_parents, which does what "mkdir -p" does with such a
// text). A path that ends with a separator names the directory its last name
// leads to (a link there followed; see slash and slash_link), and gives
// err ENOTDIR when that is no directory. The canonical text is built from
// the names as they were walked, never read back from /proc.
int32_t os_pathat_resolve(const char *path, uint32_t flags, os_pathat *out);

// Creates the directories of out->below (mode, less the process's mask;
// with exact, set to mode itself) below out->base, each relative to the one
// before and none through a link (a ".." among them back to the one made or
// walked before it), and holds the last one as out->dir. 0
// (nothing to do when dir is already held), or -1 with errno (out->err
// when the walk stopped at something that is no missing directory; EEXIST,
// and nothing made, when the missing names lie where a link of the text
// leads: see link_miss_after). made (may be NULL) counts the directories
// created.
int32_t os_pathat_make_parents(os_pathat *out, uint32_t mode, bool exact, int32_t *made);
// Whether out->below holds a "." or ".." (they followed a missing name):
// only a request that makes parents by its nature ("mkdir -p") walks them;
// any other creation answers ENOENT there, as open(2) and mkdir(2) do.
bool os_pathat_below_has_dots(const os_pathat &p);

// The text that names the entry through the held directory,
// "/proc/<pid>/fd/<dir>/<name>": valid while p.dir is open, for calls that
// act on the entry itself without following it as a link (lstat, unlink,
// rename, lchown, the l*xattr calls, creations that refuse an existing
// link). "" without a directory.
std::string os_pathat_entry_text(const os_pathat &p);
// A text that reaches what p names by following: the object p.obj holds,
// else the directory held nearest to it (for calls that ask about the file
// system the object lies on, or would lie on); p.canon when nothing is held.
std::string os_pathat_reach_text(const os_pathat &p);
// Whether path has the form of an entry text ("/proc/<pid>/fd/<n>/<name>"
// or "/proc/self/fd/<n>/<name>", one component after the number). The
// local file driver opens such a text with O_NOFOLLOW: it names the entry,
// never what a link there leads to.
bool os_path_is_entry_text(const char *path);
// The text a person or a record would name: an entry text (made by
// os_pathat_entry_text in this process, its directory still held) with its
// directory part replaced by that directory's canonical text as it was
// resolved (what follows the entry, such as a query, kept); any other text
// as it is.
std::string os_entry_text_real(const char *text);
// "/proc/<pid>/fd/<fd>": the object of an open descriptor by a path text,
// for calls that follow a name (stat, chmod, truncate, open): the kernel
// goes straight to that object. Valid while fd is open, also for the
// programs this process runs.
std::string os_fd_text(int fd);

// Opens rel below the directory root without crossing a link, a mount's
// magic link or "..": openat2 with RESOLVE_BENEATH and RESOLVE_NO_SYMLINKS
// where the kernel has it, else one component at a time with O_NOFOLLOW.
// rel "" or "." opens root itself. flags are open(2) flags (O_CLOEXEC is
// added). The descriptor, or -1 with errno (ELOOP for a link on the way,
// EXDEV for ".." or an absolute rel).
int os_open_beneath(int root, const char *rel, int flags, uint32_t mode = 0);
// Whether this kernel answers openat2 (asked once), and the switch that
// turns its use off (tests of the component walk).
bool os_openat2_available();
void os_openat2_use(bool on);

// ---- acts on a resolved path ----
// Each works relative to p.dir on the entry p.name itself and never
// follows a link standing there (a path resolved with OS_PATHAT_FOLLOW
// names no link, so they act on what the link led to); without p.dir they
// fail with p.err. rename and remove fail with ENOTDIR for a record with
// slash_link, and rename with ENOTDIR when to has slash and from is no
// directory; both refuse a record with dots, and "/" itself; mkdir fails with EEXIST at "link/" and
// "file/" (the name is taken); mknod, symlink, link, and opens that create, make no non-directory
// at a name written with a trailing separator (os_pathat_nondir_check). 0 (or a descriptor or
// count), or -1 with errno.

// Whether a non-directory may be made at p: 0, or -1 with errno when p was
// written with a trailing separator (it names a directory), as the kernel
// answers: EISDIR for an open that creates (open(2) refuses so once the
// directory that holds the name is reached, whatever stands there);
// EEXIST for mknod, symlink and link when an entry stands at the name
// written (a link or a file too), ENOENT when none does. A directory on
// the way that was not reached fails with p.err first.
int32_t os_pathat_nondir_check(const os_pathat &p, bool by_open);
// The same for the entry a stat record makes there (os_create_file_or_dir_at):
// a directory passes, a link is judged as symlink makes it, anything else
// as an open that creates; at a path ending with "." or ".." (the directory
// that stands there) a link gives EEXIST, anything else EISDIR.
int32_t os_pathat_record_check(const os_pathat &p, const os_file_setstat *rec);

// openat with O_NOFOLLOW: a link put in the entry's place fails (ELOOP).
// With O_CREAT, os_pathat_nondir_check first.
int os_pathat_open(const os_pathat &p, int flags, uint32_t mode = 0);
// The file object of the entry (os_file_open_at, PL_OF_* flags, named
// p.canon); a name that a driver of its own serves (os_file_is_local_name
// false) or that has no local path opens by p.canon. NULL with errno. With
// PL_OF_CREAT, os_pathat_nondir_check first.
os_file *os_pathat_file_open(const os_pathat &p, uint32_t flags);
int32_t os_pathat_mkdir(const os_pathat &p, uint32_t mode);
int32_t os_pathat_mknod(const os_pathat &p, uint32_t mode, uint64_t dev);
int32_t os_pathat_symlink(const char *target, const os_pathat &p);
// A hard link made at p to the entry existing (not what a link there leads to).
int32_t os_pathat_link(const os_pathat &existing, const os_pathat &p);
// overwrite false: an existing entry at to fails with EEXIST.
int32_t os_pathat_rename(const os_pathat &from, const os_pathat &to, bool overwrite);
// Removes a file (dirs false), an empty directory (dirs true), or either as
// remove(3) does (any true).
int32_t os_pathat_remove(const os_pathat &p, bool dirs, bool any);
int32_t os_pathat_chmod(const os_pathat &p, uint32_t mode);
int32_t os_pathat_chown(const os_pathat &p, uint32_t uid, uint32_t gid);
// atime and mtime; a time with seconds 0 is left as it is.
int32_t os_pathat_utime(const os_pathat &p, const os_file_times *t);
int32_t os_pathat_stat(const os_pathat &p, os_file_stat *st);
int32_t os_pathat_readlink(const os_pathat &p, char *buf, size_t size);
// Calls that follow a name, made on the entry p.obj holds (ENOENT without
// one): truncate(2), access(2), statvfs(3) in the order of os_statvfs.
int32_t os_pathat_truncate(const os_pathat &p, int64_t len);
int32_t os_pathat_access(const os_pathat &p, int32_t mode);
int32_t os_pathat_statvfs(const os_pathat &p, uint64_t *out);
