// Progress of a long transfer on one terminal line rewritten in place, and
// clamping of integer settings to their allowed range.
#pragma once

#include <cstdint>
#include <cstdio>

struct os_mutex;

enum : int32_t {
    SPEED_MODE_BYTES = 1, // bytes with average and current speed
    SPEED_MODE_COUNT = 2, // counts
    SPEED_MODE_POS = 3,   // counts given as absolute positions
    SPEED_MODE_BAR = 4,   // progress bar with a percentage
};

struct speed_param {
    int32_t mode;            // 0 means SPEED_MODE_BYTES
    uint64_t total_expected; // 0: no total
    const char *suffix;      // appended to every line (copied), or NULL
};

struct speed_meter {
    int32_t mode;
    char *suffix;
    uint64_t total_expected;
    uint64_t bytes_total;
    uint64_t bytes_window; // since the last sample; in mode 3 the last position
    uint64_t start_ms;
    uint64_t last_ms; // 0 before the first sample
    double speed_max;
    double speed_min;
    double speed_now;
    double speed_avg;
    char max_text[32];
    char now_text[32];
    char avg_text[32];
    char summary[128];
    int32_t shown_len; // length of the line printed last
    os_mutex *lock;
};

// NULL when memory is short or the mode is not one of the four.
speed_meter *speed_new(const speed_param *param);
void speed_reset(speed_meter *m);
// Counts and, at most once a second, samples and prints.
void speed_update(speed_meter *m, uint64_t count);
// Counts and samples without printing.
void speed_add(speed_meter *m, uint64_t count);
// Samples and prints now.
void speed_show_final(speed_meter *m);
// Prints the final line and a newline when anything was printed; frees.
void speed_free(speed_meter *m);
// The step behind the three above; the caller holds the lock.
void speed_show_imp2(speed_meter *m, uint64_t count, bool forced, bool print);
const char *speed_now_text(speed_meter *m);
const char *speed_max_text(speed_meter *m);
const char *speed_avg_text(speed_meter *m);
const char *speed_summary(speed_meter *m);

// value when min <= value and (max == 0 or value <= max); otherwise fix,
// with a warning naming the setting when name is given.
int32_t var_int_check(int32_t value, const char *name, int32_t min, int32_t max, int32_t fix);
int32_t var_chk_nop();

// Seam for tests: the stream the lines go to (NULL: stderr). Process-wide.
// The meter's clock is libpal's clock source (pl_clock_ms).
void speed_set_output(FILE *out);
