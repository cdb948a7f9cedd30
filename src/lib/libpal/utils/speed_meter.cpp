// Progress of a long transfer on one terminal line, and clamping of settings.
#include "libpal/utils/speed_meter.h"

#include <atomic>
#include <cinttypes>
#include <cstring>
#include <string>

#include "libpal/basic/clock.h"
#include "libpal/basic/sync.h"
#include "libpal/memory/mem.h"
#include "libpal/os/assert.h"
#include "libpal/string/str_safe.h"
#include "libpal/string/str_size.h"

namespace
{

std::atomic<FILE *> g_out{nullptr};

constexpr size_t LINE_MAX_LEN = 128;
constexpr int32_t BAR_WIDTH = 50;

uint64_t now_ms()
{
    return pl_clock_ms();
}

FILE *out_stream()
{
    FILE *f = g_out.load();
    return f ? f : stderr;
}

bool valid_mode(int32_t mode)
{
    return mode >= SPEED_MODE_BYTES && mode <= SPEED_MODE_BAR;
}

// Bytes are shown as speeds, counts as counts.
bool counts_bytes(int32_t mode)
{
    return mode == SPEED_MODE_BYTES || mode == SPEED_MODE_BAR;
}

uint64_t whole(double d)
{
    if (!(d > 0)) return 0;
    if (d >= 18446744073709551615.0) return UINT64_MAX;
    return static_cast<uint64_t>(d);
}

const char *rate_text(const speed_meter *m, double v, char *buf, size_t size)
{
    if (counts_bytes(m->mode)) return str_fmt_speed(v, buf, size);
    return str_fmt_count(whole(v), buf, size);
}

struct locked {
    explicit locked(os_mutex *mu) : mu_(mu) { os_mutex_lock(mu_); }
    ~locked() { os_mutex_unlock(mu_); }
    os_mutex *mu_;
};

} // namespace

void speed_set_output(FILE *out)
{
    g_out.store(out);
}

speed_meter *speed_new(const speed_param *param)
{
    PL_CHK_ASSERT(param != nullptr, nullptr);
    int32_t mode = param->mode ? param->mode : SPEED_MODE_BYTES;
    if (!valid_mode(mode)) {
        log_error("mode=%d error\n", mode);
        return nullptr;
    }
    auto *m = static_cast<speed_meter *>(os_malloc0(sizeof(speed_meter)));
    if (!m) return nullptr;
    m->mode = mode;
    m->total_expected = param->total_expected;
    m->lock = mutex_malloc();
    if (param->suffix) m->suffix = os_strdup(param->suffix);
    if (!m->lock || (param->suffix && !m->suffix)) {
        os_mutex_free(m->lock);
        os_free(m->suffix);
        os_free(m);
        return nullptr;
    }
    speed_reset(m);
    return m;
}

void speed_reset(speed_meter *m)
{
    PL_CHK_ASSERT(m != nullptr, );
    m->bytes_total = 0;
    m->bytes_window = 0;
    m->shown_len = 0;
    m->last_ms = 0;
    m->speed_max = m->speed_min = m->speed_now = m->speed_avg = 0;
    m->start_ms = now_ms();
}

void speed_update(speed_meter *m, uint64_t count)
{
    PL_CHK_ASSERT(m != nullptr, );
    locked g(m->lock);
    speed_show_imp2(m, count, false, true);
}

void speed_add(speed_meter *m, uint64_t count)
{
    PL_CHK_ASSERT(m != nullptr, );
    locked g(m->lock);
    speed_show_imp2(m, count, false, false);
}

void speed_show_final(speed_meter *m)
{
    PL_CHK_ASSERT(m != nullptr, );
    locked g(m->lock);
    speed_show_imp2(m, 0, true, true);
}

void speed_free(speed_meter *m)
{
    if (!m) return;
    if (m->shown_len > 0) {
        speed_show_final(m);
        FILE *f = out_stream();
        fputc('\n', f);
        fflush(f);
    }
    os_mutex_free(m->lock);
    os_free(m->suffix);
    os_free(m);
}

