#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "common/server_proc.h"
#include "common/shell_out.h"
#include "common/tmp_files.h"
#include "libnbd/nbd_client.h"
#include "libnbd/nbd_ptr.h"

namespace
{

// nbdkit on a free loopback port with the given arguments after the port.
struct nbdkit {
    tmp_dir dir;
    int port = free_port();
    std::string log = dir.file("nbdkit.log");
    std::unique_ptr<server_proc> proc;
    explicit nbdkit(std::vector<std::string> args)
    {
        std::vector<std::string> argv = {"nbdkit",    "-f", "-i",
                                         "127.0.0.1", "-p", std::to_string(port)};
        argv.insert(argv.end(), args.begin(), args.end());
        proc = std::make_unique<server_proc>(argv, log);
        EXPECT_TRUE(wait_port(port)) << read_file(log);
    }
    std::string url(const std::string &rest = "/exp") const
    {
        return "nbd://127.0.0.1:" + std::to_string(port) + rest;
    }
};

std::vector<uint8_t> random_bytes(size_t n, uint32_t seed)
{
    std::mt19937 g(seed);
    std::vector<uint8_t> b(n);
    for (auto &x : b)
        x = uint8_t(g());
    return b;
}

TEST(nbd_client, odd_reads_and_writes_land_in_the_file_and_size_matches_nbdinfo)
{
    tmp_dir d;
    const size_t size = 3 << 20;
    std::vector<uint8_t> model = random_bytes(size, 1);
    write_file(d.file("disk"), std::string(model.begin(), model.end()));
    nbdkit srv({"file", d.file("disk")});
    errp e;
    errp_reset(&e);
    nbdcli *c = nbdcli_connect(srv.url().c_str(), 0, &e);
    ASSERT_NE(nullptr, c) << e.msg;
    std::string info = shell_out("nbdinfo --json " + srv.url() + " 2>&1");
    EXPECT_NE(std::string::npos, info.find("\"export-size\": " + std::to_string(nbdcli_size(c))))
        << info;
    EXPECT_NE(std::string::npos, info.find("\"is_read_only\": false")) << info;
    EXPECT_EQ(0, nbdcli_is_read_only(c));

    struct piece {
        uint64_t off;
        size_t len;
    };
    const piece writes[] = {{1, 1}, {511, 2}, {4097, 65537}, {size - 3, 3}, {100000, 1 << 20}};
    uint32_t seed = 10;
    for (const piece &p : writes) {
        std::vector<uint8_t> b = random_bytes(p.len, seed++);
        ASSERT_EQ(int32_t(p.len), nbdcli_write(c, b.data(), p.len, p.off, &e)) << e.msg;
        memcpy(&model[p.off], b.data(), p.len);
    }
    EXPECT_EQ(0, nbdcli_flush(c));
    for (const piece &p :
         {piece{0, size}, piece{7, 1000}, piece{size - 1, 1}, piece{65535, 131073}}) {
        std::vector<uint8_t> b(p.len);
        ASSERT_EQ(int32_t(p.len), nbdcli_read(c, b.data(), p.len, p.off, &e)) << e.msg;
        EXPECT_EQ(0, memcmp(b.data(), &model[p.off], p.len)) << p.off;
    }
    nbdcli_close(c);
    std::string file = read_file(d.file("disk"));
    EXPECT_TRUE(file == std::string(model.begin(), model.end()));
    // dd's view of one odd piece equals ours.
    EXPECT_EQ(std::string(model.begin() + 4097, model.begin() + 4097 + 300),
              shell_out("dd if=" + d.file("disk") + " bs=1 skip=4097 count=300 status=none"));

    // The path "/" names the default export.
    c = nbdcli_connect(srv.url("/").c_str(), 0x1, &e);
    ASSERT_NE(nullptr, c) << e.msg;
    EXPECT_EQ(1, nbdcli_is_read_only(c));
    EXPECT_EQ(-1, nbdcli_write(c, "x", 1, 0, &e));
    EXPECT_STREQ("nbd export is read-only", e.msg);
    nbdcli_close(c);
}

TEST(nbd_client, server_refusals_and_errors_reach_the_caller)
{
    errp e;
    errp_reset(&e);
    {
        tmp_dir d;
        nbdkit logged({"-r", "--filter=log", "memory", "1M", "logfile=" + d.file("req.log")});
        nbdcli *c = nbdcli_connect(logged.url().c_str(), 0, &e);
        ASSERT_NE(nullptr, c) << e.msg;
        EXPECT_EQ(1, nbdcli_is_read_only(c));
        EXPECT_EQ(-1, nbdcli_write(c, "abc", 3, 0, &e));
        EXPECT_STREQ("nbd export is read-only", e.msg);
        nbdcli_close(c);
        std::string log = read_file(d.file("req.log"));
        EXPECT_EQ(std::string::npos, log.find("Write")) << log;
    }
    {
        nbdkit srv({"--filter=error", "memory", "1M", "error=EIO", "error-rate=100%"});
        nbdcli *c = nbdcli_connect(srv.url().c_str(), 0, &e);
        ASSERT_NE(nullptr, c) << e.msg;
        char b[512];
        EXPECT_EQ(-1, nbdcli_read(c, b, sizeof b, 0, &e));
        EXPECT_STREQ("nbdcli_recv_reply eno=5", e.msg);
        EXPECT_EQ(-1, nbdcli_read(c, b, sizeof b, 512, &e)); // still in step
        EXPECT_STREQ("nbdcli_recv_reply eno=5", e.msg);
        nbdcli_close(c);
    }
    {
        // A server maximum of 64 KiB with errors for larger requests: a
        // 1 MiB read goes out in pieces.
        nbdkit srv({"--filter=blocksize-policy", "pattern", "4M", "blocksize-maximum=65536",
                    "blocksize-error-policy=error"});
        nbdcli *c = nbdcli_connect(srv.url().c_str(), 0, &e);
        ASSERT_NE(nullptr, c) << e.msg;
        EXPECT_EQ(65536u, nbdcli_max_request(c));
        std::vector<uint8_t> b(1 << 20);
        ASSERT_EQ(1 << 20, nbdcli_read(c, b.data(), b.size(), 8, &e)) << e.msg;
        // The pattern plugin: each 8-byte word holds its own offset, big-endian.
        uint64_t w = 0;
        for (int i = 0; i < 8; i++)
            w = w << 8 | b[(1 << 20) - 8 + i];
        EXPECT_EQ(uint64_t(1 << 20), w);
        nbdcli_close(c);
    }
    {
        // A read that outlasts the read timeout ends the connection.
        nbdkit srv({"--filter=delay", "memory", "1M", "rdelay=4"});
        nbdcli *c = nbdcli_connect(srv.url("/exp?read_timeout=2").c_str(), 0, &e);
        ASSERT_NE(nullptr, c) << e.msg;
        char b[512];
        EXPECT_EQ(-1, nbdcli_read(c, b, sizeof b, 0, &e));
        EXPECT_EQ(-1, nbdcli_read(c, b, sizeof b, 0, &e));
        EXPECT_STREQ("nbd client not connected", e.msg);
        nbdcli_close(c);
    }
}

TEST(nbd_client, unknown_export_of_nbd_server_fails_negotiation)
{
    tmp_dir d;
    std::string img = d.file("exp.img");
    write_file(img, std::string(1 << 20, 'x'));
    // nbd-server stays in the foreground with -d, where it may end once its
    // one client has gone: each connection gets a server of its own.
    auto connects = [&](const char *exp, errp *e) {
        int port = free_port();
        write_file(d.file("config"),
                   "[generic]\nport = " + std::to_string(port) +
                       "\nlistenaddr = 127.0.0.1\nallowlist = false\n[exp]\nexportname = " + img +
                       "\n");
        server_proc srv({"nbd-server", "-d", "-C", d.file("config")}, d.file("server.log"));
        EXPECT_TRUE(wait_listen(port)) << read_file(d.file("server.log"));
        nbdcli *c = nbdcli_connect(("nbd://127.0.0.1:" + std::to_string(port) + "/" + exp).c_str(),
                                   0x1, e);
        if (c) {
            EXPECT_EQ(uint64_t(1 << 20), nbdcli_size(c));
            char b[4];
            EXPECT_EQ(4, nbdcli_read(c, b, 4, 1000, e));
            EXPECT_EQ(0, memcmp(b, "xxxx", 4));
            nbdcli_close(c);
        }
        return c != nullptr;
    };
    errp e;
    errp_reset(&e);
    EXPECT_TRUE(connects("exp", &e)) << e.msg;
    EXPECT_FALSE(connects("nope", &e));
    EXPECT_STREQ("NBD negotiation failed", e.msg);
}

// A python3 server that breaks the protocol in one way per case.
TEST(nbd_client, faulty_servers_fail_cleanly)
{
    struct fault_case {
        const char *name;
        bool opens; // the negotiation passes and the first read fails
    };
    const fault_case cases[] = {
        {"oldstyle", false},  {"info0", false},       {"info1", false},     {"info11", false},
        {"info13", false},    {"huge_option", false}, {"error_300", false}, {"bad_magic", true},
        {"bad_handle", true}, {"short_reply", true},  {"short_data", true},
    };
    for (const fault_case &fc : cases) {
        SCOPED_TRACE(fc.name);
        tmp_dir d;
        std::string pf = d.file("port");
        server_proc srv({"python3",
                         std::string(YXD_TEST_SRCDIR) + "/tests/lib/libnbd/nbd_fake_server.py",
                         fc.name, pf},
                        d.file("server.log"));
        // A loaded machine can take seconds to start python3.
        for (int i = 0; i < 3000 && access(pf.c_str(), F_OK) != 0; i++)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        ASSERT_EQ(0, access(pf.c_str(), F_OK)) << read_file(d.file("server.log"));
        std::string url = "nbd://127.0.0.1:" + read_file(pf) + "/exp?read_timeout=5";
        errp e;
        errp_reset(&e);
        nbdcli_ptr c(nbdcli_connect(url.c_str(), 0, &e));
        if (!fc.opens) {
            EXPECT_EQ(nullptr, c);
            EXPECT_STREQ("NBD negotiation failed", e.msg);
            continue;
        }
        ASSERT_NE(nullptr, c) << e.msg;
        std::vector<uint8_t> b(4096, 0xEE);
        EXPECT_EQ(-1, nbdcli_read(c.get(), b.data(), b.size(), 0, &e));
        EXPECT_EQ(-1, nbdcli_read(c.get(), b.data(), b.size(), 0, &e));
        EXPECT_STREQ("nbd client not connected", e.msg);
    }
}

} // namespace
