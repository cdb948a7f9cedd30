#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "common/log_capture.h"
#include "libbsv/bsv_log.h"
#include "libbsv/bsv_net.h"
#include "libbsv/bsv_type.h"
#include "libbsv/bsv_value.h"
#include "libpal/memory/mem_str.h"

namespace
{

uint8_t crc8_ref(const uint8_t *p, size_t n)
{
    uint8_t c = 0;
    for (size_t i = 0; i < n; i++) {
        c ^= p[i];
        for (int b = 0; b < 8; b++)
            c = static_cast<uint8_t>((c & 0x80) ? (c << 1) ^ 0x07 : c << 1);
    }
    return c;
}

void rc4_ref(const uint8_t *key, size_t klen, uint8_t *p, size_t n)
{
    uint8_t s[256];
    for (int i = 0; i < 256; i++)
        s[i] = static_cast<uint8_t>(i);
    for (int i = 0, j = 0; i < 256; i++) {
        j = (j + s[i] + key[i % klen]) & 0xff;
        std::swap(s[i], s[j]);
    }
    for (size_t k = 0, i = 0, j = 0; k < n; k++) {
        i = (i + 1) & 0xff;
        j = (j + s[i]) & 0xff;
        std::swap(s[i], s[j]);
        p[k] ^= s[(s[i] + s[j]) & 0xff];
    }
}

std::vector<uint8_t> sample_record(size_t msg_len)
{
    std::string msg(msg_len, 'm');
    bsv_log_fields f{1700000000,  123456,  42, 43,   6,           "tag",
                     "main_1234", "x.cpp", 77, "fn", msg.c_str(), msg.size()};
    std::vector<uint8_t> rec(BSV_LOG_REC_LEN_MAX);
    rec.resize(bsv_log_record_make(rec.data(), &f));
    return rec;
}

struct encrypt_off {
    ~encrypt_off() { bsv_net_set_encrypt(false); }
};

} // namespace

TEST(bsv_record, log_record_layout)
{
    std::string msg = "hello\n";
    bsv_log_fields f{0x1122334455667788ull, 999999,      4242, 4343,   3,           "conf",
                     "main_00ab",           "src/x.cpp", 123,  "func", msg.c_str(), msg.size()};
    uint8_t buf[BSV_LOG_REC_LEN_MAX + 3];
    uint32_t len = bsv_log_record_make(buf, &f);
    const char strings[] = "conf\0main_00ab\0src/x.cpp\0"
                           "123\0func\0hello\n";
    ASSERT_EQ(len, 21 + sizeof strings);
    EXPECT_EQ(mem_get_u64(0, buf, 0), 0x1122334455667788ull);
    EXPECT_EQ(mem_get_u32(0, buf, 8), 999999u);
    EXPECT_EQ(mem_get_u32(0, buf, 12), 4242u);
    EXPECT_EQ(mem_get_u32(0, buf, 16), 4343u);
    EXPECT_EQ(buf[20], 3);
    EXPECT_EQ(memcmp(buf + 21, strings, sizeof strings), 0);

    bsv_value *v = bsv_type_open_value(BSV_TYPE_LOG);
    EXPECT_STREQ(bsv_value_get_str(v, buf, len, 10), "hello\n");
    EXPECT_STREQ(bsv_value_get_str(v, buf, len, 8), "123");
    bsv_value_exit(v);

    len = bsv_log_record_make_cpu(buf, &f);
    v = bsv_type_open_value(BSV_TYPE_LOG_CPU);
    EXPECT_EQ(bsv_value_get_u16(v, buf, len, 4), 1);
    EXPECT_EQ(bsv_value_get_u8(v, buf, len, 5), 2);
    EXPECT_EQ(bsv_value_get_u8(v, buf, len, 6), 3);
    EXPECT_STREQ(bsv_value_get_str(v, buf, len, 12), "hello\n");
    bsv_value_exit(v);

    // A 2000-byte message is cut: 1470 bytes ending in a NUL.
    std::vector<uint8_t> big = sample_record(2000);
    EXPECT_EQ(big.size(), 1470u);
    EXPECT_EQ(big.back(), 0);
}

