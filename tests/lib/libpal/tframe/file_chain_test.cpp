#include "libpal/tframe/file_chain.h"

#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "../hash/hash_peer.h"
#include "common/clock_scope.h"
#include "common/log_capture.h"
#include "libpal/memory/mem.h"
#include "libpal/memory/mem_diff.h"
#include "libpal/os/open_flags.h"
#include "libpal/os/os_file.h"

using namespace hash_test;

namespace
{

int32_t os_pread(void *h, void *buf, uint32_t len, int64_t off)
{
    return os_file_pread(static_cast<os_file *>(h), buf, len, off);
}

int32_t os_pwrite(void *h, const void *buf, uint32_t len, int64_t off)
{
    return os_file_pwrit(static_cast<os_file *>(h), buf, len, off);
}

void os_vperror(void *h, errp *e)
{
    os_file_last_vperror(static_cast<os_file *>(h), e);
}

const file_chain_ops OS_OPS = {os_pread, os_pwrite, os_vperror};

// Operations on memory that count what they are asked to do.
struct counted {
    std::vector<uint8_t> data;
    std::vector<std::pair<int64_t, uint32_t>> reads, writes;
};

int32_t mem_pread(void *h, void *buf, uint32_t len, int64_t off)
{
    auto *c = static_cast<counted *>(h);
    c->reads.emplace_back(off, len);
    if (uint64_t(off) >= c->data.size()) return 0;
    const size_t n = std::min<size_t>(len, c->data.size() - size_t(off));
    memcpy(buf, c->data.data() + off, n);
    return int32_t(n);
}

int32_t mem_pwrite(void *h, const void *buf, uint32_t len, int64_t off)
{
    auto *c = static_cast<counted *>(h);
    c->writes.emplace_back(off, len);
    if (c->data.size() < uint64_t(off) + len) c->data.resize(size_t(off) + len);
    memcpy(c->data.data() + off, buf, len);
    return int32_t(len);
}

void mem_vperror(void *, errp *e)
{
    ERRP_SET(e, VERR_IO_ERROR, "memory handle failed");
}

const file_chain_ops MEM_OPS = {mem_pread, mem_pwrite, mem_vperror};

std::vector<uint8_t> unhex(const std::string &h)
{
    std::vector<uint8_t> out;
    for (size_t i = 0; i + 1 < h.size(); i += 2)
        out.push_back(uint8_t(std::stoi(h.substr(i, 2), nullptr, 16)));
    return out;
}

// Builds requests and their expected replies from the file's bytes with
// python3's struct: each output line is "request-hex reply-hex".
const char *ORACLE = R"(
import struct, sys
data = open(sys.argv[1], 'rb').read()
def read_req(base, entries):
    req = struct.pack('<q', base) + b''.join(struct.pack('<iI', o, l) for o, l in entries)
    rep = b''
    for o, l in entries:
        a = base + o
        piece = data[a:a + l]
        rep += struct.pack('<I', len(piece)) + piece
        if len(piece) < l:
            break
    return req, rep
for base, entries in [(0, [(0, 100), (9950, 100), (20000, 10)]),
                      (5000, [(-4096, 4096), (-1, 2), (4999, 1)]),
                      (10000, [(-10000, 1)]),
                      (7, [])]:
    req, rep = read_req(base, entries)
    print(req.hex(), rep.hex() or '-')
)";

} // namespace

