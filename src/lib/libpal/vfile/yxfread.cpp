// Reading, writing, flushing and positioning of buffered streams.
#include "libpal/vfile/yxfread.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iconv.h>

#include "libpal/memory/mem.h"
#include "libpal/os/assert.h"
#include "libpal/os/os_file.h"
#include "libpal/os/pl_file.h"
#include "libpal/vfile/yxfcrypt.h"
#include "libpal/vfile/yxfile.h"

namespace
{

// The most one driver call moves.
constexpr uint32_t MAX_XFER = 0x40000000u;
// Formatted output up to this size is built on the stack.
constexpr size_t PRINTF_STACK = 1024;

struct stream_lock {
    explicit stream_lock(yxfile *f) : f_(f) { YXFLOCK(f); }
    ~stream_lock() { YXUNLOCK(f_); }
    stream_lock(const stream_lock &) = delete;
    stream_lock &operator=(const stream_lock &) = delete;

  private:
    yxfile *f_;
};

inline size_t window(const yxfile *f)
{
    return f->rpos < f->rend ? size_t(f->rend - f->rpos) : 0;
}

inline bool is_text(const yxfile *f)
{
    return !(f->flags & YXF_BIN);
}

// Sets up a write window; false (YXF_ERR) for a stream that may not be written.
bool towrite(yxfile *f)
{
    if (f->wbase) return true;
    if (f->flags & YXF_NOWR) {
        f->flags |= YXF_ERR;
        errno = EBADF;
        return false;
    }
    f->rpos = f->rend = nullptr;
    f->wbase = f->wpos = f->buf;
    f->wend = f->buf + f->buf_size;
    return true;
}

// The next byte without the text rule, or -1.
inline int32_t raw_getc(yxfile *f)
{
    if (f->rpos < f->rend) return *f->rpos++;
    return yxfile_uflow(f);
}

// Puts back a byte taken with raw_getc; the unget area always has room for
// the few bytes of one character.
inline void raw_ungetc(yxfile *f, uint8_t c)
{
    *--f->rpos = c;
    f->flags &= ~YXF_EOF;
}

// Copies up to n bytes of the read window into dst; stops after LF when
// stop_lf. With drop_cr every CR byte is left out (it costs no room, so
// window bytes are taken while room is left). Returns the bytes stored;
// *hit_lf tells whether an LF was stored.
size_t take_window(yxfile *f, uint8_t *dst, size_t n, bool stop_lf, bool drop_cr, bool *hit_lf)
{
    const uint8_t *p = f->rpos;
    const uint8_t *end = f->rend;
    size_t stored = 0;
    *hit_lf = false;
    while (stored < n && p < end) {
        size_t look = std::min(size_t(end - p), n - stored);
        const uint8_t *seg_end = p + look;
        if (stop_lf) {
            if (const void *lf = memchr(p, '\n', look)) {
                seg_end = static_cast<const uint8_t *>(lf) + 1;
                *hit_lf = true;
            }
        }
        if (!drop_cr) {
            memcpy(dst + stored, p, size_t(seg_end - p));
            stored += size_t(seg_end - p);
            p = seg_end;
        } else {
            while (p < seg_end) {
                const void *cr = memchr(p, '\r', size_t(seg_end - p));
                const uint8_t *stop = cr ? static_cast<const uint8_t *>(cr) : seg_end;
                memcpy(dst + stored, p, size_t(stop - p));
                stored += size_t(stop - p);
                p = cr ? stop + 1 : seg_end;
            }
        }
        if (*hit_lf) break;
    }
    f->rpos = const_cast<uint8_t *>(p);
    return stored;
}

// ---- code pages ----

struct cp_name {
    int32_t cp;
    const char *name;
    bool ascii; // bytes below 0x80 stand for themselves
};
const cp_name CP_NAMES[] = {
    {936, "GBK", true},      {54936, "GB18030", true}, {950, "BIG5", true},
    {932, "CP932", true},    {20932, "EUC-JP", true},  {949, "CP949", true},
    {1252, "CP1252", true},  {1251, "CP1251", true},   {1250, "CP1250", true},
    {1253, "CP1253", true},  {1254, "CP1254", true},   {1255, "CP1255", true},
    {1256, "CP1256", true},  {1257, "CP1257", true},   {1258, "CP1258", true},
    {874, "CP874", true},    {437, "CP437", true},     {850, "CP850", true},
    {866, "CP866", true},    {20127, "ASCII", true},   {51932, "EUC-JP", true},
    {51949, "EUC-KR", true}, {20866, "KOI8-R", true},  {21866, "KOI8-U", true},
};

// The converter of a code page to UTF-8, kept per thread for the last code
// page asked for.
struct cp_conv {
    int32_t cp = 0;
    iconv_t cd = iconv_t(-1);
    bool ascii = false;
    ~cp_conv()
    {
        if (cd != iconv_t(-1)) iconv_close(cd);
    }
};

iconv_t cp_open(int32_t cp, bool *ascii)
{
    thread_local cp_conv conv;
    if (conv.cd != iconv_t(-1) && conv.cp == cp) {
        iconv(conv.cd, nullptr, nullptr, nullptr, nullptr);
        *ascii = conv.ascii;
        return conv.cd;
    }
    char name[32];
    const char *charset = nullptr;
    bool asc = false;
    for (const cp_name &row : CP_NAMES)
        if (row.cp == cp) {
            charset = row.name;
            asc = row.ascii;
        }
    if (!charset && cp >= 28591 && cp <= 28606) {
        snprintf(name, sizeof name, "ISO-8859-%d", cp - 28590);
        charset = name;
        asc = true;
    }
    if (!charset) {
        snprintf(name, sizeof name, "CP%d", cp);
        charset = name;
    }
    iconv_t cd = iconv_open("UTF-8", charset);
    if (cd == iconv_t(-1)) return cd;
    if (conv.cd != iconv_t(-1)) iconv_close(conv.cd);
    conv.cd = cd;
    conv.cp = cp;
    conv.ascii = asc;
    *ascii = asc;
    return cd;
}

// CR LF at the end becomes LF; a lone CR at the end goes.
inline void fold_line_end(char *buf, size_t len)
{
    if (len >= 2 && buf[len - 2] == '\r' && buf[len - 1] == '\n') {
        buf[len - 2] = '\n';
        buf[len - 1] = '\0';
    } else if (len >= 1 && buf[len - 1] == '\r') {
        buf[len - 1] = '\0';
    }
}

} // namespace

