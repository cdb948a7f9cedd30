#include "libpal/hash/crc.h"

#include <cstring>
#include <sstream>

#include <gtest/gtest.h>

#include "common/log_capture.h"
#include "hash_peer.h"
#include "short_read_driver.h"
#include "libpal/os/os_file.h"

using namespace hash_test;

namespace {

const char CHECK[] = "123456789";

// Every CRC of a file, from python3's crcmod and zlib, as hex words.
struct crc_peer {
    uint32_t crc8, crc16, crc32, crc32c;
    uint64_t crc64;
};

crc_peer peer_crcs(const std::string &path)
{
    const std::string script =
        "import sys, zlib, crcmod.predefined as p, crcmod\n"
        "d = open(sys.argv[1], 'rb').read()\n"
        "c64 = crcmod.mkCrcFun(0x1AD93D23594C935A9, initCrc=0, rev=True, xorOut=0)\n"
        "print('%x %x %x %x %x' % (p.mkCrcFun('crc-8')(d), p.mkCrcFun('crc-16-buypass')(d),"
        " zlib.crc32(d), p.mkCrcFun('crc-32c')(d), c64(d)))\n";
    std::istringstream in(run(std::string(PYTHON) + " -c \"" + script + "\" " + path));
    crc_peer r{};
    unsigned long long v[5] = {};
    for (auto &x : v)
        in >> std::hex >> x;
    EXPECT_TRUE(in) << "python3 crcmod peer failed";
    r.crc8 = uint32_t(v[0]);
    r.crc16 = uint32_t(v[1]);
    r.crc32 = uint32_t(v[2]);
    r.crc32c = uint32_t(v[3]);
    r.crc64 = v[4];
    return r;
}

struct force_sw_guard {
    explicit force_sw_guard(bool on) { hash_crc_force_sw(on); }
    ~force_sw_guard() { hash_crc_force_sw(0); }
};

} // namespace

TEST(crc, check_values)
{
    for (bool sw : {false, true}) {
        force_sw_guard g(sw);
        EXPECT_EQ(hash_crc8(CHECK, 9, 0), 0xf4);
        EXPECT_EQ(hash_crc16(CHECK, 9, 0), 0xe8feu) << "CRC-16/UMTS 0xfee8, bytes exchanged";
        EXPECT_EQ(hash_crc32(CHECK, 9, 0), 0xcbf43926u);
        EXPECT_EQ(hash_crc32c(CHECK, 9, 0), 0xe3069283u);
        EXPECT_EQ(hash_crc32c_sw(CHECK, 9, 0), 0xe3069283u);
        EXPECT_EQ(hash_crc64(CHECK, 9, 0), 0xe9c6d914c4b8d9caull);
        EXPECT_STREQ(hash_crc32_str(CHECK, 9), "cbf43926");
    }
    EXPECT_STREQ(hash_crc32_str("", 0), "0");
}

TEST(crc, random_pieces_match_crcmod_and_zlib)
{
    temp_dir dir;
    const auto data = random_bytes((1 << 20) + 333, 7);
    const std::string path = dir.file("rand.bin");
    write_file(path, data);
    const crc_peer want = peer_crcs(path);

    for (bool sw : {false, true}) {
        force_sw_guard g(sw);
        const auto pieces = uneven_pieces(data.size(), sw ? 11 : 12, 70000);
        uint32_t c8 = 0, c16 = 0, c32 = 0, c32c = 0, c32c_sw = 0;
        uint64_t c64 = 0;
        size_t pos = 0;
        for (size_t len : pieces) {
            const uint8_t *p = data.data() + pos;
            c8 = hash_crc8(p, uint32_t(len), uint8_t(c8));
            c16 = hash_crc16(p, uint32_t(len), c16);
            c32 = hash_crc32(p, uint32_t(len), c32);
            c32c = hash_crc32c(p, uint32_t(len), c32c);
            c32c_sw = hash_crc32c_sw(p, uint32_t(len), c32c_sw);
            c64 = hash_crc64(p, uint32_t(len), c64);
            pos += len;
        }
        SCOPED_TRACE(sw ? "forced software" : "dispatched");
        EXPECT_EQ(c8, want.crc8);
        EXPECT_EQ(c16, ((want.crc16 & 0xff) << 8) | (want.crc16 >> 8));
        EXPECT_EQ(c32, want.crc32);
        EXPECT_EQ(c32c, want.crc32c);
        EXPECT_EQ(c32c_sw, want.crc32c);
        EXPECT_EQ(c64, want.crc64);
        // One call gives the same as the pieces.
        EXPECT_EQ(hash_crc32(data.data(), uint32_t(data.size()), 0), want.crc32);
        EXPECT_EQ(hash_crc32c(data.data(), uint32_t(data.size()), 0), want.crc32c);
    }
}

