// Decoding of the terminal's key sequences and the colour sequences.
#include <cstdio>
#include <string>

#include "libsh/lined.h"

namespace
{
// The bytes terminals send for Escape and for Backspace (DEL or ^H).
constexpr int32_t BYTE_ESC = 27;
constexpr int32_t BYTE_DEL = 127;
constexpr int32_t BYTE_BS = 8;

int32_t tilde_key(int32_t digit)
{
    switch (digit) {
    case '1': return LINED_KEY_HOME;
    case '2': return LINED_KEY_INSERT;
    case '3': return LINED_KEY_DELETE;
    case '4': return LINED_KEY_END;
    case '5': return LINED_KEY_PGUP;
    case '6': return LINED_KEY_PGDN;
    default: return LINED_KEY_NONE;
    }
}

int32_t letter_key(int32_t c)
{
    switch (c) {
    case 'A': return LINED_KEY_UP;
    case 'B': return LINED_KEY_DOWN;
    case 'C': return LINED_KEY_RIGHT;
    case 'D': return LINED_KEY_LEFT;
    case 'H': return LINED_KEY_HOME;
    case 'F': return LINED_KEY_END;
    default: return LINED_KEY_NONE;
    }
}

// Reads to the end of an unknown CSI sequence (a final byte 0x40-0x7e).
int32_t skip_csi(int32_t c, lined_byte_source next, void *user)
{
    while (c >= 0 && !(c >= 0x40 && c <= 0x7e))
        c = next(user);
    return LINED_KEY_NONE;
}

int32_t csi_key(lined_byte_source next, void *user)
{
    int32_t c = next(user);
    if (c < 0) return LINED_KEY_NONE;
    if (c == '[') {
        int32_t d = next(user);
        return d >= 'A' && d <= 'D' ? LINED_KEY_F1 + (d - 'A') : LINED_KEY_NONE;
    }
    if (c >= '0' && c <= '9') {
        int32_t d = next(user);
        if (d == '~') return tilde_key(c);
        if (d == ';') {
            int32_t mod = next(user);
            int32_t e = next(user);
            if (e < 0) return LINED_KEY_NONE;
            int32_t key = e == '~' ? tilde_key(c) : letter_key(e);
            if (e != '~' && !(e >= 0x40 && e <= 0x7e)) skip_csi(e, next, user);
            if (key == LINED_KEY_NONE) return LINED_KEY_NONE;
            if (mod == '3') return LINED_MOD_ALT | key;
            if (mod == '5') return LINED_MOD_CTRL | key;
            return LINED_KEY_NONE;
        }
        return skip_csi(d, next, user);
    }
    int32_t k = letter_key(c);
    if (k != LINED_KEY_NONE) return k;
    return skip_csi(c, next, user);
}
} // namespace

int32_t lined_escape_key(int32_t first, lined_byte_source next, void *user)
{
    if (first == BYTE_DEL) return LINED_KEY_BACKSPACE;
    if (first != BYTE_ESC) return first;
    int32_t b = next(user);
    if (b < 0) return LINED_KEY_NONE;
    if (b == '[') return csi_key(next, user);
    if (b == 'O') {
        int32_t c = next(user);
        if (c >= 'P' && c <= 'S') return LINED_KEY_F1 + (c - 'P');
        if (c >= 'A' && c <= 'D') return LINED_MOD_CTRL | letter_key(c);
        if (c == 'H' || c == 'F') return letter_key(c);
        return LINED_KEY_NONE;
    }
    if (b == BYTE_ESC) {
        // ESC ESC and the sequence of a key: the Alt variant of that key.
        int32_t c = next(user);
        if (c == BYTE_DEL || c == BYTE_BS) return LINED_MOD_ALT | LINED_KEY_BACKSPACE;
        int32_t k = LINED_KEY_NONE;
        if (c == '[') {
            k = csi_key(next, user);
        } else if (c == 'O') {
            int32_t d = next(user);
            k = d == 'H' || d == 'F' ? letter_key(d) : LINED_KEY_NONE;
        }
        switch (k) {
        case LINED_KEY_UP:
        case LINED_KEY_DOWN:
        case LINED_KEY_LEFT:
        case LINED_KEY_RIGHT:
        case LINED_KEY_HOME:
        case LINED_KEY_END:
        case LINED_KEY_DELETE:
            return LINED_MOD_ALT | k;
        default:
            return LINED_KEY_NONE;
        }
    }
    if (b == BYTE_DEL) return LINED_MOD_ALT | LINED_KEY_BACKSPACE;
    return LINED_MOD_ALT | b;
}

