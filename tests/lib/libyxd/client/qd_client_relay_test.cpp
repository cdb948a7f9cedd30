// The protocol client through a python3 relay that logs every frame, delays
// each direction or cuts a connection at a chosen frame: what goes on the
// wire, the block size the round trip picks, and the resume of a cut
// connection against a live server, also of one the server ends because
// another writer cut the file under a reply.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/log_capture.h"
#include "lib/libyxd/client/py_peer.h"
#include "lib/libyxd/server/rw_server.h"
#include "libpal/log/log2.h"
#include "libpal/os/open_flags.h"
#include "libssl/ssl_wrap.h"
#include "libyxd/client/qd_client.h"

using namespace yxd_test;

namespace
{

std::string u32hex(uint32_t v)
{
    char b[16];
    snprintf(b, sizeof b, "%08x", v);
    return b;
}

} // namespace

TEST(qd_client_relay, connect_frames_and_block_size_by_round_trip)
{
    rw_server s;
    ASSERT_TRUE(s.started);
    yxd_cli_init();
    struct row {
        int delay_ms;
        uint32_t block_size;
    } rows[] = {{0, 0x200000}, {5, 0x10000}, {80, 0x4000}};
    for (const row &r : rows) {
        SCOPED_TRACE(r.delay_ms);
        relay rl(s.port, ", \"delay_ms\": " + std::to_string(r.delay_ms));
        errp e{};
        yxd_cli *cli = yxd_cli_connect_default(rl.url().c_str(), &e);
        ASSERT_NE(cli, nullptr) << errp_str(&e);
        // Through the python relay even loopback takes more than 2 ms: the
        // undelayed row checks the frames only.
        if (r.delay_ms) {
            EXPECT_EQ(cli->block_size, r.block_size);
        }
        if (r.delay_ms == 0) {
            // Requests 1 (the probe user), 90, 91, info, then PACK, GCONF
            // and the three pings; every reply head 59 58 02 ff.
            std::vector<std::string> up;
            for (const auto &l : rl.lines()) {
                auto p = l.find("\"head\": \"");
                if (p == std::string::npos) continue;
                std::string head = l.substr(p + 9, 8);
                if (l.find("\"dir\": \"up\"") != std::string::npos)
                    up.push_back(head);
                else
                    EXPECT_EQ(head, "595802ff");
            }
            EXPECT_EQ(up, (std::vector<std::string>{"59580101", "5958015a", "5958015b", "59580104",
                                                    "59580114", "59580114", "59580114", "59580114",
                                                    "59580114"}));
        }
        if (r.delay_ms == 5) {
            // A read of 300,000 bytes goes out in chunks of the block size.
            std::string f = s.d.file("chunks.bin");
            run("head -c 300000 /dev/urandom > " + sq(f));
            yxd_cli_handle *h = yxd_cli_open(cli, f.c_str(), PL_OF_RO);
            ASSERT_NE(h, nullptr) << errp_str(&e);
            std::vector<char> buf(300000);
            ASSERT_EQ(yxd_cli_read(h, buf.data(), buf.size(), 0), 300000) << errp_str(&e);
            EXPECT_EQ(std::string(buf.data(), buf.size()), read_file(f));
            usleep(100000);
            EXPECT_EQ(rl.count({"\"code\": 29,", "\"len\": \"" + u32hex(65536)}), 4);
            EXPECT_EQ(rl.count({"\"code\": 29,", "\"len\": \"" + u32hex(37856)}), 1);
        }
        yxd_cli_exit(cli);
    }
}