// Read requests served on a 10000-byte file equal python's replies.
TEST(file_chain, read_requests_match_struct_oracle)
{
    temp_dir dir;
    const std::string path = dir.file("f");
    write_file(path, random_bytes(10000, 1));
    write_file(dir.file("oracle.py"), std::vector<uint8_t>(ORACLE, ORACLE + strlen(ORACLE)));
    const std::string out = run(std::string(PYTHON) + " " + dir.file("oracle.py") + " " + path);
    os_file *f = os_file_open(path.c_str(), PL_OF_RO);
    ASSERT_NE(f, nullptr);
    size_t pos = 0, cases = 0;
    while (pos < out.size()) {
        size_t nl = out.find('\n', pos);
        const std::string line = out.substr(pos, nl - pos);
        pos = nl + 1;
        const auto req = unhex(line.substr(0, line.find(' ')));
        const std::string rep_hex = line.substr(line.find(' ') + 1);
        const auto want = rep_hex == "-" ? std::vector<uint8_t>() : unhex(rep_hex);
        std::vector<uint8_t> reply(4 + 100 + 4 + 100 + 4 + 10 + 4096 + 8);
        errp e{};
        const int32_t n = file_chain_cpread_buf(f, &OS_OPS, req.data(), uint32_t(req.size()),
                                                reply.data(), uint32_t(reply.size()), &e);
        ASSERT_EQ(n, int32_t(want.size())) << line << " " << e.msg;
        EXPECT_EQ(std::vector<uint8_t>(reply.begin(), reply.begin() + n), want);
        cases++;
    }
    EXPECT_EQ(cases, 4u);
    // The first case in numbers: 4 + 100, then 4 + 50, then nothing.
    uint8_t req[8 + 24] = {};
    const int32_t ent[6] = {0, 100, 9950, 100, 20000, 10};
    memcpy(req + 8, ent, sizeof ent);
    std::vector<uint8_t> reply(1000);
    EXPECT_EQ(file_chain_cpread_buf(f, &OS_OPS, req, sizeof req, reply.data(), 1000, nullptr),
              4 + 100 + 4 + 50);
    os_file_close(f);
}

