// Unpacking arbitrary input with an arbitrary expected length, and packing
// the input and unpacking it back, with both codecs.
#include <cstdint>
#include <cstring>
#include <vector>

#include "../libpal/fuzz_check.h"
#include "libpal/log/log2.h"
#include "libpack/codec/zcomp.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    log2_set_level(nullptr, LOG_LV_CRIT);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 4) return 0;
    int32_t want;
    memcpy(&want, data, 4);
    // Mostly small expectations, some negative or above the codec's limit.
    int64_t expected = want < 0              ? static_cast<int64_t>(want)
                       : (want & 0x40000000) ? ZCOMP_MAX_INPUT + 1 + (want & 0xff)
                                             : static_cast<int64_t>(want & 0x3ffff);
    std::vector<uint8_t> in(data + 4, data + size);
    for (const char *name : {"lz4", "none"}) {
        zcomp h{};
        snprintf(h.name, sizeof h.name, "%s", name);
        FUZZ_CHECK(zcomp_open_ex(&h) == 0);
        void *out = nullptr;
        if (zcomp_unpack2_ex(&h, in.data(), in.size(), &out, expected) == 0) {
            FUZZ_CHECK(expected >= 0 && static_cast<size_t>(expected) <= h.work_size);
            volatile uint8_t s = 0;
            for (int64_t i = 0; i < expected; ++i)
                s = s + static_cast<uint8_t *>(out)[i];
        }
        std::vector<uint8_t> z(static_cast<size_t>(zcomp_bound(static_cast<int64_t>(in.size()))));
        int32_t zl = zcomp_compress(&h, in.data(), in.size(), z.data(), z.size());
        FUZZ_CHECK(zl >= 0 || in.empty());
        if (zl >= 0) {
            FUZZ_CHECK(zcomp_unpack2_ex(&h, z.data(), static_cast<size_t>(zl), &out,
                                        static_cast<int64_t>(in.size())) == 0);
            FUZZ_CHECK(in.empty() || memcmp(out, in.data(), in.size()) == 0);
        }
        zcomp_close(&h);
    }
    return 0;
}
