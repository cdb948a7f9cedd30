// Time texts.
#pragma once

#include <cstddef>

// The local date "%04d-%02d-%02d" of now ("today") or of 7, 30 or 365 days
// ago ("last_week", "last_mon", "last_year") into (out, size);
// "0000-00-00" when the time cannot be converted. Any other key leaves out
// as it was. Returns out.
char *os_time_date_str(const char *key, char *out, size_t size);
