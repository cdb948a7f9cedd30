// Capture-file writer: exact header bytes, files read back by capinfos and
// tshark (wireshark-common, tshark) in both byte orders, appending, and
// trimming at record boundaries.
#include "libpal/mpcap/mpcap.h"

#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/log_capture.h"
#include "lib/libpal/string/text_peer.h"

namespace
{

using text_peer::read_file;
using text_peer::temp_dir;
using text_peer::write_file;

std::string hex(const std::string &s)
{
    return text_peer::to_hex(s);
}

struct rec {
    uint32_t sec, usec, len, orig;
};

std::string payload(uint32_t len, uint32_t seed)
{
    std::string s(len, '\0');
    for (uint32_t i = 0; i < len; i++)
        s[i] = char(seed * 31 + i);
    return s;
}

void put(pcap_dumper *d, const rec &r)
{
    pcap_pkthdr h{r.sec, r.usec, r.len, r.orig};
    std::string data = payload(r.len, r.sec);
    ASSERT_EQ(pcap_dump(d, &h, data.data()), 1);
}

// The record headers a little- or big-endian file should hold, as bytes.
std::string rec_bytes(const rec &r, bool big)
{
    std::string s;
    for (uint32_t v : {r.sec, r.usec, r.len, r.orig})
        for (int i = 0; i < 4; i++)
            s += char(big ? v >> (24 - 8 * i) : v >> (8 * i));
    return s + payload(r.len, r.sec);
}

// capinfos must read the file as an undamaged pcap of USER 0 records.
void expect_capinfos(const std::string &path, size_t count)
{
    std::string out = text_peer::run("capinfos '" + path + "' 2>&1");
    EXPECT_NE(out.find("File type:           Wireshark/tcpdump/... - pcap\n"), std::string::npos)
        << out;
    EXPECT_NE(out.find("File encapsulation:  USER 0\n"), std::string::npos) << out;
    EXPECT_NE(out.find("Packet size limit:   file hdr: 65536 bytes\n"), std::string::npos) << out;
    EXPECT_NE(out.find("Number of packets:   " + std::to_string(count) + "\n"), std::string::npos)
        << out;
    EXPECT_EQ(out.find("cut short"), std::string::npos) << out;
    EXPECT_EQ(out.find("error"), std::string::npos) << out;
}

// "orig_len cap_len sec.usec" per packet, as tshark prints them.
std::string tshark_list(const std::string &path)
{
    return text_peer::run("tshark -r '" + path +
                          "' -T fields -e frame.len -e frame.cap_len -e frame.time_epoch "
                          "2>/dev/null");
}

std::string expect_list(const std::vector<rec> &recs)
{
    std::string s;
    char line[96];
    for (const rec &r : recs) {
        snprintf(line, sizeof line, "%u\t%u\t%u.%06u000\n", r.orig, r.len, r.sec, r.usec);
        s += line;
    }
    return s;
}

} // namespace

TEST(mpcap, header_bytes)
{
    temp_dir t;
    const struct {
        int32_t order;
        const char *hex;
    } rows[] = {
        {0, "d4c3b2a1020004000000000000000000000001009300000000"},
        {1, "a1b2c3d4000200040000000000000000000100000000009300"},
    };
    for (const auto &r : rows) {
        pcap_hdr *h = pcap_open_dead(147, 65536, r.order);
        ASSERT_NE(h, nullptr);
        EXPECT_EQ(h->swap, r.order);
        pcap_dumper *d = pcap_dump_open(h, t.file("h.pcap").c_str());
        ASSERT_NE(d, nullptr);
        pcap_dump_close(d);
        EXPECT_EQ(hex(read_file(t.file("h.pcap"))), std::string(r.hex).substr(0, 48));
        pcap_close(h);
    }
    pcap_hdr *h = pcap_open_dead(147, 65536, 0);
    EXPECT_EQ(pcap_dump_open(h, t.file("missing/x.pcap").c_str()), nullptr);
    pcap_close(h);
}

