// The log file of a context: a text file with its own line prefix, a size
// cap that keeps the newest half, a file-count limit and optional
// encipherment; or a pcap file that receives the binary record of every
// line.
#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

#include "libbsv/bsv_log.h"
#include "libbsv/bsv_type.h"
#include "libbsvf/bsvf_pcap.h"
#include "liblog/log_cap.h"
#include "liblog/log_ctx.h"
#include "libpal/basic/clock.h"
#include "libpal/env/env.h"
#include "libpal/memory/mem.h"
#include "libpal/os/os_dir.h"
#include "libpal/os/os_file_util.h"
#include "libpal/string/str_expand.h"
#include "libpal/string/str_safe.h"
#include "libpal/utils/path.h"
#include "libpal/vfile/yxfile.h"

namespace
{

// Date and time text of the current second, per thread.
struct day_time {
    int64_t sec = -1;
    char text[64]; // "%04d-%02d-%02d %02d:%02d:%02d"
};
thread_local day_time t_day;

// Prefix of a file line: "<date> <time>.<usec> <LEVEL> <pid> --- [<thread>] <module> ".
size_t file_prefix(char *buf, size_t size, int32_t level, const char *module)
{
    timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    if (ts.tv_sec != t_day.sec) {
        time_t now = ts.tv_sec;
        tm lt;
        localtime_r(&now, &lt);
        snprintf(t_day.text, sizeof t_day.text, "%04d-%02d-%02d %02d:%02d:%02d", lt.tm_year + 1900,
                 lt.tm_mon + 1, lt.tm_mday, lt.tm_hour, lt.tm_min, lt.tm_sec);
        t_day.sec = ts.tv_sec;
    }
    const char *name = log_level_render_name(level);
    size_t label_len = 0;
    const char *label = log_thread_label(&label_len);
    int n = snprintf(buf, size, "%s.%06d %-5s %d --- [%.*s] %s ", t_day.text,
                     static_cast<int>(ts.tv_nsec / 1000), name ? name : "", os_getpid(),
                     static_cast<int>(label_len), label, module ? module : "");
    return n < 0 ? 0 : (static_cast<size_t>(n) < size ? static_cast<size_t>(n) : size - 1);
}

// Opens the text stream; the key is applied again when one is set.
yxfile *open_text(log_file_part *fp, const char *mode)
{
    yxfile *f = yxfopen(fp->path, mode);
    if (f && fp->key[0]) yxfcrypt_open(f, "", fp->key);
    return f;
}

void close_text(log_file_part *fp)
{
    if (fp->fp) {
        yxfclose(fp->fp);
        fp->fp = nullptr;
    }
}

// How often a text log file's path is looked at (moved or removed: a new
// file under the name) and its size read back from the file, and how soon a
// stream that keeps failing is tried again.
constexpr uint64_t CHECK_MS = 1000;

// The size the file really has (other writers, partial writes).
void sync_size(log_file_part *fp)
{
    if (yxseeko(fp->fp, 0, SEEK_END) != 0) return;
    int64_t n = yxtello(fp->fp);
    if (n >= 0) fp->size = n;
}

// A new stream on the path, appending.
bool reopen_text(log_file_part *fp)
{
    close_text(fp);
    fp->fp = open_text(fp, "a+b");
    if (!fp->fp) return false;
    sync_size(fp);
    return true;
}

// The pcap log file takes every record of the process.
void pcap_hook(void *part, const uint8_t *rec, uint32_t len)
{
    auto *fp = static_cast<log_file_part *>(part);
    if (!fp->pcap) return;
    bsvf_pcap_write(fp->pcap, rec, len);
    uint64_t cap = fp->cap.load(std::memory_order_relaxed);
    bsvf_pcap_set_fsize(fp->pcap, cap > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(cap));
    bsvf_pcap_flush(fp->pcap);
}

char *empty_resolver(const char *, void *)
{
    return os_strdup("");
}

// The file-name pattern of a configured name: literal glob characters
// escaped, every ${NAME} made "?*". Pruning by it is safe only when the
// name keeps a literal stem besides its references and its extension.
void build_pattern(log_file_part *fp, const char *name)
{
    fp->pattern[0] = '\0';
    fp->prunable = false;
    std::string esc;
    for (const char *p = name; *p; p++) {
        if (strchr("*?[]\\", *p)) esc.push_back('\\');
        esc.push_back(*p);
    }
    str_vars_to_glob(esc.c_str(), fp->pattern, sizeof fp->pattern);
    char *bare = str_expand_vars_imp(name, empty_resolver, nullptr);
    if (!bare) return;
    std::string stem = bare;
    os_free(bare);
    size_t slash = stem.rfind('/');
    if (slash != std::string::npos) stem.erase(0, slash + 1);
    size_t dot = stem.rfind('.');
    if (dot != std::string::npos) stem.erase(dot);
    fp->prunable = !stem.empty() && !strchr(name, '/') && !strchr(name, '|') && fp->pattern[0];
}

// Makes a relative path absolute under the executable's directory.
void under_exe_dir(char *path, size_t size)
{
    if (path_is_absolute(path)) return;
    char exe[LOG_PATH_MAX];
    if (os_exe_get_dir(exe, sizeof exe) != 0) return;
    char joined[LOG_PATH_MAX];
    if (path_join(joined, sizeof joined, exe, path) && joined[0]) str_safecopy(path, size, joined);
}

bool write_line(yxfile *f, const char *prefix, size_t plen, const char *msg, size_t len)
{
    if (yxwrite(prefix, 1, plen, f) != plen || (len && yxwrite(msg, 1, len, f) != len))
        return false;
    return yxfflush(f) == 0 && !yxerror(f);
}

// Rewrites the file at its cap with its newest whole lines (log_cap_keep).
void keep_newest_half(log_file_part *fp, int64_t size, uint64_t cap)
{
    int64_t from = size > static_cast<int64_t>(cap) ? size - static_cast<int64_t>(cap) - 1 : 0;
    std::string tail(static_cast<size_t>(size - from), '\0');
    if (yxseeko(fp->fp, from, SEEK_SET) != 0) return;
    tail.resize(yxfread(tail.data(), 1, tail.size(), fp->fp));
    std::string keep = log_cap_keep(tail, from == 0, cap);
    close_text(fp);
    fp->fp = open_text(fp, "w+b");
    if (!fp->fp) return;
    if (!keep.empty()) yxwrite(keep.data(), 1, keep.size(), fp->fp);
    yxfflush(fp->fp);
    fp->size = 0;
    sync_size(fp);
}

} // namespace

