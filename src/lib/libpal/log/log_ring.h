// The ring of the most recent log lines of a context: a fixed text buffer
// that drops whole leading lines to make room for new text.
#pragma once

#include <cstddef>

constexpr size_t LOG_RING_SIZE = 1024;

struct log_ring {
    char buf[LOG_RING_SIZE];
    size_t len;

    void clear()
    {
        len = 0;
        buf[0] = '\0';
    }
    // Appends text, first dropping whole leading lines (up to and including
    // a line feed) until it fits. Text longer than the ring keeps its tail.
    void add(const char *text, size_t n);
    const char *text() const { return buf; }
};
