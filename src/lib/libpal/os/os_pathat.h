// Paths resolved without letting the kernel follow a link: the directory
// that holds a path's last entry is held open, every link on the way is
// read and its target walked the same way, and the entry is then reached
// relative to that directory. A caller that judges the real path of what
// was resolved (its canonical text) and acts through the held directory
// acts on exactly the object it judged, however the names on the way
// change meanwhile.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "libpal/memory/unique.h"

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
    os_fd dir;
    // The entry's name in dir: one component, never "." or "..", except
    // "." for the root directory itself.
    std::string name;
    // The entry itself (without following it), when it exists.
    os_fd obj;
    // The real path of the entry: the real path of dir, "/", name; a part
    // that does not exist is taken as written, "." and ".." applied to it
    // as text (as "realpath -m" does).
    std::string canon;
    // errno of the first directory on the way that could not be reached
    // (ENOENT, ENOTDIR, EACCES...); 0 when dir is held.
    int err = 0;
    // With err: the deepest directory reached, and the names below it that
    // lead to dir (what os_pathat_make_parents creates).
    os_fd base;
    std::vector<std::string> below;
};

// Resolves path (relative ones from the working directory). 0 with out
// filled (also when a part is missing: see err), or -1 with errno: ELOOP
// (more than 40 links), ENAMETOOLONG (a path or result of PATH_MAX bytes or
// more), EINVAL (empty), or the failure of a descriptor the walk needed.
// A trailing separator is dropped; a path whose last component is "." or
// ".." names the directory it leads to (its links followed).
int32_t os_pathat_resolve(const char *path, uint32_t flags, os_pathat *out);

// Creates the directories of out->below (mode, less the process's mask;
// with exact, set to mode itself) below out->base, each relative to the one
// before and none through a link, and holds the last one as out->dir. 0
// (nothing to do when dir is already held), or -1 with errno (out->err
// when the walk stopped at something that is no missing directory). made
// (may be NULL) counts the directories created.
int32_t os_pathat_make_parents(os_pathat *out, uint32_t mode, bool exact, int32_t *made);

// The text that names the entry through the held directory,
// "/proc/self/fd/<dir>/<name>": valid while p.dir is open, for calls that
// act on the entry itself without following it as a link (lstat, unlink,
// rename, lchown, the l*xattr calls, creations that refuse an existing
// link). "" without a directory.
std::string os_pathat_entry_text(const os_pathat &p);
// "/proc/self/fd/<fd>": the object of an open descriptor by a path text,
// for calls that follow a name (stat, chmod, truncate, open): the kernel
// goes straight to that object. Valid while fd is open.
std::string os_fd_text(int fd);
// The real path of an open descriptor (of its directory entry when it was
// removed meanwhile, without the " (deleted)" mark). 0 or -1.
int32_t os_fd_realpath(int fd, std::string *out);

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