// Requests a peer could send to do harm: each fails with -1 and a message,
// never writes past the reply buffer, and nothing after the bad entry runs.
TEST(file_chain, hostile_requests_fail_cleanly)
{
    counted c;
    c.data = random_bytes(10000, 2);
    auto entry = [](int32_t off, uint32_t len) {
        std::vector<uint8_t> v(8);
        memcpy(v.data(), &off, 4);
        memcpy(v.data() + 4, &len, 4);
        return v;
    };
    auto request = [&](int64_t base, std::vector<std::vector<uint8_t>> entries) {
        std::vector<uint8_t> r(8);
        memcpy(r.data(), &base, 8);
        for (auto &e : entries)
            r.insert(r.end(), e.begin(), e.end());
        return r;
    };
    std::vector<uint8_t> data10(10, 0x5A);
    auto wentry = [&](int32_t off, uint32_t len, size_t real) {
        auto v = entry(off, len);
        v.insert(v.end(), data10.begin(), data10.begin() + real);
        return v;
    };
    const struct {
        const char *what;
        bool write;
        std::vector<uint8_t> req;
        uint32_t reply_size;
        size_t ops_before; // operations that ran before the bad entry
    } rows[] = {
        {"length 0xFFFFFFFF", false, request(0, {entry(0, 10), entry(0, 0xFFFFFFFFu), entry(0, 1)}),
         64, 1},
        {"offset below 0", false, request(10, {entry(0, 1), entry(-11, 1), entry(0, 1)}), 64, 1},
        {"offset wraps", false, request(INT64_MAX, {entry(1, 1)}), 64, 0},
        {"remainder of 1", false,
         [&] {
             auto r = request(0, {entry(0, 1)});
             r.push_back(0);
             return r;
         }(),
         64, 1},
        {"remainder of 7", false,
         [&] {
             auto r = request(0, {entry(0, 1)});
             r.resize(r.size() + 7);
             return r;
         }(),
         64, 1},
        {"reply buffer 0", false, request(0, {entry(0, 1)}), 0, 0},
        {"write past the request", true, request(0, {wentry(0, 10, 10), wentry(20, 11, 10)}), 64,
         1},
        {"write length 0xFFFFFFFF", true, request(0, {wentry(0, 0xFFFFFFFFu, 10)}), 64, 0},
        {"write offset below 0", true, request(5, {wentry(-6, 1, 1)}), 64, 0},
        {"write remainder of 3", true,
         [&] {
             auto r = request(0, {wentry(0, 2, 2)});
             r.resize(r.size() + 3);
             return r;
         }(),
         64, 1},
        {"write reply buffer 0", true, request(0, {wentry(0, 1, 1)}), 0, 0},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.what);
        c.reads.clear();
        c.writes.clear();
        // Exactly the stated size on the heap: ASan catches any overrun.
        std::unique_ptr<uint8_t[]> reply(new uint8_t[r.reply_size ? r.reply_size : 1]);
        errp e{};
        const int32_t n =
            r.write ? file_chain_cpwrite_buf(&c, &MEM_OPS, r.req.data(), uint32_t(r.req.size()),
                                             r.reply_size ? reply.get() : nullptr, r.reply_size, &e)
                    : file_chain_cpread_buf(&c, &MEM_OPS, r.req.data(), uint32_t(r.req.size()),
                                            r.reply_size ? reply.get() : nullptr, r.reply_size, &e);
        EXPECT_EQ(n, -1);
        EXPECT_NE(e.msg[0], '\0');
        EXPECT_EQ((r.write ? c.writes : c.reads).size(), r.ops_before);
    }

    errp e{};
    uint8_t reply[64];
    const auto twelve = request(0, {}); // 8 bytes: an empty reply
    EXPECT_EQ(file_chain_cpread_buf(&c, &MEM_OPS, twelve.data(), 8, reply, 64, &e), 0);
    auto req12 = twelve;
    req12.resize(12);
    EXPECT_EQ(file_chain_cpread_buf(&c, &MEM_OPS, req12.data(), 12, reply, 64, &e), -1);
    EXPECT_STREQ(e.msg, "invalid param lbs=4 <8");
    EXPECT_EQ(file_chain_cpread_buf(&c, &MEM_OPS, req12.data(), 7, reply, 64, &e), -1);
    EXPECT_STREQ(e.msg, "invalid param lbs=7 <8");
    // Without operations nothing is served.
    EXPECT_EQ(file_chain_cpread_buf(&c, nullptr, twelve.data(), 8, reply, 64, &e), -1);
    EXPECT_EQ(e.code, VERR_INVALID_PARAMETER);
    EXPECT_EQ(file_chain_cpwrite_buf(&c, nullptr, twelve.data(), 8, reply, 64, &e), -1);
    EXPECT_EQ(e.code, VERR_INVALID_PARAMETER);

    // Three writes with room for two counts: two are written, then -1.
    c.writes.clear();
    const auto w3 = request(100, {wentry(0, 3, 3), wentry(10, 4, 4), wentry(20, 5, 5)});
    uint8_t small[8];
    log_capture cap;
    EXPECT_EQ(file_chain_cpwrite_buf(&c, &MEM_OPS, w3.data(), uint32_t(w3.size()), small, 8, &e),
              -1);
    EXPECT_STREQ(e.msg, "Data may be incorrect");
    EXPECT_TRUE(cap.contains("olen=8 error: Data may be incorrect"));
    ASSERT_EQ(c.writes.size(), 2u);
    EXPECT_EQ(c.writes[1], std::make_pair(int64_t(110), 4u));
    // A failing handle: its error in the record, and the reply stops there.
    c.data.clear();
    auto fail_read = [](void *, void *, uint32_t, int64_t) -> int32_t { return -1; };
    const file_chain_ops failing = {fail_read, mem_pwrite, mem_vperror};
    const auto r1 = request(0, {entry(0, 4)});
    EXPECT_EQ(file_chain_cpread_buf(&c, &failing, r1.data(), uint32_t(r1.size()), reply, 64, &e),
              -1);
    EXPECT_EQ(e.code, VERR_IO_ERROR);
}

