// The small ini reader and writer behind the proxy store: sections of
// key=value lines, read with the usual quoting rules and saved with a UTF-8
// byte-order mark through a private temporary file (mode 0600).
#pragma once

#include <string>
#include <utility>
#include <vector>

struct proxy_ini {
    struct section {
        std::string name;
        std::vector<std::pair<std::string, std::string>> keys;
    };
    std::string path;
    std::vector<section> sections;

    // false when the file cannot be read (with create: a missing file is
    // an empty store).
    bool load(const char *file, bool create);
    // 0, or -1 with errno.
    int save() const;
    const std::string *get(const std::string &sec, const std::string &key) const;
    bool has(const std::string &sec) const;
    void set(const std::string &sec, const std::string &key, const std::string &val);
    bool remove(const std::string &sec);
};
