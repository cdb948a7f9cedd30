// Write caches checked against peers: python3 struct reads the cache file,
// dd and sha256sum read the base, python3 zlib names the default cache.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "common/tmp_files.h"
#include "common/shell_out.h"
#include "libpal/os/open_flags.h"
#include "libyxi/yxi_fcache.h"
#include "libyxi/yxi_vol.h"

namespace
{

constexpr uint32_t MIB = 1 << 20;

std::string pattern(size_t n, uint32_t seed)
{
    std::string s(n, '\0');
    uint32_t x = seed * 2654435761u + 1;
    for (auto &c : s) {
        x ^= x << 13, x ^= x >> 17, x ^= x << 5;
        c = char(x);
    }
    return s;
}

int32_t allow_only(void *ctx, const char *path, uint32_t, char *, size_t, errp *e)
{
    const auto *dir = static_cast<const std::string *>(ctx);
    std::string p = std::filesystem::path(path).lexically_normal().string();
    if (p.compare(0, dir->size() + 1, *dir + "/") == 0) return 0;
    ERRP_SET(e, -10, "Permission denied (blocked by rule)");
    return -10;
}

// A base image and the write-cache directory (YX_CACHE) in a fresh
// temporary directory.
struct cache_env {
    tmp_dir dir;
    std::string base, cache_dir, data;
    errp e{};
    explicit cache_env(size_t base_bytes = 3 * MIB + MIB / 2)
    {
        base = dir.file("base.img");
        cache_dir = dir.file("cache");
        data = pattern(base_bytes, 1);
        write_file(base, data);
        setenv("YX_CACHE", cache_dir.c_str(), 1);
    }
    yxi_vol *open(const std::string &name, uint32_t flags = PL_OF_RW,
                  yxi_path_check_fn check = nullptr, void *ctx = nullptr)
    {
        errp_reset(&e);
        // A remote user's open names its account.
        return yxi_open(name.c_str(), flags, nullptr, &e, name.c_str(), check, ctx,
                        check ? "tester" : nullptr);
    }
    std::string read_all(yxi_vol *v)
    {
        std::string s(yxi_size(v), '\0');
        EXPECT_EQ(int64_t(s.size()), yxi_pread(v, s.data(), s.size(), 0));
        return s;
    }
};

std::string sha(const std::string &path)
{
    return shell_out("sha256sum " + path + " | cut -c1-64");
}

} // namespace

TEST(yxi_fcache, writes_go_to_the_cache_file_and_the_base_stays)
{
    cache_env env;
    const std::string base_sha = sha(env.base);
    yxi_vol *v = env.open(env.base + "?wcache=c1.cache");
    ASSERT_NE(nullptr, v) << errp_str(&env.e);
    EXPECT_EQ(env.data.size(), yxi_size(v));
    EXPECT_EQ(512u, yxi_sector_size(v));
    std::string want = env.data;
    // One sector into block 3 (the last, partial block) first.
    const std::string one = pattern(512, 2);
    ASSERT_EQ(512, yxi_pwrite(v, one.data(), 512, 3 * MIB + 1024));
    want.replace(3 * MIB + 1024, 512, one);
    const std::string c1 = env.cache_dir + "/c1.cache";
    const uint64_t count = 4;
    EXPECT_EQ("YXI0 1 0 512 1048576 " + std::to_string(env.data.size()) + " " +
                  std::to_string(24 + 8 * count) + "\n",
              shell_out("python3 -c \"import struct,sys;d=open(sys.argv[1],'rb').read();"
                        "h=struct.unpack('<4sHHIIQ',d[:24]);m=struct.unpack('<4Q',d[24:56]);"
                        "print(h[0].decode(),*h[1:],m[3])\" " +
                        c1));
    // The rest of block 3 is the base's, byte for byte as dd reads it, and
    // the copy takes a whole block.
    std::string from_dd = shell_out("dd if=" + env.base + " bs=1M skip=3 status=none");
    ASSERT_EQ(size_t(MIB / 2), from_dd.size());
    from_dd.replace(1024, 512, one);
    EXPECT_EQ(from_dd, read_file(c1).substr(24 + 8 * count, MIB / 2));
    EXPECT_EQ(24 + 8 * count + MIB, std::filesystem::file_size(c1));
    // A whole block, a write across two blocks, and one at a byte offset
    // inside a cached block.
    const std::string whole = pattern(MIB, 3), across = pattern(MIB, 4), tail = pattern(4096, 5);
    ASSERT_EQ(int64_t(MIB), yxi_pwrite(v, whole.data(), MIB, 0));
    want.replace(0, MIB, whole);
    ASSERT_EQ(int64_t(MIB), yxi_pwrite(v, across.data(), MIB, MIB + MIB / 2));
    want.replace(MIB + MIB / 2, MIB, across);
    ASSERT_EQ(4096, yxi_pwrite(v, tail.data(), 4096, 3 * MIB + 8192));
    want.replace(3 * MIB + 8192, 4096, tail);
    EXPECT_EQ(want, env.read_all(v));
    EXPECT_EQ(0, yxi_sync(v));
    yxi_close(v);
    EXPECT_EQ(base_sha, sha(env.base));
    // The project beside the cache reopens the cached volume.
    const std::string proj = env.cache_dir + "/c1.yxi";
    EXPECT_EQ("[base]\ntype=cache_wfile\n\n[cache_wfile]\nraw_file=" + env.base +
                  "\ncache_file=c1.cache\n",
              read_file(proj));
    for (const std::string &f : {proj, c1}) {
        struct stat st {};
        ASSERT_EQ(0, stat(f.c_str(), &st));
        EXPECT_EQ(0600u, st.st_mode & 0777) << f;
    }
    v = env.open(proj, PL_OF_RO);
    ASSERT_NE(nullptr, v) << errp_str(&env.e);
    EXPECT_EQ(want, env.read_all(v));
    yxi_close(v);
}

