// The update check: fetch, parse, read and check the published version.
#include "libupdate/update.h"

#include <cstring>

#include "libconf/conf.h"
#include "libpal/log/log2.h"
#include "libnet/http_get.h"
#include "libpal/memory/mem.h"
#include "libpal/os/assert.h"
#include "libpal/string/str_safe.h"
#include "libpal/utils/url.h"

bool update_ver_is_valid(const char *ver)
{
    if (!ver || !*ver) return false;
    int parts = 0;
    const char *p = ver;
    for (;;) {
        uint32_t n = 0;
        int digits = 0;
        while (*p >= '0' && *p <= '9') {
            n = n * 10 + uint32_t(*p - '0');
            if (++digits > 5 || n > 65535) return false;
            p++;
        }
        if (!digits || ++parts > 4) return false;
        if (!*p) return true;
        if (*p != '.') return false;
        p++;
    }
}

int32_t update_get_new_ver(const char *url, int32_t timeout_ms, char *out, size_t size)
{
    PL_CHK_ASSERT(url && out && size, 1);
    out[0] = '\0';
    char shown[URL_BUF_SIZE];
    size_t len = 0;
    auto *text = static_cast<char *>(http_bcat(url, &len, timeout_ms, nullptr));
    if (!text) {
        log_error("get [%s] failed\n", url_log_fmt(url, shown));
        return 1;
    }
    // A NUL inside makes it no text at all.
    conf_handle *h = memchr(text, '\0', len) ? nullptr : conf_load_str(text, 0);
    os_free(text);
    if (!h) {
        log_error("conf_load failed\n");
        return 1;
    }
    const char *ver = conf_get_string(h, "update", "ver", "");
    int32_t rc = 1;
    if (!ver || !update_ver_is_valid(ver) || str_safecopy(out, size, ver) != 0) {
        out[0] = '\0';
        log_error("conf_get ver failed\n");
    } else {
        log_debug("published version [%s]\n", out);
        rc = 0;
    }
    conf_close(h);
    return rc;
}
