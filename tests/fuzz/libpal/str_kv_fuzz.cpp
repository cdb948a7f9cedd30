// Key=value lookups, maps, rewrites and item readers on any list.
// Input: key, NUL, list. A rewrite that succeeds must leave a list in which
// the lookup agrees with what was set; one that fails must leave the list
// unchanged.
#include <cstring>
#include <string>
#include <vector>

#include "fuzz_common.h"
#include "libpal/memory/mem.h"
#include "libpal/string/str_kv.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    fuzz_quiet_log();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::string key, list;
    fuzz_split2(data, size, &key, &list);
    const char *seps[] = {"&", "\n", ";,", "&\n\r"};
    const char *sep = seps[size ? data[0] % 4 : 0];

    char small[8], big[512];
    for (int mode = 0; mode < 5; ++mode) {
        str_get_key_val_unescape(list.c_str(), sep, '=', mode, key.c_str(), small, sizeof(small));
        str_get_key_val_unescape(list.c_str(), sep, '=', mode, key.c_str(), big, sizeof(big));
        str_get_key_val_unescape(list.c_str(), sep, '=', mode, key.c_str(), nullptr, 0);
        if (str_map *m = str_get_key_val_map(list.c_str(), sep, "=:", mode)) {
            for (uint32_t i = 0; i < m->count; ++i)
                if (!str_map_key_at(m, i) || !str_map_val_at(m, i)) __builtin_trap();
            str_map_free(m);
        }
    }
    str_get_key_by_val(list.c_str(), sep, '=', key.c_str(), small, sizeof(small));
    str_get_item(list.c_str(), sep, int32_t(key.size()), small, sizeof(small));
    str_get_key_and_val(list.c_str(), "=", small, sizeof(small), big, sizeof(big));
    str_find_item(list.c_str(), sep, key.c_str());
    str_to_bool(key.c_str());
    if (char *t = str_tok_n_dup(list.c_str(), sep, int32_t(key.size() % 4))) os_free(t);
    if (char *f = str_find_line_field(list.c_str(), "=", key.c_str(), 0, 1)) os_free(f);

    // rewrites, within a buffer a little larger than the list
    if (key.find_first_of(sep) != std::string::npos || key.find('=') != std::string::npos)
        return 0;
    const char *value = "v=1";
    for (int mode = 0; mode <= 5; ++mode) {
        size_t cap = list.size() + 1 + (size > 1 ? data[1] % 16 : 0);
        std::vector<char> buf(cap);
        memcpy(buf.data(), list.c_str(), list.size() + 1);
        std::vector<char> before = buf;
        int32_t rc = str_set_key_val(buf.data(), cap, sep, mode, key.c_str(), value);
        if (rc != 0) {
            if (buf != before) __builtin_trap();
            continue;
        }
        if (strlen(buf.data()) >= cap) __builtin_trap();
        char got[16];
        int32_t found = str_get_key_val(buf.data(), sep, '=', key.c_str(), got, sizeof(got));
        // set always: the key now reads as the value (unless trimming blanks
        // makes the key itself unfindable); delete: the key is gone
        bool plain_key = !key.empty() && key.find_first_of(" \t\n\v\f\r") == std::string::npos;
        if (mode == 1 && plain_key && (found != 0 || strcmp(got, value) != 0)) __builtin_trap();
        if (mode == 4 && plain_key && found == 0) __builtin_trap();
    }
    return 0;
}
