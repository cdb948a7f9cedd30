// Strict list fields, names below a base, statuses.
#include "librdir/misc.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>

#include "libpal/comm/posix/errno_map.h"
#include "libpal/comm/verr.h"
#include "libpal/os/os_pathat.h"
#include "libpal/string/str_escape.h"

bool misc_missing_through_link(const os_pathat &at, std::string_view text)
{
    std::vector<std::string_view> names;
    for (std::string_view n : misc_split(text, '/'))
        if (!n.empty() && n != ".") names.push_back(n);
    std::vector<std::string_view> made(at.below.begin(), at.below.end());
    made.push_back(at.name);
    if (names.size() < made.size()) return true;
    return !std::equal(made.rbegin(), made.rend(), names.rbegin());
}

std::vector<std::string_view> misc_split(std::string_view line, char sep)
{
    std::vector<std::string_view> out;
    size_t at = 0;
    for (;;) {
        size_t p = line.find(sep, at);
        if (p == std::string_view::npos) {
            out.push_back(line.substr(at));
            return out;
        }
        out.push_back(line.substr(at, p - at));
        at = p + 1;
    }
}

bool misc_parse_u64(std::string_view field, int base, uint64_t max, uint64_t *out)
{
    if (field.empty() || field.size() > 20) return false;
    uint64_t v = 0;
    for (char c : field) {
        int d;
        if (c >= '0' && c <= '9')
            d = c - '0';
        else if (base == 16 && c >= 'a' && c <= 'f')
            d = c - 'a' + 10;
        else if (base == 16 && c >= 'A' && c <= 'F')
            d = c - 'A' + 10;
        else
            return false;
        if (v > (UINT64_MAX - (uint64_t)d) / (uint64_t)base) return false;
        v = v * (uint64_t)base + (uint64_t)d;
    }
    if (v > max) return false;
    *out = v;
    return true;
}

bool misc_parse_i64(std::string_view field, int64_t min, int64_t max, int64_t *out)
{
    bool neg = !field.empty() && field[0] == '-';
    uint64_t mag = 0;
    if (!misc_parse_u64(neg ? field.substr(1) : field, 10, (uint64_t)INT64_MAX, &mag)) return false;
    int64_t v = neg ? -(int64_t)mag : (int64_t)mag;
    if (v < min || v > max) return false;
    *out = v;
    return true;
}

bool misc_unescape(std::string_view escaped, std::string *out)
{
    out->assign(escaped);
    size_t size = 0;
    str_unescape_cstr_inplace(out->data(), &size);
    // size counts the terminating NUL; an earlier NUL came from the text.
    size_t n = size ? size - 1 : 0;
    out->resize(n);
    return memchr(out->data(), 0, n) == nullptr;
}

int32_t misc_join_plain(const std::string &base, std::string_view name, std::string *out)
{
    out->clear();
    if (base.empty()) return MFILE_REFUSED;
    if (name.empty() || memchr(name.data(), 0, name.size())) return MFILE_BAD_NAME;
    if (name[0] == '/') return MFILE_REFUSED;
    for (size_t at = 0; at <= name.size();) {
        size_t p = name.find('/', at);
        if (p == std::string_view::npos) p = name.size();
        if (name.substr(at, p - at) == "..") return MFILE_REFUSED;
        at = p + 1;
    }
    out->assign(base);
    if (out->back() != '/') *out += '/';
    out->append(name);
    if (out->size() >= 4096) {
        out->clear();
        return MFILE_BAD_NAME;
    }
    return 0;
}

int32_t misc_join_name(const std::string &base, std::string_view escaped, std::string *out)
{
    std::string name;
    out->clear();
    if (!misc_unescape(escaped, &name)) return MFILE_BAD_NAME;
    return misc_join_plain(base, name, out);
}

int32_t misc_status_of(int eno)
{
    if (!eno) return 0;
    int32_t code = os_verr_get(eno);
    return code ? code : VERR_GENERAL_FAILURE;
}
