// The running executable and the process environment.
#pragma once

#include <cstdint>

// ---- the executable ----

// The absolute path of the running executable: the target of
// "/proc/self/exe", else os_exe_get_path. 0, or -1 (buf "") when it cannot
// be found or does not fit.
int32_t os_exe_path(char *buf, uint32_t size);
// The path from the first word of "/proc/self/cmdline": a word beginning
// with "/" as it is, else resolved against the working directory with its
// directory part made canonical. 0, or -1 (logged).
int32_t os_exe_get_path(char *buf, uint32_t size);
// The executable's directory with its trailing "/". 0, or -1 (logged
// "os_exe_get_path error:").
int32_t os_exe_get_dir(char *buf, uint32_t size);
// The bare file name of the executable ("" when the path has no "/"), and
// the same without its extension. 0, or -1 as os_exe_get_dir.
int32_t os_exe_get_name(char *buf, uint32_t size);
int32_t os_exe_get_name_noext(char *buf, uint32_t size);
// The path of a configuration file next to the executable, into out (4096
// bytes): "<dir>/conf/<name>" when that "conf" directory exists, else
// "<dir>/<name>". Returns out ("" when the executable cannot be found).
char *os_conf_path(char *out, const char *name);

// ---- the environment ----

// The value of the variable, or NULL when it is unset.
const char *os_getenv(const char *name);
// setenv / unsetenv: 0, or -1 with errno.
int32_t os_setenv(const char *name, const char *value, int32_t overwrite);
int32_t os_unsetenv(const char *name);
// Formats the value into 256 bytes (a value that does not fit becomes "")
// and sets it, overwriting.
int32_t os_setenv_fmt(const char *name, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
// The variable read with str_atoi; 0 when it is unset.
int32_t os_getenv_int(const char *name);
// A new heap copy (os_free) of the value, or NULL when it is unset.
char *os_getenv_dup(const char *name);
// The variable read as a size with unit suffixes ("256k", "1M"); 0 when it
// is unset or not a size.
uint64_t os_getenv_size(const char *name);

// ---- key settings (-s key=value) ----

// Target types of a key setting.
enum : int32_t {
    OS_OPT_INT32 = 22, // int32_t target, value read with str_atoi
    OS_OPT_STR = 28,   // char * target that owns a copy (os_strdup); any other type too
    // char * target like OS_OPT_STR, for a file name: a relative one is made
    // absolute against the working directory when the option is read (the
    // directory the program was started in, before the frame leaves it)
    OS_OPT_PATH = 29,
};

// One row of a key-setting table; a row whose name is NULL ends the table.
struct os_opt {
    const char *name; // compared without regard to case
    void *target;
    int32_t type;
    char *pending; // owned: the value given on the command line, until applied
};

// One -s argument. "list" prints "support the following key settings" and
// every key on stderr and ends the process with status 0. Otherwise
// "key=value" becomes the pending value of the row of that key (the last
// of two values wins): 0. A text without "=" or too long, or a key in no
// row, is logged and gives -1.
int32_t os_opt_kv_get(os_opt *table, const char *text);
// Sets every target that has a pending value, by its row's type. 0.
int32_t os_opt_apply(os_opt *table);
// Frees and clears the pending values. 0.
int32_t os_opt_free(os_opt *table);
// Sets the target of the row of key at once. 0, or -1 (logged) when no row
// has that key.
int32_t os_opt_kv_set2(os_opt *table, const char *key, const char *value);