TEST(yxi_fcache, memory_caches_leave_nothing_behind)
{
    cache_env env(2 * MIB);
    yxi_vol *v = env.open(env.base + "?wcache=memory");
    ASSERT_NE(nullptr, v) << errp_str(&env.e);
    const std::string w = pattern(1024, 7);
    ASSERT_EQ(1024, yxi_pwrite(v, w.data(), 1024, MIB - 512));
    std::string want = env.data;
    want.replace(MIB - 512, 1024, w);
    EXPECT_EQ(want, env.read_all(v));
    EXPECT_EQ(0, yxi_sync(v));
    yxi_close(v);
    // Past the cap, a write that needs a new block finds the disk full.
    v = env.open(env.base + "?wcache=memory");
    ASSERT_NE(nullptr, v);
    EXPECT_EQ(env.data, env.read_all(v));
    libfcache_set_mem_cap(static_cast<yxi_fcache *>(v->h), MIB);
    ASSERT_EQ(512, yxi_pwrite(v, w.data(), 512, 0));
    EXPECT_EQ(-1, yxi_pwrite(v, w.data(), 512, MIB));
    EXPECT_EQ(-152, env.e.code);
    yxi_close(v);
    EXPECT_FALSE(std::filesystem::exists(env.cache_dir));
    EXPECT_EQ(env.data, read_file(env.base));
}

TEST(yxi_fcache, reads_fill_the_cache_up_to_the_limit)
{
    cache_env env(4 * MIB);
    yxi_vol *v = env.open(env.base + "?wcache=r.cache&wcache_read=1&wcache_max_size=2M");
    ASSERT_NE(nullptr, v) << errp_str(&env.e);
    std::string got(3 * MIB, '\0');
    ASSERT_EQ(int64_t(got.size()), yxi_pread(v, got.data(), got.size(), 0));
    EXPECT_EQ(env.data.substr(0, 3 * MIB), got);
    yxi_close(v);
    const std::string r = env.cache_dir + "/r.cache";
    EXPECT_EQ("True True False False\n",
              shell_out("python3 -c \"import struct,sys;d=open(sys.argv[1],'rb').read();"
                        "print(*[e!=0 for e in struct.unpack('<4Q',d[24:56])])\" " +
                        r));
    EXPECT_EQ(24 + 32 + 2 * MIB, std::filesystem::file_size(r));
    // A read-only open reads the cache but adds nothing to it, and a cache
    // file that does not exist stays absent.
    v = env.open(env.base + "?wcache=r.cache&wcache_read=1", PL_OF_RO);
    ASSERT_NE(nullptr, v) << errp_str(&env.e);
    EXPECT_EQ(env.data, env.read_all(v));
    EXPECT_EQ(0, yxi_sync(v));
    EXPECT_EQ(-1, yxi_pwrite(v, got.data(), 512, 0));
    yxi_close(v);
    EXPECT_EQ(24 + 32 + 2 * MIB, std::filesystem::file_size(r));
    v = env.open(env.base + "?wcache=none.cache&wcache_read=1", PL_OF_RO);
    ASSERT_NE(nullptr, v) << errp_str(&env.e);
    EXPECT_EQ(env.data, env.read_all(v));
    EXPECT_EQ(0, yxi_sync(v));
    yxi_close(v);
    EXPECT_FALSE(std::filesystem::exists(env.cache_dir + "/none.cache"));
}

