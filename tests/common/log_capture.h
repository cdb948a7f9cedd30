// Captures log lines of the default context through the log's own hooks.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "libpal/log/log2.h"

struct log_capture {
    struct line {
        int32_t level;
        std::string module;
        std::string text;
    };

    log_capture();
    ~log_capture();

    std::vector<line> lines() const;
    // True when some captured line contains needle.
    bool contains(const std::string &needle) const;
    void clear();

  private:
    static void hook(int32_t level, const char *module, const char *text, size_t len);
    static std::mutex mu_;
    static std::vector<line> *sink_;
};
