// The protocol client against a live server on loopback: connect, login,
// codec and block size, the URL's settings, and remote files.
#include "libyxd/client/qd_client.h"

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "lib/libyxd/server/rw_server.h"

using namespace yxd_test;

namespace
{

struct client_env {
    rw_server s;
    errp e{};
    client_env() { yxd_cli_init(); }
    std::string url(const std::string &query = "", const std::string &pw = "adminpw") const
    {
        return "yxp://admin:" + pw + "@127.0.0.1:" + std::to_string(s.port) + "/" +
               (query.empty() ? "" : "?" + query);
    }
};

std::string sha_of(const void *p, size_t n, const tmp_dir &d)
{
    std::string f = d.file("sha.tmp");
    FILE *fp = fopen(f.c_str(), "wb");
    fwrite(p, 1, n, fp);
    fclose(fp);
    std::string r = run("sha256sum " + sq(f) + " | cut -d' ' -f1");
    unlink(f.c_str());
    return r;
}

// Descriptors of this process that name path.
int fds_on(const std::string &path)
{
    int n = 0;
    DIR *dir = opendir("/proc/self/fd");
    while (dirent *ent = dir ? readdir(dir) : nullptr) {
        char buf[4096];
        std::string l = std::string("/proc/self/fd/") + ent->d_name;
        ssize_t k = readlink(l.c_str(), buf, sizeof buf - 1);
        if (k > 0 && std::string(buf, static_cast<size_t>(k)) == path) n++;
    }
    if (dir) closedir(dir);
    return n;
}

} // namespace

TEST(qd_client, connect_settles_codec_timeouts_and_block_size)
{
    client_env env;
    ASSERT_TRUE(env.s.started);
    yxd_cli *cli = yxd_cli_connect_default(env.url().c_str(), &env.e);
    ASSERT_NE(cli, nullptr) << errp_str(&env.e);
    EXPECT_STREQ(cli->ver, "1.8.16.2");
    EXPECT_EQ(cli->block_size, 0x200000u);
    EXPECT_EQ(yxd_cli_get_pack_id(cli), 1);
    EXPECT_EQ(cli->read_timeout, 15000);
    EXPECT_EQ(cli->write_timeout, 8000);
    EXPECT_EQ(cli->lkey[0] != 0, true); // the challenge login
    EXPECT_EQ(yxd_cli_exit(cli), 0);

    // Out-of-range timeouts take their defaults; pack=none is kept.
    cli = yxd_cli_connect_default(
        env.url("connect_timeout=0&read_timeout=1&write_timeout=601&pack=none").c_str(), &env.e);
    ASSERT_NE(cli, nullptr) << errp_str(&env.e);
    EXPECT_EQ(cli->connect_timeout, 6000);
    EXPECT_EQ(cli->read_timeout, 15000);
    EXPECT_EQ(cli->write_timeout, 8000);
    EXPECT_EQ(yxd_cli_get_pack_id(cli), 0);
    EXPECT_EQ(yxd_cli_exit(cli), 0);
}

TEST(qd_client, connect_failures_leave_no_session)
{
    client_env env;
    ASSERT_TRUE(env.s.started);
    struct row {
        std::string url;
        int32_t code;
        const char *text;
    } rows[] = {
        {env.url("", "wrong"), 1, "Wrong user or password"},
        {env.url("pack=zstd"), 0, nullptr},
        {"yxp://admin:adminpw@127.0.0.1:" + std::to_string(free_port()) + "/", 0, nullptr},
        {"::not a url", -2, nullptr},
    };
    for (const row &r : rows) {
        errp_reset(&env.e);
        EXPECT_EQ(yxd_cli_connect_default(r.url.c_str(), &env.e), nullptr) << r.url;
        EXPECT_NE(env.e.code, 0) << r.url;
        if (r.code) {
            EXPECT_EQ(env.e.code, r.code) << r.url;
        }
        if (r.text) {
            EXPECT_NE(std::string(errp_str(&env.e)).find(r.text), std::string::npos);
        }
    }
}