void speed_show_imp2(speed_meter *m, uint64_t count, bool forced, bool print)
{
    PL_CHK_ASSERT(m != nullptr, );
    // Counting.
    uint64_t window;
    if (m->mode == SPEED_MODE_POS) {
        if (count < m->bytes_window) return; // a position going back is ignored
        window = count - m->bytes_window;
        m->bytes_total = count;
    } else {
        m->bytes_total += count;
        m->bytes_window += count;
        window = m->bytes_window;
    }

    // Sampling, at most once a second unless forced.
    uint64_t now = now_ms();
    if (m->last_ms == 0) {
        m->last_ms = now;
    } else if (now - m->last_ms < 1000 && !forced) {
        return;
    }
    double t = double(now - m->start_ms) / 1000.0;
    if (t < 1.0) t = 1.0;
    double s = double(now - m->last_ms) / 1000.0;
    if (s == 0) s = 1.0;
    m->speed_avg = double(m->bytes_total) / t;
    m->speed_now = double(window) / s;
    if (m->speed_min == 0 || m->speed_now < m->speed_min) m->speed_min = m->speed_now;
    if (m->speed_now > m->speed_max) m->speed_max = m->speed_now;
    m->bytes_window = m->mode == SPEED_MODE_POS ? count : 0;
    m->last_ms = now;
    if (!print) return;

    // Percentage.
    double pct = 100;
    char pct_text[32] = "";
    if (m->total_expected != 0) {
        if (m->bytes_total >= m->total_expected) {
            str_safecopy(pct_text, sizeof pct_text, "100% ");
        } else {
            pct = 100.0 * double(m->bytes_total) / double(m->total_expected);
            str_sprintf_s(pct_text, sizeof pct_text, "%.2f%% ", pct);
        }
    }

    char line[LINE_MAX_LEN];
    char num[32];
    switch (m->mode) {
    case SPEED_MODE_BYTES: {
        const char *size = str_size_text(m->bytes_total, 0);
        snprintf(line, sizeof line, "\r%sall=%" PRIu64 "bytes (%s) avg=%s now=%s", pct_text,
                 m->bytes_total, size, speed_avg_text(m), speed_now_text(m));
        break;
    }
    case SPEED_MODE_BAR: {
        char bar[BAR_WIDTH + 1];
        int32_t full = static_cast<int32_t>(pct * 0.5);
        if (full > BAR_WIDTH) full = BAR_WIDTH;
        if (full < 0) full = 0;
        memset(bar, '=', size_t(full));
        memset(bar + full, ' ', size_t(BAR_WIDTH - full));
        bar[BAR_WIDTH] = '\0';
        snprintf(line, sizeof line, "\r%s %s [%s] %s", str_size_text(m->total_expected, 0),
                 speed_now_text(m), bar, pct_text);
        break;
    }
    case SPEED_MODE_COUNT:
    case SPEED_MODE_POS: {
        char total_text[32];
        uint64_t speed = whole(m->speed_now);
        snprintf(line, sizeof line, "\r%sall=%" PRIu64 " (%s) speed=%" PRIu64 " B/S (%s)", pct_text,
                 m->bytes_total, str_fmt_count(m->bytes_total, total_text, sizeof total_text),
                 speed, str_fmt_count(speed, num, sizeof num));
        break;
    }
    default:
        // speed_new refuses other modes; a corrupted record is not worth a crash.
        log_error("mode error\n");
        return;
    }

    std::string text(line);
    if (m->suffix) text += m->suffix;
    int32_t len = static_cast<int32_t>(text.size());
    if (len < m->shown_len) text.append(size_t(m->shown_len - len), ' ');
    FILE *f = out_stream();
    fwrite(text.data(), 1, text.size(), f);
    fflush(f);
    m->shown_len = len;
}

const char *speed_now_text(speed_meter *m)
{
    PL_CHK_ASSERT(m != nullptr, "");
    if (m->last_ms == 0 || now_ms() - m->last_ms > 2000)
        str_safecopy(m->now_text, sizeof m->now_text, "0");
    else
        rate_text(m, m->speed_now, m->now_text, sizeof m->now_text);
    return m->now_text;
}

const char *speed_max_text(speed_meter *m)
{
    PL_CHK_ASSERT(m != nullptr, "");
    return rate_text(m, m->speed_max, m->max_text, sizeof m->max_text);
}

const char *speed_avg_text(speed_meter *m)
{
    PL_CHK_ASSERT(m != nullptr, "");
    return rate_text(m, m->speed_avg, m->avg_text, sizeof m->avg_text);
}

const char *speed_summary(speed_meter *m)
{
    PL_CHK_ASSERT(m != nullptr, "");
    m->summary[0] = '\0';
    if (!counts_bytes(m->mode)) return m->summary;
    char avg[32], mn[32], mx[32];
    snprintf(m->summary, sizeof m->summary, "all=%" PRIu64 "bytes (%s) avg=%s min=%s max=%s",
             m->bytes_total, str_size_text(m->bytes_total, 0),
             str_fmt_speed(m->speed_avg, avg, sizeof avg),
             str_fmt_speed(m->speed_min, mn, sizeof mn),
             str_fmt_speed(m->speed_max, mx, sizeof mx));
    return m->summary;
}

int32_t var_int_check(int32_t value, const char *name, int32_t min, int32_t max, int32_t fix)
{
    if (value < min) {
        if (name) log_warn("[%s]=%d < min=%d fix=%d", name, value, min, fix);
        return fix;
    }
    if (max != 0 && value > max) {
        if (name) log_warn("[%s]=%d > max=%d fix=%d", name, value, max, fix);
        return fix;
    }
    return value;
}

int32_t var_chk_nop()
{
    return 0;
}