namespace
{
struct byte_string {
    const uint8_t *p;
    size_t len;
    size_t pos;
};

int32_t string_next(void *user)
{
    auto *s = static_cast<byte_string *>(user);
    return s->pos < s->len ? s->p[s->pos++] : -1;
}
} // namespace

int32_t lined_decode_key(const uint8_t *bytes, size_t len, size_t *used)
{
    byte_string s{bytes, len, 0};
    int32_t first = string_next(&s);
    int32_t key = first < 0 ? LINED_KEY_NONE : lined_escape_key(first, string_next, &s);
    if (used) *used = s.pos;
    return key;
}

bool lined_key_bound(int32_t key)
{
    if (key >= 32 && key <= 126) return true;
    if (key >= 0 && key < 32) {
        // Bound control keys (Ctrl-@, Ctrl-O, Ctrl-Q, Ctrl-[, Ctrl-\ and
        // Ctrl-] have no binding).
        static const char bound[] = {1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14,
                                     16, 18, 19, 20, 21, 22, 23, 24, 25, 26, 30, 31};
        for (char b : bound)
            if (b == key) return true;
        return false;
    }
    switch (key) {
    case LINED_KEY_UP: case LINED_KEY_DOWN: case LINED_KEY_LEFT: case LINED_KEY_RIGHT:
    case LINED_KEY_HOME: case LINED_KEY_END: case LINED_KEY_INSERT: case LINED_KEY_DELETE:
    case LINED_KEY_PGUP: case LINED_KEY_PGDN: case LINED_KEY_F1: case LINED_KEY_F2:
    case LINED_KEY_F3: case LINED_KEY_F4:
        return true;
    case LINED_MOD_CTRL | LINED_KEY_UP: case LINED_MOD_CTRL | LINED_KEY_DOWN:
    case LINED_MOD_CTRL | LINED_KEY_LEFT: case LINED_MOD_CTRL | LINED_KEY_RIGHT:
    case LINED_MOD_CTRL | LINED_KEY_HOME: case LINED_MOD_CTRL | LINED_KEY_END:
    case LINED_MOD_CTRL | LINED_KEY_DELETE:
    case LINED_MOD_ALT | LINED_KEY_UP: case LINED_MOD_ALT | LINED_KEY_DOWN:
    case LINED_MOD_ALT | LINED_KEY_LEFT: case LINED_MOD_ALT | LINED_KEY_RIGHT:
    case LINED_MOD_ALT | LINED_KEY_HOME: case LINED_MOD_ALT | LINED_KEY_END:
    case LINED_MOD_ALT | LINED_KEY_DELETE: case LINED_MOD_ALT | LINED_KEY_BACKSPACE:
        return true;
    default:
        break;
    }
    if (key & LINED_MOD_ALT) {
        int32_t b = key & 0xff;
        if (key & ~(LINED_MOD_ALT | 0xff)) return false;
        static const char alt_keys[] = "bBfFuUlLcC\\dDrR=?<>";
        for (const char *p = alt_keys; *p; p++)
            if (*p == b) return true;
    }
    return false;
}

std::string lined_color_seq(uint32_t color, bool tty)
{
    if (!tty) return "";
    std::string s = "\033[m";
    char buf[16];
    uint32_t fg = color & 0x7f;
    uint32_t bg = (color >> 8) & 0x7f;
    if (fg) {
        snprintf(buf, sizeof buf, "\033[%um", 29 + fg + (color & LINED_FG_BRIGHT ? 60 : 0));
        s += buf;
    }
    if (bg) {
        snprintf(buf, sizeof buf, "\033[%um", 39 + bg + (color & LINED_BG_BRIGHT ? 60 : 0));
        s += buf;
    }
    if (color & LINED_UNDERLINE) s += "\033[4m";
    return s;
}