TEST(bsv_net, packet_header_crc_and_envelope)
{
    std::vector<uint8_t> rec = sample_record(20);
    uint8_t pkt[BSV_NET_MAX];
    int32_t n = bsv_net_packet_make(pkt, 0, rec.data(), static_cast<uint32_t>(rec.size()));
    bsv_app_info ai;
    bsv_get_app_info(&ai);
    ASSERT_EQ(n, static_cast<int32_t>(42 + strlen(ai.hostname) + 1 + rec.size() + 1));
    EXPECT_EQ(memcmp(pkt, "bsv", 3), 0);
    EXPECT_EQ(pkt[3], 2);
    EXPECT_EQ(mem_get_u16(0, pkt, 4), n);
    EXPECT_EQ(mem_get_u16(0, pkt, 6), 5);
    EXPECT_EQ(mem_get_u16(0, pkt, 40), 1);
    EXPECT_EQ(mem_get_u32(0, pkt, 32), 0x01081002u);
    EXPECT_EQ(pkt[38], 2);
    EXPECT_EQ(pkt[39], 2);
    EXPECT_EQ(pkt[n - 1], crc8_ref(pkt + 3, static_cast<size_t>(n) - 4));

    std::vector<uint8_t> copy(pkt, pkt + n);
    ASSERT_EQ(bsv_parse_net_type(copy.data(), n), 5);
    bsv_net_env env;
    ASSERT_EQ(bsv_net_env_read(copy.data(), n, &env), 0);
    EXPECT_STREQ(env.hostname, ai.hostname);
    EXPECT_EQ(env.type_id, 1);
    EXPECT_EQ(env.ver_id, 0x01081002u);
    ASSERT_EQ(env.data_len, rec.size());
    EXPECT_EQ(memcmp(env.data, rec.data(), rec.size()), 0);
    EXPECT_STREQ(bsv_os_id_name(std::to_string(env.os_id).c_str()), "linux");
    EXPECT_STREQ(bsv_arch_id_name(std::to_string(env.arch_id).c_str()), "x64");
    EXPECT_STREQ(bsv_app_id_name(std::to_string(env.app_id).c_str()), "yxd");
    EXPECT_STREQ(bsv_app_id_name("99"), "unknown");
}

TEST(bsv_net, longest_record_still_fits)
{
    std::vector<uint8_t> rec = sample_record(4000);
    ASSERT_EQ(rec.size(), 1470u);
    uint8_t pkt[BSV_NET_MAX];
    int32_t n = bsv_net_packet_make(pkt, 0, rec.data(), static_cast<uint32_t>(rec.size()));
    ASSERT_EQ(n, 1472);
    EXPECT_EQ(bsv_parse_net_type(pkt, n), 5);
    bsv_net_env env;
    ASSERT_EQ(bsv_net_env_read(pkt, n, &env), 0);
    EXPECT_EQ(env.data[env.data_len - 1], 0); // the cut record ends in a NUL
    EXPECT_EQ(memcmp(env.data, rec.data(), env.data_len - 1), 0);
}

