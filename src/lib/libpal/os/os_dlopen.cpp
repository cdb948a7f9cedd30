// Dynamic loading, and two host facts (boot time, host name).
#include "libpal/os/os_dlopen.h"

#include <dlfcn.h>
#include <sys/sysinfo.h>
#include <unistd.h>

#include <cstring>

#include "libpal/basic/clock.h"
#include "libpal/os/assert.h"
#include "libpal/string/str_safe.h"

namespace
{
const char *dl_error_text()
{
    const char *e = dlerror();
    return e ? e : "unknown error";
}
} // namespace

void *os_dlopen(const char *name)
{
    PL_CHK_ASSERT(name, nullptr);
    void *h = dlopen(name, RTLD_NOW);
    if (!h) log_verb("os_dlopen %s error: %s\n", name, dl_error_text());
    return h;
}

void *os_dlopen2(const char *name)
{
    log_verb("dll=%s\n", name ? name : "(null)");
    return os_dlopen(name);
}

void *os_dlsym(void *h, const char *name)
{
    PL_CHK_ASSERT(h && name, nullptr);
    dlerror(); // forget an error left by an earlier call
    void *p = dlsym(h, name);
    if (!p) log_verb("os_dlsym %s error: %s\n", name, dl_error_text());
    return p;
}

void *os_dlopen_sym(const char *path, const char *sym)
{
    void *h = os_dlopen(path);
    return h ? os_dlsym(h, sym) : nullptr;
}

int32_t os_dlclose(void *h)
{
    PL_CHK_ASSERT(h, -1);
    dlerror();
    if (dlclose(h) != 0) {
        log_error("dlclose error: %s\n", dl_error_text());
        return -1;
    }
    return 0;
}

const char *os_dlerror()
{
    return dlerror();
}

int64_t os_boot_time()
{
    struct sysinfo si;
    if (sysinfo(&si) != 0) return 0;
    return os_time_sec() - static_cast<int64_t>(si.uptime);
}

char *os_get_hostname(char *buf, size_t size)
{
    PL_CHK_ASSERT(buf && size, buf);
    char name[256] = "";
    if (gethostname(name, sizeof name - 1) != 0) name[0] = '\0';
    name[sizeof name - 1] = '\0';
    if (!name[0] || !strcmp(name, "(none)"))
        str_safecopy_trunc(buf, size, "none");
    else
        str_safecopy_trunc(buf, size, name);
    return buf;
}
