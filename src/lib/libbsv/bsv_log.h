// Log records in binary form and their hand-off to the carriers: the UDP
// record sender, the pcap log file and the record pipes.
#pragma once

#include <cstddef>
#include <cstdint>

// Offsets of the log record (type 1).
enum : uint32_t {
    BSV_LOG_OFF_SEC = 0,
    BSV_LOG_OFF_USEC = 8,
    BSV_LOG_OFF_PID = 12,
    BSV_LOG_OFF_TID = 16,
    BSV_LOG_OFF_LEVEL = 20,
    BSV_LOG_OFF_STR = 21,
};
constexpr uint32_t BSV_LOG_STR_MAX = 1449; // the six strings of a record together
constexpr uint32_t BSV_LOG_REC_LEN_MAX = BSV_LOG_OFF_STR + BSV_LOG_STR_MAX; // 1470

// Source paths start with this text in release builds (compiled with
// -ffile-prefix-map=<source dir>=yxd); records carry the rest.
constexpr const char *BSV_SRC_PREFIX = "yxd/src/lib/";

struct bsv_log_fields {
    uint64_t sec;
    uint32_t usec;
    uint32_t pid;
    uint32_t tid;
    uint8_t level;
    const char *tag;
    const char *tid_name;
    const char *file;
    int32_t line;
    const char *func;
    const char *msg;
    size_t msg_len;
};

// Builds a log record into buf (at least BSV_LOG_REC_LEN_MAX bytes; type 3
// needs three more): its length. The strings are cut, and the record ends
// in a NUL, when they do not fit.
uint32_t bsv_log_record_make(uint8_t *buf, const bsv_log_fields *f);
// The record with processor fields (type 3: cpu_num 1, irql 2).
uint32_t bsv_log_record_make_cpu(uint8_t *buf, const bsv_log_fields *f);

// Carriers. A send procedure gets one ready packet; a pcap procedure one
// record. Each slot holds one carrier for the whole process; clearing
// takes effect only for the owner that is registered, and once a clear
// returns, the carrier is no longer called.
using bsv_udp_send_fn = void (*)(void *sender, const uint8_t *pkt, uint32_t len,
                                 int32_t level_word);
using bsv_pcap_fn = void (*)(void *file_part, const uint8_t *rec, uint32_t len);
using bsv_pipe_write_fn = int32_t (*)(int32_t type, const uint8_t *rec, uint32_t len);
void bsv_set_udp_sender(bsv_udp_send_fn fn, void *sender);
void bsv_clear_udp_sender(void *sender);
void bsv_set_pcap_hook(bsv_pcap_fn fn, void *file_part);
void bsv_clear_pcap_hook(void *file_part);
// The record pipes install their writer here; it is called while the "log"
// type has open readers.
void bsv_set_pipe_writer(bsv_pipe_write_fn fn);

// True on a thread that is handing a record to the carriers: the log
// function drops records logged from there.
bool bsv_in_hook();

// Called by the log function for every record that passed the level test.
void bsv_log_hook(int32_t level_word, const char *module, const char *file, int32_t line,
                  const char *func, const char *msg, size_t msg_len);
