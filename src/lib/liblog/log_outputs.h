// The outputs of a log context behind the stderr writer: the text or pcap
// log file, syslog, and the UDP record sender. Used under the context's
// mutex (log_ctx.h) unless said otherwise.
#pragma once

#include <sys/socket.h>

#include <atomic>
#include <cstddef>
#include <cstdint>

struct yxfile;
struct bsvf_pcap;
struct log2_ctx;
struct log_line_rec;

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

struct log_bsv_sender;

// ---- the log file (codes 20-24) ----
int32_t log_file_set_dir(log2_ctx *ctx, const char *dir);
int32_t log_file_open(log2_ctx *ctx, const char *name);
void log_file_close(log_file_part *fp);
int32_t log_file_write(log2_ctx *ctx, int32_t level, const char *module, const char *msg,
                       size_t len);
int32_t log_file_set_cap(log_file_part *fp, uint64_t bytes);
int32_t log_file_set_count(log_file_part *fp, int32_t count);
// 0 when the open file is enciphered; -1 (and *no_hook set when no cipher
// hook is installed) otherwise.
int32_t log_file_set_key(log_file_part *fp, const char *key, bool *no_hook);

// ---- syslog (code 31) ----
int32_t log_net_open(log2_ctx *ctx, const char *target);
void log_net_close(log_syslog_part *sp);
void log_net_write(log2_ctx *ctx, int32_t level, const char *module, const char *line);
// The address a target would be sent to: default service names that the
// system does not know fall back to the registered ports (514/udp,
// 601/tcp). 0, or -1 when the host does not resolve.
int32_t syslog_resolve(const char *host, const char *port, int32_t transport, sockaddr_storage *out,
                       socklen_t *out_len);
// The message as sent, NUL included: its length.
size_t syslog_format(char *buf, size_t size, uint32_t ctx_flags, const char *prio,
                     const char *module, const char *line);

// ---- the UDP record sender (code 30) ----
int32_t log_bsv_udp_open(log2_ctx *ctx, const char *target);
void log_bsv_udp_close(log2_ctx *ctx);
const char *log_bsv_udp_target(log2_ctx *ctx);
// True once the sender's socket is open.
bool log_bsv_udp_ready(log2_ctx *ctx);
// Threads "bsvnet" still running (those of closed senders included).
int32_t log_bsv_udp_threads();
