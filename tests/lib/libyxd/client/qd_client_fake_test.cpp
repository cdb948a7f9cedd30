// The protocol client against a scripted python3 server: what goes on the
// wire for each server version, the login's refusals, hostile replies and
// the stop request.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <numeric>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/loopback.h"
#include "common/tmp_files.h"
#include "lib/libyxd/client/py_peer.h"
#include "lib/libyxd/server/rw_server.h"
#include "libssl/ssl_wrap.h"
#include "libyxd/client/qd_client.h"

using namespace yxd_test;

namespace
{

// One run of the fake server; its recorded requests.
struct fake_srv : py_peer {
    errp e{};

    explicit fake_srv(const std::string &extra = "") : py_peer("yxd_fake_srv.py", extra)
    {
        yxd_cli_init();
    }
    std::string url(const std::string &scheme = "yxp", const std::string &query = "") const
    {
        return scheme + "://admin:secret@127.0.0.1:" + std::to_string(port) + "/" +
               (query.empty() ? "" : "?" + query);
    }
    // "code" or "code:field=hex" lines of the recorded requests.
    std::vector<std::string> codes() const
    {
        std::vector<std::string> out;
        for (const std::string &line : lines()) {
            auto p = line.find("\"code\": ");
            if (p != std::string::npos)
                out.push_back(line.substr(p + 8, line.find(',', p) - p - 8));
        }
        return out;
    }
};

std::string hex(const std::string &s)
{
    static const char *x = "0123456789abcdef";
    std::string out;
    for (unsigned char c : s) {
        out += x[c >> 4];
        out += x[c & 15];
    }
    return out;
}

} // namespace

TEST(qd_client_fake, connect_sends_login_info_codec_settings_and_pings_in_order)
{
    fake_srv f;
    yxd_cli *cli = yxd_cli_connect_default(f.url().c_str(), &f.e);
    ASSERT_NE(cli, nullptr) << errp_str(&f.e);
    EXPECT_STREQ(cli->log_file, "/var/log/fake.log");
    EXPECT_TRUE(yxd_cli_allow_shell(cli));
    yxd_cli_exit(cli);
    usleep(100000);
    std::vector<std::string> want = {"1", "90", "91", "4", "20", "20", "20", "20", "20", "2"};
    EXPECT_EQ(f.codes(), want);
    std::string log = f.log();
    EXPECT_NE(log.find(hex(std::string("lz4", 4))), std::string::npos);
    EXPECT_NE(log.find(hex(std::string("read_timeout=14\nwrite_timeout=7") + std::string(1, 0))),
              std::string::npos);
    // The password itself never crossed the wire.
    EXPECT_EQ(log.find(hex("secret")), std::string::npos);
}

TEST(qd_client_fake, version_gates_decide_what_is_sent)
{
    {
        // Before 1.8.16 no session settings; before 1.6.7 no VSS opens.
        fake_srv f(", \"ver\": \"1.6.2\"");
        yxd_cli *cli = yxd_cli_connect_default(f.url().c_str(), &f.e);
        ASSERT_NE(cli, nullptr) << errp_str(&f.e);
        size_t before = f.codes().size();
        EXPECT_EQ(yxd_cli_open(cli, "/x", 0x10000), nullptr);
        EXPECT_EQ(f.e.code, VERR_NOT_IMPLEMENTED);
        EXPECT_STREQ(f.e.msg, "not supported, please upgrade yxd to the latest version");
        usleep(50000);
        EXPECT_EQ(f.codes().size(), before);
        EXPECT_EQ(f.log().find(hex("read_timeout=")), std::string::npos);
        yxd_cli_exit(cli);
    }
    {
        // Before 1.6.4 a read at an offset seeks first, then reads.
        fake_srv f(", \"ver\": \"1.5.2\"");
        yxd_cli *cli = yxd_cli_connect_default(f.url("yxp", "pack=none").c_str(), &f.e);
        ASSERT_NE(cli, nullptr) << errp_str(&f.e);
        yxd_cli_handle *h = yxd_cli_open(cli, "/x", 1);
        ASSERT_NE(h, nullptr);
        char buf[100];
        EXPECT_EQ(yxd_cli_read(h, buf, sizeof buf, 4096), 100);
        yxd_cli_exit(cli);
        usleep(100000);
        std::vector<std::string> c = f.codes();
        ASSERT_GE(c.size(), 4u);
        EXPECT_EQ(std::vector<std::string>(c.end() - 4, c.end()),
                  (std::vector<std::string>{"15", "12", "11", "2"}));
    }
}

