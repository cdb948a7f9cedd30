#include <gtest/gtest.h>

#include <string>

#include "liblog/log_ring.h"

namespace {

std::string line_of(char c, size_t n) // n bytes, the last a line feed
{
    return std::string(n - 1, c) + "\n";
}

} // namespace

TEST(log_ring, drops_whole_leading_lines)
{
    const std::string a = line_of('a', 400), b = line_of('b', 400), c = line_of('c', 400);
    struct row {
        const char *name;
        std::string before; // added first, in one piece
        std::string add;
        std::string after;
    };
    const row rows[] = {
        {"fits", a, b, a + b},
        {"drops one line", a + b, c, b + c},
        {"exact fit", std::string(), line_of('x', 1023), line_of('x', 1023)},
        {"drops several short lines", std::string(50, 's') + "\n" + std::string(50, 't') + "\n" +
                                          std::string(900, 'u') + "\n",
         line_of('v', 200), line_of('v', 200)},
        {"drops only what it must", std::string(50, 's') + "\n" + std::string(900, 'u') + "\n",
         line_of('v', 100), std::string(900, 'u') + "\n" + line_of('v', 100)},
        {"no line feed to cut at", std::string(1000, 'n'), line_of('w', 30), line_of('w', 30)},
        {"text longer than the ring keeps its tail", a, std::string(1500, 'z') + "end\n",
         std::string(1023 - 4, 'z') + "end\n"},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.name);
        log_ring ring;
        ring.clear();
        EXPECT_STREQ(ring.text(), "");
        if (!r.before.empty())
            ring.add(r.before.data(), r.before.size());
        ring.add(r.add.data(), r.add.size());
        EXPECT_EQ(std::string(ring.text()), r.after);
        EXPECT_EQ(ring.len, r.after.size());
        EXPECT_LE(ring.len, LOG_RING_SIZE - 1);
    }
}

TEST(log_ring, many_lines_stay_within_limit_and_end_with_newest)
{
    log_ring ring;
    ring.clear();
    std::string last;
    for (int i = 0; i < 500; i++) {
        last = "line " + std::to_string(i) + " " + std::string(i % 70, '.') + "\n";
        ring.add(last.data(), last.size());
        ASSERT_LE(ring.len, LOG_RING_SIZE - 1);
        std::string t = ring.text();
        ASSERT_EQ(t.compare(0, 5, "line "), 0) << "starts inside a line: " << t;
        ASSERT_EQ(t.substr(t.size() - last.size()), last);
    }
}