TEST(file_chain, rate_limit_holds_the_average)
{
    static uint64_t fake_now;
    static uint64_t slept;
    // The test's clock counts milliseconds; the limiter's sleeps move it on.
    clock_scope clock(pl_clock_source{[] { return fake_now * 1000; }, nullptr,
                                      [](uint64_t us) {
                                          slept += us / 1000;
                                          fake_now += us / 1000;
                                      }});
    rate_limit r;
    // 150 bytes in 1 s at 100 bytes/s: half a second; 300 bytes: two.
    for (auto [bytes, want] : {std::pair<uint64_t, uint64_t>{150, 500}, {300, 2000}, {50, 0}}) {
        fake_now = 1000;
        slept = 0;
        rate_limit_init(&r, 100);
        fake_now += 1000;
        rate_limit_wait(&r, bytes);
        EXPECT_EQ(slept, want) << bytes;
    }
    // 5 MiB of fast pieces at 1 MiB/s: five seconds in all, within 10 %.
    fake_now = 0;
    slept = 0;
    rate_limit_init(&r, 1 << 20);
    for (int i = 0; i < 80; ++i) {
        fake_now += 3; // each piece takes 3 ms
        rate_limit_wait(&r, 64 << 10);
    }
    EXPECT_GE(fake_now, 5000u);
    EXPECT_LE(fake_now, 5500u);
    // No limit: no sleep.
    slept = 0;
    rate_limit_init(&r, 0);
    rate_limit_wait(&r, 1 << 30);
    EXPECT_EQ(slept, 0u);
}

namespace
{

// A remote side served through the serving routines, as a peer would.
struct remote {
    os_file *f;
    int calls = 0;
};

int32_t remote_cpread(void *h, const void *req, uint32_t len, void *reply, uint32_t size)
{
    auto *r = static_cast<remote *>(h);
    r->calls++;
    return file_chain_cpread_buf(r->f, &OS_OPS, req, len, reply, size, nullptr);
}

int32_t remote_cpwrite(void *h, const void *req, uint32_t len, void *reply, uint32_t size)
{
    auto *r = static_cast<remote *>(h);
    r->calls++;
    return file_chain_cpwrite_buf(r->f, &OS_OPS, req, len, reply, size, nullptr);
}

int32_t remote_pread(void *h, void *buf, uint32_t len, int64_t off)
{
    return os_file_pread(static_cast<remote *>(h)->f, buf, len, off);
}

int32_t remote_pwrite(void *h, const void *buf, uint32_t len, int64_t off)
{
    return os_file_pwrit(static_cast<remote *>(h)->f, buf, len, off);
}

int32_t never_read(void *, void *, uint32_t, int64_t)
{
    ADD_FAILURE() << "read in simulate mode";
    return -1;
}

int32_t never_cp(void *, const void *, uint32_t, void *, uint32_t)
{
    ADD_FAILURE() << "chain request in simulate mode";
    return -1;
}

} // namespace

TEST(file_chain, collecting_ranges)
{
    file_chain fc{};
    fc.block_size = 4096;
    ASSERT_EQ(file_chain_sides_new(&fc), 0);
    file_chain_begin(&fc);
    for (auto [o, l] : {std::pair<int32_t, uint32_t>{0, 10}, {10, 5}, {100, 3}, {0, 0}})
        ASSERT_EQ(file_chain_add(&fc, o, l), 0);
    ASSERT_EQ(fc.a->nranges, 2u);
    EXPECT_EQ(fc.a->ranges[0].offset, 100);
    EXPECT_EQ(fc.a->ranges[0].length, 3u);
    EXPECT_EQ(fc.a->ranges[1].offset, 0);
    EXPECT_EQ(fc.a->ranges[1].length, 15u);
    file_chain_end(&fc);
    file_chain_sides_free(&fc);
    file_chain tiny{};
    tiny.block_size = 16;
    EXPECT_EQ(file_chain_sides_new(&tiny), -1);
}