TEST(qd_client_fake, plain_login_only_over_tls)
{
    // A yxp server answering with frame version 1 would get a digest that
    // logs in for good: refused, nothing derived from the password sent.
    fake_srv f(", \"vbyte\": 1");
    EXPECT_EQ(yxd_cli_connect_default(f.url().c_str(), &f.e), nullptr);
    EXPECT_EQ(f.e.code, VERR_NOT_IMPLEMENTED);
    EXPECT_NE(std::string(f.e.msg).find("please upgrade"), std::string::npos);
    usleep(100000);
    EXPECT_EQ(f.log().find(hex("{SHA}")), std::string::npos);
    EXPECT_EQ(f.codes(), std::vector<std::string>{"1"});
}

TEST(qd_client_fake, plain_login_over_verified_tls_sends_the_digest)
{
    // Over yxps, to a peer whose certificate the trust setting names, a
    // server of frame version 1 gets the digest login.
    tmp_dir certs;
    std::string crt = certs.file("c.crt"), key = certs.file("c.key");
    run("openssl req -x509 -newkey rsa:2048 -nodes -keyout " + sq(key) + " -out " + sq(crt) +
        " -days 2 -subj /CN=localhost -addext subjectAltName=DNS:localhost,IP:127.0.0.1 "
        "2>/dev/null");
    fake_srv f(", \"vbyte\": 1, \"conns\": 2, \"tls\": {\"cert\": \"" + crt +
               "\", \"key\": \"" + key + "\"}");
    const std::string url = "yxps://admin:secret@localhost:" + std::to_string(f.port) + "/";
    ssl_cli_set_trust_file(crt.c_str());
    yxd_cli *cli = yxd_cli_connect_default(url.c_str(), &f.e);
    ssl_cli_set_trust_file(nullptr);
    ASSERT_NE(cli, nullptr) << errp_str(&f.e);
    yxd_cli_exit(cli);
    usleep(100000);
    std::string digest = run("printf %s secret | openssl dgst -sha1 -binary | base64");
    EXPECT_NE(f.log().find(hex("{SHA}" + digest)), std::string::npos);
    EXPECT_EQ(f.log().find(hex("secret")), std::string::npos);
    // Trusting nothing, the handshake fails and nothing more is recorded.
    size_t before = f.codes().size();
    EXPECT_EQ(yxd_cli_connect_default(url.c_str(), &f.e), nullptr);
    EXPECT_NE(f.e.code, 0);
    usleep(100000);
    EXPECT_EQ(f.codes().size(), before);
}

TEST(qd_client_fake, hostile_replies_fail_the_call_cleanly)
{
    struct row {
        const char *hostile; // "code": "kind"
        bool write;
    } rows[] = {
        {"\"30\": \"len_big\"", true},       {"\"30\": \"len_neg\"", true},
        {"\"29\": \"no_errno_str\"", false}, {"\"29\": \"magic\"", false},
        {"\"29\": \"claim_16m\"", false},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.hostile);
        fake_srv f(std::string(", \"hostile\": {") + r.hostile + "}");
        yxd_cli *cli = yxd_cli_connect_default(f.url().c_str(), &f.e);
        ASSERT_NE(cli, nullptr) << errp_str(&f.e);
        yxd_cli_handle *h = yxd_cli_open(cli, "/x", 4);
        ASSERT_NE(h, nullptr);
        std::vector<char> buf(70000, 'a');
        int64_t got = r.write ? yxd_cli_write(h, buf.data(), buf.size(), 0)
                              : yxd_cli_read(h, buf.data(), buf.size(), 0);
        EXPECT_EQ(got, -1);
        EXPECT_EQ(f.e.code, VERR_NET_PROTOCOL_ERROR);
        EXPECT_EQ(h->offset, 0u);
        yxd_cli_exit(cli);
    }
    // An answer that fills the caller's buffer with no NUL is cut and
    // terminated, then refused as a number.
    fake_srv f(", \"ioctl2\": {\"102\": \"" + hex(std::string(4096, '7')) + "\"}");
    yxd_cli *cli = yxd_cli_connect_default(f.url().c_str(), &f.e);
    ASSERT_NE(cli, nullptr) << errp_str(&f.e);
    EXPECT_EQ(yxd_cli_enable_resume(cli), -1);
    EXPECT_EQ(f.e.code, VERR_NET_PROTOCOL_ERROR);
    EXPECT_FALSE(cli->resume);
    yxd_cli_exit(cli);
}

