#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "common/log_capture.h"
#include "libbsv/bsv_log.h"
#include "libbsv/bsv_type.h"
#include "libbsvf/bsvf_pcap.h"
#include "libpal/memory/mem_str.h"
#include "common/shell_out.h"
#include "common/tmp_files.h"
#include "common/machine.h"

namespace fs = std::filesystem;

namespace
{

std::vector<uint8_t> record(uint64_t sec, uint32_t usec, const std::string &msg)
{
    bsv_log_fields f{sec, usec, 1, 2, 6, "t", "main", "f.cpp", 1, "fn", msg.c_str(), msg.size()};
    std::vector<uint8_t> rec(BSV_LOG_REC_LEN_MAX);
    rec.resize(bsv_log_record_make(rec.data(), &f));
    return rec;
}

} // namespace

TEST(bsvf_pcap, link_types)
{
    EXPECT_EQ(bsvf_type_2_dlt(1), 147);
    EXPECT_EQ(bsvf_type_2_dlt(15), 161);
    log_capture cap;
    EXPECT_EQ(bsvf_type_2_dlt(16), -1);
    EXPECT_TRUE(cap.contains("type=16 error"));
    EXPECT_EQ(bsvf_type_2_dlt(0), -1);
    tmp_dir t;
    EXPECT_EQ(bsvf_pcap_create(t.file("x.pcap").c_str(), 16), nullptr);
    EXPECT_EQ(bsvf_pcap_create(t.file("x.pcap").c_str(), 4), nullptr); // no schema
}

TEST(bsvf_pcap, packets_as_tools_see_them)
{
    ASSERT_TRUE(installed("capinfos"));
    ASSERT_TRUE(installed("tshark"));
    tmp_dir t;
    std::string path = t.file("rec.pcap");
    std::vector<std::vector<uint8_t>> recs = {record(1700000001, 250000, "first\n"),
                                              record(1700000002, 999999, std::string(300, 'x'))};
    for (int run_no = 0; run_no < 2; run_no++) {
        bsvf_pcap *w = bsvf_pcap_create_append(path.c_str(), BSV_TYPE_LOG);
        ASSERT_NE(w, nullptr);
        for (auto &r : recs)
            EXPECT_EQ(bsvf_pcap_write(w, r.data(), static_cast<uint32_t>(r.size())), 1);
        log_capture cap;
        EXPECT_EQ(bsvf_pcap_write(w, recs[0].data(), 12), -1);
        EXPECT_TRUE(cap.contains("expr[len > 12]: chk_assert failed"));
        EXPECT_EQ(bsvf_pcap_flush(w), 0);
        EXPECT_EQ(bsvf_pcap_reset(w), -1);
        EXPECT_EQ(bsvf_pcap_close(w), 0);
    }
    std::string info = shell_out("capinfos -t -E -c " + path);
    EXPECT_NE(info.find("File type:           Wireshark/tcpdump/... - pcap\n"), std::string::npos)
        << info;
    EXPECT_NE(info.find("USER 0"), std::string::npos) << info;
    EXPECT_NE(info.find("Number of packets:   4"), std::string::npos) << info;
    std::string fields =
        shell_out("tshark -r " + path + " -T fields -e frame.len -e frame.time_epoch 2>/dev/null");
    std::string want;
    for (int i = 0; i < 2; i++) {
        want += std::to_string(recs[0].size() - 12) + "\t1700000001.250000000\n";
        want += std::to_string(recs[1].size() - 12) + "\t1700000002.999999000\n";
    }
    EXPECT_EQ(fields, want);

    // A new file starts over.
    bsvf_pcap *w = bsvf_pcap_create(path.c_str(), BSV_TYPE_LOG);
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(bsvf_pcap_write(w, recs[0].data(), static_cast<uint32_t>(recs[0].size())), 1);
    bsvf_pcap_close(w);
    EXPECT_NE(shell_out("capinfos -c " + path).find("Number of packets:   1"), std::string::npos);
}

TEST(bsvf_pcap, swapped_type_writes_a_big_endian_file)
{
    tmp_dir t;
    std::string path = t.file("be.pcap");
    bsvf_pcap *w = bsvf_pcap_create(path.c_str(), BSV_TYPE_LOG_SWAP);
    ASSERT_NE(w, nullptr);
    std::vector<uint8_t> r = record(0, 0, "m");
    mem_put_u64(1, r.data(), 0, 1700000003); // the record in its own order
    mem_put_u32(1, r.data(), 8, 5);
    EXPECT_EQ(bsvf_pcap_write(w, r.data(), static_cast<uint32_t>(r.size())), 1);
    bsvf_pcap_close(w);
    std::ifstream in(path, std::ios::binary);
    std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), {});
    ASSERT_GE(bytes.size(), 40u);
    EXPECT_EQ(mem_get_u32(1, bytes.data(), 0), 0xa1b2c3d4u);
    EXPECT_EQ(mem_get_u32(1, bytes.data(), 20), 148u);
    EXPECT_EQ(mem_get_u32(1, bytes.data(), 24), 1700000003u);
    EXPECT_EQ(mem_get_u32(1, bytes.data(), 28), 5u);
    EXPECT_EQ(mem_get_u32(1, bytes.data(), 32), r.size() - 12);
}

