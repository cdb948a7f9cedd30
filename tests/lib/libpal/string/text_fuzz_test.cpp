// A randomised round of malformed, truncated and oversized texts through every
// decoder and parser of the text tools. Buffers are allocated to their exact
// size so that the sanitizers see any read or write outside them.
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "libpal/log/log2.h"
#include "libpal/memory/mem.h"
#include "libpal/string/str_codec.h"
#include "libpal/string/str_escape.h"
#include "libpal/string/str_num.h"
#include "libpal/string/str_size.h"
#include "libpal/string/str_tools.h"

namespace
{

// An exact-size heap copy of a text (or of n bytes).
struct exact {
    std::unique_ptr<char[]> p;
    size_t n;
    exact(const std::string &s) : p(new char[s.size() + 1]), n(s.size() + 1)
    {
        memcpy(p.get(), s.c_str(), s.size() + 1);
    }
    char *get() const { return p.get(); }
};

std::string random_text(std::mt19937 &rnd)
{
    static const char pool[] =
        "%\\=,.-+_:?&#xuUpPeEbB0123456789abcdefABCDEFghzZ \t\r\n\"'\x7f\x80\xc3\xa9\xff";
    size_t len = rnd() % 8 == 0 ? rnd() % 9000 : rnd() % 40;
    std::string s(len, ' ');
    for (auto &c : s)
        c = pool[rnd() % (sizeof(pool) - 1)];
    return s;
}

struct quiet_log {
    int32_t saved = log2_get_level(nullptr);
    quiet_log() { log2_set_level(nullptr, LOG_LV_CRIT); }
    ~quiet_log() { log2_set_level(nullptr, saved); }
};

} // namespace