TEST(qd_client_fake, stop_request_ends_a_blocked_read_without_resume)
{
    // Reads are never answered; resume is on.
    fake_srv f(", \"silent\": [29], \"ioctl2\": {\"102\": \"" + hex("42") + "\"}, \"conns\": 3");
    yxd_cli *cli = yxd_cli_connect_default(f.url().c_str(), &f.e);
    ASSERT_NE(cli, nullptr) << errp_str(&f.e);
    ASSERT_EQ(yxd_cli_enable_resume(cli), 0) << errp_str(&f.e);
    EXPECT_EQ(cli->srv_ctx_id, 42u);
    yxd_cli_handle *h = yxd_cli_open(cli, "/x", 1);
    ASSERT_NE(h, nullptr);
    std::thread stopper([cli] {
        usleep(200000);
        yxd_cli_req_stop(cli);
    });
    char buf[16];
    // The stop, not the 15 s read timeout, ends the read.
    EXPECT_EQ(yxd_cli_read(h, buf, sizeof buf, 0), -1);
    stopper.join();
    EXPECT_EQ(f.e.code, NET_ERR_STOPPED);
    EXPECT_FALSE(cli->dead);
    yxd_cli_exit_nologout(cli);
    usleep(100000);
    // No reconnect: every request came on the first connection.
    EXPECT_EQ(f.log().find("\"conn\": 1"), std::string::npos);
}

TEST(qd_client_fake, resume_resends_only_a_request_the_server_never_ran)
{
    // The first read of the session ends its connection: after the server
    // ran it (its reply kept, data of 0x01 bytes), or before it arrived.
    struct row {
        const char *when;
        int behind;
        const char *link; // hex of the sub-command that joins the old session
        char fill;        // the data the read gives back
        int runs;         // reads recorded across both connections
    } rows[] = {
        {"after", 0, "00000069", 1, 1},  // 105
        {"before", 0, "00000068", 0, 2}, // 104
        {"after", 2, nullptr, 0, 1},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(std::string(r.when) + " behind " + std::to_string(r.behind));
        fake_srv f(std::string(", \"conns\": 2, \"ioctl2\": {\"102\": \"") +
                   hex(std::string("42", 3)) + "\"}, \"resume\": {\"code\": 29, \"when\": \"" +
                   r.when + "\", \"behind\": " + std::to_string(r.behind) + "}");
        yxd_cli *cli = yxd_cli_connect_default(f.url("yxp", "pack=none").c_str(), &f.e);
        ASSERT_NE(cli, nullptr) << errp_str(&f.e);
        ASSERT_EQ(yxd_cli_enable_resume(cli), 0) << errp_str(&f.e);
        yxd_cli_handle *h = yxd_cli_open(cli, "/x", 1);
        ASSERT_NE(h, nullptr);
        std::vector<char> buf(100, 'z');
        int64_t got = yxd_cli_read(h, buf.data(), buf.size(), 0);
        std::vector<std::string> lines;
        std::istringstream in(f.log());
        for (std::string l; std::getline(in, l);)
            lines.push_back(l);
        auto count = [&](const std::string &needle) {
            int n = 0;
            for (const auto &l : lines)
                n += l.find(needle) != std::string::npos;
            return n;
        };
        EXPECT_EQ(count("\"code\": 29,"), r.runs);
        if (!r.link) {
            // A count the client cannot place: nothing is resent, the
            // session is dead and answers at once without traffic.
            EXPECT_EQ(got, -1);
            EXPECT_EQ(f.e.code, VERR_TIMEOUT);
            EXPECT_TRUE(cli->dead);
            EXPECT_EQ(count("\"cmd\": \"00000068"), 0);
            EXPECT_EQ(yxd_cli_read(h, buf.data(), buf.size(), 0), -1);
            EXPECT_EQ(f.e.code, VERR_TIMEOUT);
            usleep(100000);
            EXPECT_EQ(f.log().size(), std::accumulate(lines.begin(), lines.end(), size_t{0},
                                                      [](size_t n, const std::string &l) {
                                                          return n + l.size() + 1;
                                                      }));
            yxd_cli_exit(cli);
            continue;
        }
        ASSERT_EQ(got, 100) << errp_str(&f.e);
        EXPECT_EQ(buf, std::vector<char>(100, r.fill));
        // The link sub-command went out once, on the new connection.
        EXPECT_EQ(count(std::string("\"cmd\": \"") + r.link), 1);
        if (r.runs == 2) {
            // The resend is the very request that never arrived.
            std::vector<std::string> reads;
            for (const auto &l : lines)
                if (l.find("\"code\": 29,") != std::string::npos)
                    reads.push_back(l.substr(l.find("\"fields\"")));
            ASSERT_EQ(reads.size(), 2u);
            EXPECT_EQ(reads[0], reads[1]);
        }
        // The session goes on in step on the new connection.
        EXPECT_FALSE(cli->dead);
        EXPECT_EQ(yxd_cli_read(h, buf.data(), buf.size(), 0), 100) << errp_str(&f.e);
        EXPECT_EQ(buf, std::vector<char>(100, 0));
        yxd_cli_exit(cli);
    }
}