// ---- buffer mechanics ----

int32_t yxfile_toread(yxfile *f)
{
    if (f->wpos != f->wbase) __yxfile_writv(f, nullptr, 0);
    f->wbase = f->wpos = f->wend = nullptr;
    if (f->flags & YXF_NORD) {
        f->flags |= YXF_ERR;
        errno = EBADF;
        return -1;
    }
    f->rpos = f->rend = f->buf + f->buf_size;
    return (f->flags & YXF_EOF) ? -1 : 0;
}

int32_t yxfile_uflow(yxfile *f)
{
    uint8_t c;
    if (yxfile_toread(f) == 0 && __yxfile_read(f, &c, 1) == 1) return c;
    return -1;
}

uint32_t __yxfile_read(yxfile *f, uint8_t *dst, uint32_t len)
{
    if (len == 0) return 0;
    if (len > MAX_XFER) len = MAX_XFER;
    uint32_t first = f->buf_size ? len - 1 : len;
    int64_t total;
    if (first == 0) {
        total = yxfile_drv_read(f, f->buf, f->buf_size);
    } else {
        int32_t n = yxfile_drv_read(f, dst, first);
        if (n < 0 || uint32_t(n) < first || !f->buf_size) {
            total = n;
        } else {
            int32_t m = yxfile_drv_read(f, f->buf, f->buf_size);
            if (m < 0) {
                // The first piece is already the caller's: deliver it.
                f->flags |= YXF_ERR;
                return first;
            }
            total = int64_t(first) + m;
        }
    }
    if (total <= 0) {
        f->flags |= total ? YXF_ERR : YXF_EOF;
        return 0;
    }
    if (total <= first) return uint32_t(total);
    f->rpos = f->buf;
    f->rend = f->buf + (total - first);
    dst[len - 1] = *f->rpos++;
    return len;
}

