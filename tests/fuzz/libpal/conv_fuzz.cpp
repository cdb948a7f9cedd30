// The UTF-8 / UTF-16 / 32-bit converter and its wrappers.
#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <fuzzer/FuzzedDataProvider.h>

#include "fuzz_check.h"
#include "libpal/string/str_cmdline.h"

namespace
{

const int32_t encodings[] = {STR_ENC_UTF16BE, STR_ENC_UTF16LE, 2, 3, STR_ENC_UCS4,
                             STR_ENC_UTF8,    STR_ENC_ASCII};

int64_t conv(int32_t from, int32_t to, const std::string &text, std::string *out, size_t room)
{
    const char *in = text.data();
    size_t left = text.size();
    out->assign(room, '\0');
    char *o = out->data();
    size_t o_left = room;
    int64_t n = str_conv_imp(from, to, &in, &left, &o, &o_left);
    if (n >= 0) {
        FUZZ_CHECK(left == 0);
        FUZZ_CHECK(size_t(n) == room - o_left);
        out->resize(size_t(n));
    }
    return n;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    FuzzedDataProvider in(data, size);
    int32_t from = in.PickValueInArray(encodings);
    int32_t to = in.PickValueInArray(encodings);
    size_t small = in.ConsumeIntegralInRange<size_t>(0, 64);
    std::string text = in.ConsumeRemainingBytesAsString();

    // Counting agrees with converting, and a converted text converts back.
    const char *p = text.data();
    size_t left = text.size();
    int64_t counted = str_conv_imp(from, to, &p, &left, nullptr, nullptr);
    std::string out;
    int64_t n = conv(from, to, text, &out, text.size() * 4 + 8);
    FUZZ_CHECK(counted == n);
    if (n > 0 && from != STR_ENC_ASCII && to != STR_ENC_ASCII) {
        std::string back;
        int64_t m = conv(to, from, out, &back, text.size() + 8);
        // U+FFFE and U+FFFF are refused when read from UTF-8 only.
        if (m < 0)
            FUZZ_CHECK(to == STR_ENC_UTF8 && errno == EILSEQ);
        else
            FUZZ_CHECK(back == text);
    }
    // A short output stops with E2BIG and never writes past its room.
    std::unique_ptr<char[]> tiny(new char[small ? small : 1]);
    p = text.data();
    left = text.size();
    char *o = tiny.get();
    size_t room = small;
    if (str_conv_imp(from, to, &p, &left, &o, &room) < 0) FUZZ_CHECK(errno != 0);

    // The wrappers with exact-size buffers.
    std::string z = text.substr(0, strlen(text.c_str()));
    std::unique_ptr<char[]> mem(new char[small ? small : 1]);
    str_utf8_to_utf16(z.c_str(), reinterpret_cast<uint16_t *>(mem.get()), small);
    int64_t need = str_utf8_to_utf16_size(z.c_str());
    if (need > 0) {
        std::vector<uint16_t> units(size_t(need) / 2);
        FUZZ_CHECK(str_utf8_to_utf16_imp(z.c_str(), units.data(), size_t(need)));
        std::vector<char> back(z.size() + 1);
        FUZZ_CHECK(str_utf16_to_utf8_size(units.data()) == int64_t(z.size() + 1));
        FUZZ_CHECK(strcmp(str_utf16_to_utf8(units.data(), back.data(), back.size()), z.c_str()) ==
                   0);
        std::unique_ptr<char[]> out8(new char[small ? small : 1]);
        str_utf16_to_utf8(units.data(), out8.get(), small);
    }
    return 0;
}