namespace
{

// An entry line of the long layout with the given name and link fields.
std::string ent_line(const std::string &name, const std::string &link = "",
                     const std::string &size = "4")
{
    return "2\t33188\t0\t0\t1\t2\t3\t" + size + "\t5\t6\t7\t1\t9\t0\t11\t4096\t8\t" + name + "\t" +
           link + "\n";
}

std::string listing(const std::vector<std::string> &parts)
{
    std::string out;
    for (const auto &p : parts)
        out += std::string(out.empty() ? "" : ", ") + "\"" + hex(p + std::string(1, 0)) + "\"";
    return ", \"listing\": [" + out + "]";
}

} // namespace

TEST(qd_client_fake, stat_and_listing_follow_the_server_version)
{
    {
        // Before 1.5.3: stat sends the short form and leaves the long
        // fields of the caller's record as they were.
        fake_srv f(", \"ver\": \"1.5.2\"");
        yxd_cli *cli = yxd_cli_connect_default(f.url().c_str(), &f.e);
        ASSERT_NE(cli, nullptr) << errp_str(&f.e);
        os_file_stat st;
        memset(&st, 0xab, sizeof st);
        ASSERT_EQ(yxd_cli_stat(cli, "/x", &st), 0) << errp_str(&f.e);
        EXPECT_EQ(st.mode, 0100644u);
        EXPECT_EQ(st.size, 3u);
        EXPECT_EQ(st.ctime.sec, 6);
        EXPECT_EQ(st.mtime.nsec, 0u);
        os_file_stat sentinel;
        memset(&sentinel, 0xab, sizeof sentinel);
        EXPECT_EQ(st.nlink, sentinel.nlink);
        EXPECT_EQ(st.ino, sentinel.ino);
        EXPECT_EQ(st.blocks, sentinel.blocks);
        yxd_cli_exit(cli);
        usleep(100000);
        std::vector<std::string> c = f.codes();
        EXPECT_EQ(c[c.size() - 2], "6");
    }
    {
        // Before 1.8.5 a directory flag is refused unsent; without one the
        // old opendir goes out.
        fake_srv f(", \"ver\": \"1.8.4\"");
        yxd_cli *cli = yxd_cli_connect_default(f.url().c_str(), &f.e);
        ASSERT_NE(cli, nullptr) << errp_str(&f.e);
        size_t before = f.codes().size();
        EXPECT_EQ(yxd_cli_opendir(cli, "/d", nullptr, 1), nullptr);
        EXPECT_EQ(f.e.code, VERR_NOT_SUPPORTED);
        usleep(50000);
        EXPECT_EQ(f.codes().size(), before);
        yxd_cli_dir *d = yxd_cli_opendir_simple(cli, "/d");
        ASSERT_NE(d, nullptr) << errp_str(&f.e);
        yxd_cli_exit(cli); // closes the directory too
        usleep(100000);
        std::vector<std::string> c = f.codes();
        EXPECT_EQ(std::vector<std::string>(c.end() - 3, c.end()),
                  (std::vector<std::string>{"41", "43", "2"}));
    }
}