// Write, append and trim in both byte orders; the peers read every stage.
TEST(mpcap, peers_read_written_appended_and_trimmed_files)
{
    temp_dir t;
    for (int32_t order : {0, 1}) {
        SCOPED_TRACE(order);
        std::string path = t.file("f" + std::to_string(order) + ".pcap");
        pcap_hdr *h = pcap_open_dead(147, 65536, order);
        std::vector<rec> recs;
        for (uint32_t i = 0; i < 5; i++)
            recs.push_back({1700000000 + i, 1000 * i + 7, 20 + 13 * i, 40 + 13 * i});
        recs.push_back({1700000009, 999999, 0, 0}); // an empty record

        pcap_dumper *d = pcap_dump_open(h, path.c_str());
        ASSERT_NE(d, nullptr);
        for (size_t i = 0; i < 3; i++)
            put(d, recs[i]);
        EXPECT_EQ(pcap_dump_flush(d), 0);
        pcap_dump_close(d);
        expect_capinfos(path, 3);

        d = pcap_dump_open_append(h, path.c_str()); // no second header
        ASSERT_NE(d, nullptr);
        for (size_t i = 3; i < recs.size(); i++)
            put(d, recs[i]);
        pcap_dump_close(d);
        expect_capinfos(path, recs.size());
        EXPECT_EQ(tshark_list(path), expect_list(recs));
        std::string want;
        for (const rec &r : recs)
            want += rec_bytes(r, order == 1);
        EXPECT_EQ(hex(read_file(path).substr(24)), hex(want));

        // Sizes 24 + 36,49,62,75,88,16 = 350; half of a 400 cap is 200:
        // the cut passes 24+36+49+62+75 = 246, keeping the last two records.
        d = pcap_dump_open_append(h, path.c_str());
        ASSERT_NE(d, nullptr);
        EXPECT_EQ(pcap_dump_set_fsize(d, 400), 0); // below the cap: nothing
        EXPECT_EQ(read_file(path).size(), 350u);
        EXPECT_EQ(pcap_dump_set_fsize(d, 350), 0);
        put(d, {1700000010, 1, 5, 5}); // goes on after the trim
        pcap_dump_close(d);
        recs.erase(recs.begin(), recs.begin() + 4);
        recs.push_back({1700000010, 1, 5, 5});
        expect_capinfos(path, 3);
        EXPECT_EQ(tshark_list(path), expect_list(recs));
        pcap_close(h);
    }
}

TEST(mpcap, trim_cuts_at_the_first_boundary_past_half_the_cap)
{
    temp_dir t;
    for (int32_t order : {0, 1}) {
        std::string path = t.file("trim.pcap");
        pcap_hdr *h = pcap_open_dead(147, 65536, order);
        pcap_dumper *d = pcap_dump_open(h, path.c_str());
        ASSERT_NE(d, nullptr);
        std::string before;
        for (uint32_t i = 0; i < 9; i++) {
            put(d, {100 + i, 0, 100, 100});
            pcap_dump_flush(d);
            if (i == 8) before = read_file(path);
            pcap_dump_set_fsize(d, 1000); // as the log output does after each record
            if (i < 8) {
                EXPECT_EQ(read_file(path).size(), 24u + 116 * (i + 1));
            }
        }
        pcap_dump_flush(d);
        ASSERT_EQ(before.size(), 24u + 9 * 116);
        std::string after = read_file(path);
        EXPECT_EQ(hex(after), hex(before.substr(0, 24) + before.substr(604)));
        struct stat st {
        };
        ASSERT_EQ(stat(path.c_str(), &st), 0);
        EXPECT_EQ(
            st.st_mode & 0777, 0666u & ~[] {
                mode_t m = umask(0);
                umask(m);
                return m;
            }()); // the replacement keeps the file's mode
        size_t files = 0;
        for (const auto &e : std::filesystem::directory_iterator(t.path()))
            files += e.path().filename() == "trim.pcap" ? 1 : 100; // no temporary left
        EXPECT_EQ(files, 1u);
        pcap_dump_close(d);
        pcap_close(h);
    }
}

// A cap below one record's size: each trim keeps the newest record whole
// rather than none; a file of that one record is left as it is.
TEST(mpcap, trim_keeps_the_newest_record_above_the_cap)
{
    temp_dir t;
    for (int32_t order : {0, 1}) {
        SCOPED_TRACE(order);
        std::string path = t.file("big.pcap");
        pcap_hdr *h = pcap_open_dead(147, 65536, order);
        pcap_dumper *d = pcap_dump_open(h, path.c_str());
        ASSERT_NE(d, nullptr);
        std::vector<rec> recs = {{1, 5, 200, 200}, {2, 6, 300, 300}, {3, 7, 10, 10}};
        for (const rec &r : recs) {
            put(d, r);
            EXPECT_EQ(pcap_dump_set_fsize(d, 64), 0);
            pcap_dump_flush(d);
            expect_capinfos(path, 1);
            EXPECT_EQ(tshark_list(path), expect_list({r}));
            EXPECT_EQ(read_file(path).substr(24), rec_bytes(r, order != 0));
        }
        pcap_dump_close(d);
        pcap_close(h);
    }
}

