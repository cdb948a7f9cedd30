// The line editor: terminal reading, drawing, editing, history, search and
// completion.
#include "libsh/lined.h"

#include <atomic>
#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <poll.h>
#include <strings.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>
#include <vector>

#include "libpal/os/posix/os_system.h"
#include "libsh/lined_help.h"

struct lined_completions {
    struct cand {
        std::string word;
        uint32_t word_color;
        std::string help;
        uint32_t help_color;
        bool has_help;
    };
    std::vector<cand> items;
};

namespace
{
// The key code of Ctrl with a character ('A' gives 1).
constexpr int32_t ctrl(char c)
{
    return c & 0x1F;
}

const char *const DELIMS = " !\"#$%&'()*+,-./:;<=>?@[\\]^_`{|}~";

// History ring and cut buffer: the one terminal thread uses them.
std::mutex g_hist_mu;
std::string g_history[LINED_HISTORY_LINES];
size_t g_hist_added; // lines ever added
std::string g_cut;

std::atomic<lined_completion_hook> g_hook{nullptr};
std::atomic<uint32_t> g_prompt_color{0};
std::atomic<bool> g_winch{false};
std::atomic<bool> g_abort{false};

bool is_delim(char c)
{
    return c == '\0' || strchr(DELIMS, c) != nullptr;
}

void winch_handler(int)
{
    g_winch.store(true);
}

void install_winch()
{
    static std::once_flag once;
    std::call_once(once, [] {
        struct sigaction sa {};
        sa.sa_handler = winch_handler;
        sigemptyset(&sa.sa_mask);
        sa.sa_flags = SA_RESTART;
        sigaction(SIGWINCH, &sa, nullptr);
    });
}

void out_raw(const std::string &s)
{
    const char *p = s.data();
    size_t left = s.size();
    while (left) {
        ssize_t n = write(1, p, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            return;
        }
        p += n;
        left -= static_cast<size_t>(n);
    }
}

void out(const std::string &s)
{
    fflush(stdout);
    out_raw(s);
}

// One byte from descriptor 0; -1 at the end of input, on a read error
// (other than EINTR) and when the input is given up.
int32_t read_byte()
{
    for (;;) {
        if (g_abort.load()) return -1;
        struct pollfd pfd = {0, POLLIN, 0};
        int r = poll(&pfd, 1, 200);
        if (r < 0) {
            if (errno == EINTR) continue;
            return -1;
        }
        if (r == 0) continue;
        unsigned char c;
        ssize_t n = read(0, &c, 1);
        if (n == 1) return c;
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        return -1;
    }
}

// The settings to put back when the process exits during a raw read.
struct termios g_saved_tty;
std::atomic<bool> g_raw{false};

void restore_at_exit()
{
    if (g_raw.exchange(false)) tcsetattr(0, TCSADRAIN, &g_saved_tty);
}

// One byte with the terminal raw for the time of the read.
int32_t getkey_byte(void *)
{
    static std::once_flag once;
    std::call_once(once, [] { atexit(restore_at_exit); });
    fflush(stdout);
    struct termios old {};
    bool have = tcgetattr(0, &old) == 0;
    if (!have) perror("tcsetattr");
    if (have) {
        struct termios raw = old;
        raw.c_lflag &= ~static_cast<tcflag_t>(ISIG | ICANON | ECHO);
        raw.c_cc[VMIN] = 1;
        raw.c_cc[VTIME] = 0;
        g_saved_tty = old;
        g_raw.store(true);
        if (tcsetattr(0, TCSADRAIN, &raw) != 0) perror("tcsetattr");
    }
    int32_t c = read_byte();
    if (have) {
        g_raw.store(false);
        if (tcsetattr(0, TCSADRAIN, &old) != 0) perror("tcsetattr");
    }
    return c;
}

// Whole keys; -2 at the end of input.
int32_t getkey()
{
    int32_t c = getkey_byte(nullptr);
    if (c < 0) return -2;
    return lined_escape_key(c, getkey_byte, nullptr);
}

bool stdout_tty()
{
    return isatty(1) == 1;
}

void window_size(int32_t *cols, int32_t *rows)
{
    struct winsize ws {};
    *cols = 160;
    *rows = 24;
    if (ioctl(1, TIOCGWINSZ, &ws) == 0) {
        if (ws.ws_col > 1) *cols = ws.ws_col;
        if (ws.ws_row > 1) *rows = ws.ws_row;
    }
}

std::string color(uint32_t c)
{
    return lined_color_seq(c, stdout_tty());
}

std::string fmt(const char *f, int32_t n)
{
    char buf[32];
    snprintf(buf, sizeof buf, f, n);
    return buf;
}

// ---- the editing state of one call ----

struct editor {
    std::string line;
    size_t pos = 0;
    size_t max; // characters the line may hold
    std::string prompt;
    bool search;
    int32_t cols = 160, rows = 24;
    int32_t old_rows = 1; // rows drawn last time
    int32_t old_row = 0;  // cursor row drawn last time (from 0)
    int32_t paging = 0;   // rows printed since the last pause
    // History browsing: how far back (0: the line being edited).
    size_t hist_back = 0;
    std::string saved;
};

void refresh(editor &e)
{
    window_size(&e.cols, &e.rows);
    int32_t cols = e.cols;
    size_t plen = e.prompt.size();
    std::string s;
    if (g_winch.exchange(false)) {
        // Redraw from the first row of the line.
        if (e.old_row > 0) s += fmt("\033[%dA", e.old_row);
        s += "\r\033[J";
        e.old_row = 0;
        e.old_rows = 1;
    }
    // Back to the first row, blanking the rows of the old text.
    if (e.old_rows - 1 - e.old_row > 0) s += fmt("\033[%dB", e.old_rows - 1 - e.old_row);
    for (int32_t i = e.old_rows - 1; i > 0; i--)
        s += "\r\033[K\033[1A";
    s += "\r\033[K";
    s += color(g_prompt_color.load()) + e.prompt + color(0);
    s += e.line;
    size_t total = plen + e.line.size();
    int32_t rows = static_cast<int32_t>(total / static_cast<size_t>(cols)) + 1;
    if (total > 0 && total % static_cast<size_t>(cols) == 0) {
        // The text ends exactly at a row end: start the next row.
        s += "\n\r";
    }
    int32_t crow = static_cast<int32_t>((plen + e.pos) / static_cast<size_t>(cols));
    int32_t ccol = static_cast<int32_t>((plen + e.pos) % static_cast<size_t>(cols));
    int32_t end_row = static_cast<int32_t>(total / static_cast<size_t>(cols));
    if (end_row - crow > 0) s += fmt("\033[%dA", end_row - crow);
    s += "\r";
    if (ccol > 0) s += fmt("\033[%dC", ccol);
    e.old_rows = rows;
    e.old_row = crow;
    out(s);
}

// Cursor to the end of the text and a new line below it.
void finish_line(editor &e)
{
    e.pos = e.line.size();
    refresh(e);
    out(" \b\n");
    e.old_rows = 1;
    e.old_row = 0;
}

void new_line_below(editor &e)
{
    finish_line(e);
}

// Pausing of long listings; false when the listing is to end.
bool paging_check(editor &e, int32_t rows_used)
{
    if (!isatty(0) || !isatty(1)) return true;
    if (e.paging < 0) return true;
    e.paging += rows_used;
    if (e.paging < e.rows - 1) return true;
    out("*** Press <Space> or <Enter> to continue . . .");
    int32_t c = getkey_byte(nullptr);
    if (c == 0) c = getkey_byte(nullptr);
    out("\r\033[K");
    e.paging = 0;
    return c == ' ' || c == '\r' || c == '\n';
}

int32_t rows_of(const editor &e, size_t chars)
{
    return chars == 0 ? 1 : static_cast<int32_t>((chars + e.cols - 1) / e.cols);
}

// ---- history ----

size_t hist_kept()
{
    return std::min(g_hist_added, LINED_HISTORY_LINES);
}

const std::string *hist_back(size_t back)
{
    // back 1 is the newest line.
    if (back == 0 || back > hist_kept()) return nullptr;
    return &g_history[(g_hist_added - back) % LINED_HISTORY_LINES];
}

void hist_add(const std::string &line)
{
    std::lock_guard<std::mutex> lk(g_hist_mu);
    if (line.empty() || line == "history") return;
    const std::string *newest = hist_back(1);
    if (newest && *newest == line) return;
    g_history[g_hist_added % LINED_HISTORY_LINES] = line.substr(0, LINED_LINE_SIZE - 1);
    g_hist_added++;
}

void fetch_history(editor &e, size_t back)
{
    if (e.hist_back == 0) e.saved = e.line;
    e.hist_back = back;
    if (back == 0) {
        e.line = e.saved;
    } else {
        std::lock_guard<std::mutex> lk(g_hist_mu);
        const std::string *h = hist_back(back);
        e.line = h ? *h : "";
    }
    if (e.line.size() > e.max) e.line.resize(e.max);
    e.pos = e.line.size();
}

void hist_prev(editor &e)
{
    size_t kept;
    {
        std::lock_guard<std::mutex> lk(g_hist_mu);
        kept = hist_kept();
    }
    if (e.hist_back < kept) fetch_history(e, e.hist_back + 1);
}

void hist_next(editor &e)
{
    if (e.hist_back > 0) fetch_history(e, e.hist_back - 1);
}

void hist_list(editor &e, const std::vector<std::string> &lines)
{
    e.paging = 0;
    for (size_t i = 0; i < lines.size(); i++) {
        char num[16];
        snprintf(num, sizeof num, "%4d  ", static_cast<int>(i + 1));
        out(std::string(num) + lines[i] + "\n");
        if (!paging_check(e, rows_of(e, lines[i].size() + 6))) break;
    }
}

std::vector<std::string> hist_all()
{
    std::lock_guard<std::mutex> lk(g_hist_mu);
    std::vector<std::string> v;
    for (size_t back = hist_kept(); back >= 1; back--)
        v.push_back(*hist_back(back));
    return v;
}

// ---- editing helpers ----

void cut(editor &e, size_t from, size_t to)
{
    if (to <= from) return;
    g_cut = e.line.substr(from, to - from);
    e.line.erase(from, to - from);
    e.pos = from;
}

size_t word_left(const editor &e, size_t pos)
{
    while (pos > 0 && is_delim(e.line[pos - 1]))
        pos--;
    while (pos > 0 && !is_delim(e.line[pos - 1]))
        pos--;
    return pos;
}

size_t word_right(const editor &e, size_t pos)
{
    size_t len = e.line.size();
    while (pos < len && is_delim(e.line[pos]))
        pos++;
    while (pos < len && !is_delim(e.line[pos]))
        pos++;
    return pos;
}

void insert_text(editor &e, const std::string &text)
{
    size_t room = e.max > e.line.size() ? e.max - e.line.size() : 0;
    if (text.size() > room) return; // pasted only when it fits
    e.line.insert(e.pos, text);
    e.pos += text.size();
}

bool row_up(editor &e)
{
    size_t plen = e.prompt.size();
    size_t cols = static_cast<size_t>(e.cols);
    if ((plen + e.pos) / cols == 0) return false;
    e.pos = e.pos >= cols ? e.pos - cols : 0;
    return true;
}

bool row_down(editor &e)
{
    size_t plen = e.prompt.size();
    size_t cols = static_cast<size_t>(e.cols);
    size_t row = (plen + e.pos) / cols;
    size_t last = (plen + e.line.size()) / cols;
    if (row >= last) return false;
    e.pos = std::min(e.line.size(), e.pos + cols);
    return true;
}

// ---- completion ----

void list_candidates(editor &e, const lined_completions &list)
{
    new_line_below(e);
    e.paging = 0;
    size_t wmax = 0;
    bool any_help = false;
    for (const auto &c : list.items) {
        wmax = std::max(wmax, c.word.size());
        any_help |= c.has_help;
    }
    size_t width = wmax + 4;
    if (any_help) {
        for (const auto &c : list.items) {
            std::string row = color(c.word_color) + c.word + color(0);
            row += std::string(width - c.word.size(), ' ');
            if (c.has_help) row += color(c.help_color) + c.help + color(0);
            out(row + "\n");
            if (!paging_check(e, rows_of(e, width + c.help.size()))) break;
        }
    } else {
        size_t per_row = std::max<size_t>(1, static_cast<size_t>(e.cols) / width);
        std::string row;
        for (size_t i = 0; i < list.items.size(); i++) {
            const auto &c = list.items[i];
            row += color(c.word_color) + c.word + color(0) + std::string(width - c.word.size(), ' ');
            if ((i + 1) % per_row == 0 || i + 1 == list.items.size()) {
                out(row + "\n");
                row.clear();
                if (!paging_check(e, 1)) break;
            }
        }
    }
}

void complete(editor &e, bool insert)
{
    lined_completion_hook hook = g_hook.load();
    if (e.search || !hook || e.pos != e.line.size()) return;
    lined_completions list;
    hook(e.line.c_str(), &list);
    if (list.items.empty()) return;
    if (insert) {
        std::string prefix = list.items[0].word;
        for (const auto &c : list.items) {
            size_t n = 0;
            while (n < prefix.size() && n < c.word.size() &&
                   tolower(static_cast<unsigned char>(prefix[n])) ==
                       tolower(static_cast<unsigned char>(c.word[n])))
                n++;
            prefix.resize(n);
        }
        // The longest tail of the line that begins the prefix.
        size_t k = std::min(prefix.size(), e.line.size());
        for (; k > 0; k--)
            if (strncasecmp(e.line.c_str() + e.line.size() - k, prefix.c_str(), k) == 0) break;
        std::string text = e.line.substr(0, e.line.size() - k) + prefix;
        if (list.items.size() == 1) text += ' ';
        if (text.size() <= e.max) {
            e.line = text;
            e.pos = e.line.size();
        }
        if (list.items.size() == 1) return;
    }
    list_candidates(e, list);
}

// ---- history search ----

std::vector<std::string> split_patterns(const std::string &text)
{
    std::vector<std::string> pats;
    size_t i = 0;
    while (i < text.size() && pats.size() < 16) {
        while (i < text.size() && text[i] == ' ')
            i++;
        if (i >= text.size()) break;
        std::string p;
        if (text[i] == '-') {
            p += '-';
            i++;
        }
        if (i < text.size() && text[i] == '"') {
            size_t end = text.find('"', i + 1);
            if (end == std::string::npos) end = text.size();
            p += text.substr(i + 1, end - i - 1);
            i = end + 1;
        } else {
            size_t end = text.find(' ', i);
            if (end == std::string::npos) end = text.size();
            p += text.substr(i, end - i);
            i = end;
        }
        if (!p.empty() && p != "-") pats.push_back(p);
    }
    return pats;
}

bool matches(const std::string &line, const std::vector<std::string> &pats)
{
    for (const std::string &p : pats) {
        bool exclude = p[0] == '-';
        const char *needle = p.c_str() + (exclude ? 1 : 0);
        bool found = strcasestr(line.c_str(), needle) != nullptr;
        if (found == exclude) return false;
    }
    return true;
}

void history_search(editor &e, bool with_line)
{
    std::string keep = e.line;
    size_t keep_pos = e.pos;
    new_line_below(e);
    char pat[LINED_LINE_SIZE];
    snprintf(pat, sizeof pat, "%s", with_line ? e.line.c_str() : "");
    bool done = false;
    if (lined_readline(pat, sizeof pat, "Input Patterns <F1> help: ", with_line ? 1 : 0, 1)) {
        g_cut = pat;
        std::vector<std::string> pats = split_patterns(pat);
        std::vector<std::string> found;
        for (const std::string &h : hist_all())
            if (matches(h, pats)) found.push_back(h);
        hist_list(e, found);
        if (!found.empty()) {
            char id[8];
            snprintf(id, sizeof id, "%s", found.size() == 1 ? "1" : "");
            if (lined_readline(id, sizeof id, "Input history id: ", found.size() == 1 ? 1 : 0,
                               1)) {
                char *endp = nullptr;
                long n = strtol(id, &endp, 10);
                if (id[0] && endp && *endp == '\0' && n >= 1 &&
                    static_cast<size_t>(n) <= found.size()) {
                    e.line = found[static_cast<size_t>(n - 1)];
                    if (e.line.size() > e.max) e.line.resize(e.max);
                    e.pos = e.line.size();
                    done = true;
                } else {
                    out(std::string("Invalid history id: ") + id + "\n");
                }
            }
        }
    }
    if (!done) {
        e.line = keep;
        e.pos = keep_pos;
    }
    e.old_rows = 1;
    e.old_row = 0;
}

void print_lines(editor &e, const char *const *lines)
{
    new_line_below(e);
    e.paging = 0;
    for (const char *const *p = lines; *p; p++) {
        out(std::string(*p) + "\n");
        if (!paging_check(e, rows_of(e, strlen(*p)))) break;
    }
}

void keyboard_debug(editor &e)
{
    out(" \b\nEnter keyboard debug mode, <Ctrl-C> to exit debug\n");
    for (;;) {
        int32_t c = getkey_byte(nullptr);
        if (c < 0 || c == ctrl('C')) break;
        char buf[32];
        snprintf(buf, sizeof buf, "%3d 0x%02x (%c)\n", c, c, isprint(c) ? c : ' ');
        out(buf);
    }
    e.old_rows = 1;
    e.old_row = 0;
}

void case_word(editor &e, int mode)
{
    size_t len = e.line.size();
    size_t p = e.pos;
    while (p < len && is_delim(e.line[p]))
        p++;
    bool first = true;
    while (p < len && !is_delim(e.line[p])) {
        unsigned char c = static_cast<unsigned char>(e.line[p]);
        if (mode == 0)
            e.line[p] = static_cast<char>(toupper(c));
        else if (mode == 1)
            e.line[p] = static_cast<char>(tolower(c));
        else if (first)
            e.line[p] = static_cast<char>(toupper(c));
        first = false;
        p++;
    }
    e.pos = p;
}

void delete_blanks(editor &e)
{
    size_t a = e.pos, b = e.pos;
    while (a > 0 && (e.line[a - 1] == ' ' || e.line[a - 1] == '\t'))
        a--;
    while (b < e.line.size() && (e.line[b] == ' ' || e.line[b] == '\t'))
        b++;
    e.line.erase(a, b - a);
    e.pos = a;
}

void transpose(editor &e)
{
    size_t p = e.pos, len = e.line.size();
    if (p > 0 && p < len && !is_delim(e.line[p - 1]) && !is_delim(e.line[p])) {
        std::swap(e.line[p - 1], e.line[p]);
        e.pos++;
    } else if (p >= 2 && !is_delim(e.line[p - 2]) && !is_delim(e.line[p - 1])) {
        std::swap(e.line[p - 2], e.line[p - 1]);
    }
}

// Gives the terminal back and lets the signal path stop the program.
void interrupt(editor &e)
{
    finish_line(e);
    raise(SIGINT);
}
} // namespace