size_t __yxfile_writv(yxfile *f, const void *bytes, size_t len)
{
    PL_CHK_ASSERT(f && (bytes || !len), 0);
    const uint8_t *p0 = f->wbase;
    size_t n0 = f->wbase && f->wpos > f->wbase ? size_t(f->wpos - f->wbase) : 0;
    const auto *p1 = static_cast<const uint8_t *>(bytes);
    size_t n1 = len;
    for (;;) {
        size_t done = 0;
        bool failed = false;
        const uint8_t *pieces[2] = {p0, p1};
        size_t sizes[2] = {n0, n1};
        for (int i = 0; i < 2; i++) {
            if (!sizes[i]) continue;
            uint32_t want = uint32_t(std::min<size_t>(sizes[i], MAX_XFER));
            int32_t w = yxfile_drv_write(f, pieces[i], want);
            if (w < 0) {
                failed = true;
                break;
            }
            done += size_t(w);
            if (uint32_t(w) < sizes[i]) break;
        }
        if (!failed && done == n0 + n1) {
            f->wbase = f->wpos = f->buf;
            f->wend = f->buf + f->buf_size;
            return len;
        }
        if (failed || done == 0) {
            // A failure, or a driver that takes nothing: the pending bytes
            // are dropped and the stream stays usable.
            f->wbase = f->wpos = f->wend = nullptr;
            f->flags |= YXF_ERR;
            return n0 ? 0 : len - n1;
        }
        if (done >= n0) {
            done -= n0;
            n0 = 0;
            p1 += done;
            n1 -= done;
        } else {
            p0 += done;
            n0 -= done;
        }
    }
}

// ---- reading ----

int32_t yxgetc_unlocked(yxfile *f)
{
    for (;;) {
        int32_t c = f->rpos < f->rend ? *f->rpos++ : yxfile_uflow(f);
        if (c == '\r' && is_text(f)) continue;
        return c;
    }
}

int32_t yxfgetc(yxfile *f)
{
    stream_lock g(f);
    return yxgetc_unlocked(f);
}

int32_t yxgetchar()
{
    return yxfgetc(yxf_stdin);
}

size_t yxfread(void *dst, size_t size, size_t count, yxfile *f)
{
    stream_lock g(f);
    if (size == 0 || count == 0) return 0;
    if (count > SIZE_MAX / size) {
        errno = EOVERFLOW;
        f->flags |= YXF_ERR;
        return 0;
    }
    size_t total = size * count, done = 0;
    auto *out = static_cast<uint8_t *>(dst);
    if (!is_text(f)) {
        size_t n = std::min(window(f), total);
        if (n) {
            memcpy(out, f->rpos, n);
            f->rpos += n;
            done = n;
        }
        while (done < total) {
            if (yxfile_toread(f) != 0) break;
            uint32_t want = uint32_t(std::min<size_t>(total - done, MAX_XFER));
            uint32_t got = __yxfile_read(f, out + done, want);
            if (got == 0) break;
            done += got;
        }
    } else {
        while (done < total) {
            if (window(f)) {
                bool lf;
                done += take_window(f, out + done, total - done, false, true, &lf);
                continue;
            }
            int32_t c = yxfile_uflow(f);
            if (c < 0) break;
            if (c != '\r') out[done++] = uint8_t(c);
        }
    }
    return done == total ? count : done / size;
}

char *yxfgets(char *buf, int32_t size, yxfile *f)
{
    if (size <= 0 || !buf) return nullptr;
    if (size == 1) {
        buf[0] = '\0';
        return buf;
    }
    stream_lock g(f);
    auto *out = reinterpret_cast<uint8_t *>(buf);
    size_t room = size_t(size) - 1, stored = 0;
    while (stored < room) {
        if (window(f)) {
            bool lf;
            stored += take_window(f, out + stored, room - stored, true, false, &lf);
            if (lf) break;
            continue;
        }
        int32_t c = yxgetc_unlocked(f);
        if (c < 0) {
            if (!(stored > 0 && (f->flags & YXF_EOF))) return nullptr;
            break;
        }
        out[stored++] = uint8_t(c);
        if (c == '\n') break;
    }
    buf[stored] = '\0';
    fold_line_end(buf, stored);
    return buf;
}

char *yxgets(char *buf, int32_t size)
{
    return yxfgets(buf, size, yxf_stdin);
}