TEST(qd_client_fake, listing_hands_out_lines_across_refills_and_seeks)
{
    // Two entries in the first buffer, the third and the end line in the
    // second; names and link targets travel tab-escaped.
    fake_srv f(
        listing({ent_line("a\\tb", "x") + ent_line("c"), ent_line("d\\\\e", "t\\tu") + "\n"}));
    yxd_cli *cli = yxd_cli_connect_default(f.url("yxp", "pack=none").c_str(), &f.e);
    ASSERT_NE(cli, nullptr) << errp_str(&f.e);
    yxd_cli_dir *d = yxd_cli_opendir_simple(cli, "/d");
    ASSERT_NE(d, nullptr) << errp_str(&f.e);
    std::vector<std::pair<std::string, std::string>> got;
    while (os_dirent *e = yxd_cli_readdir(d)) {
        got.emplace_back(e->name, e->link);
        EXPECT_EQ(e->stat.size, 4u);
        EXPECT_EQ(e->stat.blksize, 4096);
    }
    EXPECT_EQ(f.e.code, 0);
    EXPECT_EQ(got, (std::vector<std::pair<std::string, std::string>>{
                       {"a\tb", "x"}, {"c", ""}, {"d\\e", "t\tu"}}));
    EXPECT_EQ(yxd_cli_dir_count(d), 3u);
    // The end stays the end.
    EXPECT_EQ(yxd_cli_readdir(d), nullptr);
    EXPECT_EQ(f.e.code, 0);
    // A seek sets the count and asks for a fresh buffer.
    ASSERT_EQ(yxd_cli_seekdir(d, 10), 0) << errp_str(&f.e);
    EXPECT_EQ(yxd_cli_dir_count(d), 10u);
    EXPECT_EQ(yxd_cli_readdir(d), nullptr);
    EXPECT_EQ(f.e.code, 0);
    EXPECT_EQ(yxd_cli_closedir(d), 0);
    yxd_cli_exit(cli);
    usleep(100000);
    std::vector<std::string> c = f.codes();
    EXPECT_EQ(std::count(c.begin(), c.end(), "44"), 3);
    EXPECT_NE(f.log().find(hex(std::string("10", 3))), std::string::npos);
}

TEST(qd_client_fake, dot_entries_are_positions_that_are_not_handed_out)
{
    fake_srv f(listing({ent_line("b.TXT") + ent_line(".") + ent_line("c.bin") + ent_line("lnk") +
                        ent_line("..") + ent_line("a.txt") + "\n"}));
    yxd_cli *cli = yxd_cli_connect_default(f.url("yxp", "pack=none").c_str(), &f.e);
    ASSERT_NE(cli, nullptr) << errp_str(&f.e);
    yxd_cli_dir *d = yxd_cli_opendir_simple(cli, "/d");
    ASSERT_NE(d, nullptr) << errp_str(&f.e);
    // The count after each entry is the position of the line after it.
    std::vector<std::pair<std::string, uint64_t>> got;
    while (os_dirent *e = yxd_cli_readdir(d))
        got.emplace_back(e->name, yxd_cli_dir_count(d));
    EXPECT_EQ(f.e.code, 0);
    EXPECT_EQ(got, (std::vector<std::pair<std::string, uint64_t>>{
                       {"b.TXT", 1}, {"c.bin", 3}, {"lnk", 4}, {"a.txt", 6}}));
    EXPECT_EQ(yxd_cli_closedir(d), 0);
    yxd_cli_exit(cli);
}

