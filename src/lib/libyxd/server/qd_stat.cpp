#include "libyxd/server/qd_stat.h"

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "libpal/log/log2.h"
#include "libpal/os/os_stat.h"
#include "libyxd/server/qd_ctx.h"

namespace
{

// A whole unsigned number of the base, at most max.
bool parse_u(const std::string &s, int base, uint64_t max, uint64_t *out)
{
    if (s.empty() || s.size() > 20) return false;
    uint64_t v = 0;
    for (char ch : s) {
        int d;
        if (ch >= '0' && ch <= '9')
            d = ch - '0';
        else if (base == 16 && ch >= 'a' && ch <= 'f')
            d = ch - 'a' + 10;
        else if (base == 16 && ch >= 'A' && ch <= 'F')
            d = ch - 'A' + 10;
        else
            return false;
        if (v > (max - (uint64_t)d) / (uint64_t)base) return false;
        v = v * (uint64_t)base + (uint64_t)d;
    }
    *out = v;
    return true;
}

} // namespace

int32_t qd_scanf_file_set_stat(qd_ctx *ctx, os_file_setstat *rec, const char *text)
{
    std::vector<std::string> f;
    std::string cur;
    for (const char *p = text ? text : ""; *p; p++) {
        if (*p == '\t') {
            f.push_back(cur);
            cur.clear();
        } else {
            cur += *p;
        }
    }
    f.push_back(cur);
    uint64_t type = 0, mode = 0, mode2 = 0, ct = 0, mt = 0, at = 0, uid = 0, gid = 0;
    bool neg = false;
    std::string t0 = f[0];
    if (!t0.empty() && t0[0] == '-') {
        neg = true;
        t0.erase(0, 1);
    }
    bool ok = f.size() == 8 && !neg && parse_u(t0, 10, INT32_MAX, &type) &&
              parse_u(f[1], 16, UINT32_MAX, &mode) && parse_u(f[2], 16, UINT32_MAX, &mode2) &&
              parse_u(f[3], 16, INT64_MAX, &ct) && parse_u(f[4], 16, INT64_MAX, &mt) &&
              parse_u(f[5], 16, INT64_MAX, &at) && parse_u(f[6], 10, UINT32_MAX, &uid) &&
              parse_u(f[7], 10, UINT32_MAX, &gid);
    if (!ok) {
        log_error("ret=%d error: ret!=8", (int)f.size());
        if (ctx) ERRP_SET(&ctx->err, VERR_INVALID_PARAMETER, "%s", verr2str(VERR_INVALID_PARAMETER));
        return -1;
    }
    rec->type = (uint32_t)type;
    rec->mode = (uint32_t)mode;
    rec->alt_mode = (uint32_t)mode2;
    rec->ctime = (int64_t)ct;
    rec->mtime = (int64_t)mt;
    rec->atime = (int64_t)at;
    rec->uid = (uint32_t)uid;
    rec->gid = (uint32_t)gid;
    return 8;
}
