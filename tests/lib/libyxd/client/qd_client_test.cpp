// The protocol client against a live server on loopback: connect, login,
// codec and block size, the URL's settings, and remote files.
#include "libyxd/client/qd_client.h"

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "common/log_capture.h"
#include "lib/libyxd/server/rw_server.h"
#include "libpal/log/log2.h"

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

// Each test: a live server; most take an admin session on it.
class qd_client : public testing::Test
{
  protected:
    client_env env;
    void SetUp() override { ASSERT_TRUE(env.s.started); }
    yxd_cli *session()
    {
        yxd_cli *cli = yxd_cli_connect_default(env.url().c_str(), &env.e);
        if (!cli) ADD_FAILURE() << errp_str(&env.e);
        return cli;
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

TEST_F(qd_client, connect_settles_codec_timeouts_and_block_size)
{
    yxd_cli *cli = session();
    ASSERT_NE(cli, nullptr);
    EXPECT_STREQ(cli->ver, "1.8.16.2");
    // The block size follows the measured round trip: 2 MiB below 2 ms, which
    // loopback passes on a loaded machine now and then. The ladder itself is
    // checked on a test clock with the probe.
    EXPECT_TRUE(cli->block_size == 0x200000u || cli->block_size == 0x10000u ||
                cli->block_size == 0x4000u)
        << cli->block_size;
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

TEST_F(qd_client, connect_failures_leave_no_session)
{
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

TEST_F(qd_client, files_round_trip_with_each_codec)
{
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
        EXPECT_EQ(yxd_cli_last_errno(cli), VERR_GENERAL_FAILURE); // unpack data error

        EXPECT_GT(fds_on(path), 0);
        EXPECT_EQ(yxd_cli_exit(cli), 0);
        // The server closed the file with the session.
        for (int i = 0; i < 100 && fds_on(path); i++)
            usleep(20000);
        EXPECT_EQ(fds_on(path), 0);
    }
}

TEST_F(qd_client, resume_recovers_a_lost_reply_and_a_lost_request)
{
    int32_t level = log2_default_level.exchange(LOG_LV_VERB);
    log_capture cap;
    yxd_cli *cli = session();
    ASSERT_NE(cli, nullptr);
    ASSERT_EQ(yxd_cli_enable_resume(cli), 0) << errp_str(&env.e);
    std::string path = env.s.d.file("r.bin");
    run("head -c 3M /dev/urandom > " + sq(path));
    std::string data = read_file(path);
    yxd_cli_handle *h = yxd_cli_open(cli, path.c_str(), 1);
    ASSERT_NE(h, nullptr) << errp_str(&env.e);
    // Fault 1: the request ran and its reply is lost; fault 2: the request
    // never left.
    struct row {
        uint32_t fault;
        const char *step;
        const char *other;
    } rows[] = {{1, "YXD_IOCTL2_ATTACH_CTX_REPLY", nullptr},
                {2, "YXD_IOCTL2_ATTACH_CTX", "YXD_IOCTL2_ATTACH_CTX_REPLY"}};
    for (const row &r : rows) {
        SCOPED_TRACE(r.fault);
        cap.clear();
        yxd_cli_set_fault(cli, r.fault);
        std::vector<char> buf(1 << 20);
        ASSERT_EQ(yxd_cli_read(h, buf.data(), buf.size(), 4096), static_cast<int64_t>(buf.size()))
            << errp_str(&env.e);
        EXPECT_EQ(memcmp(buf.data(), data.data() + 4096, buf.size()), 0);
        EXPECT_EQ(cli->fault, 0u);
        EXPECT_FALSE(cli->dead);
        EXPECT_TRUE(cap.contains(r.step));
        if (r.other) {
            EXPECT_FALSE(cap.contains(r.other));
        }
        // The session goes on in step with the server.
        EXPECT_EQ(yxd_cli_get_size(h), 3 << 20);
    }
    EXPECT_EQ(yxd_cli_exit(cli), 0);
    // No secret reached the log.
    for (const auto &l : cap.lines()) {
        EXPECT_EQ(l.text.find("adminpw"), std::string::npos) << l.text;
    }
    log2_default_level = level;
}

namespace
{

// The fields of a status record in the order of stat -c '%f %u %g %s %X %Y %Z %h %d %i %o %b'.
std::string stat_fields(const os_file_stat &st)
{
    char buf[512];
    snprintf(buf, sizeof buf, "%x %u %u %llu %lld %lld %lld %u %llu %llu %lld %llu", st.mode,
             st.uid, st.gid, static_cast<unsigned long long>(st.size),
             static_cast<long long>(st.atime.sec), static_cast<long long>(st.mtime.sec),
             static_cast<long long>(st.ctime.sec), st.nlink,
             static_cast<unsigned long long>(st.dev), static_cast<unsigned long long>(st.ino),
             static_cast<long long>(st.blksize), static_cast<unsigned long long>(st.blocks));
    return buf;
}

const char *const STAT_FMT = "'%f %u %g %s %X %Y %Z %h %d %i %o %b'";

// The names find gives for the entries of dir, sorted.
std::vector<std::string> find_names(const std::string &dir, const tmp_dir &d)
{
    std::string f = d.file("names.tmp");
    run("find " + sq(dir) + " -mindepth 1 -maxdepth 1 -printf '%f\\0' > " + sq(f));
    std::string raw = read_file(f);
    unlink(f.c_str());
    std::vector<std::string> names;
    for (size_t p = 0, q; (q = raw.find('\0', p)) != std::string::npos; p = q + 1)
        names.push_back(raw.substr(p, q - p));
    std::sort(names.begin(), names.end());
    return names;
}

} // namespace

TEST_F(qd_client, directories_stat_and_facts_match_coreutils)
{
    yxd_cli *cli = session();
    ASSERT_NE(cli, nullptr);
    std::string dir = env.s.d.file("tree");
    run("mkdir -p " + sq(dir + "/sub") + " && printf hello > " + sq(dir + "/a.txt") +
        " && ln -s a.txt " + sq(dir + "/ln") + " && ln -s \"$(printf 'tar\\tget')\" " +
        sq(dir + "/tl") + " && touch " + sq(dir + "/tab\tname") + " " + sq(dir + "/lf\nname") +
        " " + sq(dir + "/back\\slash"));

    yxd_cli_dir *d = yxd_cli_opendir_simple(cli, dir.c_str());
    ASSERT_NE(d, nullptr) << errp_str(&env.e);
    std::vector<std::string> names;
    while (os_dirent *e = yxd_cli_readdir(d)) {
        names.push_back(e->name);
        if (names.back() == "tl") {
            EXPECT_STREQ(e->link, "tar\tget");
        }
        if (names.back() == "sub") {
            EXPECT_TRUE(os_dirent_is_dir(e));
        }
        if (names.back() == "a.txt") {
            EXPECT_EQ(stat_fields(e->stat),
                      run("stat -c " + std::string(STAT_FMT) + " " + sq(dir + "/a.txt")));
        }
    }
    EXPECT_EQ(env.e.code, 0) << errp_str(&env.e);
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, find_names(dir, env.s.d));
    EXPECT_EQ(yxd_cli_closedir(d), 0);

    // stat follows the link, lstat does not, fstat is the open file's.
    os_file_stat st{};
    ASSERT_EQ(yxd_cli_stat(cli, (dir + "/ln").c_str(), &st), 0) << errp_str(&env.e);
    EXPECT_EQ(stat_fields(st), run("stat -L -c " + std::string(STAT_FMT) + " " + sq(dir + "/ln")));
    ASSERT_EQ(yxd_cli_lstat(cli, (dir + "/ln").c_str(), &st), 0) << errp_str(&env.e);
    EXPECT_EQ(stat_fields(st), run("stat -c " + std::string(STAT_FMT) + " " + sq(dir + "/ln")));
    EXPECT_EQ(st.type, OS_FT_LINK);
    yxd_cli_handle *h = yxd_cli_open(cli, (dir + "/a.txt").c_str(), 1);
    ASSERT_NE(h, nullptr) << errp_str(&env.e);
    ASSERT_EQ(yxd_cli_fstat(h, &st), 0) << errp_str(&env.e);
    EXPECT_EQ(stat_fields(st), run("stat -c " + std::string(STAT_FMT) + " " + sq(dir + "/a.txt")));
    EXPECT_EQ(yxd_cli_stat(cli, (dir + "/missing").c_str(), &st), -1);
    EXPECT_NE(env.e.code, 0);

    // A listing of many buffers: the block size is cut so that 5000
    // entries need several refills.
    std::string big = env.s.d.file("big");
    run("mkdir " + sq(big) + " && cd " + sq(big) + " && seq -f 'entry-%05g' 5000 | xargs touch");
    cli->block_size = 0x10000;
    d = yxd_cli_opendir_simple(cli, big.c_str());
    ASSERT_NE(d, nullptr) << errp_str(&env.e);
    names.clear();
    while (os_dirent *e = yxd_cli_readdir(d))
        names.push_back(e->name);
    EXPECT_EQ(env.e.code, 0) << errp_str(&env.e);
    EXPECT_EQ(yxd_cli_dir_count(d), 5002u); // "." and ".." are positions too
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, find_names(big, env.s.d));
    // Closing the session closes the open directory too.

    yxd_cli_statfs_info vi{};
    ASSERT_EQ(yxd_cli_statfs(cli, dir.c_str(), &vi), 0) << errp_str(&env.e);
    EXPECT_EQ(std::to_string(vi.total_bytes),
              run("echo $(( $(stat -f -c '%b * %S' " + sq(dir) + ") ))"));
    EXPECT_LE(vi.avail_bytes, vi.total_bytes);

    char info[4096];
    ASSERT_EQ(yxd_cli_info(cli, info, sizeof info), 0);
    EXPECT_NE(std::string(info).find("1.8.16.2"), std::string::npos) << info;
    ASSERT_NE(yxd_cli_log_path(cli), nullptr);
    EXPECT_STREQ(yxd_cli_log_path(cli), cli->log_file);
    EXPECT_EQ(yxd_cli_exit(cli), 0);
}

TEST_F(qd_client, pattern_writes_times_and_closing_with_attributes)
{
    yxd_cli *cli = session();
    ASSERT_NE(cli, nullptr);
    std::string path = env.s.d.file("pat.bin");
    yxd_cli_handle *h = yxd_cli_open(cli, path.c_str(), 0x8 | 0x4);
    ASSERT_NE(h, nullptr) << errp_str(&env.e);
    ASSERT_EQ(yxd_cli_pwritex_init(h, 0xab, 65536), 0) << errp_str(&env.e);
    ASSERT_EQ(yxd_cli_pwritex(h, 0xab, 1 << 20, 4096), 1 << 20) << errp_str(&env.e);
    EXPECT_EQ(run("stat -c %s " + sq(path)), std::to_string((1 << 20) + 4096));
    EXPECT_EQ(run("tail -c +4097 " + sq(path) + " | tr -d '\\253' | wc -c"), "0");
    EXPECT_EQ(run("head -c 4096 " + sq(path) + " | tr -d '\\0' | wc -c"), "0");

    os_file_times t{{1000000001, 5}, {1000000002, 6}, {0, 0}};
    ASSERT_EQ(yxd_cli_futime(h, &t), 0) << errp_str(&env.e);
    EXPECT_EQ(run("stat -c '%X %Y' " + sq(path)), "1000000001 1000000002");
    os_file_stat st{};
    ASSERT_EQ(yxd_cli_fstat(h, &st), 0) << errp_str(&env.e);
    EXPECT_EQ(st.mtime.sec, 1000000002);
    EXPECT_EQ(st.mtime.nsec, 6u);

    // Closing with a record: the server closes the file and applies it.
    os_file_setstat r{};
    r.type = OS_FT_FILE;
    r.mode = 0100600;
    r.uid = getuid();
    r.gid = getgid();
    r.mtime = 1200000000;
    r.atime = 1200000001;
    EXPECT_EQ(yxd_cli_close_stat(h, &r), 0) << errp_str(&env.e);
    EXPECT_EQ(cli->handles.size(), 0u);
    EXPECT_EQ(run("stat -c '%a %Y' " + sq(path)), "600 1200000000");
    EXPECT_EQ(yxd_cli_exit(cli), 0);
}

TEST_F(qd_client, path_answers_match_the_tools)
{
    yxd_cli *cli = session();
    ASSERT_NE(cli, nullptr);
    std::string dir = env.s.d.file("answers");
    std::string f = dir + "/data.bin", ln = dir + "/link";
    run("mkdir " + sq(dir) + " && head -c 3000017 /dev/urandom > " + sq(f) +
        " && ln -s 'some where/x' " + sq(ln));

    // CRC-32 of the whole file, against python3's zlib.
    uint32_t crc = 0;
    ASSERT_EQ(yxd_cli_get_crc32(cli, f.c_str(), &crc), 0) << errp_str(&env.e);
    EXPECT_EQ(std::to_string(crc),
              run(py3() + " -c 'import sys, zlib; print(zlib.crc32(open(sys.argv[1], \"rb\")"
                          ".read()))' " + sq(f)));

    char text[4096];
    int32_t n = yxd_cli_readlink(cli, ln.c_str(), text, sizeof text);
    ASSERT_GT(n, 0) << errp_str(&env.e);
    EXPECT_STREQ(text, run("readlink " + sq(ln)).c_str());
    EXPECT_EQ(yxd_cli_readlink(cli, f.c_str(), text, sizeof text), -1);

    // statvfs in its field order; the free counts move on a shared disk.
    uint64_t v[11];
    ASSERT_EQ(yxd_cli_statvfs(cli, dir.c_str(), v), 0) << errp_str(&env.e);
    std::string want = run(py3() + " -c 'import os, sys; s = os.statvfs(sys.argv[1]); print(*(s.f_bsize, "
                                   "s.f_frsize, s.f_blocks, s.f_bfree, s.f_bavail, s.f_files, "
                                   "s.f_ffree, s.f_favail, s.f_fsid, s.f_flag, s.f_namemax))' " +
                           sq(dir));
    std::istringstream in(want);
    for (int i = 0; i < 11; i++) {
        unsigned long long w = 0;
        in >> w;
        SCOPED_TRACE(i);
        if (i == 3 || i == 4 || i == 6 || i == 7) {
            uint64_t total = i < 6 ? v[2] : v[5];
            EXPECT_LE(v[i] > w ? v[i] - w : w - v[i], total / 100 + 1000);
        } else {
            EXPECT_EQ(v[i], w);
        }
    }

    // Extended attributes both ways, where the file system keeps them.
    if (system(("setfattr -n user.probe -v 1 " + sq(f) + " 2>/dev/null").c_str()) != 0) {
        yxd_cli_exit(cli);
        GTEST_SKIP() << "the test folder's file system keeps no user attributes";
    }
    const std::string value("v\0al\xff", 5);
    ASSERT_EQ(yxd_cli_lsetxattr(cli, f.c_str(), "user.mine", value.data(), value.size(), 0), 0)
        << errp_str(&env.e);
    EXPECT_EQ(run("getfattr --only-values -n user.mine " + sq(f) + " | od -An -tx1 | tr -d ' \\n'"),
              "7600616cff");
    run("setfattr -n user.theirs -v hello " + sq(f));
    char val[64] = {};
    EXPECT_EQ(yxd_cli_lgetxattr(cli, f.c_str(), "user.theirs", val, sizeof val), 5)
        << errp_str(&env.e);
    EXPECT_EQ(std::string(val, 5), "hello");
    n = yxd_cli_llsxattr(cli, f.c_str(), text, sizeof text);
    ASSERT_GT(n, 0) << errp_str(&env.e);
    std::vector<std::string> names;
    for (int32_t p = 0; p < n; p += static_cast<int32_t>(strlen(text + p)) + 1)
        if (strncmp(text + p, "user.", 5) == 0) names.emplace_back(text + p);
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"user.mine", "user.probe", "user.theirs"}));
    EXPECT_EQ(yxd_cli_lrmxattr(cli, f.c_str(), "user.mine"), 0) << errp_str(&env.e);
    EXPECT_EQ(run("getfattr --absolute-names -d " + sq(f) + " | grep -c user.mine || true"), "0");
    EXPECT_EQ(yxd_cli_lgetxattr(cli, f.c_str(), "user.mine", val, sizeof val), -1);
    EXPECT_EQ(yxd_cli_exit(cli), 0);
}

