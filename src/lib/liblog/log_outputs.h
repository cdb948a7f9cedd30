// The outputs of a log context behind the stderr writer: the text or pcap
// log file, syslog, and the UDP record sender. Their state lives in the
// context (libpal/log/log_ctx.h); they attach to the log call through its
// sink table (log_outputs.cpp). Used under the context's mutex unless said
// otherwise.
#pragma once

#include <sys/socket.h>

#include <cstddef>
#include <cstdint>

#include "libpal/log/log_ctx.h"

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

// Fills the log's sink table and record hook with the outputs of this
// library. Runs by itself before main in every program that links liblog
// (its CMakeLists keeps this function on every link line); calling it
// again changes nothing.
extern "C" void liblog_hooks_install();
