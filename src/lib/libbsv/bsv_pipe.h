// Record ring pipes: in-process fan-out of the binary records of a
// registered type to live readers. Each reader owns a ring of fixed slots;
// a reader that falls behind loses its oldest records and the writer never
// waits. A reader may hold a filter (rule text of the qexpr language whose
// variables are the record's field names).
#pragma once

#include <cstddef>
#include <cstdint>

constexpr size_t BSV_PIPE_ERR_SIZE = 4096;
constexpr uint64_t BSV_PIPE_RING_DEFAULT = 1048576; // "1m"

struct bsv_pipe;

// Counters of a reader's ring.
struct bsv_pipe_stat_rec {
    int64_t write_byte;
    int64_t read_byte;
    int64_t drop_byte;
    int64_t write_count;
    int64_t read_count; // read calls
    int64_t drop_count;
};

// name: a registered type name, optionally followed by "?bsv_rbuf_size=<size>"
// (default 1m; 0 means 1m). A started reader, or NULL with the reason in err
// (BSV_PIPE_ERR_SIZE bytes): "name does not exist", a size that is not a
// size or leaves no room for two records, "no free reader slot" when every
// slot of the type is taken, "memory allocation failed".
bsv_pipe *bsv_pipe_open(const char *name, char *err);
// Records reach only started readers.
int32_t bsv_pipe_start(bsv_pipe *r);
int32_t bsv_pipe_stop(bsv_pipe *r);
// Replaces the reader's rules: 0, or -1 with the reason in err (the rules in
// force stay). Rule text may hold "@include" lines that name host files:
// it must come from a trusted caller.
int32_t bsv_pipe_set_filter(bsv_pipe *r, const char *rules, char *err);
// Copies the record to every started reader of the type whose filter keeps
// it; 0.
int32_t bsv_pipe_write(int32_t type, const uint8_t *rec, uint32_t len);
// Whole records with their 2-byte length prefixes (host order) into buf:
// bytes copied, 0 when nothing is queued, -1 for a closed reader or a
// buffer smaller than one slot. The _wait form waits up to timeout_ms for a
// first record.
int32_t bsv_pipe_read(bsv_pipe *r, void *buf, uint32_t size);
int32_t bsv_pipe_read_wait(bsv_pipe *r, void *buf, uint32_t size, int32_t timeout_ms);
int32_t bsv_pipe_stat(bsv_pipe *r, bsv_pipe_stat_rec *out);
// Frees the reader; NULL does nothing. Also for a reader that the global
// close already detached.
void bsv_pipe_close(bsv_pipe *r);
// Global shutdown: detaches every reader of every type (none receives
// anything from here on; each stays its owner's to close) and frees the
// slot arrays.
void bsv_pipe_close_all();

// ---- Log reader: records of the "log" type rendered as text lines ----
struct bsv_log_reader;

constexpr uint32_t BSV_LOG_READ_BUF = 4096;

// A started reader on "log" with the default ring, or NULL (logged).
bsv_log_reader *bsv_open_log();
// The next record: its length (> 0) with *rec pointing at it, 0 when none is
// queued, negative on a failure.
int32_t bsv_read_raw_log(bsv_log_reader *h, const uint8_t **rec);
// The next record rendered as one line into (text, size), its level in
// *level: the text length, 0 when none is queued, -1 on a failure.
int32_t bsv_read_log(bsv_log_reader *h, int32_t *level, char *text, size_t size);
// The ring's counters as "name=value" lines; a new text (os_free) or NULL.
char *bsv_log_stats(bsv_log_reader *h);
int32_t bsv_close_log(bsv_log_reader *h);