TEST_F(qd_client, seekdir_moves_the_listing_and_refills)
{
    yxd_cli *cli = session();
    ASSERT_NE(cli, nullptr);
    std::string dir = env.s.d.file("many");
    run("mkdir " + sq(dir) + " && cd " + sq(dir) + " && seq -f 'n%03g' 300 | xargs touch");
    std::vector<std::string> all;
    yxd_cli_dir *d = yxd_cli_opendir_simple(cli, dir.c_str());
    ASSERT_NE(d, nullptr) << errp_str(&env.e);
    while (os_dirent *e = yxd_cli_readdir(d))
        all.push_back(e->name);
    ASSERT_EQ(all.size(), 300u);
    EXPECT_EQ(yxd_cli_dir_count(d), 302u);
    EXPECT_EQ(yxd_cli_closedir(d), 0);
    // A listing checkpointed after k entries and resumed by a new listing
    // that seeks to the count: every entry once, in the server's order,
    // wherever "." and ".." fell. Seeks also go back in a listing.
    for (size_t k :
         {size_t(0), size_t(1), size_t(2), size_t(3), size_t(150), size_t(299), size_t(300)}) {
        SCOPED_TRACE(k);
        std::vector<std::string> got;
        d = yxd_cli_opendir_simple(cli, dir.c_str());
        ASSERT_NE(d, nullptr) << errp_str(&env.e);
        while (got.size() < k) {
            os_dirent *e = yxd_cli_readdir(d);
            ASSERT_NE(e, nullptr) << errp_str(&env.e);
            got.push_back(e->name);
        }
        uint64_t pos = yxd_cli_dir_count(d);
        EXPECT_EQ(yxd_cli_closedir(d), 0);
        d = yxd_cli_opendir_simple(cli, dir.c_str());
        ASSERT_NE(d, nullptr) << errp_str(&env.e);
        for (int again = 0; again < 2; ++again) {
            ASSERT_EQ(yxd_cli_seekdir(d, pos), 0) << errp_str(&env.e);
            EXPECT_EQ(yxd_cli_dir_count(d), pos);
            std::vector<std::string> rest = got;
            while (os_dirent *e = yxd_cli_readdir(d))
                rest.push_back(e->name);
            EXPECT_EQ(env.e.code, 0) << errp_str(&env.e);
            EXPECT_EQ(rest, all);
            EXPECT_EQ(yxd_cli_dir_count(d), 302u);
        }
        EXPECT_EQ(yxd_cli_closedir(d), 0);
    }
    EXPECT_EQ(yxd_cli_exit(cli), 0);
}