TEST(qd_client_fake, bad_listings_fail_cleanly)
{
    // The block size is cut to 4 KiB so that a full buffer fits the table.
    constexpr int32_t BAD = VERR_NET_PROTOCOL_ERROR;
    struct row {
        std::string part;
        int32_t code;
    } rows[] = {
        {std::string(4095, 'a'), BAD},                 // fills the buffer, no line end
        {"2\t1\t2\tname\n", BAD},                      // too few fields
        {ent_line("n", "l").insert(0, "1\t"), BAD},    // one field too many
        {ent_line("n", "l", "12x"), BAD},              // a number not whole
        {"4294967296" + ent_line("n").substr(1), BAD}, // type above 32 bits
        {"errno", 13},                                 // the server's errno
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.part.substr(0, 40));
        fake_srv f(r.part == "errno" ? ", \"listing\": [\"errno\"]" : listing({r.part}));
        yxd_cli *cli = yxd_cli_connect_default(f.url("yxp", "pack=none").c_str(), &f.e);
        ASSERT_NE(cli, nullptr) << errp_str(&f.e);
        cli->block_size = 4096;
        yxd_cli_dir *d = yxd_cli_opendir_simple(cli, "/d");
        ASSERT_NE(d, nullptr) << errp_str(&f.e);
        EXPECT_EQ(yxd_cli_readdir(d), nullptr);
        EXPECT_EQ(f.e.code, r.code);
        // A line the client refused or the server's errno leave the
        // connection in step: the session goes on.
        os_file_stat st{};
        EXPECT_EQ(yxd_cli_stat(cli, "/x", &st), 0) << errp_str(&f.e);
        EXPECT_EQ(st.ino, 13u);
        yxd_cli_exit(cli);
    }
}

TEST(qd_client_fake, command_texts_keep_their_field_order)
{
    fake_srv f;
    yxd_cli *cli = yxd_cli_connect_default(f.url().c_str(), &f.e);
    ASSERT_NE(cli, nullptr) << errp_str(&f.e);
    yxd_cli_handle *h = yxd_cli_open(cli, "/x", 1);
    ASSERT_NE(h, nullptr);
    os_file_setstat r{};
    r.link_target = "t\tl";
    r.type = 2;
    r.mode = 0644;
    r.alt_mode = 0x20;
    r.ctime = 0x11;
    r.mtime = 0x22;
    r.atime = 0x33;
    r.uid = 7;
    r.gid = 8;
    os_file_times t{{1, 4}, {2, 5}, {3, 6}};
    struct row {
        int32_t result;
        std::string text; // sent with its NUL
    } rows[] = {
        {yxd_cli_link(cli, "a", "b"), "b\ta"},
        {yxd_cli_symlink(cli, "target", "lnk"), "lnk\ttarget"},
        {yxd_cli_rename(cli, "o", "n", 1), "o\tn\t1"},
        {yxd_cli_truncate(cli, "p", -5), "p\t-5"},
        {yxd_cli_utime(cli, "p", &t), "p\t1\t2\t3\t4\t5\t6"},
        {yxd_cli_chown(cli, "p", 3, 4), "p\t3\t4"},
        {yxd_cli_fchown(h, 3, 4), "3\t4"},
        {yxd_cli_set_file_fstat(h, &r), "2\t1a4\t20\t11\t22\t33\t7\t8"},
        {yxd_cli_create_file_stat(cli, "a\tb", &r), "a\\tb\tt\\tl\t2\t1a4\t20\t11\t22\t33\t7\t8"},
        {yxd_cli_mfile_del_file_list(cli, nullptr, "x\ny"), "\tx\\ny"},
        {yxd_cli_mfile_del_file_list(cli, "/b", "z"), "/b\tz"},
    };
    EXPECT_EQ(yxd_cli_update(cli, false), 0);
    yxd_cli_exit(cli);
    usleep(100000);
    std::string log = f.log();
    for (const row &rw : rows) {
        EXPECT_EQ(rw.result, 0) << rw.text;
        EXPECT_NE(log.find("\"" + hex(rw.text + std::string(1, 0)) + "\""), std::string::npos)
            << rw.text;
    }
    // The update without force: no data, length 0.
    EXPECT_NE(log.find("\"cmd\": \"000027d8\", \"len\": \"00000000\", \"data\": \"\""),
              std::string::npos);
}

