// User identity: user database lookups and privilege changes.
#pragma once

#include <cstddef>
#include <cstdint>

// The home directory of the password entry of the real user id into
// (buf, size); 0, or -1 with buf "" when there is no entry, the entry has no
// home directory, or it does not fit (errno ENOENT or ERANGE).
int32_t os_user_home_dir(char *buf, size_t size);

// True when the effective uid is 0.
bool os_is_root();
// The uid of a user name, the gid of a group name; -1 when unknown.
int64_t os_user_uid(const char *name);
int64_t os_group_gid(const char *name);

// Switches the process to its real uid and gid. A temporary drop saves the
// effective ids and the supplementary groups for os_restore_privileges; a
// permanent one cannot be undone. With effective uid 0 the supplementary
// groups are reduced to the real gid. The gid changes before the uid, and
// the result is verified. Any failure ends the process.
void os_drop_privileges(bool permanent);
// Returns to the identity saved by the last temporary drop: uid, gid, then
// the supplementary groups. Any failure ends the process.
void os_restore_privileges();
