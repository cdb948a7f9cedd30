// The small file logger.
#include "liblog/logfile_simple.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
#include <new>
#include <string>

#include "liblog/log_cap.h"
#include "libpal/memory/mem.h"

struct logfile_simple {
    std::mutex mu;
    FILE *fp = nullptr;
    char *path = nullptr;
    uint64_t cap = 0;
    uint32_t flags = 0;
    int32_t last = 0; // result of the last write
};

namespace
{

bool put(FILE *fp, const char *a, size_t an, const char *b, size_t bn)
{
    return fwrite(a, 1, an, fp) == an && fwrite(b, 1, bn, fp) == bn && fflush(fp) == 0 &&
           !ferror(fp);
}

// Rewrites the file at its cap with its newest whole lines (log_cap_keep).
void keep_newest_half(logfile_simple *lf, long size)
{
    long cap = static_cast<long>(lf->cap);
    long from = size > cap ? size - cap - 1 : 0;
    std::string tail(static_cast<size_t>(size - from), '\0');
    if (fseek(lf->fp, from, SEEK_SET) != 0) return;
    tail.resize(fread(tail.data(), 1, tail.size(), lf->fp));
    std::string keep = log_cap_keep(tail, from == 0, lf->cap);
    fclose(lf->fp);
    lf->fp = fopen(lf->path, "w+");
    if (!lf->fp) return;
    if (!keep.empty()) fwrite(keep.data(), 1, keep.size(), lf->fp);
    fflush(lf->fp);
    fseek(lf->fp, 0, SEEK_END);
}

} // namespace

logfile_simple *logfile_simple_open(const char *path, const logfile_simple_opts *opts)
{
    if (!path) return nullptr;
    void *mem = os_malloc(sizeof(logfile_simple));
    if (!mem) return nullptr;
    auto *lf = new (mem) logfile_simple();
    lf->path = os_strdup(path);
    lf->fp = lf->path ? fopen(path, "a+") : nullptr;
    if (!lf->fp) {
        logfile_simple_close(lf);
        return nullptr;
    }
    if (opts) {
        lf->cap = opts->cap;
        lf->flags = opts->flags;
    }
    return lf;
}

int32_t logfile_simple_printf(logfile_simple *lf, const char *fmt, ...)
{
    if (!lf || !fmt) return -1;
    char text[4096];
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(text, sizeof text, fmt, ap);
    va_end(ap);
    if (n < 0) return -1;
    size_t len = strlen(text);
    char prefix[64] = "";
    if (lf->flags & LOGFILE_SIMPLE_TIME) {
        time_t now = time(nullptr);
        tm lt;
        localtime_r(&now, &lt);
        snprintf(prefix, sizeof prefix, "%04d-%02d-%02d %02d:%02d:%02d ", lt.tm_year + 1900,
                 lt.tm_mon + 1, lt.tm_mday, lt.tm_hour, lt.tm_min, lt.tm_sec);
    }
    size_t plen = strlen(prefix);
    std::lock_guard<std::mutex> g(lf->mu);
    if (!lf->fp) lf->fp = fopen(lf->path, "a+");
    int32_t r = 0;
    if (!lf->fp || !put(lf->fp, prefix, plen, text, len)) {
        if (lf->fp) fclose(lf->fp);
        lf->fp = fopen(lf->path, "a+");
        if (!lf->fp || !put(lf->fp, prefix, plen, text, len)) {
            if (lf->fp) fclose(lf->fp);
            lf->fp = nullptr;
            r = -1;
        }
    }
    if (r == 0 && lf->cap && fseek(lf->fp, 0, SEEK_END) == 0) {
        long size = ftell(lf->fp);
        if (size >= 0 && static_cast<uint64_t>(size) >= lf->cap) keep_newest_half(lf, size);
    }
    lf->last = r;
    return r;
}

int32_t logfile_simple_close(logfile_simple *lf)
{
    if (!lf) return -1;
    if (lf->fp) fclose(lf->fp);
    os_free(lf->path);
    lf->~logfile_simple();
    os_free(lf);
    return 0;
}
