// Dynamic loading, and two host facts (boot time, host name).
#pragma once

#include <cstddef>
#include <cstdint>

// dlopen with every symbol bound at load time (RTLD_NOW), so that a library
// built against other versions fails here instead of ending the process at
// its first call. NULL on failure, logged (verb) with the loader's text. A
// NULL name is a checked assertion (NULL).
void *os_dlopen(const char *name);
// Logs (verb) "dll=%s\n", then os_dlopen.
void *os_dlopen2(const char *name);
// The symbol's address, or NULL (logged at verb level with the loader's
// text). A NULL handle or name is a checked assertion (NULL).
void *os_dlsym(void *h, const char *name);
// os_dlopen, then os_dlsym; NULL when either fails (the library then stays
// loaded when it was found).
void *os_dlopen_sym(const char *path, const char *sym);
// dlclose: 0, or -1 with the loader's text logged. A NULL handle is a
// checked assertion (-1).
int32_t os_dlclose(void *h);
// The loader's last error text of the calling thread (clears it), or NULL.
const char *os_dlerror();

// Boot time in seconds since the epoch: real-time seconds minus the uptime;
// 0 when the uptime cannot be read.
int64_t os_boot_time();
// The host name into (buf, size); an empty name or "(none)" gives "none".
// Returns buf.
char *os_get_hostname(char *buf, size_t size);
