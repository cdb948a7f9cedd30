// The interactive line editor of the terminal: key bindings, a cut buffer,
// a history ring with search, completion with coloured candidates and help
// texts, paging, and lines that wrap over several rows. One editor state
// per process, meant for the one terminal thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

constexpr size_t LINED_HISTORY_LINES = 256;
constexpr size_t LINED_LINE_SIZE = 4096;
constexpr size_t LINED_CAND_MAX = 1024;
constexpr size_t LINED_WORD_MAX = 64;  // characters of a candidate word
constexpr size_t LINED_HELP_MAX = 256; // characters of a candidate help text

// Colour word: bits 0-6 foreground (1 black .. 8 white, 0 none), bit 7
// bright foreground, bits 8-14 background, bit 15 bright background, bit 16
// underline.
enum : uint32_t {
    LINED_FG_BRIGHT = 0x80,
    LINED_BG_BRIGHT = 0x8000,
    LINED_UNDERLINE = 0x10000,
};

struct lined_completions;
// Appends a candidate (ignored when the list is full or the word is NULL);
// the word is cut to 64 and the help text to 256 characters. 0, or -1 when
// ignored.
int32_t lined_completion_add(lined_completions *list, const char *word, uint32_t word_color,
                             const char *help, uint32_t help_color);
// A list of one's own (for callers outside the editor and tests).
lined_completions *lined_completions_new();
void lined_completions_free(lined_completions *list);
size_t lined_completion_count(const lined_completions *list);
// The i-th word and help text; NULL past the end (help NULL when none).
const char *lined_completion_word(const lined_completions *list, size_t i);
const char *lined_completion_help(const lined_completions *list, size_t i);
using lined_completion_hook = void (*)(const char *line, lined_completions *list);
void lined_set_completion_hook(lined_completion_hook hook);
void lined_set_prompt_color(uint32_t color);

// One line into (buf, size). NULL for a NULL buffer or a size of 1 or
// less, at the end of input (errno 0), after Ctrl-C raised SIGINT (errno
// EINTR: input ends too) and when the line is abandoned (errno EAGAIN); a
// line longer than the buffer is refused whole (errno E2BIG, message
// printed).
char *lined_gets(const char *prompt, char *buf, size_t size);
char *lined_gets_imp(const char *prompt, char *buf, size_t size, int32_t init_text);
char *lined_readline(char *buf, size_t size, const char *prompt, int32_t init_text,
                     int32_t search);

// Makes a waiting read give up as at the end of input (any thread).
void lined_abort_input();
void lined_clear_abort();

// ---- keys ----

// Key codes: bytes 0-255 stand for themselves; the named keys follow.
enum : int32_t {
    LINED_KEY_NONE = -1,
    LINED_KEY_UP = 0x100,
    LINED_KEY_DOWN,
    LINED_KEY_RIGHT,
    LINED_KEY_LEFT,
    LINED_KEY_HOME,
    LINED_KEY_END,
    LINED_KEY_INSERT,
    LINED_KEY_DELETE,
    LINED_KEY_PGUP,
    LINED_KEY_PGDN,
    LINED_KEY_F1,
    LINED_KEY_F2,
    LINED_KEY_F3,
    LINED_KEY_F4,
    LINED_KEY_BACKSPACE = 8,
    LINED_MOD_ALT = 0x1000,  // Alt with a byte or a named key
    LINED_MOD_CTRL = 0x2000, // Ctrl with a named key
};

// Reads the rest of a key whose first byte is given, through next (which
// returns the next byte, or -1 at the end of input). The key code, or
// LINED_KEY_NONE for a sequence that means no key.
using lined_byte_source = int32_t (*)(void *user);
int32_t lined_escape_key(int32_t first, lined_byte_source next, void *user);
// The same over a byte string (for tests): *used receives the bytes taken.
int32_t lined_decode_key(const uint8_t *bytes, size_t len, size_t *used);
// True when the key has a binding in the editor.
bool lined_key_bound(int32_t key);

// The escape sequence of a colour word ("" for a pipe unless forced).
std::string lined_color_seq(uint32_t color, bool tty);
// Writes it to standard output when that is a terminal.
void lined_set_color(uint32_t color);

// History (for tests and the shell's own use).
void lined_history_add(const char *line);
void lined_history_clear();
// The n-th kept line counting back from the newest (0 newest); NULL.
const char *lined_history_get(size_t back);
size_t lined_history_count();
