// Per-user path rules and the access checks of request handlers.
#pragma once

#include <cstddef>
#include <cstdint>

#include "libpal/os/os_pathat.h"

struct errp;
struct qd_ctx;
struct user_rights;

// Access flags of the checks.
enum : uint32_t {
    QD_ACCESS_READ = 0x1,
    QD_ACCESS_WRITE = 0x2,
    QD_ACCESS_NO_FMT = 0x4, // the caller's text is not rewritten
    QD_ACCESS_DIR = 0x10,   // dir matching (internal)
    QD_ACCESS_BDEV = 0x20,  // a name for the block layer: its query is not part of the path
    // The request acts on the entry itself, never on a link's target: the
    // links on the way are followed, the last entry judged as it stands.
    QD_ACCESS_NOFOLLOW = 0x40,
};

struct path_rules;

// Rules from the comma-separated allow and deny texts. An item ending in a
// slash (or backslash) is a directory, any other item a "|"-separated glob
// list matched against the whole path.
path_rules *path_rules_new(const char *allow, const char *deny);
int32_t path_rules_free(path_rules *rules);
// A new text (os_free) of the four lists under the user's name.
char *path_rules_dump(const path_rules *rules, const char *name);
// Modes of the two kinds: 0 none, 1 include, 2 exclude, 3 both.
int32_t path_rules_file_mode(const path_rules *rules);
int32_t path_rules_dir_mode(const path_rules *rules);

// Match results.
enum : int32_t {
    RULE_NONE = 0,
    RULE_INCLUDED = 1,
    RULE_EXCLUDED = 2,
};
// dir 0: the file lists, else the dir lists. *result gets RULE_*.
bool rule_include(const path_rules *rules, const char *path, int32_t dir, bool debug);
bool rule_exclude(const path_rules *rules, const char *path, int32_t dir, bool debug);
bool rule_match(const path_rules *rules, const char *path, int32_t dir, bool debug,
                int32_t *result);

// The canonical absolute form of a path as the kernel would reach it:
// relative paths joined to base (the working directory when NULL), every
// existing link followed, "." and ".." applied in order, components that do
// not exist taken as they stand (coreutils' realpath -m). 0, or -1 (out "")
// for a loop of links, a result of PATH_MAX bytes or more, or an empty path.
int32_t qd_path_canonical(const char *path, const char *base, char *out, size_t size);
// True for names that are no local path: a scheme ("nbd://", "http://", ...
// but not "file://") or the "///session/path" form.
bool qd_path_is_remote(const char *name);

// The checks behind the session forms below. readonly is the global switch.
bool qd_check_write(const user_rights *r, int32_t readonly, errp *e);
// May a user with these rights reach the path? The path is resolved
// without the kernel following any link (os_pathat_resolve: links on the
// way, and a last link unless QD_ACCESS_NOFOLLOW, are read and walked), the
// rules judge the real path of what was reached, and on success out holds
// it: the directory of the entry, the entry's name and object, and the
// canonical text (out->canon) for traces. A request acts on the path only
// through out (the os_pathat acts, os_pathat_entry_text, os_fd_text of
// out->obj), so it acts on exactly what the rules judged, whatever the
// names on the way have become meanwhile. A name of another host or
// session (accounts without rules only) is handed back as out->canon with
// no directory. Without QD_ACCESS_NO_FMT the caller's text is rewritten in
// place to its Unix form. On a refusal out is empty.
bool qd_check_path(const user_rights *r, int32_t readonly, char *path, uint32_t access,
                   os_pathat *out, errp *e);

// The rules' verdict on a canonical path (true for accounts without
// rules), as qd_check_path gives it after resolving the path.
bool qd_rules_allow(const user_rights *r, const char *canon);

// Session forms, with the session's rights and the global settings.
bool check_rule_allowed_2(qd_ctx *ctx, char *path, uint32_t access, os_pathat *out, errp *e);
bool check_rule_allowed_ctx(qd_ctx *ctx, char *path, uint32_t access, os_pathat *out);
// access 3 for opens that write (3 plus QD_ACCESS_BDEV for BDEV opens),
// plus QD_ACCESS_NO_FMT for NAME_NO_FMT. An exclusive create (CREAT with
// EXCL; wopen's create-new disposition), and an open that asks for it
// (nofollow), follow no link at the last name: the open then fails on
// whatever stands there (EEXIST, ELOOP) as the kernel's does.
bool check_open_allowed(qd_ctx *ctx, char *path, uint32_t oflags, os_pathat *out, errp *e,
                        bool nofollow = false);
bool check_wopen_allowed(qd_ctx *ctx, char *path, uint32_t desired_access, uint32_t disposition,
                         uint32_t options, os_pathat *out, errp *e);
bool check_write_allowed_2(qd_ctx *ctx, errp *e);
bool check_write_allowed(qd_ctx *ctx);
bool check_lsblk_allowed(qd_ctx *ctx);
bool check_shell_allowed(qd_ctx *ctx);
// Right checks without a session.
bool qd_check_lsblk(const user_rights *r, errp *e);
bool qd_check_shell(const user_rights *r, errp *e);

// What a restore or a create may set that would mint privileges for
// others: the set-user-id bit (04000) on anything, the set-group-id bit
// (02000) on a non-directory, and extended attributes under "security."
// (file capabilities) and "trusted.". Accounts without the shell right get
// -10 "Permission denied (blocked by config)" before anything is created or
// changed; accounts with it may run root commands anyway and keep full
// restores. mode 0 / xattr NULL: nothing of that kind to judge.
bool qd_check_privilege(const user_rights *r, uint32_t mode, bool is_dir, const char *xattr,
                        errp *e);
bool check_privilege_allowed(qd_ctx *ctx, uint32_t mode, bool is_dir, const char *xattr, errp *e);
// True for an attribute name under "security." or "trusted.".
bool qd_xattr_is_privileged(const char *name);