int32_t log_file_set_dir(log2_ctx *ctx, const char *dir)
{
    log_file_part *fp = &ctx->file;
    if (!dir) return -1;
    char d[LOG_PATH_MAX];
    if (str_safecopy(d, sizeof d, dir) != 0) return -1;
    if (!path_is_absolute(d)) {
        if (d[0] == '.') {
            char cwd[LOG_PATH_MAX];
            char joined[LOG_PATH_MAX];
            if (getcwd(cwd, sizeof cwd) && path_join(joined, sizeof joined, cwd, d) && joined[0])
                str_safecopy(d, sizeof d, joined);
        } else {
            under_exe_dir(d, sizeof d);
        }
    }
    if (os_mkdirs(d) < 0) log_debug_print("os_mkdirs %s failed\n", d);
    str_safecopy(fp->dir, sizeof fp->dir, d);
    return 0;
}

void log_file_close(log_file_part *fp)
{
    if (fp->pcap) {
        bsv_clear_pcap_hook(fp); // no record reaches the writer from here on
        bsvf_pcap_close(fp->pcap);
        fp->pcap = nullptr;
    }
    close_text(fp);
    fp->kind = LOG_FILE_NONE;
}

int32_t log_file_open(log2_ctx *ctx, const char *name)
{
    log_file_part *fp = &ctx->file;
    log_file_close(fp);
    fp->path[0] = '\0';
    if (!name || !*name) return -1;
    char expanded[LOG_PATH_MAX];
    str_expand_vars_buf(name, expanded, sizeof expanded);
    if (!expanded[0]) return -1;
    build_pattern(fp, name);
    char path[LOG_PATH_MAX];
    if (path_is_absolute(expanded) || !fp->dir[0]) {
        str_safecopy(path, sizeof path, expanded);
    } else if (!path_join(path, sizeof path, fp->dir, expanded) || !path[0]) {
        return -1;
    }
    under_exe_dir(path, sizeof path);
    str_safecopy(fp->path, sizeof fp->path, path);
    bool append = ctx->file_mode[0] == 'a';
    size_t n = strlen(path);
    if (n >= 5 && strcmp(path + n - 5, ".pcap") == 0) {
        fp->pcap = append ? bsvf_pcap_create_append(path, BSV_TYPE_LOG)
                          : bsvf_pcap_create(path, BSV_TYPE_LOG);
        if (!fp->pcap) {
            log_debug_print("bsvf_pcap_file [%s] err\n", path);
            fp->path[0] = '\0';
            return -1;
        }
        fp->kind = LOG_FILE_PCAP;
        bsv_set_pcap_hook(pcap_hook, fp);
        return 0;
    }
    fp->fp = open_text(fp, append ? "a+b" : "w+b");
    if (!fp->fp) {
        log_debug_print("fopen [%s] failed\n", path);
        fp->path[0] = '\0';
        return -1;
    }
    fp->kind = LOG_FILE_TEXT;
    fp->size = 0;
    sync_size(fp);
    fp->check_at_ms = os_clock_ms() + CHECK_MS;
    fp->reopen_at_ms = 0;
    fp->failed_last = false;
    return 0;
}

