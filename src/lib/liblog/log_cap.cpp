// What a log file at its size cap keeps: the newest whole lines within half
// the cap, so that the file does not reach the cap again at the next line.
#include "liblog/log_cap.h"

#include <cstring>

const char *const log_cap_cut_mark = "[cut] ";

namespace
{

constexpr size_t unknown = std::string::npos;

// Where the line that ends at end (after its line feed, if any) starts;
// unknown when that is before the bytes at hand.
size_t line_start(const std::string &tail, size_t end, bool whole)
{
    size_t nl = end >= 2 ? tail.rfind('\n', end - 2) : unknown;
    if (nl != unknown) return nl + 1;
    return whole ? 0 : unknown;
}

} // namespace

std::string log_cap_keep(const std::string &tail, bool whole, uint64_t cap)
{
    const size_t end = tail.size();
    if (end == 0) return tail;
    size_t begin = line_start(tail, end, whole);
    if (begin == unknown || end - begin > cap) {
        // The newest line is longer than the cap: its newest bytes, marked.
        const size_t mark = strlen(log_cap_cut_mark);
        size_t keep = cap > mark ? static_cast<size_t>(cap - mark) : 0;
        if (keep > end) keep = end;
        return std::string(log_cap_cut_mark) + tail.substr(end - keep);
    }
    // Older lines, whole, while they fit in half the cap with the newer ones.
    while (begin > 0) {
        size_t start = line_start(tail, begin, whole);
        if (start == unknown || end - start > cap / 2) break;
        begin = start;
    }
    return tail.substr(begin);
}