TEST(yxi_fcache, default_names_follow_zlib)
{
    cache_env env(MIB);
    const std::string name = env.base + "?wcache=";
    yxi_vol *v = env.open(name);
    ASSERT_NE(nullptr, v) << errp_str(&env.e);
    yxi_close(v);
    const std::string want =
        shell_out("python3 -c \"import "
                  "zlib,sys;print('%x.cache'%zlib.crc32(sys.argv[1].encode()),end='')\" '" +
                  name + "'");
    EXPECT_TRUE(std::filesystem::exists(env.cache_dir + "/" + want)) << want;
}

// Big-endian cache files, as another host may have written them.
TEST(yxi_fcache, big_endian_files_read_and_write_in_their_order)
{
    cache_env env(2 * MIB);
    const std::string c = env.cache_dir + "/be.cache";
    std::filesystem::create_directories(env.cache_dir);
    const std::string blk = pattern(MIB, 9);
    write_file(env.dir.file("blk"), blk);
    shell_out("python3 -c \"import struct,sys;b=open(sys.argv[2],'rb').read();"
              "open(sys.argv[1],'wb').write(b'YXI1'+struct.pack('>HHIIQQQ',1,0,512,1<<20,2<<20,0,"
              "40)+b)\" " +
              c + " " + env.dir.file("blk"));
    yxi_vol *v = env.open(env.base + "?wcache=be.cache");
    ASSERT_NE(nullptr, v) << errp_str(&env.e);
    EXPECT_EQ(env.data.substr(0, MIB) + blk, env.read_all(v));
    ASSERT_EQ(512, yxi_pwrite(v, blk.data(), 512, 0));
    yxi_close(v);
    EXPECT_EQ(std::to_string(40 + MIB) + " 40\n",
              shell_out("python3 -c \"import struct,sys;d=open(sys.argv[1],'rb').read();"
                        "print(*struct.unpack('>2Q',d[24:40]))\" " +
                        c));
}

TEST(yxi_fcache, bad_requests_and_damaged_files_are_refused)
{
    cache_env env(2 * MIB);
    yxi_vol *v = env.open(env.base + "?wcache=c.cache");
    ASSERT_NE(nullptr, v) << errp_str(&env.e);
    char buf[1024] = {};
    EXPECT_EQ(-1, yxi_pwrite(v, buf, 512, 100));
    EXPECT_EQ(-2, env.e.code);
    EXPECT_EQ(-1, yxi_pread(v, buf, 100, 0));
    EXPECT_EQ(-1, yxi_pread(v, buf, 1024, 2 * MIB - 512));
    EXPECT_EQ(-2, env.e.code);
    ASSERT_EQ(512, yxi_pwrite(v, buf, 512, 0));
    yxi_close(v);
    // The same cache over a base of another size.
    write_file(env.dir.file("other.img"), pattern(3 * MIB, 2));
    EXPECT_EQ(nullptr, env.open(env.dir.file("other.img") + "?wcache=c.cache"));
    EXPECT_EQ(-11, env.e.code);
    EXPECT_NE(nullptr, strstr(errp_str(&env.e), "mismatch file_size"));

    // Headers and maps (2 blocks; the map ends at 40; one block cached at
    // 40 unless an entry says otherwise), each written by python3 struct.
    struct damaged {
        const char *what;
        const char *head; // magic, sector size, block size, base size
        const char *map;
        long file_size;
        int32_t code;
    } cases[] = {
        {"magic", "b'YXIX',512,1<<20,2<<20", "0,40", 40 + MIB, -3},
        {"block size 0", "b'YXI0',512,0,2<<20", "0,40", 40 + MIB, -147},
        {"sector size 0", "b'YXI0',0,1<<20,2<<20", "0,40", 40 + MIB, -147},
        {"sector size 256", "b'YXI0',256,1<<20,2<<20", "0,40", 40 + MIB, -147},
        {"block not a sector multiple", "b'YXI0',512,1000,2<<20", "0,40", 40 + MIB, -147},
        {"block of 128 MiB", "b'YXI0',512,128<<20,2<<20", "0,40", 40 + MIB, -147},
        {"map past the file", "b'YXI0',512,1<<20,2<<20", "0,40", 30, -147},
        {"entry in the header", "b'YXI0',512,1<<20,2<<20", "0,8", 40 + MIB, -147},
        {"entry in the map", "b'YXI0',512,1<<20,2<<20", "0,32", 40 + MIB, -147},
        {"entry off the block grid", "b'YXI0',512,1<<20,2<<20", "0,4136", 40 + 2 * MIB, -147},
        {"entry past the end", "b'YXI0',512,1<<20,2<<20", "0,40+(1<<20)", 40 + MIB, -147},
        {"short head", "b'YXI0',512,1<<20,2<<20", "0,40", 20, -147},
    };
    const std::string c = env.cache_dir + "/d.cache";
    for (const damaged &d : cases) {
        shell_out(std::string("python3 -c \"import struct,sys;"
                              "m,s,b,n=") +
                  d.head + ";d=m+struct.pack('<HHIIQ',1,0,s,b,n)+struct.pack('<2Q'," + d.map +
                  ");d=(d+bytes(" + std::to_string(d.file_size) + "))[:" +
                  std::to_string(d.file_size) + "];open(sys.argv[1],'wb').write(d)\" " + c);
        ASSERT_EQ(d.file_size, long(std::filesystem::file_size(c))) << d.what;
        EXPECT_EQ(nullptr, env.open(env.base + "?wcache=d.cache")) << d.what;
        EXPECT_EQ(d.code, env.e.code) << d.what << ": " << errp_str(&env.e);
    }
}

