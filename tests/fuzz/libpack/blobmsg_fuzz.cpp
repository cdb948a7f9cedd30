// The message parser on arbitrary root payloads: strict, lax and positional
// parses with policies of every type, blob_parse and the list check; every
// accepted attribute's value is read through its accessor for its length.
#include <cstdint>
#include <cstring>
#include <vector>

#include "../libpal/fuzz_check.h"
#include "libpal/log/log2.h"
#include "libpack/msg/blobmsg.h"

namespace
{

volatile uint64_t sink;

void read_value(const blob_attr *a, int depth);

void read_list(const void *data, size_t len, int depth)
{
    if (depth > 8) return;
    static const blobmsg_policy any[] = {{nullptr, 0}, {nullptr, 0}, {nullptr, 0}, {nullptr, 0}};
    blob_attr *tb[4];
    if (blobmsg_parse_array(any, 4, tb, data, len) == 0)
        for (auto *a : tb)
            if (a) read_value(a, depth + 1);
}

// Every byte of an accepted value, through the accessor of its type.
void read_value(const blob_attr *a, int depth)
{
    FUZZ_CHECK(blobmsg_attr_valid(a, false));
    const uint8_t *v = static_cast<const uint8_t *>(blobmsg_data(a));
    size_t len = blobmsg_data_len(a);
    FUZZ_CHECK(len <= blob_len(a));
    FUZZ_CHECK(v + len <= reinterpret_cast<const uint8_t *>(a) + blob_pad_len(a));
    uint64_t s = 0;
    for (size_t i = 0; i < len; ++i)
        s += v[i];
    switch (blobmsg_type(a)) {
    case BLOBMSG_TYPE_STRING:
        FUZZ_CHECK(strlen(blobmsg_get_string(a)) < len);
        break;
    case BLOBMSG_TYPE_INT64:
        s += blobmsg_get_u64(a);
        break;
    case BLOBMSG_TYPE_INT32:
        s += blobmsg_get_u32(a);
        break;
    case BLOBMSG_TYPE_INT16:
        s += blobmsg_get_u16(a);
        break;
    case BLOBMSG_TYPE_INT8:
        s += blobmsg_get_u8(a);
        break;
    case BLOBMSG_TYPE_ARRAY:
    case BLOBMSG_TYPE_TABLE:
        blobmsg_check_array(a, 0);
        read_list(v, len, depth);
        break;
    default:
        break;
    }
    s += strlen(blobmsg_name(a));
    sink = sink + s;
}

const blobmsg_policy policy[] = {
    {"errno", BLOBMSG_TYPE_INT32}, {"errno_str", BLOBMSG_TYPE_STRING}, {"fd", BLOBMSG_TYPE_INT64},
    {"data", BLOBMSG_TYPE_BINARY}, {"path", BLOBMSG_TYPE_STRING},      {"a", BLOBMSG_TYPE_UNSPEC},
    {"t", BLOBMSG_TYPE_TABLE},     {"arr", BLOBMSG_TYPE_ARRAY},        {"x", BLOBMSG_TYPE_INT16},
    {"y", BLOBMSG_TYPE_INT8},      {"len", BLOBMSG_TYPE_UNSPEC},       {nullptr, 0},
    {"", BLOBMSG_TYPE_UNSPEC},     {"abcdef", BLOBMSG_TYPE_UNSPEC},
};
constexpr int32_t NPOL = sizeof policy / sizeof policy[0];

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    log2_set_level(nullptr, LOG_LV_CRIT);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size > BLOB_ATTR_MAX_LEN - 4) return 0;
    // The payload alone, in a buffer of its exact size.
    std::vector<uint8_t> payload(data, data + size);
    blob_attr *tb[NPOL];
    for (bool strict : {true, false}) {
        int r = strict ? blobmsg_parse(policy, NPOL, tb, payload.data(), size)
                       : blobmsg_parse_lax(policy, NPOL, tb, payload.data(), size);
        if (r == 0)
            for (auto *a : tb)
                if (a) read_value(a, 0);
    }
    for (int32_t t = 0; t <= 9; ++t) {
        const blobmsg_policy pos[] = {{nullptr, t}, {nullptr, 0}, {nullptr, t}};
        blob_attr *pt[3];
        if (blobmsg_parse_array(pos, 3, pt, payload.data(), size) == 0)
            for (auto *a : pt)
                if (a) read_value(a, 0);
    }
    // The root in front of the payload, for the whole-attribute readers.
    std::vector<uint8_t> msg(4 + size);
    uint32_t word = __builtin_bswap32(0x02000000u | static_cast<uint32_t>(4 + size));
    memcpy(msg.data(), &word, 4);
    if (size) memcpy(msg.data() + 4, data, size);
    while (msg.size() % 4)
        msg.push_back(0);
    auto *root = reinterpret_cast<blob_attr *>(msg.data());
    for (int32_t t = 0; t <= 9; ++t)
        blobmsg_check_array(root, t);
    blob_attr_info info[9] = {};
    for (int32_t i = 0; i < 9; ++i)
        info[i].type = i;
    blob_attr *slots[9];
    int32_t n = blob_parse(root, slots, info, 9);
    FUZZ_CHECK(n >= 0 && n <= 9);
    for (int32_t i = 0; i < 9; ++i)
        if (slots[i]) {
            const uint8_t *v = static_cast<const uint8_t *>(blob_data(slots[i]));
            uint64_t s = 0;
            for (size_t k = 0; k < blob_len(slots[i]); ++k)
                s += v[k];
            sink = sink + s;
            FUZZ_CHECK(blob_check_type(v, blob_len(slots[i]), i));
        }
    blob_parse(root, slots, nullptr, 9);
    return 0;
}