TEST(qd_client, files_round_trip_with_each_codec)
{
    client_env env;
    ASSERT_TRUE(env.s.started);
    const size_t total = 64u << 20;
    std::vector<uint8_t> src(total);
    std::mt19937_64 rng(7);
    for (size_t i = 0; i < total; i += 8) {
        uint64_t v = rng();
        memcpy(&src[i], &v, 8);
    }
    // Pieces of 1-5 MiB written in a shuffled order.
    std::vector<std::pair<size_t, size_t>> pieces;
    for (size_t off = 0; off < total;) {
        size_t n = std::min(total - off, static_cast<size_t>(1 + rng() % 5) << 20);
        pieces.emplace_back(off, n);
        off += n;
    }
    std::shuffle(pieces.begin(), pieces.end(), rng);
    std::string want = sha_of(src.data(), total, env.s.d);
    for (const char *pack : {"lz4", "none"}) {
        SCOPED_TRACE(pack);
        std::string path = env.s.d.file(std::string("f_") + pack);
        yxd_cli *cli =
            yxd_cli_connect_default(env.url(std::string("pack=") + pack).c_str(), &env.e);
        ASSERT_NE(cli, nullptr) << errp_str(&env.e);
        yxd_cli_handle *h = yxd_cli_open(cli, path.c_str(), 0x8 | 0x4);
        ASSERT_NE(h, nullptr) << errp_str(&env.e);
        for (auto [off, n] : pieces)
            ASSERT_EQ(yxd_cli_write(h, &src[off], n, static_cast<int64_t>(off)),
                      static_cast<int64_t>(n))
                << errp_str(&env.e);
        EXPECT_EQ(yxd_cli_get_size(h), static_cast<int64_t>(total));
        EXPECT_EQ(run("stat -c %s " + sq(path)), std::to_string(total));
        EXPECT_EQ(run("sha256sum " + sq(path) + " | cut -d' ' -f1"), want);

        std::vector<uint8_t> back(total);
        ASSERT_EQ(yxd_cli_read(h, back.data(), total, 0), static_cast<int64_t>(total))
            << errp_str(&env.e);
        EXPECT_EQ(sha_of(back.data(), total, env.s.d), want);
        uint8_t one;
        EXPECT_EQ(yxd_cli_read(h, &one, 1, static_cast<int64_t>(total)), 0);

        // The packed read gives the codec's form; the test unpacks it.
        const size_t len = 1 << 20, cap = static_cast<size_t>(zcomp_bound(len));
        std::vector<uint8_t> raw(cap), plain(len);
        uint32_t packed = 0;
        ASSERT_EQ(yxd_cli_read_raw(h, raw.data(), cap, len, &packed, 4096),
                  static_cast<int64_t>(len))
            << errp_str(&env.e);
        zcomp z{};
        snprintf(z.name, sizeof z.name, "%s", pack);
        ASSERT_EQ(zcomp_open_ex(&z), 0);
        EXPECT_EQ(zcomp_decompress(&z, raw.data(), packed, plain.data(), len),
                  static_cast<int32_t>(len));
        zcomp_close(&z);
        EXPECT_EQ(memcmp(plain.data(), &src[4096], len), 0);
        // A buffer too small for the packed reply is never written past.
        EXPECT_EQ(yxd_cli_read_raw(h, raw.data(), 16, len, &packed, 0), -1);
        EXPECT_EQ(yxd_cli_last_errno(cli), -1); // unpack data error

        EXPECT_GT(fds_on(path), 0);
        EXPECT_EQ(yxd_cli_exit(cli), 0);
        // The server closed the file with the session.
        for (int i = 0; i < 100 && fds_on(path); i++)
            usleep(20000);
        EXPECT_EQ(fds_on(path), 0);
    }
}
