// Open flags: the mappers between the flag vocabularies, the short text
// form of URL options and the printer.
#include "libpal/os/open_flags.h"

#include <fcntl.h>
#include <cstring>
#include <strings.h>

#include "libpal/os/assert.h"
#include "libpal/string/str_safe.h"

namespace
{

// One row of the portable <-> Linux mapping besides the access mode.
struct oflag_row {
    uint32_t portable;
    int32_t os;
};

const oflag_row OFLAG_ROWS[] = {
    {OS_O_CREAT, O_CREAT},       {OS_O_APPEND, O_APPEND},       {OS_O_TRUNC, O_TRUNC},
    {OS_O_DIRECT, O_DIRECT},     {OS_O_EXCL, O_EXCL},           {OS_O_NOFOLLOW, O_NOFOLLOW},
    {OS_O_NONBLOCK, O_NONBLOCK}, {OS_O_SYNC, O_SYNC},           {OS_O_DIRECTORY, O_DIRECTORY},
    {OS_O_CLOEXEC, O_CLOEXEC},   {OS_O_LARGEFILE, O_LARGEFILE},
};

} // namespace

bool os_pflags_is_write(uint32_t flags)
{
    return (flags & 0x3F) != PL_OF_RO;
}

bool os_wflags_is_write(uint32_t access, uint32_t disposition, uint32_t options)
{
    constexpr uint32_t WRITE_MASK =
        OS_GENERIC_WRITE | OS_GENERIC_ALL | OS_WRITE_OWNER | OS_WRITE_DAC | OS_DELETE;
    if (access & WRITE_MASK) return true;
    switch (disposition) {
    case OS_CREATE_NEW:
    case OS_CREATE_ALWAYS:
    case OS_OPEN_ALWAYS:
    case OS_TRUNCATE_EXISTING:
        return true;
    default:
        return (options & OS_FILE_FLAG_DELETE_ON_CLOSE) != 0;
    }
}

uint32_t os_wflags_to_pflags(uint32_t access, uint32_t disposition)
{
    uint32_t f = 0;
    if (access & (OS_GENERIC_READ | OS_GENERIC_EXECUTE))
        f = (access & OS_GENERIC_WRITE) ? PL_OF_RW : PL_OF_RO;
    else if (access & OS_GENERIC_WRITE)
        f = PL_OF_WO;
    switch (disposition) {
    case OS_CREATE_NEW:
        f |= PL_OF_CREAT | PL_OF_EXCL;
        break;
    case OS_CREATE_ALWAYS:
        f |= PL_OF_CREAT | PL_OF_TRUNC;
        break;
    case OS_OPEN_ALWAYS:
        f |= PL_OF_CREAT;
        break;
    case OS_TRUNCATE_EXISTING:
        f |= PL_OF_TRUNC;
        break;
    default:
        break;
    }
    return f;
}

uint32_t os_oflags_to_pflags(uint32_t oflags)
{
    uint32_t f = 0;
    switch (oflags & OS_O_ACCMODE) {
    case OS_O_RDONLY:
        f = PL_OF_RO;
        break;
    case OS_O_WRONLY:
        f = PL_OF_WO;
        break;
    case OS_O_RDWR:
        f = PL_OF_RW;
        break;
    default:
        break; // 3: no access bit
    }
    if (oflags & OS_O_CREAT) f |= PL_OF_CREAT;
    if (oflags & OS_O_APPEND) f |= PL_OF_APPEND;
    if (oflags & OS_O_TRUNC) f |= PL_OF_TRUNC;
    if (oflags & OS_O_DIRECT) f |= PL_OF_DIRECT;
    if (oflags & OS_O_SYNC) f |= PL_OF_SYNC;
    if (oflags & OS_O_EXCL) f |= PL_OF_EXCL;
    return f;
}

int32_t os_oflags_to_osflags(uint32_t oflags)
{
    int32_t f;
    switch (oflags & OS_O_ACCMODE) {
    case OS_O_WRONLY:
        f = O_WRONLY;
        break;
    case OS_O_RDWR:
        f = O_RDWR;
        break;
    default:
        f = O_RDONLY;
        break; // 0, and 3 counts as read-only
    }
    for (const oflag_row &r : OFLAG_ROWS)
        if (oflags & r.portable) f |= r.os;
    return f;
}

uint32_t os_osflags_to_oflags(int32_t osflags)
{
    uint32_t f;
    switch (osflags & O_ACCMODE) {
    case O_WRONLY:
        f = OS_O_WRONLY;
        break;
    case O_RDWR:
        f = OS_O_RDWR;
        break;
    default:
        f = OS_O_RDONLY;
        break;
    }
    for (const oflag_row &r : OFLAG_ROWS) {
        // O_LARGEFILE is 0 on 64-bit hosts and never maps back; O_SYNC holds
        // O_DSYNC, which alone also counts as synchronous.
        if (r.os == 0) continue;
        if (r.portable == OS_O_SYNC) {
            if (osflags & O_DSYNC) f |= OS_O_SYNC;
        } else if ((osflags & r.os) == r.os) {
            f |= r.portable;
        }
    }
    return f;
}

uint32_t os_sflag2pf(char *text)
{
    PL_CHK_ASSERT(text, 0);
    uint32_t access = 0;
    uint32_t other = 0;
    char *save = nullptr;
    for (char *tok = strtok_r(text, ",.-", &save); tok; tok = strtok_r(nullptr, ",.-", &save)) {
        if (!strcasecmp(tok, "rw"))
            access = PL_OF_RW;
        else if (!strcasecmp(tok, "readonly"))
            access = PL_OF_RO;
        else if (!strcasecmp(tok, "direct"))
            other |= PL_OF_DIRECT;
        else if (!strcasecmp(tok, "sync"))
            other |= PL_OF_SYNC;
        else if (!strcasecmp(tok, "sparse"))
            other |= PL_OF_SPARSE_W;
        else if (!strcasecmp(tok, "vss"))
            other |= PL_OF_BAK_VSS;
        else if (!strcasecmp(tok, "bdev"))
            other |= PL_OF_BDEV;
        else
            log_warn("flags=[%s] not support\n", tok);
    }
    return access | other;
}

char *os_pflags_str(uint32_t flags, char *buf, size_t size)
{
    PL_CHK_ASSERT(buf && size, buf);
    buf[0] = '\0';
    bool first = true;
    for (const pl_open_flag_name &row : pl_open_flag_names) {
        if (!(flags & row.bit)) continue;
        if (strcat_printf(buf, size, "%s%s", first ? "" : "|", row.name) < 0) {
            buf[0] = '\0'; // a text that does not fit leaves nothing
            break;
        }
        first = false;
    }
    return buf;
}