TEST(bsv_net, enciphered_packets)
{
    encrypt_off off;
    std::vector<uint8_t> rec = sample_record(30);
    uint8_t plain[BSV_NET_MAX], enc[BSV_NET_MAX];
    int32_t n = bsv_net_packet_make(plain, 0, rec.data(), static_cast<uint32_t>(rec.size()));
    bsv_net_set_encrypt(true);
    ASSERT_EQ(bsv_net_packet_make(enc, 0, rec.data(), static_cast<uint32_t>(rec.size())), n);
    EXPECT_EQ(memcmp(enc, "bsv\x06", 4), 0);
    EXPECT_NE(mem_get_u16(0, enc, 4), n); // the length is enciphered too
    std::vector<uint8_t> dec(enc, enc + n);
    rc4_ref(bsv_net_default_key, 16, dec.data() + 4, static_cast<size_t>(n) - 4);
    EXPECT_EQ(mem_get_u16(0, dec.data(), 4), n);
    // The CRC was taken before enciphering, over the packet with flags 6.
    EXPECT_EQ(dec[static_cast<size_t>(n) - 1],
              crc8_ref(dec.data() + 3, static_cast<size_t>(n) - 4));
    EXPECT_EQ(memcmp(dec.data() + 6, plain + 6, static_cast<size_t>(n) - 7), 0);
    std::vector<uint8_t> copy(enc, enc + n);
    EXPECT_EQ(bsv_parse_net_type(copy.data(), n), 5);

    // Another key: collectors with the old one fail the check.
    EXPECT_EQ(bsv_net_set_key_hex("00112233445566778899aabbccddeeff"), 0);
    EXPECT_FALSE(bsv_net_key_is_default());
    uint8_t enc2[BSV_NET_MAX];
    ASSERT_EQ(bsv_net_packet_make(enc2, 0, rec.data(), static_cast<uint32_t>(rec.size())), n);
    std::vector<uint8_t> dec2(enc2, enc2 + n);
    const uint8_t k2[16] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77,
                            0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff};
    rc4_ref(k2, 16, dec2.data() + 4, static_cast<size_t>(n) - 4);
    EXPECT_EQ(memcmp(dec2.data(), dec.data(), static_cast<size_t>(n)), 0);
    EXPECT_EQ(bsv_net_set_key_hex("0011"), -1);
    EXPECT_EQ(bsv_net_set_key_hex("zz112233445566778899aabbccddeeff"), -1);
    EXPECT_EQ(bsv_net_set_key_hex("7978642e6273762e7564702e6b657921"), 0);
    EXPECT_TRUE(bsv_net_key_is_default());
}

TEST(bsv_net, parse_refuses_bad_packets)
{
    std::vector<uint8_t> rec = sample_record(10);
    uint8_t good[BSV_NET_MAX];
    int32_t n = bsv_net_packet_make(good, 0, rec.data(), static_cast<uint32_t>(rec.size()));
    log_capture cap;
    struct {
        const char *what;
        std::function<void(std::vector<uint8_t> &)> spoil;
        const char *msg;
    } cases[] = {
        {"short", [](std::vector<uint8_t> &p) { p.resize(15); }, "error: len<16"},
        {"magic", [](std::vector<uint8_t> &p) { p[1] = 'x'; }, "magic 0x62-0x78-0x76 error"},
        {"version", [](std::vector<uint8_t> &p) { p[3] = 0x12; }, "ver=1 not supportd"},
        {"last byte", [](std::vector<uint8_t> &p) { p.back() ^= 1; }, "crc check failed"},
        {"truncated", [](std::vector<uint8_t> &p) { p.pop_back(); }, "crc check failed"},
        {"length",
         [](std::vector<uint8_t> &p) {
             p.push_back(0);
             p[p.size() - 1] = crc8_ref(p.data() + 3, p.size() - 4);
         },
         "error: len!=dlen"},
    };
    for (auto &c : cases) {
        std::vector<uint8_t> p(good, good + n);
        c.spoil(p);
        cap.clear();
        EXPECT_EQ(bsv_parse_net_type(p.data(), static_cast<int32_t>(p.size())), -1) << c.what;
        EXPECT_TRUE(cap.contains(c.msg)) << c.what;
    }
    // Envelopes: short, or a host name without its end.
    bsv_net_env env;
    std::vector<uint8_t> p(good, good + 42);
    EXPECT_EQ(bsv_net_env_read(p.data(), 42, &env), -1);
    p.assign(good, good + 50);
    p[3] = 0; // no CRC byte
    memset(p.data() + 42, 'h', 8);
    EXPECT_EQ(bsv_net_env_read(p.data(), 50, &env), -1);
    p[49] = 0;
    EXPECT_EQ(bsv_net_env_read(p.data(), 50, &env), 0);
    EXPECT_EQ(env.data_len, 0u);
}
