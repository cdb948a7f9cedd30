// Level and flag vocabularies, and the trace-level pickers of request handlers.
#include <cstdio>
#include <cstring>

#include "libpal/basic/clock.h"
#include "libpal/log/log2.h"

namespace {

struct level_row {
    int32_t level;
    const char *config;
    const char *render;
    const char *prefix;
};

// Indexed by level; levels outside crit..verb have no names.
constexpr level_row level_rows[] = {
    {LOG_LV_CRIT, "crit", "CRIT", "error"},  {LOG_LV_ERR, "err", "ERROR", "error"},
    {LOG_LV_WARN, "warn", "WARN", "warning"}, {LOG_LV_NOTI, "noti", "NOTI", "warning"},
    {LOG_LV_INFO, "info", "INFO", "info"},    {LOG_LV_DBG, "dbg", "DEBUG", "debug"},
    {LOG_LV_VERB, "verb", "VERB", "debug"},
};

const level_row *level_row_of(int32_t level)
{
    if (level < LOG_LV_CRIT || level > LOG_LV_VERB)
        return nullptr;
    return &level_rows[level - LOG_LV_CRIT];
}

struct tag_word {
    const char *word;
    uint32_t set;
    uint32_t clear;
};

constexpr tag_word tag_words[] = {
    {"tid", LOG_FLAG_TID, 0},
    {"time", LOG_FLAG_TIME, 0},
    {"func", LOG_FLAG_FUNC, 0},
    {"file", LOG_FLAG_FILE | LOG_FLAG_BASENAME, 0},
    {"no_colour", 0, LOG_FLAG_COLOUR},
    {"time_ms", LOG_FLAG_TIME_MS, LOG_FLAG_TIME},
    {"tid_name", LOG_FLAG_TID_NAME, 0},
};

} // namespace

const char *const log_level_names = "verb|dbg|info|noti|warn|err|crit";

int32_t log_level_from_name(const char *name)
{
    if (name)
        for (const auto &r : level_rows)
            if (strcmp(r.config, name) == 0)
                return r.level;
    fprintf(stderr, "error: invalid level [%s]\n", name ? name : "");
    return -1;
}

const char *log_level_config_name(int32_t level)
{
    const level_row *r = level_row_of(level);
    return r ? r->config : nullptr;
}

const char *log_level_render_name(int32_t level)
{
    const level_row *r = level_row_of(level);
    return r ? r->render : nullptr;
}

const char *log_level_prefix_name(int32_t level)
{
    const level_row *r = level_row_of(level);
    return r ? r->prefix : nullptr;
}

uint32_t log_flags_2_int(const char *tags)
{
    uint32_t flags = LOG_FLAG_COLOUR;
    if (!tags)
        return flags;
    for (const char *p = tags;;) {
        const char *end = strchr(p, '|');
        size_t n = end ? static_cast<size_t>(end - p) : strlen(p);
        if (n > 0) {
            const tag_word *hit = nullptr;
            for (const auto &w : tag_words)
                if (strlen(w.word) == n && memcmp(w.word, p, n) == 0)
                    hit = &w;
            if (hit)
                flags = (flags | hit->set) & ~hit->clear;
            else
                fprintf(stderr, "Invalid tags: [%.*s]\n", static_cast<int>(n), p);
        }
        if (!end)
            break;
        p = end + 1;
    }
    return flags;
}

int32_t log_level_for_result(bool timing, bool failed, uint64_t *start_ms, int32_t timed_level,
                             int32_t untimed_level)
{
    if (!timing)
        return failed ? LOG_LV_ERR : untimed_level;
    uint64_t elapsed = 0;
    if (start_ms) {
        uint64_t now = os_clock_ms();
        elapsed = now >= *start_ms ? now - *start_ms : 0;
        *start_ms = elapsed;
    }
    if (failed)
        return LOG_LV_ERR;
    return elapsed >= 3000 ? LOG_LV_WARN : timed_level;
}

int32_t log_level_pick(bool timing, bool failed, int32_t a, int32_t b)
{
    if (failed)
        return LOG_LV_ERR;
    return timing ? a : b;
}
