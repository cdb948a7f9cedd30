// Status code texts, the error record and the POSIX errno texts.
#include "libpal/comm/verr.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "libpal/log/log2.h"
#include "libpal/comm/posix/errno_map.h"
#include "libpal/memory/mem.h"
#include "libpal/os/assert.h"
#include "libpal/string/str_safe.h"
#include "libpal/string/str_tools.h"

const char *verr2str(int32_t code)
{
    for (const verr_msg_row *r = verr_msg; r->msg; ++r)
        if (r->code == code) return r->msg;
    log_debug("Invalid errno=%d (0x%x)\n", code, static_cast<uint32_t>(code));
    return "Invalid error code";
}

void errp_reset(errp *e)
{
    PL_ASSERT(e != nullptr);
    e->file = nullptr;
    e->func = nullptr;
    e->line = 0;
    e->code = 0;
    e->msg[0] = '\0';
}

void errp_vset(errp *e, const char *file, int32_t line, const char *func, int32_t code,
               const char *fmt, va_list ap)
{
    if (!e) return;
    e->file = file;
    e->line = line;
    e->func = func;
    e->code = code;
    e->msg[0] = '\0';
    if (fmt) os_vsnprintf(e->msg, sizeof(e->msg), fmt, ap);
}

void errp_set(errp *e, const char *file, int32_t line, const char *func, int32_t code,
              const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    errp_vset(e, file, line, func, code, fmt, ap);
    va_end(ap);
}

void errp_set_msg(errp *e, const char *file, int32_t line, const char *func, int32_t code,
                  const char *detail, const char *fmt, ...)
{
    if (!e) return;
    va_list ap;
    va_start(ap, fmt);
    errp_vset(e, file, line, func, code, fmt, ap);
    va_end(ap);
    // The message is the cause the client sees: a detail that does not fit
    // is cut, never allowed to wipe the message.
    if (!str_has_suffix(e->msg, " ")) str_safecat_trunc(e->msg, sizeof(e->msg), " ");
    str_safecat_trunc(e->msg, sizeof(e->msg), detail ? detail : "");
}

const char *errp_str(const errp *e)
{
    PL_ASSERT(e != nullptr);
    return e->msg[0] ? e->msg : verr2str(e->code);
}

void errp_copy_from(errp *dst, const errp *src)
{
    PL_ASSERT(dst != nullptr && src != nullptr);
    if (dst == src) return;
    dst->file = src->file;
    dst->line = src->line;
    dst->func = src->func;
    dst->code = src->code;
    str_safecopy(dst->msg, sizeof(dst->msg), src->msg);
}

char *errp_dump(const errp *e, char *buf, uint32_t len)
{
    PL_ASSERT(e != nullptr);
    if (e->file && e->func)
        str_sprintf_s(buf, len, "emsg=[%s] eno=%d, at %s:%d %s()]\n", errp_str(e), e->code, e->file,
                      e->line, e->func);
    else
        str_sprintf_s(buf, len, "emsg=[%s] eno=%d", errp_str(e), e->code);
    return buf;
}

char *os_errno_str(int32_t eno, char *buf, uint32_t len)
{
    PL_CHK_ASSERT(buf != nullptr && len > 0, buf);
    if (eno == 0) {
        str_safecopy_trunc(buf, len, "ok");
        return buf;
    }
    char tmp[256];
    const char *text = strerror_r(eno, tmp, sizeof(tmp));
    str_safecopy_trunc(buf, len, text ? text : "");
    str_trim(buf);
    if (!buf[0])
        str_sprintf_s2(buf, len, "unkown os_errno=%u (0x%x)", static_cast<uint32_t>(eno),
                       static_cast<uint32_t>(eno));
    return buf;
}

const char *os_strerror(int32_t eno)
{
    return eno == 0 ? "ok" : strerror(eno);
}

const char *os_strerror_last()
{
    return os_strerror(errno);
}

const char *os_strerror_last2()
{
    return os_strerror(errno);
}

const char *os_strerror_last3()
{
    return os_strerror(errno);
}

void os_set_verr(int32_t code)
{
    errno = verr_2_posix(code);
}

int32_t os_set_verr2(int32_t code)
{
    int32_t eno = verr_2_posix(code);
    errno = eno;
    return eno;
}

int32_t os_verr_to_errno(int32_t code)
{
    int saved = errno;
    int32_t eno = verr_2_posix(code);
    errno = saved;
    return eno;
}

void os_noop() {}
