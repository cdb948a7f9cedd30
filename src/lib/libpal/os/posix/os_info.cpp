// The operating-system summary, the distribution and the architecture.
#include <sys/utsname.h>

#include <cstdio>
#include <cstring>
#include <mutex>

#include "libpal/os/assert.h"
#include "libpal/os/posix/os_sysroot.h"
#include "libpal/os/sysinfo.h"
#include "libpal/string/str_glob.h"
#include "libpal/string/str_quote.h"
#include "libpal/string/str_safe.h"
#include "libpal/string/str_tools.h"

namespace
{

// The kept texts, each with the roots generation it was worked out for
// (UINT32_MAX: not yet).
std::mutex kept_mu;
char info_text[256];
uint32_t info_gen = UINT32_MAX;
char distrib_text[64];
uint32_t distrib_gen = UINT32_MAX;
char arch_text[16];
uint32_t arch_gen = UINT32_MAX;

} // namespace

int32_t os_get_info(char *out, uint32_t size)
{
    PL_CHK_ASSERT(out && size, -1);
    struct utsname u;
    if (uname(&u) != 0) {
        out[0] = '\0';
        LOG2_CALL_(LOG_LV_DBG | LOG_F_ERRNO, "uname error: ");
        return -1;
    }
    str_sprintf_s2(out, size, "%s %s %s %s %s %s", u.sysname, u.nodename, u.release, u.version,
                   u.machine, "");
    return 0;
}

const char *os_get_info_str()
{
    std::lock_guard<std::mutex> g(kept_mu);
    if (info_gen != os_sysroot_generation()) {
        if (os_get_info(info_text, sizeof info_text) != 0) info_text[0] = '\0';
        str_trim(info_text);
        info_gen = os_sysroot_generation();
    }
    return info_text;
}

const char *os_get_distrib()
{
    std::lock_guard<std::mutex> g(kept_mu);
    if (distrib_gen == os_sysroot_generation()) return distrib_text;
    distrib_text[0] = '\0';
    if (FILE *f = fopen(os_sysroot_path(os_sysroot::etc, "/lsb-release").c_str(), "re")) {
        char line[1024];
        while (!distrib_text[0] && fgets(line, sizeof line, f)) {
            char *eq = strchr(line, '=');
            if (!eq) continue;
            *eq = '\0';
            if (strcmp(str_trim(line), "DISTRIB_DESCRIPTION") != 0) continue;
            str_safecopy_trunc(distrib_text, sizeof distrib_text, str_unquote(eq + 1));
        }
        fclose(f);
    }
    if (!distrib_text[0]) {
        if (FILE *f = fopen(os_sysroot_path(os_sysroot::etc, "/redhat-release").c_str(), "re")) {
            char text[4096];
            size_t n = fread(text, 1, sizeof text - 1, f);
            text[n] = '\0';
            fclose(f);
            str_safecopy_trunc(distrib_text, sizeof distrib_text, str_trim(text));
        }
    }
    if (!distrib_text[0]) str_safecopy_trunc(distrib_text, sizeof distrib_text, "unkown linux");
    distrib_gen = os_sysroot_generation();
    return distrib_text;
}

const char *os_get_arch()
{
    std::lock_guard<std::mutex> g(kept_mu);
    if (arch_gen == os_sysroot_generation()) return arch_text;
    struct utsname u;
    if (uname(&u) != 0) {
        LOG2_CALL_(LOG_LV_ERR | LOG_F_ERRNO, "uname error: ");
        return "unkown";
    }
    str_safecopy_trunc(arch_text, sizeof arch_text,
                       pl_glob_match("i??6", u.machine, false, false) ? "x86" : u.machine);
    arch_gen = os_sysroot_generation();
    return arch_text;
}