char *yxfgets_to_utf8(char *buf, int32_t size, yxfile *f)
{
    if (f && (f->code_page == YXFILE_CP_UTF8 || f->code_page == 0)) return yxfgets(buf, size, f);
    if (size <= 0 || !buf) return nullptr;
    if (size == 1) {
        buf[0] = '\0';
        return buf;
    }
    stream_lock g(f);
    bool ascii = false;
    iconv_t cd = cp_open(f->code_page, &ascii);
    if (cd == iconv_t(-1)) {
        log_error("str_iconv_to_utf8 failed: code page %d", f->code_page);
        return nullptr;
    }
    // One character at a time: its bytes are gathered until they convert,
    // and given back to the stream when their UTF-8 form no longer fits.
    char *out = buf;
    size_t left = size_t(size) - 1;
    char pend[8];
    size_t np = 0;
    bool any = false;
    for (;;) {
        if (left == 0) break;
        int32_t c = raw_getc(f);
        if (c < 0) {
            if (np || (f->flags & YXF_ERR) || !any) {
                if (np) log_error("str_iconv_to_utf8 failed: a character cut at the end");
                return nullptr;
            }
            break;
        }
        any = true;
        if (np == 0 && ascii && c < 0x80) {
            *out++ = char(c);
            left--;
            if (c == '\n') break;
            continue;
        }
        pend[np++] = char(c);
        char *in = pend;
        size_t in_left = np;
        char *o = out;
        size_t o_left = left;
        size_t r = iconv(cd, &in, &in_left, &o, &o_left);
        if (r != size_t(-1)) {
            out = o;
            left = o_left;
            np = 0;
            if (c == '\n') break;
            continue;
        }
        if (errno == EINVAL && np < sizeof pend) continue;
        if (errno == E2BIG) {
            while (np)
                raw_ungetc(f, uint8_t(pend[--np]));
            if (out == buf) {
                errno = ERANGE;
                return nullptr;
            }
            break;
        }
        log_error("str_iconv_to_utf8 failed: code page %d", f->code_page);
        return nullptr;
    }
    *out = '\0';
    fold_line_end(buf, size_t(out - buf));
    return buf;
}

int32_t yxungetc(int32_t c, yxfile *f)
{
    if (c == -1) return -1;
    stream_lock g(f);
    if (!f->rpos) yxfile_toread(f);
    if (!f->rpos || f->rpos <= f->buf - YXFILE_UNGET_SIZE) return -1;
    *--f->rpos = uint8_t(c);
    f->flags &= ~YXF_EOF;
    return uint8_t(c);
}

int64_t yxgetline(char **line, size_t *cap, yxfile *f)
{
    PL_CHK_ASSERT(line && cap, -1);
    stream_lock g(f);
    char *p = *line;
    size_t c_cap = p ? *cap : 0;
    size_t i = 0;
    int64_t result = 0;
    bool grown = false;
    // Room for n more bytes and the NUL: the capacity grows by a quarter
    // and 64 bytes at a time.
    auto reserve = [&](size_t n) -> bool {
        if (i + n < c_cap) return true;
        size_t nc = c_cap;
        while (i + n >= nc) {
            size_t step = nc / 4 + 64;
            if (nc > SIZE_MAX - step) return false;
            nc += step;
        }
        char *q = static_cast<char *>(os_realloc(p, nc));
        if (!q) return false;
        p = q;
        c_cap = nc;
        grown = true;
        return true;
    };
    for (;;) {
        size_t avail = window(f);
        if (avail) {
            const void *lf = memchr(f->rpos, '\n', avail);
            size_t span = lf ? size_t(static_cast<const uint8_t *>(lf) - f->rpos) + 1 : avail;
            if (!reserve(span)) {
                result = -1;
                break;
            }
            bool hit;
            i += take_window(f, reinterpret_cast<uint8_t *>(p) + i, span, true, is_text(f), &hit);
            if (hit) break;
            continue;
        }
        int32_t c = yxgetc_unlocked(f);
        if (c < 0) break;
        if (!reserve(1)) {
            result = -1;
            break;
        }
        p[i++] = char(c);
        if (c == '\n') break;
    }
    if (grown) {
        *line = p;
        *cap = c_cap;
    }
    if (result < 0 || i == 0) return -1;
    p[i] = '\0';
    return int64_t(i);
}

// ---- writing ----

size_t yxfwrite_unlocked(const void *bytes, size_t len, yxfile *f)
{
    if (!towrite(f)) return 0;
    if (len > size_t(f->wend - f->wpos)) return __yxfile_writv(f, bytes, len);
    const auto *src = static_cast<const uint8_t *>(bytes);
    size_t done = 0;
    if (f->lbf != -1 && len) {
        const void *nl = memrchr(src, f->lbf, len);
        if (nl) {
            size_t k = size_t(static_cast<const uint8_t *>(nl) - src) + 1;
            size_t w = __yxfile_writv(f, src, k);
            if (w < k) return w;
            done = k;
        }
    }
    memcpy(f->wpos, src + done, len - done);
    f->wpos += len - done;
    return len;
}