// ---- public interface ----

int32_t lined_completion_add(lined_completions *list, const char *word, uint32_t word_color,
                             const char *help, uint32_t help_color)
{
    if (!list || !word || list->items.size() >= LINED_CAND_MAX) return -1;
    lined_completions::cand c;
    c.word.assign(word, strnlen(word, LINED_WORD_MAX));
    c.word_color = word_color;
    c.has_help = help != nullptr;
    if (help) c.help.assign(help, strnlen(help, LINED_HELP_MAX));
    c.help_color = help_color;
    list->items.push_back(std::move(c));
    return 0;
}

lined_completions *lined_completions_new()
{
    return new (std::nothrow) lined_completions;
}

void lined_completions_free(lined_completions *list)
{
    delete list;
}

size_t lined_completion_count(const lined_completions *list)
{
    return list ? list->items.size() : 0;
}

const char *lined_completion_word(const lined_completions *list, size_t i)
{
    return list && i < list->items.size() ? list->items[i].word.c_str() : nullptr;
}

const char *lined_completion_help(const lined_completions *list, size_t i)
{
    if (!list || i >= list->items.size() || !list->items[i].has_help) return nullptr;
    return list->items[i].help.c_str();
}

void lined_set_completion_hook(lined_completion_hook hook)
{
    g_hook.store(hook);
}