TEST(bsvf_pcap, header_bytes_and_a_big_endian_file_in_tshark)
{
    ASSERT_TRUE(installed("tshark"));
    tmp_dir t;
    std::string le = t.file("le.pcap"), be = t.file("be.pcap");
    auto r = record(1700000004, 42, "same");
    bsvf_pcap *w = bsvf_pcap_create(le.c_str(), BSV_TYPE_LOG);
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(bsvf_pcap_write(w, r.data(), static_cast<uint32_t>(r.size())), 1);
    bsvf_pcap_close(w);
    const uint8_t head[24] = {0xd4, 0xc3, 0xb2, 0xa1, 0x02, 0x00, 0x04, 0x00, 0, 0, 0, 0,
                              0,    0,    0,    0,    0x00, 0x00, 0x01, 0x00, 0x93, 0, 0, 0};
    std::string bytes = read_file(le);
    ASSERT_GE(bytes.size(), 24u);
    EXPECT_EQ(memcmp(bytes.data(), head, 24), 0);
    std::string info = shell_out("capinfos -l -E " + le);
    EXPECT_NE(info.find("65536 bytes"), std::string::npos) << info;
    EXPECT_NE(info.find("USER 0"), std::string::npos) << info;

    std::vector<uint8_t> s = r;
    mem_put_u64(1, s.data(), 0, 1700000004);
    mem_put_u32(1, s.data(), 8, 42);
    w = bsvf_pcap_create(be.c_str(), BSV_TYPE_LOG_SWAP);
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(bsvf_pcap_write(w, s.data(), static_cast<uint32_t>(s.size())), 1);
    bsvf_pcap_close(w);
    std::string cmd = " -T fields -e frame.time_epoch -e frame.len 2>/dev/null";
    std::string want = "1700000004.000042000\t" + std::to_string(r.size() - 12) + "\n";
    EXPECT_EQ(shell_out("tshark -r " + le + cmd), want);
    EXPECT_EQ(shell_out("tshark -r " + be + cmd), want);
}

// Appending never mixes packets of another kind into a file, and a
// refused append leaves the file as it was.
TEST(bsvf_pcap, refused_appends_leave_the_file_alone)
{
    tmp_dir t;
    auto r = record(1700000005, 1, "x");
    auto make = [&](const std::string &name, int32_t type) {
        std::string p = t.file(name);
        bsvf_pcap *w = bsvf_pcap_create(p.c_str(), type);
        if (w) {
            bsvf_pcap_write(w, r.data(), static_cast<uint32_t>(r.size()));
            bsvf_pcap_close(w);
        }
        return p;
    };
    std::string text = t.file("notes.pcap");
    write_file(text, "these are notes, not a capture\n");
    struct {
        const char *what;
        std::string path;
        int32_t type;
    } cases[] = {
        {"another link type", make("cpu.pcap", BSV_TYPE_LOG_CPU), BSV_TYPE_LOG},
        {"another byte order", make("be.pcap", BSV_TYPE_LOG_SWAP), BSV_TYPE_LOG},
        {"the other byte order the other way", make("le.pcap", BSV_TYPE_LOG), BSV_TYPE_LOG_SWAP},
        {"not a capture", text, BSV_TYPE_LOG},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.what);
        std::string before = read_file(c.path);
        ASSERT_FALSE(before.empty());
        log_capture cap;
        EXPECT_EQ(bsvf_pcap_create_append(c.path.c_str(), c.type), nullptr);
        EXPECT_EQ(read_file(c.path), before);
    }
    // The same kind appends.
    bsvf_pcap *w = bsvf_pcap_create_append(t.file("le.pcap").c_str(), BSV_TYPE_LOG);
    ASSERT_NE(w, nullptr);
    for (uint32_t len : {0u, 1u, 12u}) {
        log_capture cap;
        EXPECT_EQ(bsvf_pcap_write(w, r.data(), len), -1) << len;
        EXPECT_TRUE(cap.contains("len > 12")) << len;
    }
    EXPECT_EQ(bsvf_pcap_write(w, r.data(), 13), 1);
    bsvf_pcap_close(w);
    EXPECT_EQ(read_file(t.file("le.pcap")).size(), 24 + 2 * 16 + (r.size() - 12) + 1);
}
