// Pattern writer.
#include "libpal/tframe/pwritex.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "libpal/comm/posix/errno_map.h"
#include "libpal/memory/mem.h"
#include "libpal/memory/random.h"
#include "libpal/os/assert.h"
#include "libpal/os/os_file.h"

namespace
{

bool fill_ok(int32_t fill)
{
    return fill >= 0 && fill <= PWRITEX_FILL_RANDOM;
}

int32_t refuse(pwritex *p, int32_t code, const char *what)
{
    if (p->err) ERRP_SET(p->err, code, "%s: %s", what, verr2str(code));
    return -1;
}

// Writes [offset, offset + length) from the buffer; see pwritex_exec.
int64_t write_range(pwritex *p, uint32_t length, int64_t offset)
{
    if (offset < 0 || offset > INT64_MAX - int64_t(length)) {
        if (p->err)
            ERRP_SET(p->err, VERR_INVALID_PARAMETER, "offset=%lld len=%u out of range",
                     (long long)offset, length);
        return -1;
    }
    int64_t total = 0;
    uint32_t left = length;
    while (left > 0) {
        const uint32_t piece = std::min(p->chunk, left);
        if (p->fill == PWRITEX_FILL_RANDOM) memory_random(p->buffer, piece);
        int32_t n;
        if (p->pwrite) {
            n = p->pwrite(p->handle, p->buffer, piece, offset);
            if (n < 0) {
                PL_ASSERT(p->vperror != NULL);
                if (p->err) p->vperror(p->handle, p->err);
                return -1;
            }
        } else {
            n = os_file_pwrit(static_cast<os_file *>(p->handle), p->buffer, piece, offset);
            if (n < 0) {
                const int eno = errno;
                if (p->err) {
                    const int32_t code = os_verr_get(eno);
                    ERRP_SET(p->err, code ? code : VERR_GENERAL_FAILURE, "%s", os_strerror(eno));
                }
                return -1;
            }
        }
        // A write of nothing would never reach the end.
        const uint32_t wrote = std::min(uint32_t(n), piece);
        total += wrote;
        if (wrote < piece) break;
        left -= wrote;
        offset += wrote;
    }
    return total;
}

} // namespace

int32_t pwritex_init(pwritex *p, void *handle, int32_t fill, uint32_t chunk)
{
    PL_CHK_ASSERT(p != NULL, -1);
    if (!fill_ok(fill)) return refuse(p, VERR_INVALID_PARAMETER, "fill out of range");
    if (chunk == 0 || chunk > PWRITEX_MAX_CHUNK)
        return refuse(p, VERR_INVALID_PARAMETER, "chunk length out of range");
    if (p->pwrite && !p->vperror)
        return refuse(p, VERR_INVALID_PARAMETER, "write procedure without error procedure");
    auto *buf = static_cast<uint8_t *>(os_malloc(chunk));
    if (!buf) return refuse(p, VERR_NO_MEMORY, "chunk buffer");
    os_free(p->buffer);
    p->buffer = buf;
    p->handle = handle;
    p->fill = fill;
    p->chunk = chunk;
    if (fill < PWRITEX_FILL_RANDOM) memset(buf, fill, chunk);
    return 0;
}

int64_t pwritex_exec(pwritex *p, uint32_t length, int64_t offset)
{
    PL_CHK_ASSERT(p != NULL, -1);
    if (!p->buffer || p->chunk == 0 || !fill_ok(p->fill))
        return refuse(p, VERR_INVALID_PARAMETER, "no pattern set up");
    return write_range(p, length, offset);
}

int64_t pwritex_once(pwritex *p, void *handle, int32_t fill, uint32_t length, int64_t offset)
{
    PL_CHK_ASSERT(p != NULL, -1);
    if (!fill_ok(fill)) return refuse(p, VERR_INVALID_PARAMETER, "fill out of range");
    if (p->pwrite && !p->vperror)
        return refuse(p, VERR_INVALID_PARAMETER, "write procedure without error procedure");
    if (length == 0) return 0;
    const uint32_t want = std::min(length, PWRITEX_ONCE_CHUNK);
    if (!p->buffer || p->chunk < want) {
        auto *buf = static_cast<uint8_t *>(os_malloc(want));
        if (!buf) return refuse(p, VERR_NO_MEMORY, "write buffer");
        os_free(p->buffer);
        p->buffer = buf;
        p->chunk = want;
        p->fill = -1; // contents unknown: set below
    }
    // The whole buffer, so that a later longer call with the same fill
    // never writes stale bytes.
    if (fill < PWRITEX_FILL_RANDOM && fill != p->fill) memset(p->buffer, fill, p->chunk);
    p->handle = handle;
    p->fill = fill;
    return write_range(p, length, offset);
}

int32_t pwritex_free(pwritex *p)
{
    PL_CHK_ASSERT(p != NULL, -1);
    os_free(p->buffer);
    p->buffer = nullptr;
    p->chunk = 0;
    return 0;
}
