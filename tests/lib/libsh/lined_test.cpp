// The line editor at the function level: key decoding, colours and the
// history ring.
#include "libsh/lined.h"

#include <fcntl.h>
#include <pty.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace
{
struct key_row {
    std::string bytes;
    int32_t key;
    size_t used;
};

TEST(lined_keys, decoding_table)
{
    const std::string E = "\033";
    const std::vector<key_row> rows = {
        {"\x7f", LINED_KEY_BACKSPACE, 1},
        {"a", 'a', 1},
        {"\x01", 1, 1},
        {E + "[A", LINED_KEY_UP, 3},
        {E + "[B", LINED_KEY_DOWN, 3},
        {E + "[C", LINED_KEY_RIGHT, 3},
        {E + "[D", LINED_KEY_LEFT, 3},
        {E + "[H", LINED_KEY_HOME, 3},
        {E + "[F", LINED_KEY_END, 3},
        {E + "[1~", LINED_KEY_HOME, 4},
        {E + "[2~", LINED_KEY_INSERT, 4},
        {E + "[3~", LINED_KEY_DELETE, 4},
        {E + "[4~", LINED_KEY_END, 4},
        {E + "[5~", LINED_KEY_PGUP, 4},
        {E + "[6~", LINED_KEY_PGDN, 4},
        {E + "[1;5C", LINED_MOD_CTRL | LINED_KEY_RIGHT, 6},
        {E + "[1;3D", LINED_MOD_ALT | LINED_KEY_LEFT, 6},
        {E + "[3;5~", LINED_MOD_CTRL | LINED_KEY_DELETE, 6},
        {E + "[1;2C", LINED_KEY_NONE, 6},
        {E + "OP", LINED_KEY_F1, 3},
        {E + "OQ", LINED_KEY_F2, 3},
        {E + "OR", LINED_KEY_F3, 3},
        {E + "OS", LINED_KEY_F4, 3},
        {E + "OA", LINED_MOD_CTRL | LINED_KEY_UP, 3},
        {E + "OD", LINED_MOD_CTRL | LINED_KEY_LEFT, 3},
        {E + "[[A", LINED_KEY_F1, 4},
        {E + "[[D", LINED_KEY_F4, 4},
        {E + "x", LINED_MOD_ALT | 'x', 2},
        {E + "?", LINED_MOD_ALT | '?', 2},
        {E + "\x7f", LINED_MOD_ALT | LINED_KEY_BACKSPACE, 2},
        {E + E + "[D", LINED_MOD_ALT | LINED_KEY_LEFT, 4},
        {E + E + "[3~", LINED_MOD_ALT | LINED_KEY_DELETE, 5},
        {E + E + "[5~", LINED_KEY_NONE, 5},
        {E + "[15~", LINED_KEY_NONE, 5},
        {E + "[Z", LINED_KEY_NONE, 3},
        {E, LINED_KEY_NONE, 1},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(testing::PrintToString(r.bytes));
        size_t used = 0;
        int32_t k = lined_decode_key(reinterpret_cast<const uint8_t *>(r.bytes.data()),
                                     r.bytes.size(), &used);
        EXPECT_EQ(k, r.key);
        EXPECT_EQ(used, r.used);
        // Named and modified keys are never inserted as text.
        if (k > 126) {
            EXPECT_FALSE(k >= 32 && k <= 126);
        }
    }
    EXPECT_FALSE(lined_key_bound(LINED_MOD_ALT | 'z'));
    EXPECT_FALSE(lined_key_bound(LINED_KEY_NONE));
    EXPECT_FALSE(lined_key_bound(15));
    EXPECT_TRUE(lined_key_bound(LINED_MOD_ALT | 'b'));
    EXPECT_TRUE(lined_key_bound(LINED_MOD_CTRL | LINED_KEY_DELETE));
}

TEST(lined_colors, sequences)
{
    EXPECT_EQ(lined_color_seq(131, true), "\033[m\033[92m");
    EXPECT_EQ(lined_color_seq(131, false), "");
    EXPECT_EQ(lined_color_seq(3, true), "\033[m\033[32m");
    EXPECT_EQ(lined_color_seq(0x0201 | LINED_BG_BRIGHT | LINED_UNDERLINE, true),
              "\033[m\033[30m\033[101m\033[4m");
    EXPECT_EQ(lined_color_seq(0, true), "\033[m");
}

// Runs fn with descriptor 1 on the given descriptor; returns what arrived
// on rd.
template <typename F> std::string with_stdout(int fd, int rd, F fn)
{
    fflush(stdout);
    int saved = dup(1);
    dup2(fd, 1);
    fn();
    fflush(stdout);
    dup2(saved, 1);
    close(saved);
    fcntl(rd, F_SETFL, fcntl(rd, F_GETFL) | O_NONBLOCK);
    std::string got;
    char buf[256];
    ssize_t n;
    while ((n = read(rd, buf, sizeof buf)) > 0)
        got.append(buf, static_cast<size_t>(n));
    return got;
}

TEST(lined_colors, written_to_a_terminal_only)
{
    int master, slave;
    ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
    struct termios t;
    tcgetattr(slave, &t);
    cfmakeraw(&t);
    tcsetattr(slave, TCSANOW, &t);
    EXPECT_EQ(with_stdout(slave, master, [] { lined_set_color(131); }), "\033[m\033[92m");
    close(master);
    close(slave);
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    EXPECT_EQ(with_stdout(p[1], p[0], [] { lined_set_color(131); }), "");
    close(p[0]);
    close(p[1]);
}

TEST(lined_history, ring_keeps_the_newest_256)
{
    lined_history_clear();
    lined_history_add("echo a");
    lined_history_add("echo a");
    lined_history_add("history");
    lined_history_add("");
    EXPECT_EQ(lined_history_count(), 1u);
    for (int i = 0; i < 300; i++)
        lined_history_add(("line " + std::to_string(i)).c_str());
    EXPECT_EQ(lined_history_count(), 256u);
    EXPECT_STREQ(lined_history_get(0), "line 299");
    EXPECT_STREQ(lined_history_get(255), "line 44");
    EXPECT_EQ(lined_history_get(256), nullptr);
    lined_history_clear();
    EXPECT_EQ(lined_history_count(), 0u);
}

TEST(lined_gets, refuses_small_buffers)
{
    char b[1];
    EXPECT_EQ(lined_gets(">", nullptr, 10), nullptr);
    EXPECT_EQ(lined_gets(">", b, 1), nullptr);
}

TEST(lined_completions, bounded_words)
{
    lined_completions *l = lined_completions_new();
    std::string long_word(300, 'w');
    std::string long_help(1000, 'h');
    EXPECT_EQ(lined_completion_add(l, long_word.c_str(), 1, long_help.c_str(), 2), 0);
    EXPECT_EQ(lined_completion_add(l, nullptr, 1, nullptr, 0), -1);
    EXPECT_EQ(strlen(lined_completion_word(l, 0)), LINED_WORD_MAX);
    EXPECT_EQ(strlen(lined_completion_help(l, 0)), LINED_HELP_MAX);
    for (int i = 1; i < 1100; i++)
        lined_completion_add(l, "x", 0, nullptr, 0);
    EXPECT_EQ(lined_completion_count(l), LINED_CAND_MAX);
    EXPECT_EQ(lined_completion_help(l, 1), nullptr);
    lined_completions_free(l);
}
} // namespace
