// Time and time text: ten fixed layouts of a broken-down time, the "now"
// shortcuts, parsing three layouts back, relative dates, elapsed time and
// the local time as eight 16-bit fields. Every conversion is reentrant and
// takes 64-bit seconds.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>

#include "libpal/basic/clock.h"

// Layouts of os_get_time_type2 (fraction from the nanoseconds):
//   0 "%04d-%02d-%02d %02d:%02d:%02d"      5 "%02d:%02d:%02d.%03d"
//   1 ... with ".%03d" milliseconds          6 "%04d%02d%02d%02d%02d%02d"
//   2 ... with ".%06d" microseconds          7 ... and "%03d" milliseconds
//   3 ... with ".%09d" nanoseconds           8 ... and "%06d" microseconds
//   4 "%02d:%02d:%02d"                       9 "%04d-%02d-%02dT%02d:%02d:%02dZ"
enum : int32_t { OS_TIME_TYPE_COUNT = 10 };

// Local time as the certificate code wants it.
struct os_systime {
    uint16_t year;    // full year
    uint16_t month;   // 1-12
    uint16_t weekday; // 0 Sunday
    uint16_t day;
    uint16_t hour;
    uint16_t minute;
    uint16_t second;
    uint16_t millisecond;
};

// Formats tm (ns may be NULL for 0) by the layout of type; an overflow
// empties out. An unknown type logs "invalid type=%d" and leaves out as it
// was. Returns out.
char *os_get_time_type2(const struct tm *tm, const uint32_t *ns, int32_t type, char *out,
                        size_t size);
// The instant in local time / UTC; out "" when it cannot be converted.
char *os_time_fmt_local(const os_timespec *ts, int32_t type, char *out, size_t size);
char *os_time_fmt_utc(const os_timespec *ts, int32_t type, char *out, size_t size);
// Into one shared 64-byte buffer, overwritten by the next call.
char *os_time_fmt_local_static(const os_timespec *ts, int32_t type);
// The current real time in local time.
char *os_time_str(int32_t type, char *out, size_t size);
char *os_time_str_static(int32_t type);
// Type 0 of the seconds in local time; "0000-00-00 00:00:00" when they
// cannot be converted.
char *os_time_sec_str(int64_t sec, char *out, size_t size);
char *os_time_sec_str_static(int64_t sec);
// The local date "%04d-%02d-%02d" of now ("today") or of 7, 30 or 365 days
// ago ("last_week", "last_mon", "last_year"); "0000-00-00" when the time
// cannot be converted. Any other key leaves out as it was. Returns out.
char *os_time_date_str(const char *key, char *out, size_t size);
// "%d.%06u": seconds and microseconds elapsed since start (os_clock_us).
char *os_elapsed_str(uint64_t start_us, char *out, size_t size);
// The same between two readings of os_clock_us.
char *os_elapsed_str2(uint64_t start_us, uint64_t now_us, char *out, size_t size);

// Parses text by type into tm (year - 1900, month 0-11, isdst -1):
//   0 "%d-%d-%d %d:%d:%d", at least the three date fields (time fields not
//     given keep what tm held);
//   6 fourteen digits, year to second;
//   9 "%d-%d-%d?%d:%d:%d" with an optional fraction, then "Z", an offset
//     "+hh:mm" / "-hhmm" (hours up to 14) or nothing; with a zone tm holds the
//     instant in UTC.
// 0, or -1 for a text that does not fit the type. Never reads past the
// text's NUL.
int32_t os_time_parse(const char *text, int32_t type, struct tm *tm);
// os_time_parse from a zeroed record, then mktime / timegm: the seconds
// since the epoch, or 0 when the text does not fit.
int64_t os_time_parse_local(const char *text, int32_t type);
int64_t os_time_parse_utc(const char *text, int32_t type);
int64_t os_time_parse_default(const char *text);

// localtime_r of the seconds into out (NULL: a buffer of the calling
// thread); NULL when they cannot be converted.
struct tm *os_localtime(int64_t sec, struct tm *out = nullptr);
// mktime / timegm: the seconds, or -1.
int64_t os_mktime(struct tm *tm);
int64_t os_timegm(struct tm *tm);
// Today's local date: (year - 1900) << 16 | (month 0-11) << 8 | day.
uint32_t os_local_date_packed();
void os_get_local_systime(os_systime *st);
