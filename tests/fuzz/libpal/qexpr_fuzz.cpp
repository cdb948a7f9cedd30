// Rule language: the parser, its canonical form and rule sets. Every text a
// set accepts is dumped, read back and dumped again: both dumps must agree,
// and so must the two sets' decisions on a few records.
#include <cstring>
#include <string>

#include "fuzz_check.h"
#include "libpal/log/log2.h"
#include "libpal/memory/mem.h"
#include "libpal/qexpr/qexpr.h"

namespace
{

struct record {
    uint32_t n;
    const char *text;
};

int32_t getter(const char *name, qexpr_value *out, void *ctx)
{
    const auto *r = static_cast<const record *>(ctx);
    switch (name[0] % 6) {
    case 0:
        out->type = QEXPR_U8;
        out->v.u8 = uint8_t(r->n);
        break;
    case 1:
        out->type = QEXPR_U16;
        out->v.u16 = uint16_t(r->n);
        break;
    case 2:
        out->type = QEXPR_U32;
        out->v.u32 = r->n;
        break;
    case 3:
        out->type = QEXPR_U64;
        out->v.u64 = uint64_t(r->n) << 20;
        break;
    case 4:
        out->type = QEXPR_STR;
        out->v.str = r->text;
        break;
    default:
        return -1;
    }
    return 0;
}

std::string take(char *text)
{
    std::string s = text ? text : "";
    os_free(text);
    return s;
}

int32_t count_cb(void *user, uint8_t, const char *name, int32_t, const char *value, bool, int32_t)
{
    FUZZ_CHECK(strlen(name) < QPARSER_NAME_SIZE && strlen(value) < QPARSER_VALUE_SIZE);
    ++*static_cast<int *>(user);
    return 0;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    log2_set_level(nullptr, LOG_LV_CRIT);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::string text(reinterpret_cast<const char *>(data), size);
    text.resize(strlen(text.c_str()));
    char err[QPARSER_ERR_SIZE];

    int statements = 0;
    int32_t rc = qparser_parse(text.c_str(), count_cb, &statements, err);
    FUZZ_CHECK(rc < 0 ? strlen(err) > 0 : true);
    FUZZ_CHECK((qparser_check(text.c_str(), err) < 0) == (rc < 0));

    // The canonical form reads back as itself.
    char *f1 = qparser_format(text.c_str(), err);
    FUZZ_CHECK((f1 != nullptr) == (rc >= 0));
    if (f1) {
        std::string f2 = take(qparser_format(f1, err));
        FUZZ_CHECK(f2 == f1);
        os_free(f1);
    }

    // Includes would read files of the machine running the fuzzer.
    if (text.find("include") != std::string::npos) return 0;
    qexpr_ctx *a = qexpr_new(nullptr);
    qexpr_ctx *b = qexpr_new(nullptr);
    if (qexpr_set_rules(a, text.c_str(), err) == 0) {
        std::string d1 = take(qexpr_dump_rules_str(a));
        FUZZ_CHECK(qexpr_set_rules(b, d1.c_str(), err) == 0);
        std::string d2 = take(qexpr_dump_rules_str(b));
        FUZZ_CHECK(d1 == d2);
        FUZZ_CHECK(qexpr_rules_crc64(a) == qexpr_rules_crc64(b));
        const record recs[] = {{0, ""}, {5, "debug x"}, {261, "Disk Error 42"}, {~0u, "a;b#c"}};
        for (const record &r : recs)
            FUZZ_CHECK(qexpr_filter_drop(a, getter, const_cast<record *>(&r)) ==
                       qexpr_filter_drop(b, getter, const_cast<record *>(&r)));
    } else {
        FUZZ_CHECK(qexpr_rule_count(a) == 0);
    }
    qexpr_free(a);
    qexpr_free(b);
    return 0;
}