size_t yxwrite(const void *bytes, size_t size, size_t count, yxfile *f)
{
    stream_lock g(f);
    if (size == 0 || count == 0) return 0;
    if (count > SIZE_MAX / size) {
        f->flags |= YXF_ERR;
        errno = EOVERFLOW;
        return 0;
    }
    size_t total = size * count;
    size_t n = yxfwrite_unlocked(bytes, total, f);
    return n == total ? count : n / size;
}

int32_t yxputc_unlocked(int32_t c, yxfile *f)
{
    uint8_t b = uint8_t(c);
    if (int32_t(b) != f->lbf && f->wpos < f->wend) {
        *f->wpos++ = b;
        return b;
    }
    if (!towrite(f)) return -1;
    if (int32_t(b) != f->lbf && f->wpos < f->wend) {
        *f->wpos++ = b;
        return b;
    }
    return __yxfile_writv(f, &b, 1) == 1 ? b : -1;
}

int32_t yxfputc(int32_t c, yxfile *f)
{
    stream_lock g(f);
    return yxputc_unlocked(c, f);
}

int32_t yxputchar(int32_t c)
{
    return yxfputc(c, yxf_stdout);
}

int32_t yxfputs(const char *text, yxfile *f)
{
    size_t len = strlen(text);
    return yxwrite(text, 1, len, f) == len ? 0 : -1;
}

int32_t yxputs(const char *text)
{
    yxfile *f = yxf_stdout;
    stream_lock g(f);
    size_t len = strlen(text);
    if (yxfwrite_unlocked(text, len, f) != len) return -1;
    return yxputc_unlocked('\n', f) == '\n' ? 0 : -1;
}

int32_t yxvfprintf(yxfile *f, const char *fmt, va_list ap)
{
    char stack[PRINTF_STACK];
    char *text = stack;
    va_list ap2;
    va_copy(ap2, ap);
    int n = vsnprintf(stack, sizeof stack, fmt, ap2);
    va_end(ap2);
    if (n < 0) return n;
    if (size_t(n) >= sizeof stack) {
        va_copy(ap2, ap);
        n = os_vasprintf(&text, fmt, ap2);
        va_end(ap2);
        if (n < 0) return n;
    }
    size_t w;
    {
        stream_lock g(f);
        w = yxfwrite_unlocked(text, size_t(n), f);
    }
    if (text != stack) os_free(text);
    return w == size_t(n) ? n : -1;
}

int32_t yxfprintf(yxfile *f, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    int32_t n = yxvfprintf(f, fmt, ap);
    va_end(ap);
    return n;
}

int32_t yxprintf(const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    int32_t n = yxvfprintf(yxf_stdout, fmt, ap);
    va_end(ap);
    return n;
}

// ---- flushing, positioning and state ----

int32_t yxfflush_imp(yxfile *f, int32_t seek_back)
{
    if (f->wpos != f->wbase) {
        __yxfile_writv(f, nullptr, 0);
        if (!f->wbase) return -1;
    }
    f->wbase = f->wpos = f->wend = nullptr;
    size_t unread = window(f);
    if (seek_back && unread) {
        // The driver gives the read-ahead back; where it cannot (pipes,
        // sockets), the window stays so that no byte is lost.
        if (!f->driver->seek || f->driver->seek(f->handle, -int64_t(unread), SEEK_CUR) < 0)
            return 0;
    }
    f->rpos = f->rend = nullptr;
    return 0;
}

int32_t yxfflush_unlock(yxfile *f)
{
    return yxfflush_imp(f, 1);
}

int32_t yxfflush(yxfile *f)
{
    yxfile_lazy_init();
    if (!f) {
        yxfile_flush_all();
        return 0;
    }
    stream_lock g(f);
    return yxfflush_unlock(f);
}

void pl_flush_std()
{
    if (yxf_stdout) yxfflush(yxf_stdout);
    if (yxf_stderr) yxfflush(yxf_stderr);
    fflush(stdout);
}

int32_t yxseek_unlocked(yxfile *f, int64_t off, int32_t whence)
{
    if (f->wpos != f->wbase) {
        __yxfile_writv(f, nullptr, 0);
        if (!f->wbase) return -1;
    }
    f->wbase = f->wpos = f->wend = nullptr;
    if (whence == SEEK_CUR) off -= int64_t(window(f));
    if (!f->driver->seek || !f->handle) {
        errno = ESPIPE;
        return -1;
    }
    // A failed seek keeps the read window: reading goes on where it was.
    if (f->driver->seek(f->handle, off, whence) < 0) return -1;
    f->rpos = f->rend = nullptr;
    f->flags &= ~YXF_EOF;
    return 0;
}