void lined_set_prompt_color(uint32_t c)
{
    g_prompt_color.store(c);
}

void lined_abort_input()
{
    g_abort.store(true);
}

void lined_clear_abort()
{
    g_abort.store(false);
}

void lined_set_color(uint32_t c)
{
    std::string s = lined_color_seq(c, stdout_tty());
    if (!s.empty()) out(s);
}

void lined_history_add(const char *line)
{
    if (line) hist_add(line);
}

void lined_history_clear()
{
    std::lock_guard<std::mutex> lk(g_hist_mu);
    for (auto &h : g_history)
        h.clear();
    g_hist_added = 0;
}

const char *lined_history_get(size_t back)
{
    std::lock_guard<std::mutex> lk(g_hist_mu);
    const std::string *h = hist_back(back + 1);
    return h ? h->c_str() : nullptr;
}

size_t lined_history_count()
{
    std::lock_guard<std::mutex> lk(g_hist_mu);
    return hist_kept();
}

char *lined_readline(char *buf, size_t size, const char *prompt, int32_t init_text,
                     int32_t search)
{
    if (!buf || size <= 1) return nullptr;
    install_winch();
    editor e;
    e.max = size - 1;
    e.prompt = prompt ? prompt : "";
    e.search = search != 0;
    if (init_text) {
        e.line.assign(buf, strnlen(buf, e.max));
        e.pos = e.line.size();
    }
    buf[0] = '\0';
    refresh(e);
    for (;;) {
        int32_t key = getkey();
        if (key == -2) {
            // The terminal went away or input was given up: end of input.
            finish_line(e);
            errno = 0;
            return nullptr;
        }
        if (key == LINED_KEY_NONE) continue;
        bool redraw = true;
        switch (key) {
        case ctrl('A'): case LINED_KEY_HOME: e.pos = 0; break;
        case ctrl('E'): case LINED_KEY_END: e.pos = e.line.size(); break;
        case ctrl('B'): case LINED_KEY_LEFT: if (e.pos > 0) e.pos--; break;
        case ctrl('F'): case LINED_KEY_RIGHT: if (e.pos < e.line.size()) e.pos++; break;
        case LINED_MOD_ALT | 'b': case LINED_MOD_ALT | 'B':
        case LINED_MOD_ALT | LINED_KEY_LEFT: case LINED_MOD_CTRL | LINED_KEY_LEFT:
            e.pos = word_left(e, e.pos);
            break;
        case LINED_MOD_ALT | 'f': case LINED_MOD_ALT | 'F':
        case LINED_MOD_ALT | LINED_KEY_RIGHT: case LINED_MOD_CTRL | LINED_KEY_RIGHT:
            e.pos = word_right(e, e.pos);
            break;
        case LINED_KEY_UP:
            if (e.search) { row_up(e); break; }
            if (e.pos == e.line.size() || !row_up(e)) hist_prev(e);
            break;
        case LINED_KEY_DOWN:
            if (e.search) { row_down(e); break; }
            if (e.pos == e.line.size() || !row_down(e)) hist_next(e);
            break;
        case LINED_MOD_ALT | LINED_KEY_UP: case LINED_MOD_CTRL | LINED_KEY_UP: row_up(e); break;
        case LINED_MOD_ALT | LINED_KEY_DOWN: case LINED_MOD_CTRL | LINED_KEY_DOWN:
            row_down(e);
            break;
        case LINED_KEY_BACKSPACE:
            if (e.pos > 0) {
                e.line.erase(e.pos - 1, 1);
                e.pos--;
            }
            break;
        case ctrl('D'):
            if (e.line.empty()) {
                finish_line(e);
                errno = 0;
                return nullptr;
            }
            [[fallthrough]];
        case LINED_KEY_DELETE:
            if (e.pos < e.line.size()) e.line.erase(e.pos, 1);
            break;
        case LINED_MOD_ALT | 'u': case LINED_MOD_ALT | 'U': case_word(e, 0); break;
        case LINED_MOD_ALT | 'l': case LINED_MOD_ALT | 'L': case_word(e, 1); break;
        case LINED_MOD_ALT | 'c': case LINED_MOD_ALT | 'C': case_word(e, 2); break;
        case LINED_MOD_ALT | '\\': delete_blanks(e); break;
        case ctrl('T'): transpose(e); break;
        case ctrl('K'): case LINED_MOD_ALT | LINED_KEY_END: case LINED_MOD_CTRL | LINED_KEY_END:
            cut(e, e.pos, e.line.size());
            break;
        case ctrl('U'): case LINED_MOD_ALT | LINED_KEY_HOME: case LINED_MOD_CTRL | LINED_KEY_HOME:
            cut(e, 0, e.pos);
            break;
        case ctrl('X'): cut(e, 0, e.line.size()); break;
        case ctrl('W'): {
            size_t p = e.pos;
            while (p > 0 && e.line[p - 1] == ' ')
                p--;
            while (p > 0 && e.line[p - 1] != ' ')
                p--;
            cut(e, p, e.pos);
            break;
        }
        case LINED_MOD_ALT | LINED_KEY_BACKSPACE: case ctrl('_'):
            cut(e, word_left(e, e.pos), e.pos);
            break;
        case LINED_MOD_ALT | 'd': case LINED_MOD_ALT | 'D':
        case LINED_MOD_ALT | LINED_KEY_DELETE: case LINED_MOD_CTRL | LINED_KEY_DELETE:
            cut(e, e.pos, word_right(e, e.pos));
            break;
        case ctrl('Y'): case ctrl('V'): case LINED_KEY_INSERT: insert_text(e, g_cut); break;
        case '\t': complete(e, true); break;
        case LINED_MOD_ALT | '=': case LINED_MOD_ALT | '?': complete(e, false); break;
        case ctrl('P'): if (!e.search) hist_prev(e); break;
        case ctrl('N'): if (!e.search) hist_next(e); break;
        case LINED_MOD_ALT | '<': case LINED_KEY_PGUP: {
            if (e.search) break;
            size_t kept;
            {
                std::lock_guard<std::mutex> lk(g_hist_mu);
                kept = hist_kept();
            }
            if (kept) fetch_history(e, kept);
            break;
        }
        case LINED_MOD_ALT | '>': case LINED_KEY_PGDN:
            if (!e.search && e.hist_back) fetch_history(e, 0);
            break;
        case ctrl('R'): case ctrl('S'): if (!e.search) history_search(e, false); break;
        case LINED_KEY_F4: if (!e.search) history_search(e, true); break;
        case LINED_KEY_F1: print_lines(e, e.search ? lined_pattern_help : lined_key_help); break;
        case LINED_KEY_F2:
            if (!e.search && lined_history_count()) {
                new_line_below(e);
                hist_list(e, hist_all());
            }
            break;
        case LINED_KEY_F3:
            if (!e.search) {
                out(" \b\n!!! Confirm to clear history [y]: ");
                int32_t c = getkey_byte(nullptr);
                if (c == 'y') {
                    lined_history_clear();
                    out(" \b\nHistory are cleared!");
                }
                out("\n");
                e.old_rows = 1;
                e.old_row = 0;
            }
            break;
        case ctrl('L'):
            os_shell_run("clear");
            e.old_rows = 1;
            e.old_row = 0;
            break;
        case ctrl('^'): keyboard_debug(e); break;
        case LINED_MOD_ALT | 'r': case LINED_MOD_ALT | 'R':
            e.line.clear();
            e.pos = 0;
            break;
        case '\r': case '\n': {
            finish_line(e);
            std::string text = e.line;
            if (!text.empty() && text.back() == ' ') text.pop_back();
            if (!e.search) hist_add(text);
            memcpy(buf, text.c_str(), text.size() + 1);
            return buf;
        }
        case ctrl('G'):
            finish_line(e);
            buf[0] = '\0';
            errno = EAGAIN;
            return nullptr;
        case ctrl('C'):
            // The signal path stops the program, possibly on another
            // thread: no key is read in raw mode after this, so that the
            // terminal stays as it was whenever the process ends.
            interrupt(e);
            buf[0] = '\0';
            errno = EINTR;
            return nullptr;
        case ctrl('Z'):
            raise(SIGSTOP);
            e.old_rows = 1;
            e.old_row = 0;
            break;
        default:
            if (key >= 32 && key <= 126 && e.line.size() < e.max) {
                e.line.insert(e.pos, 1, static_cast<char>(key));
                e.pos++;
            } else {
                redraw = false;
            }
            break;
        }
        if (redraw) refresh(e);
    }
}