TEST(qd_client_fake, account_settings_never_cross_in_clear)
{
    fake_srv f;
    yxd_cli *cli = yxd_cli_connect_default(f.url().c_str(), &f.e);
    ASSERT_NE(cli, nullptr) << errp_str(&f.e);
    // On yxp, whatever the values: refused here, nothing sent.
    for (const char *text : {"user=u\npasswd=p", "passwd=p", "user=u\npasswd=", "x=1\nuser=u"}) {
        EXPECT_EQ(yxd_cli_conf_set(cli, text), -1) << text;
        EXPECT_EQ(f.e.code, VERR_INVALID_PARAMETER);
    }
    // Other keys pass unchanged.
    EXPECT_EQ(yxd_cli_conf_set(cli, "readonly=1"), 0) << errp_str(&f.e);
    yxd_cli_exit(cli);
    usleep(100000);
    std::string log = f.log();
    EXPECT_EQ(log.find(hex("user=")), std::string::npos);
    EXPECT_EQ(log.find(hex("passwd=")), std::string::npos);
    EXPECT_NE(log.find(hex(std::string("readonly=1", 11))), std::string::npos);
}

TEST(qd_client_fake, answers_are_read_whole_or_refused)
{
    const std::string full(4096, '7');
    constexpr int32_t BAD = VERR_NET_PROTOCOL_ERROR;
    struct row {
        int32_t cmd;
        std::string answer; // what the server sends
        int32_t want;       // 0, or the record's code
    } rows[] = {
        {YXD_IOCTL2_STATVFS, "1\t2\t3\t4\t5\t6\t7\t8\t9\t10\t11", 0},
        {YXD_IOCTL2_STATVFS, "1\t2\t3", BAD},
        {YXD_IOCTL2_STATVFS, "1\t2\t3\t4\t5\t6\t7\t8\t9\t10\t11\t12", BAD},
        {YXD_IOCTL2_STATVFS, full, BAD},
        {YXD_IOCTL2_UMASK, "12", 0},
        {YXD_IOCTL2_UMASK, full, BAD},
        {YXD_IOCTL2_UMASK, "1x", BAD},
        {YXD_IOCTL2_GET_CAPS, "1fff", 0},
        {YXD_IOCTL2_GET_CAPS, std::string(256, 'f'), BAD},
        {YXD_IOCTL2_GET_CRC32, "cbf43926", 0},
    };
    for (const row &r : rows) {
        const std::string cmd = std::to_string(r.cmd);
        SCOPED_TRACE(cmd + " " + r.answer.substr(0, 30));
        fake_srv f(", \"ioctl2\": {\"" + cmd + "\": \"" + hex(r.answer) + "\"}");
        yxd_cli *cli = yxd_cli_connect_default(f.url().c_str(), &f.e);
        ASSERT_NE(cli, nullptr) << errp_str(&f.e);
        yxd_cli_handle *h = yxd_cli_open(cli, "/x", 1);
        ASSERT_NE(h, nullptr);
        int32_t got = -1;
        uint64_t v[11] = {};
        uint32_t u = 0;
        uint64_t caps = 0;
        switch (r.cmd) {
        case YXD_IOCTL2_STATVFS:
            got = yxd_cli_statvfs(cli, "/", v);
            if (!got) {
                EXPECT_EQ(v[10], 11u);
            }
            break;
        case YXD_IOCTL2_UMASK:
            got = yxd_cli_umask(cli, 022, &u);
            if (!got) {
                EXPECT_EQ(u, 0x12u);
            }
            break;
        case YXD_IOCTL2_GET_CAPS:
            got = yxd_cli_get_caps(h, &caps);
            if (!got) {
                EXPECT_EQ(caps, 0x1fffu);
            }
            break;
        case YXD_IOCTL2_GET_CRC32:
            got = yxd_cli_get_crc32(cli, "/x", &u);
            if (!got) {
                EXPECT_EQ(u, 0xcbf43926u);
            }
            break;
        }
        EXPECT_EQ(got, r.want ? -1 : 0);
        EXPECT_EQ(f.e.code, r.want);
        yxd_cli_exit(cli);
    }
    // Before 1.6.3 the capabilities are not asked for.
    fake_srv f(", \"ver\": \"1.6.2\"");
    yxd_cli *cli = yxd_cli_connect_default(f.url().c_str(), &f.e);
    ASSERT_NE(cli, nullptr) << errp_str(&f.e);
    yxd_cli_handle *h = yxd_cli_open(cli, "/x", 1);
    ASSERT_NE(h, nullptr);
    uint64_t caps = 0;
    EXPECT_EQ(yxd_cli_get_caps(h, &caps), 0);
    EXPECT_EQ(caps, 1023u);
    yxd_cli_exit(cli);
    usleep(100000);
    EXPECT_EQ(f.log().find("\"code\": 8,"), std::string::npos);
}