// Scattered ranges copied from a source to a target through chain requests
// and pieces, then read back on side B and compared.
TEST(file_chain, copy_passes_move_exactly_the_ranges)
{
    temp_dir dir;
    const auto src_bytes = random_bytes(300000, 3);
    write_file(dir.file("src"), src_bytes);
    write_file(dir.file("dst"), std::vector<uint8_t>(300000, 0));
    remote src{os_file_open(dir.file("src").c_str(), PL_OF_RO)};
    remote dst{os_file_open(dir.file("dst").c_str(), PL_OF_RW)};
    ASSERT_TRUE(src.f && dst.f);

    std::mt19937 rng(4);
    const int64_t base = 150000;
    std::vector<std::pair<int32_t, uint32_t>> ranges;
    uint64_t total = 0;
    for (int i = 0; i < 300; ++i) { // small ones, apart from each other
        const int32_t off = -140000 + i * 900 + int32_t(rng() % 100);
        const uint32_t len = 1 + rng() % 700;
        ranges.emplace_back(off, len);
        total += len;
    }
    ranges.emplace_back(130000, 12000); // large ones, read in pieces
    ranges.emplace_back(100000, 5000);
    total += 17000;

    for (uint8_t chain : {0, 1}) {
        SCOPED_TRACE(chain ? "chained" : "pieces");
        file_chain fc{};
        fc.two_sides = 1;
        fc.chain_reads = fc.chain_writes = chain;
        fc.pread = remote_pread;
        fc.pwrite = remote_pwrite;
        fc.cpread = remote_cpread;
        fc.cpwrite = remote_cpwrite;
        fc.block_size = 4096;
        ASSERT_EQ(file_chain_sides_new(&fc), 0);
        file_chain_begin(&fc);
        for (auto [o, l] : ranges)
            ASSERT_EQ(file_chain_add(&fc, o, l), 0);
        ASSERT_EQ(file_chain_add(&fc, 0, 0), 0);
        uint64_t moved = 0;
        src.calls = dst.calls = 0;
        ASSERT_EQ(file_chain_pread(&src, &fc, base, &moved), 0);
        EXPECT_EQ(moved, total);
        ASSERT_EQ(file_chain_pwrite(&dst, &fc, base, &moved), 0);
        EXPECT_EQ(moved, total);
        if (chain) {
            EXPECT_LT(src.calls + dst.calls, 300); // far fewer round trips
        }
        ASSERT_EQ(file_chain_pread2(&dst, &fc, base, &moved), 0);
        EXPECT_EQ(moved, total);
        mem_diff_ctx *diff = mem_diff_new(0, 100);
        EXPECT_EQ(file_chain_cmp(&fc, diff), 0);
        EXPECT_EQ(mem_diff_count(diff), 0u);
        mem_diff_free(diff);
        file_chain_end(&fc);
        file_chain_sides_free(&fc);
    }
    // The target holds the ranges' bytes and zeros everywhere else.
    std::vector<uint8_t> want(300000, 0);
    for (auto [o, l] : ranges)
        memcpy(want.data() + base + o, src_bytes.data() + base + o, l);
    std::vector<uint8_t> got(300000);
    ASSERT_EQ(os_file_pread(dst.f, got.data(), 300000, 0), 300000);
    EXPECT_TRUE(got == want);

    // Side B reads back short (the target was cut): a difference, and -2.
    file_chain fc{};
    fc.two_sides = 1;
    fc.chain_reads = 1;
    fc.pread = remote_pread;
    fc.cpread = remote_cpread;
    fc.block_size = 4096;
    ASSERT_EQ(file_chain_sides_new(&fc), 0);
    file_chain_begin(&fc);
    file_chain_add(&fc, 1000, 100);
    file_chain_add(&fc, 5000, 100);
    file_chain_add(&fc, 0, 0);
    ASSERT_EQ(file_chain_pread(&src, &fc, 0, nullptr), 0);
    write_file(dir.file("cut"), std::vector<uint8_t>(src_bytes.begin(), src_bytes.begin() + 5050));
    remote cut{os_file_open(dir.file("cut").c_str(), PL_OF_RO)};
    ASSERT_EQ(file_chain_pread2(&cut, &fc, 0, nullptr), 0);
    mem_diff_ctx *diff = mem_diff_new(0, 100);
    EXPECT_EQ(file_chain_cmp(&fc, diff), MDIFF_ST_LENGTH);
    EXPECT_EQ(mem_diff_count(diff), 50u);
    mem_diff_free(diff);
    file_chain_end(&fc);
    file_chain_sides_free(&fc);

    // Simulate mode: nothing is read or written, only lengths move.
    fc = file_chain{};
    fc.two_sides = 1;
    fc.simulate = 1;
    fc.chain_reads = fc.chain_writes = 1;
    fc.pread = never_read;
    fc.cpread = fc.cpwrite = never_cp;
    fc.block_size = 4096;
    ASSERT_EQ(file_chain_sides_new(&fc), 0);
    file_chain_begin(&fc);
    for (auto [o, l] : ranges)
        file_chain_add(&fc, o, l);
    file_chain_add(&fc, 0, 0);
    uint64_t moved = 0;
    ASSERT_EQ(file_chain_pread(&src, &fc, base, &moved), 0);
    EXPECT_EQ(moved, total);
    ASSERT_EQ(file_chain_pwrite(&dst, &fc, base, &moved), 0);
    EXPECT_EQ(moved, total);
    for (uint32_t i = 0; i < fc.a->nranges; ++i)
        EXPECT_TRUE(mem_is_filled(fc.a->ranges[i].data, 0, fc.a->ranges[i].rlen));
    file_chain_end(&fc);
    file_chain_sides_free(&fc);
    os_file_close(src.f);
    os_file_close(dst.f);
    os_file_close(cut.f);
}

