// What a log file at its size cap keeps: the newest whole lines.
#pragma once

#include <cstdint>
#include <string>

// The mark that begins a line cut to fit the cap.
extern const char *const log_cap_cut_mark;

// The text a capped log file is rewritten with, from its newest bytes.
// tail holds the last bytes of the file (at least the last cap + 1, or the
// whole file); whole says whether it begins at the start of the file. The
// result is the newest whole lines that fit in half the cap; when the newest
// line alone is longer than that, it alone, and when it is longer than the
// cap, its last bytes behind the cut mark, cap bytes in all. Nothing else
// is dropped: an older line is never cut, and the newest one never lost.
std::string log_cap_keep(const std::string &tail, bool whole, uint64_t cap);