TEST(crc, instruction_paths_agree_with_tables_at_every_alignment)
{
    const auto data = random_bytes((4 << 20) + 64, 3);
    if (!hash_crc32c_hw_available())
        GTEST_SKIP() << "the processor has no SSE4.2";
    for (uint32_t len = 0; len <= 300; len++)
        for (uint32_t al = 0; al < 16; al++) {
            const uint8_t *p = data.data() + al;
            ASSERT_EQ(hash_crc32c_hw(p, len, 0x1234), hash_crc32c_sw(p, len, 0x1234))
                << "len " << len << " align " << al;
            uint32_t fast = hash_crc32(p, len, 0x5678);
            hash_crc_force_sw(1);
            uint32_t slow = hash_crc32(p, len, 0x5678);
            hash_crc_force_sw(0);
            ASSERT_EQ(fast, slow) << "len " << len << " align " << al;
        }
    // Long runs through the interleaved streams and their tails.
    for (uint32_t len : {1u << 20, (1u << 20) + 7, 3u * 4096 * 5 + 3 * 256 + 13, 4u << 20})
        for (uint32_t al : {0u, 1u, 5u, 8u, 63u}) {
            const uint8_t *p = data.data() + al;
            EXPECT_EQ(hash_crc32c_hw(p, len, 0), hash_crc32c_sw(p, len, 0)) << len << "/" << al;
            uint32_t fast = hash_crc32(p, len, 0);
            hash_crc_force_sw(1);
            EXPECT_EQ(fast, hash_crc32(p, len, 0)) << len << "/" << al;
            hash_crc_force_sw(0);
        }
}

TEST(crc, null_data_and_empty_runs)
{
    log_capture cap;
    EXPECT_EQ(hash_crc8(nullptr, 5, 0x33), 0);
    EXPECT_TRUE(cap.contains("expr[data]: chk_assert failed"));
    uint8_t b = 0;
    EXPECT_EQ(hash_crc8(&b, 0, 0x33), 0x33);
    EXPECT_EQ(hash_crc16(&b, 0, 0x1234), 0x1234u);
    EXPECT_EQ(hash_crc32(&b, 0, 0xdeadbeef), 0xdeadbeefu);
    EXPECT_EQ(hash_crc32c(&b, 0, 0xdeadbeef), 0xdeadbeefu);
    EXPECT_EQ(hash_crc64(&b, 0, 77), 77u);
    // A NULL run with a length is refused, never read.
    EXPECT_EQ(hash_crc32(nullptr, 100, 9), 9u);
    EXPECT_EQ(hash_crc32c(nullptr, 100, 9), 9u);
}

TEST(crc, self_test_report)
{
    const std::string common = "Testing CRC32C Consistency:\n"
                               "  Input: \"test\"\n"
                               "  Expected CRC32C: 0x86A072C0\n"
                               "  Software CRC32C: 0x86A072C0\n"
                               "  [PASS] Software CRC matches expected.\n";
    if (hash_crc32c_hw_available()) {
        testing::internal::CaptureStdout();
        hash_crc32c_selftest();
        EXPECT_EQ(testing::internal::GetCapturedStdout(),
                  common + "  Hardware CRC32C: 0x86A072C0 (Available (CPU CRC))\n"
                           "  [PASS] Hardware CRC matches expected.\n"
                           "  Overall Result: PASS\n\n");
    }
    force_sw_guard g(true);
    EXPECT_EQ(hash_crc32c_hw_available(), 0);
    testing::internal::CaptureStdout();
    hash_crc32c_selftest();
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              common + "  Hardware CRC32C: Not Available (Running Software Fallback)\n"
                       "  [PASS] Fallback CRC matches expected.\n"
                       "  Overall Result: PASS\n\n");
}

TEST(crc, whole_files_match_zlib)
{
    temp_dir dir;
    for (size_t size : {size_t(0), size_t(2) << 20, (size_t(5) << 20) + 1}) {
        const std::string path = dir.file("f" + std::to_string(size));
        write_file(path, random_bytes(size, uint32_t(size)));
        const std::string want = run(std::string(PYTHON) +
                                     " -c \"import sys,zlib; print('%08x' % zlib.crc32(open(sys.argv[1],'rb').read()))\" " +
                                     path);
        uint32_t crc = 1;
        ASSERT_EQ(hash_crc32_file(path.c_str(), &crc), 0) << size;
        char got[16];
        snprintf(got, sizeof got, "%08x", crc);
        EXPECT_EQ(std::string(got), first_word(want)) << size;
    }
    uint32_t crc = 1;
    EXPECT_EQ(hash_crc32_file(dir.file("missing").c_str(), &crc), -1);
    EXPECT_EQ(crc, 0u);
}

TEST(crc, file_hash_reads_past_short_reads)
{
    temp_dir dir;
    const std::string path = dir.file("data");
    const auto data = random_bytes(300000, 5);
    write_file(path, data);
    short_driver_register();
    uint32_t crc = 0;
    ASSERT_EQ(hash_crc32_file(("short:" + path).c_str(), &crc), 0);
    EXPECT_EQ(crc, hash_crc32(data.data(), uint32_t(data.size()), 0));
    // A failing read is an error, never the value of a prefix.
    crc = 1;
    EXPECT_EQ(hash_crc32_file(("shortfail:" + path).c_str(), &crc), -1);
    EXPECT_EQ(crc, 0u);
}