int32_t log_file_write(log2_ctx *ctx, int32_t level, const char *module, const char *msg,
                       size_t len)
{
    log_file_part *fp = &ctx->file;
    if (!fp->path[0] || fp->kind == LOG_FILE_PCAP) return 0;
    const uint64_t now = os_clock_ms();
    if (fp->fp && now >= fp->check_at_ms) {
        fp->check_at_ms = now + CHECK_MS;
        if (os_is_file(fp->path)) {
            sync_size(fp);
        } else if (!reopen_text(fp)) {
            // deleted or moved away, and no new file under the name
            fp->reopen_at_ms = now + CHECK_MS;
            return -1;
        }
    }
    if (!fp->fp) {
        // Lost to write errors (or its reopen failed): a new stream.
        if (now < fp->reopen_at_ms) return -1;
        if (!reopen_text(fp)) {
            fp->reopen_at_ms = now + CHECK_MS;
            return -1;
        }
        fp->check_at_ms = now + CHECK_MS;
    }
    char prefix[512];
    size_t plen = file_prefix(prefix, sizeof prefix, level, module);
    if (!write_line(fp->fp, prefix, plen, msg, len)) {
        log_debug_print("log_file_write: fwrite error\n");
        if (!reopen_text(fp) || !write_line(fp->fp, prefix, plen, msg, len)) {
            close_text(fp);
            // The next line tries a new stream at once; one that fails
            // again is tried no more than once per CHECK_MS.
            fp->reopen_at_ms = fp->failed_last ? now + CHECK_MS : 0;
            fp->failed_last = true;
            return -1;
        }
    }
    fp->failed_last = false;
    fp->size += static_cast<int64_t>(plen + len);
    uint64_t cap = fp->cap.load(std::memory_order_relaxed);
    if (static_cast<uint64_t>(fp->size) < cap) return 0;
    sync_size(fp);
    if (static_cast<uint64_t>(fp->size) < cap) return 0;
    keep_newest_half(fp, fp->size, cap);
    return 0;
}

int32_t log_file_set_cap(log_file_part *fp, uint64_t bytes)
{
    fp->cap.store(bytes < LOG_FILE_CAP_MIN ? LOG_FILE_CAP_MIN : bytes);
    return 0;
}

int32_t log_file_set_count(log_file_part *fp, int32_t count)
{
    if (count <= 1 || !fp->dir[0] || !fp->pattern[0]) return 0;
    if (!fp->prunable) return -2; // the caller warns: it would remove files of other names
    return os_dir_remove_old(fp->dir, fp->pattern, count);
}

int32_t log_file_set_key(log_file_part *fp, const char *key, bool *no_hook)
{
    *no_hook = false;
    str_safecopy_trunc(fp->key, sizeof fp->key, key ? key : "");
    if (!fp->fp || fp->kind != LOG_FILE_TEXT) return -1;
    int32_t r = yxfcrypt_open(fp->fp, "", fp->key);
    if (r != 0) *no_hook = true;
    return r;
}