namespace
{
bool plain_terminal()
{
    if (isatty(0) != 1) return true;
    const char *term = getenv("TERM");
    if (!term) return false;
    return strcasecmp(term, "dumb") == 0 || strcasecmp(term, "cons25") == 0 ||
           strcasecmp(term, "emacs") == 0;
}

// A whole line from standard input without the editor.
char *plain_gets(char *buf, size_t size)
{
    std::string line;
    bool got = false, over = false;
    for (;;) {
        int32_t c = read_byte();
        if (c < 0) break;
        got = true;
        if (c == '\n') break;
        // The rest of an over-long line is read and dropped with it.
        if (line.size() <= size)
            line += static_cast<char>(c);
        else
            over = true;
    }
    if (!got) {
        buf[0] = '\0';
        errno = 0;
        return nullptr;
    }
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n'))
        line.pop_back();
    if (over || line.size() >= size) {
        fprintf(stderr, "line too long (more than %zu bytes): not run\n", size - 1);
        buf[0] = '\0';
        errno = E2BIG;
        return nullptr;
    }
    memcpy(buf, line.c_str(), line.size() + 1);
    return buf;
}
} // namespace

char *lined_gets_imp(const char *prompt, char *buf, size_t size, int32_t init_text)
{
    if (!buf || size <= 1) return nullptr;
    if (plain_terminal()) return plain_gets(buf, size);
    return lined_readline(buf, size, prompt, init_text, 0);
}

char *lined_gets(const char *prompt, char *buf, size_t size)
{
    return lined_gets_imp(prompt, buf, size, 0);
}
