// Time texts.
#include "libpal/os/os_time.h"

#include <cstring>
#include <ctime>

#include "libpal/os/assert.h"
#include "libpal/string/str_safe.h"

char *os_time_date_str(const char *key, char *out, size_t size)
{
    PL_CHK_ASSERT(key != nullptr && out != nullptr && size != 0, out);
    static const struct {
        const char *key;
        time_t back;
    } days[] = {
        {"today", 0}, {"last_week", 604800}, {"last_mon", 2592000}, {"last_year", 31536000}};
    for (const auto &d : days) {
        if (strcmp(key, d.key) != 0) continue;
        time_t t = time(nullptr) - d.back;
        struct tm tm {
        };
        if (!localtime_r(&t, &tm))
            str_sprintf_s(out, size, "0000-00-00");
        else
            str_sprintf_s(out, size, "%04d-%02d-%02d", tm.tm_year + 1900, tm.tm_mon + 1,
                          tm.tm_mday);
        return out;
    }
    return out;
}
