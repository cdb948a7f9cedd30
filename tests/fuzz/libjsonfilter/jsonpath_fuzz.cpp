// JSONPath queries over JSON documents: the input is a query, a NUL and a
// document (a fixed one when the rest is not JSON). Every answer of one
// result must begin the answer of all results, and a member map must come
// from an object match.
#include <cstring>
#include <string>

#include "../libpal/fuzz_check.h"
#include "../libpal/fuzz_common.h"
#include "libjsonfilter/jsonpath/json_filter.h"
#include "libpal/memory/mem.h"
#include "libpal/string/str_map.h"

namespace
{
const char *const FALLBACK = R"({"ver": "1", "dev": [{"name": "a", "size": 5000000000, "on": true},
  {"name": "b\nc", "size": 1, "x": null, "l": [1, "1", 1.5, {"k": [true]}]}], "e": {}, "a": []})";
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static bool once = (fuzz_quiet_log(), true);
    (void)once;
    std::string query, doc;
    fuzz_split2(data, size, &query, &doc);
    json_filter *f = json_filter_open_string(doc.c_str());
    if (!f) f = json_filter_open_string(FALLBACK);
    FUZZ_CHECK(f != nullptr);
    char *all = filter_json(f->root, query.c_str(), 0);
    char *one = filter_json(f->root, query.c_str(), 1);
    FUZZ_CHECK((all == nullptr) == (one == nullptr));
    if (one) FUZZ_CHECK(strncmp(all, one, strlen(one)) == 0);
    const char *got = json_filter_get(f, query.c_str());
    FUZZ_CHECK((got == nullptr) == (one == nullptr));
    if (got) FUZZ_CHECK(strcmp(got, one) == 0);
    str_map *m = json_filter_get_map(f, query.c_str());
    if (m) {
        FUZZ_CHECK(one && one[0] == '{');
        for (uint32_t i = 0; i < m->count; i++)
            FUZZ_CHECK(str_map_key_at(m, i) && str_map_val_at(m, i));
        str_map_free(m);
    }
    os_free(all);
    os_free(one);
    json_filter_close(f);
    return 0;
}