TEST(qd_client_relay, resume_recovers_every_cut)
{
    rw_server s;
    ASSERT_TRUE(s.started);
    yxd_cli_init();
    std::string src = s.d.file("src.bin");
    run("head -c 4M /dev/urandom > " + sq(src));
    const std::string data = read_file(src);
    int32_t level = log2_default_level.exchange(LOG_LV_VERB);
    log_capture cap;
    // Which frame is cut, in which direction and how far into it (inside
    // the first chunk, whichever block size the relay's round trip gave);
    // the sub-command that joins the old session then.
    // Unpacked reads ("pack=none") of a local file leave the server straight
    // from the file: the reply fetched again must carry the file's bytes too.
    struct row {
        const char *cut;
        bool write; // a 2 MiB write instead of a 2 MiB read, both in chunks
        const char *step;
        const char *query = "";
    } rows[] = {
        {"\"dir\": \"down\", \"code\": 29, \"at\": 0", false, "YXD_IOCTL2_ATTACH_CTX_REPLY"},
        {"\"dir\": \"up\", \"code\": 29, \"at\": 0", false, "YXD_IOCTL2_ATTACH_CTX"},
        {"\"dir\": \"down\", \"code\": 29, \"at\": 30000", false, "YXD_IOCTL2_ATTACH_CTX_REPLY"},
        {"\"dir\": \"up\", \"code\": 30, \"at\": 30000", true, "YXD_IOCTL2_ATTACH_CTX"},
        {"\"dir\": \"down\", \"code\": 30, \"at\": 0", true, "YXD_IOCTL2_ATTACH_CTX_REPLY"},
        {"\"dir\": \"down\", \"code\": 29, \"at\": 0", false, "YXD_IOCTL2_ATTACH_CTX_REPLY",
         "pack=none"},
        {"\"dir\": \"down\", \"code\": 29, \"at\": 30000", false, "YXD_IOCTL2_ATTACH_CTX_REPLY",
         "pack=none"},
        {"\"dir\": \"up\", \"code\": 29, \"at\": 0", false, "YXD_IOCTL2_ATTACH_CTX", "pack=none"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(std::string(r.cut) + " " + r.query);
        relay rl(s.port, std::string(", \"cut\": {") + r.cut + "}");
        errp e{};
        uint64_t sent_from_file = qd_read_file_replies();
        yxd_cli *cli = yxd_cli_connect_default(rl.url(r.query).c_str(), &e);
        ASSERT_NE(cli, nullptr) << errp_str(&e);
        ASSERT_EQ(yxd_cli_enable_resume(cli), 0) << errp_str(&e);
        std::string dst = s.d.file("dst.bin");
        unlink(dst.c_str());
        yxd_cli_handle *h = yxd_cli_open(cli, r.write ? dst.c_str() : src.c_str(),
                                         r.write ? PL_OF_RW | PL_OF_CREAT : PL_OF_RO);
        ASSERT_NE(h, nullptr) << errp_str(&e);
        cap.clear();
        std::vector<char> buf(2 << 20);
        if (r.write) {
            ASSERT_EQ(yxd_cli_write(h, data.data() + 4096, buf.size(), 4096),
                      static_cast<int64_t>(buf.size()))
                << errp_str(&e);
            EXPECT_EQ(read_file(dst).substr(4096), data.substr(4096, buf.size()));
        } else {
            ASSERT_EQ(yxd_cli_read(h, buf.data(), buf.size(), 4096),
                      static_cast<int64_t>(buf.size()))
                << errp_str(&e);
            EXPECT_EQ(std::string(buf.data(), buf.size()), data.substr(4096, buf.size()));
        }
        EXPECT_TRUE(cap.contains(r.step));
        if (*r.query) {
            EXPECT_GT(qd_read_file_replies(), sent_from_file);
        }
        if (std::string(r.step) == "YXD_IOCTL2_ATTACH_CTX") {
            EXPECT_FALSE(cap.contains("YXD_IOCTL2_ATTACH_CTX_REPLY"));
        }
        EXPECT_FALSE(cli->dead);
        yxd_cli_exit(cli);
    }
    {
        // Unpacked reads at the file's position, the first reply cut: the
        // data and the position after it are those of an uncut read.
        relay rl(s.port, ", \"cut\": {\"dir\": \"down\", \"code\": 12, \"at\": 30000}");
        errp e{};
        yxd_cli *cli = yxd_cli_connect_default(rl.url("pack=none").c_str(), &e);
        ASSERT_NE(cli, nullptr) << errp_str(&e);
        ASSERT_EQ(yxd_cli_enable_resume(cli), 0) << errp_str(&e);
        yxd_cli_handle *h = yxd_cli_open(cli, src.c_str(), PL_OF_RO);
        ASSERT_NE(h, nullptr) << errp_str(&e);
        std::vector<char> buf(3 << 20);
        ASSERT_EQ(yxd_cli_read(h, buf.data(), 2 << 20, -1), 2 << 20) << errp_str(&e);
        ASSERT_EQ(yxd_cli_read(h, buf.data() + (2 << 20), 1 << 20, -1), 1 << 20) << errp_str(&e);
        EXPECT_EQ(std::string(buf.data(), buf.size()), data.substr(0, buf.size()));
        EXPECT_EQ(rl.count({"\"accept\": "}), 2);
        yxd_cli_exit(cli);
    }
    {
        // A write at the position of an appending file, cut after the server
        // ran it: its bytes land once.
        relay rl(s.port, ", \"cut\": {\"dir\": \"down\", \"code\": 13, \"at\": 0}");
        errp e{};
        yxd_cli *cli = yxd_cli_connect_default(rl.url().c_str(), &e);
        ASSERT_NE(cli, nullptr) << errp_str(&e);
        ASSERT_EQ(yxd_cli_enable_resume(cli), 0) << errp_str(&e);
        std::string f = s.d.file("append.bin");
        run("head -c 1000 /dev/zero > " + sq(f));
        yxd_cli_handle *h = yxd_cli_open(cli, f.c_str(), PL_OF_RW | PL_OF_APPEND);
        ASSERT_NE(h, nullptr) << errp_str(&e);
        EXPECT_EQ(yxd_cli_write(h, data.data(), 5000, -1), 5000) << errp_str(&e);
        EXPECT_EQ(run("stat -c %s " + sq(f)), "6000");
        yxd_cli_exit(cli);
    }
    {
        // A relay that accepts and then stays silent: three reconnects, a
        // dead session that answers at once, and a clean close.
        relay rl(s.port, ", \"silent_after_cut\": true, \"cut\": {\"dir\": \"up\", \"code\": "
                         "29, \"at\": 0}");
        errp e{};
        yxd_cli *cli = yxd_cli_connect_default(rl.url("read_timeout=2").c_str(), &e);
        ASSERT_NE(cli, nullptr) << errp_str(&e);
        ASSERT_EQ(yxd_cli_enable_resume(cli), 0) << errp_str(&e);
        yxd_cli_handle *h = yxd_cli_open(cli, src.c_str(), PL_OF_RO);
        ASSERT_NE(h, nullptr) << errp_str(&e);
        char b[16];
        EXPECT_EQ(yxd_cli_read(h, b, sizeof b, 0), -1);
        EXPECT_TRUE(cli->dead);
        EXPECT_EQ(rl.count({"\"accept\": "}), 4);
        size_t before = rl.lines().size();
        EXPECT_EQ(yxd_cli_read(h, b, sizeof b, 0), -1);
        EXPECT_EQ(e.code, VERR_TIMEOUT);
        EXPECT_EQ(rl.lines().size(), before);
        yxd_cli_exit(cli);
    }
    for (const auto &l : cap.lines()) {
        EXPECT_EQ(l.text.find("adminpw"), std::string::npos) << l.text;
    }
    log2_default_level = level;
}

// Another writer cuts the file while a large unpacked reply is on its way
// (the relay takes the server's bytes slowly, so the data waits in the
// server's send): the server cannot finish the frame and ends the
// connection; the client resumes, gets the reply read again, which holds
// the bytes the file still has, and reads on with the same handle once the
// file is whole again. The cut is told once, at info level.
TEST(qd_client_relay, resume_reads_on_after_the_file_is_cut_under_a_reply)
{
    rw_server s("", true);
    ASSERT_TRUE(s.started);
    yxd_cli_init();
    ssl_cli_set_trust_file(s.crt.c_str());
    const std::string f = s.d.file("cut.bin");
    run("head -c 16M /dev/urandom > " + sq(f));
    const std::string data = read_file(f);
    const int64_t off = 4097;
    const int32_t len = QD_RW_MAX;
    // Past what the server's send and the relay hold when the head goes.
    const int64_t cut_at = off + (6 << 20) + 12345;
    int32_t level = log2_default_level.exchange(LOG_LV_VERB);
    log_capture cap;
    struct row {
        const char *scheme, *host;
        int port;
    } rows[] = {{"yxp", "127.0.0.1", s.port}, {"yxps", "localhost", s.tls_port}};
    for (const row &r : rows) {
        SCOPED_TRACE(r.scheme);
        write_file(f, data);
        relay rl(r.port, ", \"raw\": true, \"delay_ms\": 40, \"rcvbuf\": 262144");
        const std::string url = std::string(r.scheme) + "://admin:adminpw@" + r.host + ":" +
                                std::to_string(rl.port) + "/?pack=none";
        errp e{};
        yxd_cli *cli = yxd_cli_connect_default(url.c_str(), &e);
        ASSERT_NE(cli, nullptr) << errp_str(&e);
        ASSERT_EQ(yxd_cli_enable_resume(cli), 0) << errp_str(&e);
        yxd_cli_handle *h = yxd_cli_open(cli, f.c_str(), PL_OF_RO);
        ASSERT_NE(h, nullptr) << errp_str(&e);
        const uint64_t replies = qd_read_file_replies(), cuts = qd_read_cut_replies();
        cap.clear();
        std::vector<char> buf(2 * static_cast<size_t>(len));
        int64_t n = -2;
        uint32_t packed = 0;
        std::thread reader(
            [&] { n = yxd_cli_read_raw(h, buf.data(), buf.size(), len, &packed, off); });
        // The cut comes once the reply's head is on its way.
        for (int i = 0; i < 30000 && qd_read_file_replies() == replies; i++)
            usleep(1000);
        EXPECT_GT(qd_read_file_replies(), replies);
        ASSERT_EQ(truncate(f.c_str(), cut_at), 0);
        reader.join();
        ASSERT_EQ(n, cut_at - off) << errp_str(&e);
        EXPECT_EQ(packed, static_cast<uint32_t>(n));
        // The bytes coreutils reads there now.
        write_file(s.d.file("got.bin"), std::string(buf.data(), static_cast<size_t>(n)));
        EXPECT_EQ(run("tail -c +" + std::to_string(off + 1) + " " + sq(f) + " | head -c " +
                      std::to_string(len) + " | cmp - " + sq(s.d.file("got.bin")) +
                      " && echo same"),
                  "same");
        EXPECT_EQ(qd_read_cut_replies(), cuts + 1);
        EXPECT_TRUE(cap.contains(" fix ok"));
        int told = 0;
        for (const auto &l : cap.lines()) {
            if (l.text.find("cut short") != std::string::npos) {
                told++;
                EXPECT_EQ(l.level, LOG_LV_INFO) << l.text;
            }
            EXPECT_EQ(l.text.find("verrno"), std::string::npos) << l.text;
        }
        EXPECT_EQ(told, 1);
        // The file whole again: the same handle reads the whole range.
        write_file(f, data);
        ASSERT_EQ(yxd_cli_read_raw(h, buf.data(), buf.size(), len, &packed, off), len)
            << errp_str(&e);
        EXPECT_TRUE(std::string(buf.data(), static_cast<size_t>(len)) == data.substr(off, len));
        EXPECT_FALSE(cli->dead);
        yxd_cli_exit(cli);
    }
    log2_default_level = level;
    ssl_cli_set_trust_file(nullptr);
}