namespace
{

// A peer that answers with a count larger than the entry asked for.
int32_t lying_cpread(void *, const void *req, uint32_t len, void *reply, uint32_t size)
{
    auto *r = static_cast<uint8_t *>(reply);
    const uint32_t count = 200; // the entry asked for 10
    memcpy(r, &count, 4);
    memset(r + 4, 0x77, 200);
    return 204;
}

int32_t lying_cpwrite(void *, const void *, uint32_t, void *reply, uint32_t)
{
    const uint32_t count = 50; // the entry carried 10
    memcpy(reply, &count, 4);
    return 4;
}

void note_error(file_chain *fc, file_chain_side *s)
{
    fc->error = VERR_READ_ERROR;
    static_cast<std::string *>(fc->user)->assign(s->op);
}

} // namespace

TEST(file_chain, peer_replies_are_checked)
{
    std::string op;
    file_chain fc{};
    fc.chain_reads = fc.chain_writes = 1;
    fc.cpread = lying_cpread;
    fc.cpwrite = lying_cpwrite;
    fc.pread = [](void *, void *, uint32_t, int64_t) -> int32_t { return -1; };
    fc.on_error = note_error;
    fc.user = &op;
    fc.block_size = 4096;
    ASSERT_EQ(file_chain_sides_new(&fc), 0);
    file_chain_begin(&fc);
    file_chain_add(&fc, 0, 10);
    file_chain_add(&fc, 0, 0);
    // The range's buffer holds 10 bytes: a count of 200 fails the pass.
    EXPECT_EQ(file_chain_pread(nullptr, &fc, 0, nullptr), -1);
    EXPECT_EQ(fc.a->ranges[0].rlen, 0u);
    fc.a->ranges[0].rlen = 10;
    EXPECT_EQ(file_chain_pwrite(nullptr, &fc, 0, nullptr), -1);
    EXPECT_EQ(fc.a->ranges[0].wlen, 0u);
    // A failing piece read: on_error hears of it, and its code is returned.
    file_chain_begin(&fc);
    file_chain_add(&fc, 0, 10000);
    file_chain_add(&fc, 0, 0);
    EXPECT_EQ(file_chain_pread(nullptr, &fc, 4096, nullptr), VERR_READ_ERROR);
    EXPECT_EQ(op, "pread");
    EXPECT_EQ(fc.a->op_off, 4096);
    file_chain_end(&fc);
    file_chain_sides_free(&fc);
}
