// Remote devices between two daemons on loopback: the test talks to daemon A
// (a live server in this process) and has it open, as block devices, files
// that daemon B (the built yxd, a child process on a private configuration)
// serves, by "yxp://", "yxps://" and "///session/path" names.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "common/log_capture.h"
#include "common/piped_child.h"
#include "lib/libyxd/client/py_peer.h"
#include "lib/libyxd/server/rw_server.h"
#include "libpal/log/log2.h"
#include "libpal/os/open_flags.h"
#include "libssl/ssl_wrap.h"
#include "libyxcli/yx_conf.h"
#include "libyxd/client/qd_client.h"

extern char **environ;
using namespace yxd_test;

namespace
{

// Daemon B: one client at a time, its own certificate, a random image.
struct daemon_b : piped_child {
    tmp_dir d;
    int port = free_port(), tls_port = free_port();
    std::string img, crt, key;

    ~daemon_b() { end(); } // before its folder goes
    daemon_b()
    {
        img = d.file("img.bin");
        crt = d.file("b.crt");
        key = d.file("b.key");
        run("head -c 64M /dev/urandom > " + sq(img));
        run("openssl req -x509 -newkey rsa:2048 -nodes -keyout " + sq(key) + " -out " + sq(crt) +
            " -days 2 -subj /CN=localhost -addext subjectAltName=DNS:localhost,IP:127.0.0.1 "
            "2>/dev/null");
        std::string ini = d.file("b.ini");
        write_file(ini, "[yxd]\nyxp_server_port=" + std::to_string(port) +
                            "\nyxp_server_addr=127.0.0.1\nyxps_server_port=" +
                            std::to_string(tls_port) + "\nyxps_server_addr=127.0.0.1\n" +
                            "yxps_crt_file=" + crt + "\nyxps_key_file=" + key +
                            "\nuser=admin\npasswd=Bq7pw\nmax_clients=1\n");
        // A copy of its own: the daemon works in its executable's folder.
        std::string bin = d.file("yxd");
        std::filesystem::copy_file(std::string(YXD_TEST_BINDIR) + "/src/opt/yxd/yxd", bin);
        // Its input stays open: the end of input would stop it.
        start({bin, "-q", "-c", ini, "-o", d.file("log.txt"), "-l", "dbg"}, d.file("out"),
              d.file("err"));
        for (int i = 0; i < 500 && pid > 0 && !(can_connect(port) && can_connect(tls_port)); i++)
            usleep(20000);
    }
    std::string log() const { return read_file(d.file("log.txt")); }
};

// A's handle of a remote name. B takes one client at a time and may still
// be ending the session of an earlier handle: such an open is tried again.
yxd_cli_handle *open_through(yxd_cli *a, const std::string &name, uint32_t flags)
{
    for (int i = 0; i < 100; i++) {
        if (yxd_cli_handle *h = yxd_cli_open(a, name.c_str(), flags | PL_OF_BDEV)) return h;
        usleep(50000);
    }
    return nullptr;
}

// sha256 of what A reads from the handle in 1 MiB pieces.
std::string sha_through(yxd_cli_handle *h, int64_t size, const tmp_dir &d)
{
    std::string f = d.file("through.bin");
    FILE *out = fopen(f.c_str(), "wb");
    std::vector<char> buf(1 << 20);
    for (int64_t off = 0; off < size; off += 1 << 20) {
        if (yxd_cli_read(h, buf.data(), buf.size(), off) != static_cast<int64_t>(buf.size())) break;
        fwrite(buf.data(), 1, buf.size(), out);
    }
    fclose(out);
    std::string r = run("sha256sum " + sq(f) + " | cut -d' ' -f1");
    unlink(f.c_str());
    return r;
}

} // namespace