int32_t yxseek(yxfile *f, int64_t off, int32_t whence)
{
    stream_lock g(f);
    return yxseek_unlocked(f, off, whence);
}

int32_t yxseeko(yxfile *f, int64_t off, int32_t whence)
{
    return yxseek(f, off, whence);
}

int32_t yxseek_set(yxfile *f, int64_t off)
{
    return yxseek(f, off, SEEK_SET);
}

void yxrewind(yxfile *f)
{
    stream_lock g(f);
    yxseek_unlocked(f, 0, SEEK_SET);
    f->flags &= ~YXF_ERR;
}

int64_t yxtell_unlocked(yxfile *f)
{
    if (f->wpos != f->wbase) {
        __yxfile_writv(f, nullptr, 0);
        if (!f->wbase) return -1;
    }
    f->wbase = f->wpos = f->wend = nullptr;
    if (!f->driver->seek || !f->handle) {
        errno = ESPIPE;
        return -1;
    }
    int64_t pos = f->driver->seek(f->handle, 0, SEEK_CUR);
    if (pos < 0) return pos;
    if (f->rpos && f->rend > f->rpos) pos -= f->rend - f->rpos;
    return pos;
}

int64_t yxtell(yxfile *f)
{
    stream_lock g(f);
    return yxtell_unlocked(f);
}

int64_t yxtello(yxfile *f)
{
    return yxtell(f);
}

int32_t yxgetpos(yxfile *f, int64_t *pos)
{
    int64_t p = yxtell(f);
    if (p < 0) return -1;
    *pos = p;
    return 0;
}

int32_t yxeof(yxfile *f)
{
    stream_lock g(f);
    return (f->flags & YXF_EOF) ? 1 : 0;
}

int32_t yxerror(yxfile *f)
{
    stream_lock g(f);
    return (f->flags & YXF_ERR) ? 1 : 0;
}

void yxclearerr(yxfile *f)
{
    stream_lock g(f);
    f->flags &= ~(YXF_EOF | YXF_ERR);
}

int32_t yxfileno(yxfile *f)
{
    stream_lock g(f);
    if (!f->handle) return 0;
    if (f->driver == yxfile_local_drv()) return os_file_fd(static_cast<os_file *>(f->handle));
    if (f->driver == &yxfile_fd_drv) return int32_t(reinterpret_cast<intptr_t>(f->handle) - 1);
    return -1;
}

int32_t yxfile_pl_fd(yxfile *f)
{
    stream_lock g(f);
    if (!f->handle || f->driver != yxfile_local_drv()) return -1;
    return pl_fd_find(static_cast<os_file *>(f->handle));
}

int64_t yxfile_size(yxfile *f)
{
    if (!f || !f->handle || !f->driver->size) return -1;
    return f->driver->size(f->handle);
}

// ---- buffering ----

int32_t yxsetvbuf(yxfile *f, void *buffer, int32_t type, size_t size)
{
    stream_lock g(f);
    f->lbf = -1;
    if (type < 0 || type > 2) return -1;
    // Output already pending goes out through the old buffer first.
    yxfflush_imp(f, 1);
    if (type == 2) {
        f->buf_size = 0;
    } else if (buffer && size >= YXFILE_UNGET_SIZE && !window(f)) {
        // (A read-ahead that the driver could not take back keeps the
        // current buffer.)
        size_t usable = size - YXFILE_UNGET_SIZE;
        f->buf = static_cast<uint8_t *>(buffer) + YXFILE_UNGET_SIZE;
        f->buf_size = uint32_t(std::min<size_t>(usable, UINT32_MAX));
    }
    if (type == 1 && f->buf_size) f->lbf = '\n';
    f->flags |= YXF_SVB;
    return 0;
}

int32_t yxsetlinebuf(yxfile *f)
{
    return yxsetvbuf(f, nullptr, 1, 0);
}

int32_t yxsetbuffer(yxfile *f, void *buffer, size_t size)
{
    return yxsetvbuf(f, buffer, buffer ? 0 : 2, size);
}

int32_t yxsetbuf(yxfile *f, void *buffer)
{
    return yxsetbuffer(f, buffer, yxfile_bsize);
}