TEST(text_fuzz, decoders_and_parsers_stay_inside_their_buffers)
{
    quiet_log q;
    std::mt19937 rnd(2024);
    for (int iter = 0; iter < 3000; iter++) {
        std::string s = random_text(rnd);
        exact in(s);
        size_t small = 1 + rnd() % 8;

        // Percent decoding: the exact size always suffices, one byte less never does.
        {
            exact out(std::string(s.size(), '?'));
            ASSERT_EQ(str_unescape_url_args(in.get(), out.get(), out.n), 0);
            ASSERT_LE(strlen(out.get()), s.size());
            ASSERT_EQ(str_unescape_uri(in.get(), out.get(), out.n), 0);
            if (!s.empty()) {
                exact tight(std::string(s.size() - 1, '?'));
                ASSERT_EQ(str_unescape_url_args(in.get(), tight.get(), tight.n), -1);
                ASSERT_STREQ(tight.get(), "");
            }
        }
        // C escapes.
        {
            exact out(std::string(s.size(), '?'));
            size_t size = 0;
            str_unescape_cstr_buf(in.get(), out.get(), out.n, &size);
            ASSERT_LE(size, out.n);
            exact tiny(std::string(small - 1, '?'));
            str_unescape_cstr_buf(in.get(), tiny.get(), tiny.n, &size);
            ASSERT_LE(size, tiny.n);
            char *d = str_unescape_cstr_dup(in.get(), &size);
            ASSERT_LE(size, s.size() + 1);
            os_free(d);
            exact copy(s);
            str_unescape_cstr_inplace(copy.get(), &size);
            ASSERT_LE(size, copy.n);
            os_free(str_unescape_csv(in.get()));
        }
        // Escaping into bounded buffers: fits exactly or leaves "".
        {
            int64_t need = str_escape_json_imp(s.data(), s.size(), nullptr, 0);
            exact out(std::string(size_t(need) - 1, '?'));
            ASSERT_EQ(str_escape_json_imp(s.data(), s.size(), out.get(), out.n), need - 1);
            exact tiny(std::string(small - 1, '?'));
            int64_t r = str_escape_cstr_imp(s.data(), s.size(), tiny.get(), tiny.n);
            ASSERT_TRUE(r == -1 ? tiny.get()[0] == '\0' : r < int64_t(tiny.n));
            exact csv(std::string(small + 1, '?'));
            str_escape_csv(in.get(), csv.get(), csv.n);
            ASSERT_LT(strlen(csv.get()), csv.n);
        }
        // Base64.
        {
            exact out(std::string(s.size() * 3 / 4 + 2, '?'));
            int64_t n = str_base64_decode(in.get(), out.get(), out.n);
            ASSERT_LE(n, int64_t(out.n));
            exact tiny(std::string(small - 1, '?'));
            ASSERT_LE(str_base64_decode(in.get(), tiny.get(), tiny.n), int64_t(tiny.n));
            str_base64_decode_buf(in.get(), tiny.get(), tiny.n);
            ASSERT_LT(strlen(tiny.get()), tiny.n);
            size_t alen = 0;
            os_free(str_base64_decode_alloc(in.get(), &alen));
            exact enc(std::string(small * 3, '?'));
            str_base64_encode_buf(in.get(), enc.get(), enc.n);
            str_base64_encode_str(in.get(), enc.get(), enc.n);
            ASSERT_LT(strlen(enc.get()), enc.n);
        }
        // Hexadecimal.
        {
            exact out(std::string(s.size() / 2 + 1, '?'));
            ASSERT_LE(str_hex_decode_bin(in.get(), true, out.get(), out.n), int64_t(out.n));
            exact tiny(std::string(small - 1, '?'));
            ASSERT_LE(str_hex_decode_bin(in.get(), false, tiny.get(), tiny.n), int64_t(tiny.n));
            size_t cnt = 0;
            str_hex_decode_pairs(in.get(), s.size(), tiny.get(), tiny.n, &cnt);
            ASSERT_LE(cnt, tiny.n);
            ASSERT_LE(str_hex_to_bin_loose(in.get(), s.size(), tiny.get(), tiny.n),
                      int64_t(tiny.n));
            str_hex_decode_sep(in.get(), rnd() % 2 ? ":" : nullptr, tiny.get(), tiny.n);
            int64_t m = str_hex_mask_parse(in.get(), nullptr, nullptr);
            uint8_t *vals = nullptr;
            char *mask = nullptr;
            size_t count = 0;
            ASSERT_EQ(str_hex_mask_decode(in.get(), &vals, &count, &mask), m);
            os_free(vals);
            os_free(mask);
            os_free(str_hex_decode_str_dup(in.get()));
            os_free(str_hex_decode_digits(in.get(), rnd() % 2));
        }
        // Numbers, sizes and versions.
        {
            str_atoi(in.get());
            str_atoll(in.get());
            str_ato64u(in.get());
            str_ato8u(in.get());
            str_ato32x(in.get());
            str_ato8x(in.get());
            static const int32_t bases[] = {0, 2, 8, 10, 16};
            str_parse_all_number_imp(in.get(), bases[rnd() % 5], 1);
            str_num_double_get(in.get());
            str_size_parse(in.get());
            str_ver_pack(in.get());
            str_charset_to_codepage(in.get());
        }
        // Double-NUL lists: the text cut at random points, the limit the buffer's size.
        {
            std::string l = s;
            for (auto &c : l)
                if (rnd() % 6 == 0) c = '\0';
            std::unique_ptr<char[]> buf(new char[l.size() + 1]);
            memcpy(buf.get(), l.data(), l.size());
            buf[l.size()] = '\0';
            int64_t end = str_zz_end(buf.get(), l.size() + 1);
            ASSERT_LE(end, int64_t(l.size()));
            exact dst(std::string(small * 4, '?'));
            str_escape_tab_zz_buf(buf.get(), l.size() + 1, dst.get(), dst.n);
            ASSERT_LT(strlen(dst.get()), dst.n);
            if (end >= 0 || l.empty() || l[0] == '\0') {
                std::string zz = l.substr(0, end >= 0 ? size_t(end) : 0) + std::string(2, '\0');
                std::unique_ptr<char[]> z(new char[zz.size()]);
                memcpy(z.get(), zz.data(), zz.size());
                size_t size = 0;
                str_split_zz(z.get(), nullptr, 1 + rnd() % 8, &size);
            }
        }
    }
}
