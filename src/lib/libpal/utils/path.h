// Path texts: tests, normalisation to the Unix form, resolution against a
// base, drive mapping, joining and splitting into directory, name, stem and
// extension. Both '/' and '\' separate unless a function says otherwise.
#pragma once

#include <cstddef>
#include <cstdint>

// Length limit of the working copies, terminator included.
constexpr size_t PATH_BUF_SIZE = 4096;
// Most components a normalised path may hold at once.
constexpr int32_t PATH_MAX_COMPONENTS = 255;

// ---- tests ----
// Begins with a separator, with a letter and ':', or holds "://" or ":\\".
// NULL is refused by a logged check and gives false.
bool path_is_absolute(const char *path);
// Not a URL, not beginning with a separator, and not a drive followed by a
// separator ('C:foo' is relative).
bool path_is_relative(const char *path);
// "/", "//", "///", "//./" or "//?/", with '\' counted as '/'.
bool path_is_root(const char *path);
// Any char and ':' first, or a leading '\'.
bool path_is_win(const char *path);
bool path_has_no_sep(const char *path);
bool path_has_tail_sep(const char *path);
bool path_has_head_sep(const char *path);
// The directory parts of both, in Unix form, are equal.
bool path_is_same_dir(const char *a, const char *b);
// Compare the Unix forms of both.
int32_t path_cmp_imp(const char *a, const char *b, bool nocase);
int32_t path_cmp(const char *a, const char *b);
int32_t path_casecmp(const char *a, const char *b);

// ---- in-place edits (each returns path) ----
// Trims, unquotes, makes '\' '/', drops a leading "file://" and collapses
// runs of '/'.
char *path_to_unix(char *path);
// The other separator becomes sep, then runs of sep collapse to one.
char *path_squeeze_sep(char *path, char sep);
char *path_squeeze_slash(char *path);
// On a wide text: '/' becomes '\' and runs of '\' collapse to one.
wchar_t *path_squeeze_wsep(wchar_t *path);
// Cuts at the last separator (which goes too); unchanged without one.
char *path_dirname(char *path);
// Keeps the directory part with its last separator; "" without one.
char *path_get_dir(char *path);
// Cuts the last component at its last '.'.
char *path_del_ext(char *path);
char *path_del_tail_sep(char *path);
// Drops a trailing "/." or "/.." as text ('a/b/..' gives 'a/b'); "/.."
// gives "/" and a drive root followed by ".." gives the drive root.
char *path_strip_dot_tail(char *path);
// Unix separators, then a drive prefix becomes a directory at the root:
// 'C:/x' and '/C:/x' give '/C_/x'. A result that does not fit size leaves
// path "".
char *path_map_drive(char *path, size_t size);
// Appends c unless the path already ends with a separator ("" gives c).
// A full buffer is left unchanged (errno ERANGE).
char *path_add_sep_not_exist_tail2(char *path, size_t size, char c);
char *path_add_sep_not_exist_tail(char *path, size_t size);

// ---- pointers into a path ----
const char *path_basename(const char *path);
// After the last '.' of the last component; "" when there is none, when it
// ends the text, or when it begins the component ('.profile').
const char *path_get_ext(const char *path);

// ---- copies into caller buffers ----
// path_get_dir of a copy held in a buffer of the calling thread, valid until
// that thread's next call.
char *path_get_dir_static(const char *path);
// The last component in Unix form without everything from its last '.'.
char *path_get_stem(const char *path, char *dst, size_t dst_len);
char *path_to_unix_buf(const char *path, char *buf, size_t len);
char *path_map_drive_buf(const char *path, char *buf, size_t len);
// 'C:x' becomes '/C_x'; "" when it does not fit size.
char *path_drive_to_root(char *path, size_t size);
int32_t path_sep_count(const char *path);
// The canonical absolute path from the file system; out holds PATH_BUF_SIZE
// bytes. NULL (out "") when it cannot be resolved.
char *path_realpath(const char *path, char *out);
// Appends "/" unless buf ends with a separator, then name without a leading
// separator. buf "" when either does not fit.
char *path_add_name(char *buf, size_t size, const char *name);
char *path_cat_name(char *buf, size_t size, const char *name);
// path_cat_name for each name up to a NULL.
char *path_add_names(char *buf, size_t size, ...);
// base joined with name ("" base: "/" + name); buf "" when it does not fit.
char *path_join_imp(char *buf, size_t size, const char *base, const char *name);
char *path_join(char *buf, size_t size, const char *base, const char *name);
// dir joined with a C-escaped name. buf "" when dir is empty, when the
// decoded name is empty, holds a NUL or a ".." component, or when the result
// does not fit; an empty escaped name gives dir itself.
char *path_build_unescape_name(char *buf, size_t len, const char *dir, const char *escaped);

// Drops "." and ".." components and doubled '/' (only '/' separates). ""
// gives ".". NULL (out "") when more than PATH_MAX_COMPONENTS components
// stand at once or the result does not fit size.
char *path_normalize_imp(char *out, size_t size, const char *path);
// A copy of path with its drive mapped, normalised. A session name
// ('///name/rest') keeps its "///name" head and its rest cannot climb
// above it. NULL (out "") on any failure.
char *path_normalize(char *out, size_t size, const char *path);
// The absolute normalised form of path: relative paths are joined to base
// (or the working directory when base is NULL), "~" and "~/..." start at the
// home directory. Mode 0 keeps a drive prefix ('C:/b'), mode 1 maps it to a
// directory at the root ('/C_/b'). A leading run of separators counts as one
// '/'. The result begins with '/' (or, in mode 0, with a drive prefix);
// NULL with out "" on any failure, which callers treat as a refusal.
char *path_resolve_mode(int32_t mode, const char *path, const char *base, char *out, size_t size);
char *path_resolve(const char *path, const char *base, char *out, size_t size);
char *path_resolve_map_drive(const char *path, const char *base, char *out, size_t size);
// ${NAME} expanded from the environment, Unix form, trailing '/'.
char *path_expand_dir(const char *text, char *buf, size_t len);
// A new scratch name beside path: its directory and stem, '.', and a new
// GUID text. buf holds PATH_BUF_SIZE bytes; "" when it does not fit.
char *path_set_guid_name(const char *path, char *buf);