TEST(mpcap, append_refuses_a_foreign_file_and_cuts_a_torn_record)
{
    temp_dir t;
    log_capture cap;
    pcap_hdr *le = pcap_open_dead(147, 65536, 0);
    pcap_hdr *be = pcap_open_dead(147, 65536, 1);
    pcap_hdr *other_link = pcap_open_dead(148, 65536, 0);
    std::string path = t.file("a.pcap");
    pcap_dumper *d = pcap_dump_open(le, path.c_str());
    put(d, {1, 2, 30, 30});
    put(d, {3, 4, 40, 40});
    pcap_dump_close(d);
    std::string good = read_file(path);

    for (pcap_hdr *h : {be, other_link}) {
        EXPECT_EQ(pcap_dump_open_append(h, path.c_str()), nullptr);
        EXPECT_EQ(read_file(path), good);
    }
    write_file(t.file("text"), "not a capture file at all\n");
    EXPECT_EQ(pcap_dump_open_append(le, t.file("text").c_str()), nullptr);
    EXPECT_EQ(read_file(t.file("text")), "not a capture file at all\n");

    // A crash left half a record: it is cut and the next one follows in step.
    write_file(path, good + good.substr(24, 16 + 10));
    d = pcap_dump_open_append(le, path.c_str());
    ASSERT_NE(d, nullptr);
    put(d, {5, 6, 7, 7});
    pcap_dump_close(d);
    expect_capinfos(path, 3);
    EXPECT_EQ(tshark_list(path), expect_list({{1, 2, 30, 30}, {3, 4, 40, 40}, {5, 6, 7, 7}}));
    EXPECT_TRUE(cap.contains("torn record at offset=" + std::to_string(good.size())));
    for (const auto &l : cap.lines())
        EXPECT_EQ(l.module, "bsv");

    // So did a header cut short.
    write_file(path, good.substr(0, 10));
    d = pcap_dump_open_append(le, path.c_str());
    ASSERT_NE(d, nullptr);
    pcap_dump_close(d);
    EXPECT_EQ(read_file(path), good.substr(0, 24));
    pcap_close(le);
    pcap_close(be);
    pcap_close(other_link);
}

TEST(mpcap, trim_leaves_a_corrupt_file_alone)
{
    temp_dir t;
    log_capture cap;
    std::string path = t.file("c.pcap");
    pcap_hdr *h = pcap_open_dead(147, 65536, 1);
    pcap_dumper *d = pcap_dump_open(h, path.c_str());
    put(d, {1, 0, 100, 100});
    pcap_dump_flush(d);
    std::string data = read_file(path);
    // An incl_len of 0xFFFFFFF0 must not wrap the walk into the file.
    data[24 + 8] = char(0xff);
    data[24 + 9] = char(0xff);
    data[24 + 10] = char(0xff);
    data[24 + 11] = char(0xf0);
    pcap_dump_close(d);
    write_file(path, data);
    FILE *f = fopen(path.c_str(), "ab+");
    ASSERT_NE(f, nullptr);
    pcap_dumper raw{h, PCAP_DUMP_FILE, f, 0, const_cast<char *>(path.c_str()), 0};
    EXPECT_EQ(pcap_dump_set_fsize(&raw, 100), -1);
    EXPECT_TRUE(cap.contains("file error offset=4294967320 fsize=140\n")) << cap.lines()[0].text;
    fclose(f);
    EXPECT_EQ(read_file(path), data);
    pcap_close(h);

    pcap_dumper pipe{nullptr, PCAP_DUMP_PIPE, nullptr, 5, nullptr, 1};
    EXPECT_EQ(pcap_dump_flush(&pipe), 5);
    EXPECT_EQ(pcap_dump_unblock(&pipe), 0);
    EXPECT_EQ(pcap_dump_reset(&pipe), 0);
    EXPECT_EQ(pipe.connected, 0);
    EXPECT_EQ(pipe.pipe_status, 0);
    pcap_dumper file{nullptr, PCAP_DUMP_FILE, nullptr, 0, nullptr, 0};
    EXPECT_EQ(pcap_dump_reset(&file), -1);
    EXPECT_EQ(pcap_dump_unblock(&file), -1);
}