TEST(qd_client_fake, file_calls_follow_the_server_version)
{
    struct row {
        const char *ver;
        std::vector<std::string> codes; // the tail of the recorded requests
    } rows[] = {
        // futime2, flock, pattern set-up and write through ioctl2, open2,
        // wopen, then close with a record (ioctl) and the other closes.
        {"1.8.16.2", {"27", "23", "8", "8", "25", "24", "20", "11", "11", "2"}},
        // Older: futime, flock, no set-up, the pwritx request.
        {"1.5.2", {"22", "23", "50", "25", "24", "20", "11", "11", "2"}},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.ver);
        fake_srv f(std::string(", \"ver\": \"") + r.ver + "\", \"ioctl2\": {\"10108\": \"" +
                   hex(std::string("4096", 5)) + "\"}");
        yxd_cli *cli = yxd_cli_connect_default(f.url().c_str(), &f.e);
        ASSERT_NE(cli, nullptr) << errp_str(&f.e);
        yxd_cli_handle *h = yxd_cli_open(cli, "/x", 4);
        ASSERT_NE(h, nullptr);
        os_file_times t{{1, 2}, {3, 4}, {5, 6}};
        EXPECT_EQ(yxd_cli_futime(h, &t), 0) << errp_str(&f.e);
        EXPECT_EQ(yxd_cli_flock(h, 1, 0, 100), 0) << errp_str(&f.e);
        EXPECT_EQ(yxd_cli_pwritex_init(h, 0, 4096), 0) << errp_str(&f.e);
        EXPECT_EQ(yxd_cli_pwritex(h, 0, 4096, 0), 4096) << errp_str(&f.e);
        EXPECT_NE(yxd_cli_open2(cli, "/y", 1, 0644), nullptr) << errp_str(&f.e);
        EXPECT_NE(yxd_cli_wopen(cli, "/z", 1, 2, nullptr, 3, 4, 5), nullptr) << errp_str(&f.e);
        os_file_setstat st{};
        EXPECT_EQ(yxd_cli_close_stat(h, &st), 0) << errp_str(&f.e);
        yxd_cli_exit(cli);
        usleep(100000);
        std::vector<std::string> c = f.codes();
        ASSERT_GE(c.size(), r.codes.size());
        EXPECT_EQ(std::vector<std::string>(c.end() - static_cast<long>(r.codes.size()), c.end()),
                  r.codes);
    }
    // A count the server cannot have written is refused.
    fake_srv f(", \"ioctl2\": {\"10108\": \"" + hex(std::string("8192", 5)) + "\"}");
    yxd_cli *cli = yxd_cli_connect_default(f.url().c_str(), &f.e);
    ASSERT_NE(cli, nullptr) << errp_str(&f.e);
    yxd_cli_handle *h = yxd_cli_open(cli, "/x", 4);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(yxd_cli_pwritex(h, 0, 4096, 0), -1);
    EXPECT_EQ(f.e.code, VERR_NET_PROTOCOL_ERROR);
    // A name list without its end is refused before anything is sent.
    std::vector<char> bad(8192);
    for (size_t i = 0; i < bad.size(); i++)
        bad[i] = i % 2 ? 0 : 'a';
    size_t before = f.codes().size();
    EXPECT_EQ(yxd_cli_open(cli, bad.data(), 0x80000), nullptr);
    usleep(50000);
    EXPECT_EQ(f.codes().size(), before);
    yxd_cli_exit(cli);
}
