// The proxy store's ini text.
#include "libnet/proxy_ini.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <sstream>

#include "libnet/net_file.h"

static std::string trim(const std::string &s)
{
    const char *ws = " \t\r\n\v\f";
    size_t b = s.find_first_not_of(ws);
    if (b == std::string::npos) return "";
    size_t e = s.find_last_not_of(ws);
    return s.substr(b, e - b + 1);
}

// A value: quoted text as is, else up to ';' or '#', trimmed.
static std::string parse_value(const std::string &raw)
{
    std::string v = trim(raw);
    if (v.size() >= 2 && (v[0] == '"' || v[0] == '\'')) {
        size_t end = v.find(v[0], 1);
        if (end != std::string::npos) return v.substr(1, end - 1);
    }
    size_t cut = v.find_first_of(";#");
    if (cut != std::string::npos) v = trim(v.substr(0, cut));
    return v;
}

bool proxy_ini::load(const char *file, bool create)
{
    path = file ? file : "";
    sections.clear();
    struct stat st;
    if (stat(path.c_str(), &st) != 0) return create && errno == ENOENT;
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    std::string line;
    bool first = true;
    section *cur = nullptr;
    while (std::getline(in, line)) {
        if (first && line.compare(0, 3, "\xEF\xBB\xBF") == 0) line.erase(0, 3);
        first = false;
        std::string t = trim(line);
        if (t.empty() || t[0] == ';' || t[0] == '#') continue;
        if (t.front() == '[' && t.back() == ']') {
            std::string name = trim(t.substr(1, t.size() - 2));
            cur = nullptr;
            for (auto &s : sections)
                if (s.name == name) cur = &s;
            if (!cur) {
                sections.push_back({name, {}});
                cur = &sections.back();
            }
            continue;
        }
        size_t eq = t.find('=');
        if (eq == std::string::npos || !cur) continue;
        std::string key = trim(t.substr(0, eq));
        if (key.empty()) continue;
        set(cur->name, key, parse_value(t.substr(eq + 1)));
    }
    return !in.bad();
}

static std::string quote_value(const std::string &v)
{
    bool plain = v.find_first_of(";#") == std::string::npos &&
                 (v.empty() || (v.front() != ' ' && v.back() != ' ' && v.front() != '\t' &&
                                v.back() != '\t' && v.front() != '"' && v.front() != '\''));
    if (plain) return v;
    char q = v.find('"') == std::string::npos ? '"' : '\'';
    return std::string(1, q) + v + q;
}

int proxy_ini::save() const
{
    std::ostringstream out;
    out << "\xEF\xBB\xBF";
    bool first = true;
    for (const auto &s : sections) {
        if (!first) out << "\n";
        first = false;
        out << "[" << s.name << "]\n";
        for (const auto &kv : s.keys) {
            if (kv.second.find_first_of("\r\n") != std::string::npos) {
                errno = EINVAL;
                return -1;
            }
            out << kv.first << "=" << quote_value(kv.second) << "\n";
        }
    }
    out << "\n";
    std::string text = out.str();
    int r = net_file_replace(path.c_str(), text.data(), text.size(), 0600, false);
    std::fill(text.begin(), text.end(), '\0');
    return r;
}

const std::string *proxy_ini::get(const std::string &sec, const std::string &key) const
{
    for (const auto &s : sections)
        if (s.name == sec)
            for (const auto &kv : s.keys)
                if (kv.first == key) return &kv.second;
    return nullptr;
}

bool proxy_ini::has(const std::string &sec) const
{
    for (const auto &s : sections)
        if (s.name == sec) return true;
    return false;
}

void proxy_ini::set(const std::string &sec, const std::string &key, const std::string &val)
{
    section *cur = nullptr;
    for (auto &s : sections)
        if (s.name == sec) cur = &s;
    if (!cur) {
        sections.push_back({sec, {}});
        cur = &sections.back();
    }
    for (auto &kv : cur->keys)
        if (kv.first == key) {
            kv.second = val;
            return;
        }
    cur->keys.emplace_back(key, val);
}

bool proxy_ini::remove(const std::string &sec)
{
    for (auto it = sections.begin(); it != sections.end(); ++it)
        if (it->name == sec) {
            sections.erase(it);
            return true;
        }
    return false;
}
