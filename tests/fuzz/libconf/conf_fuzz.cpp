// Ini text of any shape: parsing never fails other than cleanly, and what
// the writer makes of a parsed text parses back to the same entries and is
// written the same way again.
#include <cstring>
#include <map>
#include <string>

#include "../libpal/fuzz_check.h"
#include "../libpal/fuzz_common.h"
#include "libconf/conf.h"
#include "libconf/ini/iniparser.h"
#include "libpal/memory/mem.h"
#include "libpal/string/str_vector.h"

namespace
{

std::map<std::string, std::string> entries(const dictionary *d)
{
    std::map<std::string, std::string> m;
    for (int32_t i = 0; i < d->size; i++)
        if (d->key[i]) m[d->key[i]] = d->val[i] ? d->val[i] : std::string("\x01section");
    return m;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    fuzz_quiet_log();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::string text(reinterpret_cast<const char *>(data), size);
    text.resize(strlen(text.c_str()));
    conf_handle *h = conf_load_str(text.c_str(), 0);
    if (!h) return 0;
    char *dump1 = conf_dump(h);
    FUZZ_CHECK(dump1 != nullptr);
    dictionary *d1 = iniparser_load_str(text.c_str());
    dictionary *d2 = iniparser_load_str(dump1);
    FUZZ_CHECK(d1 && d2);
    FUZZ_CHECK(entries(d1) == entries(d2));
    char *dump2 = iniparser_dump(d2);
    FUZZ_CHECK(dump2 && strcmp(dump1, dump2) == 0);

    // The handle's readers on what was parsed.
    if (str_vector *secs = conf_get_sections(h)) {
        for (uint32_t i = 0; i < secs->count; i++) {
            str_vector *keys = conf_get_keys(h, secs->items[i]);
            for (uint32_t j = 0; keys && j < keys->count; j++) {
                conf_get_int(h, secs->items[i], keys->items[j], 0);
                conf_get_boolean_key(h, secs->items[i], keys->items[j], nullptr, 0);
            }
            str_vector_free(keys);
        }
        str_vector_free(secs);
    }
    os_free(dump1);
    os_free(dump2);
    dictionary_del(d1);
    dictionary_del(d2);
    conf_close(h);
    return 0;
}