// A remote user confined to one directory names paths only there, and a
// wcache value is a plain name in the write-cache directory.
TEST(yxi_fcache, remote_users_stay_inside_their_rules)
{
    cache_env env(MIB);
    const std::string allowed = env.dir.str();
    auto *ctx = const_cast<std::string *>(&allowed);
    const tmp_dir outside;
    write_file(outside.file("secret.img"), pattern(MIB, 3));
    std::filesystem::create_directories(env.cache_dir);
    const char *values[] = {"a/b.cache", "..", "..x.cache", "%25HOME%25.cache", "/tmp/x.cache",
                            "a\\b.cache"};
    for (const char *val : values) {
        EXPECT_EQ(nullptr, env.open(env.base + "?wcache=" + val, PL_OF_RW, allow_only, ctx))
            << val;
        EXPECT_EQ(-10, env.e.code) << val;
        EXPECT_STREQ("Permission denied (blocked by rule)", errp_str(&env.e)) << val;
    }
    EXPECT_TRUE(std::filesystem::is_empty(env.cache_dir));
    const struct {
        const char *raw, *cache;
    } projects[] = {
        {"../OUT/secret.img", "p.cache"},
        {"base.img", "../OUT/p.cache"},
        {"OUTABS/secret.img", "p.cache"},
    };
    for (const auto &p : projects) {
        auto fix = [&](std::string s) {
            for (const auto &[from, to] :
                 {std::pair<std::string, std::string>{"../OUT", std::filesystem::relative(
                                                                     outside.str(), allowed)
                                                                     .string()},
                  {"OUTABS", outside.str()}}) {
                const size_t at = s.find(from);
                if (at != std::string::npos) s.replace(at, from.size(), to);
            }
            return s;
        };
        const std::string proj = env.dir.file("p.yxi");
        write_file(proj, "[base]\ntype=cache_wfile\n\n[cache_wfile]\nraw_file=" + fix(p.raw) +
                             "\ncache_file=" + fix(p.cache) + "\n");
        EXPECT_EQ(nullptr, env.open(proj, PL_OF_RW, allow_only, ctx)) << p.raw << " " << p.cache;
        EXPECT_EQ(-10, env.e.code) << p.raw << " " << p.cache;
    }
    EXPECT_EQ(1, std::distance(std::filesystem::directory_iterator(outside.p), {}));
    // Relative names resolve beside the project, whatever the working
    // directory.
    std::filesystem::create_directories(env.dir.file("sub"));
    const std::string proj = env.dir.file("sub/q.yxi");
    write_file(proj, "[base]\ntype=cache_wfile\n\n[cache_wfile]\nraw_file=../base.img\ncache_file=q.cache\n");
    yxi_vol *v = env.open(proj, PL_OF_RW, allow_only, ctx);
    ASSERT_NE(nullptr, v) << errp_str(&env.e);
    ASSERT_EQ(512, yxi_pwrite(v, env.data.data() + 512, 512, 0));
    yxi_close(v);
    EXPECT_TRUE(std::filesystem::exists(env.dir.file("sub/q.cache")));
    v = env.open(env.base + "?wcache=plain.cache", PL_OF_RW, allow_only, ctx);
    ASSERT_NE(nullptr, v) << errp_str(&env.e);
    yxi_close(v);
}

// The cipher keys stay with the volume: the base is opened plain and the
// project stores neither the key nor a password.
TEST(yxi_fcache, keys_stay_out_of_the_base_and_the_project)
{
    cache_env env(MIB);
    yxi_vol *v = env.open(env.base + "?alg=aes&key=s3cret&flags=rw&wcache=k.cache");
    ASSERT_NE(nullptr, v) << errp_str(&env.e);
    ASSERT_EQ(512, yxi_pwrite(v, env.data.data() + 512, 512, 0));
    yxi_close(v);
    const std::string proj = read_file(env.cache_dir + "/k.yxi");
    EXPECT_EQ(std::string::npos, proj.find("s3cret")) << proj;
    EXPECT_EQ(std::string::npos, proj.find("alg")) << proj;
    EXPECT_EQ(std::string::npos, proj.find("flags")) << proj;
}