TEST(qd_two_daemons, a_serves_the_files_of_b_as_devices)
{
    daemon_b b;
    ASSERT_TRUE(can_connect(b.port)) << b.log();
    rw_server a;
    ASSERT_TRUE(a.started);
    yxd_cli_init();
    // Everything A and its client write, at the most verbose level, is
    // searched for credentials at the end.
    int32_t level = log2_default_level.exchange(LOG_LV_VERB);
    log_capture cap;
    // A's own client settings: session "b", and B's certificate trusted.
    tmp_dir conf;
    yx_set_conf_env(conf.str().c_str());
    yx_conf_session sb{};
    sb.prot = YX_CONF_PROT_YXP;
    snprintf(sb.name, sizeof sb.name, "b");
    snprintf(sb.ip, sizeof sb.ip, "127.0.0.1");
    snprintf(sb.port, sizeof sb.port, "%d", b.port);
    snprintf(sb.user, sizeof sb.user, "admin");
    snprintf(sb.pwd, sizeof sb.pwd, "Bq7pw");
    ASSERT_EQ(yx_conf_client_set_info(nullptr, &sb), 0);
    ssl_cli_set_trust_file(b.crt.c_str());

    errp e{};
    yxd_cli *cli = yxd_cli_connect_default(
        ("yxp://admin:adminpw@127.0.0.1:" + std::to_string(a.port) + "/").c_str(), &e);
    ASSERT_NE(cli, nullptr) << errp_str(&e);
    const std::string want = run("sha256sum " + sq(b.img) + " | cut -d' ' -f1");
    const std::string names[] = {
        "yxp://admin:Bq7pw@127.0.0.1:" + std::to_string(b.port) + b.img,
        "YXPS://admin:Bq7pw@localhost:" + std::to_string(b.tls_port) + b.img,
        "///b" + b.img,
    };
    for (const std::string &name : names) {
        SCOPED_TRACE(name);
        yxd_cli_handle *h = open_through(cli, name, PL_OF_RO);
        ASSERT_NE(h, nullptr) << errp_str(&e);
        EXPECT_EQ(yxd_cli_get_size(h), 64 << 20);
        EXPECT_EQ(sha_through(h, 64 << 20, a.d), want);
        EXPECT_EQ(yxd_cli_close(h), 0);
    }

    // Writes through A land in B's file.
    yxd_cli_handle *h = open_through(cli, names[0], PL_OF_RW);
    ASSERT_NE(h, nullptr) << errp_str(&e);
    std::string piece(1 << 20, 0);
    for (size_t i = 0; i < piece.size(); i++)
        piece[i] = static_cast<char>(i * 13 + 1);
    ASSERT_EQ(yxd_cli_write(h, piece.data(), piece.size(), 4096),
              static_cast<int64_t>(piece.size()))
        << errp_str(&e);
    EXPECT_EQ(yxd_cli_close(h), 0);
    std::string pf = a.d.file("piece.bin");
    write_file(pf, piece);
    EXPECT_EQ(run("cmp -i 4096:0 -n 1048576 " + sq(b.img) + " " + sq(pf) + " && echo same"),
              "same");

    // A missing file fails the open and leaves B no session: one client at
    // a time, the next open gets in.
    EXPECT_EQ(open_through(cli, names[0] + ".missing", PL_OF_RO), nullptr);
    h = open_through(cli, names[0], PL_OF_RO);
    EXPECT_NE(h, nullptr) << errp_str(&e);
    if (h) {
        EXPECT_EQ(yxd_cli_close(h), 0);
    }

    // A relay between A and B, cut inside a read reply: A's session on B
    // resumes and the device gives B's bytes all the same.
    const std::string now = run("sha256sum " + sq(b.img) + " | cut -d' ' -f1");
    {
        relay rl(b.port, ", \"cut\": {\"dir\": \"down\", \"code\": 29, \"nth\": 8, \"at\": 30000}");
        h = open_through(cli, "yxp://admin:Bq7pw@127.0.0.1:" + std::to_string(rl.port) + b.img,
                         PL_OF_RO);
        ASSERT_NE(h, nullptr) << errp_str(&e);
        EXPECT_EQ(sha_through(h, 64 << 20, a.d), now);
        // The first session and its resume at least; an open that B, busy with
        // an earlier session, made wait comes through the relay once more.
        EXPECT_GE(rl.count({"\"accept\": "}), 2);
        EXPECT_EQ(yxd_cli_close(h), 0);
    }
    EXPECT_TRUE(cap.contains("YXD_IOCTL2_ATTACH_CTX"));

    // A relay that goes silent after its cut: A's resume cannot succeed, the
    // read fails, and A and its client go on serving.
    {
        relay rl(b.port, ", \"silent_after_cut\": true, \"cut\": {\"dir\": \"down\", "
                         "\"code\": 29, \"nth\": 3, \"at\": 0}");
        h = open_through(cli,
                         "yxp://admin:Bq7pw@127.0.0.1:" + std::to_string(rl.port) + b.img +
                             "?read_timeout=2",
                         PL_OF_RO);
        ASSERT_NE(h, nullptr) << errp_str(&e);
        std::vector<char> buf(1 << 20);
        int64_t r = 0;
        for (int64_t off = 0; off < 8 << 20 && r >= 0; off += buf.size())
            r = yxd_cli_read(h, buf.data(), buf.size(), off);
        EXPECT_EQ(r, -1);
        EXPECT_EQ(rl.count({"\"accept\": "}), 4);
        yxd_cli_close(h);
        h = yxd_cli_open(cli, b.img.c_str(), PL_OF_RO);
        ASSERT_NE(h, nullptr) << errp_str(&e);
        ASSERT_EQ(yxd_cli_read(h, buf.data(), buf.size(), 0), static_cast<int64_t>(buf.size()));
        EXPECT_EQ(std::string(buf.data(), buf.size()), read_file(b.img).substr(0, buf.size()));
        EXPECT_EQ(yxd_cli_close(h), 0);
    }
    ssl_cli_set_trust_file(nullptr);
    EXPECT_EQ(yxd_cli_exit(cli), 0);
    log2_default_level = level;

    // No password, nor the digest a plain login would send in its place, in
    // any log of A, its client or B: logins, opens, cuts and resumes.
    const std::string bsha = run("printf %s Bq7pw | openssl dgst -sha1 -binary | base64");
    const std::string asha = run("printf %s adminpw | openssl dgst -sha1 -binary | base64");
    ASSERT_FALSE(bsha.empty());
    std::string all = b.log();
    for (const auto &l : cap.lines())
        all += l.text + "\n";
    EXPECT_NE(b.log().find("ioctl2"), std::string::npos) << "B logs its requests";
    for (const std::string &secret :
         {std::string("Bq7pw"), std::string("adminpw"), bsha, asha, std::string("{SHA}")}) {
        size_t at = all.find(secret);
        EXPECT_EQ(at, std::string::npos)
            << secret << " in: "
            << all.substr(all.rfind('\n', at) + 1, all.find('\n', at) - all.rfind('\n', at));
    }
}
