// Inside of the log layer: the context record, the line record handed to the
// outputs, and the seams where the record layer and the outputs attach.
//
// The log call, its filter, stderr and the ring live here at the bottom of
// the system; the outputs that need configuration, records or the network
// (the log file, syslog, the UDP record sender: liblog) attach through the
// sink table of log_sink.h. A context keeps the state of those outputs as
// plain data, so that one context stays one object; only liblog reads or
// changes it.
#pragma once

#include <sys/socket.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>

#include "libpal/basic/sync.h"
#include "libpal/log/log2.h"
#include "libpal/log/log_ring.h"

constexpr size_t LOG_LINE_MAX = 8192;  // a line with its prefixes, NUL included
constexpr size_t LOG_LINE_HEAD = 16;   // room kept before a line for a colour sequence
constexpr size_t LOG_LINE_TAIL = 8;    // room kept after a line for the colour reset
constexpr size_t LOG_MODULE_MAX = 255; // module text handed to the outputs

// ---- state of the outputs above this library (liblog) ----

struct yxfile;
struct bsvf_pcap;
struct log_bsv_sender;

constexpr size_t LOG_PATH_MAX = 4096;
constexpr size_t LOG_KEY_MAX = 128;
constexpr size_t LOG_TARGET_MAX = 8192;
constexpr uint64_t LOG_FILE_CAP_DEFAULT = 2097152;
constexpr uint64_t LOG_FILE_CAP_MIN = 1024;

enum : int32_t {
    LOG_FILE_NONE = 0,
    LOG_FILE_TEXT = 1,
    LOG_FILE_PCAP = 2,
};

struct log_file_part {
    char path[LOG_PATH_MAX];    // current log file, "" for none
    char pattern[LOG_PATH_MAX]; // the name with each ${NAME} as "?*"
    bool prunable;              // the pattern keeps a literal stem
    char dir[LOG_PATH_MAX];
    char key[LOG_KEY_MAX];
    std::atomic<uint64_t> cap{LOG_FILE_CAP_DEFAULT};
    int32_t kind = LOG_FILE_NONE;
    bsvf_pcap *pcap = nullptr;
    yxfile *fp = nullptr;
    bool key_warned = false;
    // Bytes in the text file as this context wrote them: the cap is tested
    // against it, not against the file, line by line.
    int64_t size = 0;
    // Monotonic ms of the next look at the path (moved or removed: reopen)
    // and at the file's real size.
    uint64_t check_at_ms = 0;
    // A stream lost to write errors is opened again at the next line; when
    // it is lost again soon after, no sooner than this.
    uint64_t reopen_at_ms = 0;
    bool failed_last = false;
};

// Syslog transports.
enum : int32_t {
    LOG_SYSLOG_DGRAM = 0,
    LOG_SYSLOG_STREAM = 1,
};

struct log_syslog_part {
    char target[LOG_TARGET_MAX];
    char host[LOG_TARGET_MAX];
    char port[16]; // "" for the default service
    int32_t transport = LOG_SYSLOG_DGRAM;
    int32_t fd = -1;
    int32_t state = 0; // 0 no target, 1 target set, 2 connected
    bool resolved = false;
    sockaddr_storage addr{};
    socklen_t addr_len = 0;
    uint64_t retry_at_ms = 0; // no connect before this time after a failure
    bool err_reported = false;
    // The unsent end of a message on a stream socket, sent before the next one.
    char tail[2048];
    size_t tail_len = 0;
    std::atomic<uint64_t> dropped{0}; // lines given up while the collector was slow or away
};

// ---- the context ----

struct log2_ctx {
    // Which thread is inside the log function for this context: busy is
    // only changed atomically, owner only by the thread holding mu.
    std::atomic<int32_t> busy{0};
    std::atomic<int32_t> owner{0};
    // Serialises records through the outputs. Held for one line's output
    // (a write call, mostly): threads waiting for it spin before they sleep.
    os_spin_mutex mu;

    std::atomic<uint32_t> flags{LOG_FLAGS_DEFAULT};
    std::atomic<int32_t> level{LOG_LV_DBG};
    bool level_locked = false; // set by YX_LOG_LEVEL
    std::atomic<bool> stderr_on{true};
    std::atomic<int32_t> stderr_level{LOG_LV_DBG};
    std::atomic<bool> file_on{false};
    std::atomic<bool> syslog_on{false};

    std::atomic<log2_hook_fn> hook_hi{nullptr}; // levels above warn
    std::atomic<log2_hook_fn> hook_lo{nullptr}; // warn and more severe
    std::atomic<log2_redirect_fn> redirect{nullptr};

    char file_mode[2] = {'w', '\0'}; // "w" truncates the log file at open, "a" appends

    log_ring ring{}; // written under mu
    bool is_default = false;

    // Outputs, changed under mu.
    log_file_part file;
    log_syslog_part syslog;
    log_bsv_sender *udp = nullptr;
};

// One accepted record on its way to the outputs.
struct log_line_rec {
    int32_t level_word;
    const char *module;
    // The full line (prefixes, message, line feed), NUL-terminated, with
    // LOG_LINE_HEAD writable bytes before it and LOG_LINE_TAIL after its NUL.
    char *line;
    size_t line_len;
    // The file form of the message: the function prefix and the message,
    // ending in a line feed.
    const char *text;
    size_t text_len;
};

// Runs the outputs of a context for one record (called under ctx->mu).
void log_output(log2_ctx *ctx, const log_line_rec &rec);
// stderr output: the line coloured by level when the context asks for it.
void log_output_stderr(log2_ctx *ctx, const log_line_rec &rec);
// Colour sequence of a level ("" for a plain line).
const char *log_level_colour(int32_t level);

// Hand-off of every formatted record to the binary record layer; liblog
// installs the record layer here when it is linked in (NULL: none). Called
// before the context's mutex is taken: the record layer's carriers have
// locks of their own.
using log_record_fn = void (*)(int32_t level_word, const char *module, const char *file,
                               int32_t line, const char *func, const char *msg, size_t msg_len);
extern std::atomic<log_record_fn> log_record_hook;

// The calling thread's kernel id and its label (registered thread name and
// id, or the bare id), both kept per thread by the log function.
int32_t log_thread_tid();
const char *log_thread_label(size_t *len);

// Holds a context's mutex the way the log function does: records logged
// meanwhile on this thread and context are dropped instead of waiting.
class log_ctx_lock
{
  public:
    explicit log_ctx_lock(log2_ctx *ctx) : ctx_(ctx)
    {
        ctx_->mu.lock();
        ctx_->busy.fetch_add(1, std::memory_order_acq_rel);
        prev_owner_ = ctx_->owner.exchange(log_thread_tid(), std::memory_order_relaxed);
    }
    ~log_ctx_lock()
    {
        ctx_->owner.store(prev_owner_, std::memory_order_relaxed);
        ctx_->busy.fetch_sub(1, std::memory_order_acq_rel);
        ctx_->mu.unlock();
    }
    log_ctx_lock(const log_ctx_lock &) = delete;
    log_ctx_lock &operator=(const log_ctx_lock &) = delete;

  private:
    log2_ctx *ctx_;
    int32_t prev_owner_;
};

// Recomputes the lock-free gate of the call macros from the default context.
void log_update_gate();
// The context a configuration applies to (see log2_init_imp).
log2_ctx *log_ctx_for_config(bool force);
