#include "libpal/tframe/file_hash.h"

#include <atomic>
#include <chrono>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "../hash/hash_peer.h"
#include "common/log_capture.h"
#include "libpal/os/open_flags.h"
#include "libpal/os/os_file.h"
#include "libpal/string/str_vector.h"
#include "libpal/tframe/thread_pool.h"

using namespace hash_test;

namespace
{

// A file in memory behind the caller's read procedure, with seams for slow
// and failing reads.
struct mem_file {
    std::vector<uint8_t> data;
    int sleep_ms = 0;     // every read sleeps this long
    int64_t fail_at = -1; // a read that covers this offset fails
    std::atomic<int> reads{0};
};

int32_t mem_read(void *file, void *buf, uint32_t len, uint64_t off)
{
    auto *f = static_cast<mem_file *>(file);
    f->reads++;
    if (f->sleep_ms) std::this_thread::sleep_for(std::chrono::milliseconds(f->sleep_ms));
    if (f->fail_at >= 0 && off <= uint64_t(f->fail_at) && uint64_t(f->fail_at) < off + len)
        return -1;
    if (off >= f->data.size()) return 0;
    const size_t n = std::min<size_t>(len, f->data.size() - off);
    memcpy(buf, f->data.data() + off, n);
    return int32_t(n);
}

void mem_error(void *, errp *e)
{
    ERRP_SET(e, VERR_IO_ERROR, "mem_file read failed");
}

file_hash_param mem_param(mem_file *f, uint32_t flags, uint32_t bs)
{
    file_hash_param p{};
    p.flags = flags;
    p.file = f;
    p.read = mem_read;
    p.vperror = mem_error;
    p.block_size = bs;
    p.read_ahead = 4096; // blocks of 4096 and more are read straight
    return p;
}

std::string final_hex(file_hash *h, uint32_t alg)
{
    uint8_t d[64];
    const uint32_t n = file_hash_digest_len(alg);
    if (file_hash_final(h, alg, d, sizeof d) != 0) return "(failed)";
    if (alg == FILE_HASH_CRC32C) {
        uint32_t v;
        memcpy(&v, d, 4);
        char s[16];
        snprintf(s, sizeof s, "%08x", v);
        return s;
    }
    return hex(d, n);
}

std::string state_of(file_hash *h)
{
    std::vector<char> buf(16384);
    EXPECT_EQ(file_hash_get_ctx(h, buf.data(), uint32_t(buf.size())), 0);
    return buf.data();
}

std::string records_of(file_hash *h)
{
    std::vector<char> buf(1 << 20);
    EXPECT_EQ(file_hash_get_records(h, buf.data(), uint32_t(buf.size())), 0);
    return buf.data();
}

const struct {
    uint32_t bit;
    const char *peer; // command; its first or last word is the digest
    bool last_word;
} WHOLE_PEERS[] = {
    {FILE_HASH_CRC32C, "rhash --crc32c", false}, {FILE_HASH_MD5, "md5sum", false},
    {FILE_HASH_SHA1, "sha1sum", false},          {FILE_HASH_SHA256, "sha256sum", false},
    {FILE_HASH_SHA512, "sha512sum", false},      {FILE_HASH_SM3, "openssl dgst -sm3", true},
    {FILE_HASH_XXH3, "xxhsum -H2", false},
};

// The per-block oracle: listing of the last range, sums text and final of
// each per-block form, from hashlib and xxhsum on the block slices.
const char *HASH_ORACLE = R"(
import hashlib, subprocess, sys
path, bs, ranges, names = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4]
data = open(path, 'rb').read()
def crc8(b):
    c = 0
    for x in b:
        c ^= x
        for _ in range(8):
            c = ((c << 1) ^ 0x07) & 0xff if c & 0x80 else (c << 1) & 0xff
    return c
def xxh(b):
    out = subprocess.run(['xxhsum', '-H2', '-'], input=b, capture_output=True, check=True)
    return out.stdout.split()[0].decode()
algs = {'pmd5': lambda b: hashlib.md5(b).hexdigest(),
        'psha256': lambda b: hashlib.sha256(b).hexdigest(), 'pxxh3': xxh}
for name in names.split(','):
    f = algs[name]
    sums, last = None, []
    for r in ranges.split(','):
        off, ln = map(int, r.split(':'))
        chunk = data[off:off + ln]
        last = []
        for i in range(0, len(chunk), bs):
            d = f(chunk[i:i + bs])
            last.append(d)
            db = bytes.fromhex(d)
            sums = sums or [0] * len(db)
            for k, x in enumerate(db):
                sums[k] = (sums[k] + x) & 0xffffffff
    print(name + ' ' + '|'.join(last))
    print(name + ' ' + ','.join('%x' % s for s in sums))
    print(name + ' ' + ''.join('%02x' % crc8(s.to_bytes(4, 'little')) for s in sums))
)";

std::vector<std::string> lines_of(const std::string &s)
{
    std::vector<std::string> out;
    size_t pos = 0;
    while (pos <= s.size()) {
        size_t e = s.find('\n', pos);
        if (e == std::string::npos) e = s.size();
        if (e > pos) out.push_back(s.substr(pos, e - pos));
        pos = e + 1;
    }
    return out;
}

} // namespace

// Several MiB in ranges with every whole-file algorithm; the state text
// after one range opens a second context that finishes the job. Every
// digest equals its peer's.
TEST(file_hash, whole_file_digests_resume_and_match_peers)
{
    temp_dir dir;
    const std::string path = dir.file("data");
    const auto bytes = random_bytes((6u << 20) + 12345, 1);
    write_file(path, bytes);
    std::map<uint32_t, std::string> want;
    for (const auto &p : WHOLE_PEERS) {
        const std::string out = run(std::string(p.peer) + " " + path);
        want[p.bit] = p.last_word ? last_word(out) : first_word(out);
        ASSERT_FALSE(want[p.bit].empty()) << p.peer;
    }
    const uint32_t bs = 256u << 10, range = 1536u << 10; // six blocks a range

    for (bool own_read : {false, true}) {
        SCOPED_TRACE(own_read ? "caller's read" : "os_file_pread");
        mem_file mf;
        mf.data = bytes;
        os_file *f = os_file_open(path.c_str(), PL_OF_RO);
        ASSERT_NE(f, nullptr);
        file_hash_param p = own_read ? mem_param(&mf, 0x1553, bs) : file_hash_param{};
        if (!own_read) p.file = f;
        p.flags = 0x1553;
        p.block_size = bs;
        p.read_ahead = 100000; // smaller than a block: reads go straight through
        errp e{};
        file_hash *h = file_hash_open(&p, &e);
        ASSERT_NE(h, nullptr) << e.msg;
        uint64_t off = 0;
        ASSERT_EQ(file_hash_cal_thread_pool(h, off, range), 0) << e.msg;
        off += range;
        ASSERT_EQ(file_hash_cal_thread_pool(h, off, range), 0) << e.msg;
        off += range;
        const std::string saved = state_of(h);
        file_hash_close(h);
        EXPECT_EQ(lines_of(saved).size(), 7u);
        EXPECT_EQ(saved.rfind("crc32c ", 0), 0u) << "table order: crc32c first";

        p.saved = saved.c_str();
        p.block_count = 6;
        h = file_hash_open(&p, &e);
        ASSERT_NE(h, nullptr) << e.msg;
        while (off < bytes.size()) {
            ASSERT_EQ(file_hash_cal_thread_pool(h, off, range), 0) << e.msg;
            off += range;
        }
        for (const auto &pw : WHOLE_PEERS)
            EXPECT_EQ(final_hex(h, pw.bit), want[pw.bit]) << pw.peer;
        // Finals leave the state as it was.
        EXPECT_EQ(final_hex(h, FILE_HASH_MD5), want[FILE_HASH_MD5]);
        // A range at the end of the file: nothing to read.
        EXPECT_EQ(file_hash_cal_thread_pool(h, bytes.size(), range), -1);
        EXPECT_EQ(e.code, VERR_EOF);
        EXPECT_EQ(final_hex(h, FILE_HASH_SHA256), want[FILE_HASH_SHA256]);
        file_hash_close(h);
        os_file_close(f);
    }
}

// Block digests, sums and finals of pmd5, psha256 and pxxh3 against the
// hashlib oracle, on the pool and sequentially.
TEST(file_hash, per_block_forms_match_oracle_in_both_modes)
{
    temp_dir dir;
    const std::string path = dir.file("data");
    const auto bytes = random_bytes((3584u << 10) + 777, 2);
    write_file(path, bytes);
    const uint32_t bs = 256u << 10, range = 1u << 20;
    std::string ranges;
    for (uint64_t off = 0; off < bytes.size(); off += range)
        ranges += (ranges.empty() ? "" : ",") + std::to_string(off) + ":" + std::to_string(range);
    const std::string script = dir.file("oracle.py");
    write_file(script, std::vector<uint8_t>(HASH_ORACLE, HASH_ORACLE + strlen(HASH_ORACLE)));
    const auto oracle = lines_of(run(std::string(PYTHON) + " " + script + " " + path + " " +
                                     std::to_string(bs) + " " + ranges + " pmd5,psha256,pxxh3"));
    ASSERT_EQ(oracle.size(), 9u);

    std::string results[2];
    for (uint8_t parallel : {0, 1}) {
        SCOPED_TRACE(parallel ? "pool" : "sequential");
        mem_file mf;
        mf.data = bytes;
        file_hash_param p =
            mem_param(&mf, FILE_HASH_PMD5 | FILE_HASH_PSHA256 | FILE_HASH_PXXH3, bs);
        p.parallel = parallel;
        errp e{};
        file_hash *h = file_hash_open(&p, &e);
        ASSERT_NE(h, nullptr) << e.msg;
        for (uint64_t off = 0; off < bytes.size(); off += range)
            ASSERT_EQ(file_hash_cal_thread_pool(h, off, range), 0) << e.msg;
        const auto rec = lines_of(records_of(h));
        const auto state = lines_of(state_of(h));
        ASSERT_EQ(rec.size(), 3u);
        ASSERT_EQ(state.size(), 3u);
        const uint32_t bits[] = {FILE_HASH_PMD5, FILE_HASH_PSHA256, FILE_HASH_PXXH3};
        for (int i = 0; i < 3; ++i) {
            EXPECT_EQ(rec[i], oracle[3 * i]);
            EXPECT_EQ(state[i], oracle[3 * i + 1]);
            const std::string name = oracle[3 * i].substr(0, oracle[3 * i].find(' '));
            EXPECT_EQ(name + " " + final_hex(h, bits[i]), oracle[3 * i + 2]);
        }
        // The listing was rewound.
        EXPECT_EQ(records_of(h), "pmd5 \npsha256 \npxxh3 ");
        // A result line splits into its digests.
        str_vector v;
        str_vector_init(&v, 0);
        std::string line = rec[0];
        ASSERT_EQ(file_hash_split_record(line.data(), &v), 0);
        EXPECT_EQ(v.count, 3u); // the last range: two full blocks and a short one
        str_vector_exit(&v);
        results[parallel] = records_of(h) + state_of(h);
        file_hash_close(h);
    }
    EXPECT_EQ(results[0], results[1]);
}

// A job with a whole-file algorithm stays sequential even when the pool is
// asked for; one with per-block forms only runs on a lent pool that is not
// stopped at close.
TEST(file_hash, modes_and_lent_pool)
{
    mem_file mf;
    mf.data = random_bytes(1000000, 3);
    uint8_t md5[16];
    thread_pool_param tp{2, "lent", nullptr};
    thread_pool *pool = thread_pool_init(&tp);
    ASSERT_NE(pool, nullptr);
    for (uint32_t flags : {FILE_HASH_MD5 | FILE_HASH_PMD5, FILE_HASH_PSHA256 | FILE_HASH_PXXH3}) {
        file_hash_param p = mem_param(&mf, flags, 65536);
        p.parallel = 1;
        p.pool = pool;
        errp e{};
        file_hash *h = file_hash_open(&p, &e);
        ASSERT_NE(h, nullptr);
        EXPECT_EQ(file_hash_cal_thread_pool(h, 0, 600000), 0) << e.msg;
        EXPECT_EQ(file_hash_cal_thread_pool(h, 600000, 600000), 0) << e.msg;
        if (flags & FILE_HASH_MD5) {
            EXPECT_EQ(file_hash_final(h, FILE_HASH_MD5, md5, 15), -1);
            ASSERT_EQ(file_hash_final(h, FILE_HASH_MD5, md5, 16), 0);
            temp_dir dir;
            write_file(dir.file("d"), mf.data);
            EXPECT_EQ(hex(md5, 16), first_word(run("md5sum " + dir.file("d"))));
        }
        file_hash_close(h);
    }
    // The pool still works after the contexts were closed.
    std::atomic<int> ran{0};
    thead_ctx_create(
        pool, [](void *a) { static_cast<std::atomic<int> *>(a)->fetch_add(1); }, &ran);
    EXPECT_EQ(thread_pool_wait_idle(pool, -1), 0);
    EXPECT_EQ(ran.load(), 1);
    thread_ctx_exit(pool);
}

// Sizes, ranges and states chosen by a client: each refusal is -1 or NULL
// with -2 and a message in the record, never a crash.
TEST(file_hash, client_values_are_checked)
{
    mem_file mf;
    mf.data = random_bytes(300000, 4);
    // Valid states to damage: every whole-file algorithm after some data.
    std::string good;
    {
        file_hash_param p = mem_param(&mf, 0x1553 | FILE_HASH_PMD5, 4096);
        errp e{};
        file_hash *h = file_hash_open(&p, &e);
        ASSERT_NE(h, nullptr);
        // 127 bytes left in the SHA-512 buffer make its line long.
        ASSERT_EQ(file_hash_cal_thread_pool(h, 0, 128 * 781 + 127), 0);
        good = state_of(h);
        // Too small for the state: nothing, and an error.
        std::vector<char> small(good.size());
        EXPECT_EQ(file_hash_get_ctx(h, small.data(), uint32_t(small.size())), -1);
        EXPECT_EQ(small[0], '\0');
        EXPECT_EQ(e.code, VERR_INVALID_PARAMETER);
        std::vector<char> exact(good.size() + 1);
        EXPECT_EQ(file_hash_get_ctx(h, exact.data(), uint32_t(exact.size())), 0);
        file_hash_close(h);
    }
    auto line = [&](const std::string &name) {
        for (const auto &l : lines_of(good))
            if (l.rfind(name + " ", 0) == 0) return l;
        return std::string();
    };
    auto replace_line = [&](const std::string &name, const std::string &with) {
        std::string out;
        for (const auto &l : lines_of(good))
            if (l.rfind(name + " ", 0) != 0)
                out += l + "\n";
            else if (!with.empty())
                out += with + "\n";
        return out;
    };
    const std::string sha512 = line("sha512"), xxh3 = line("xxh3");
    ASSERT_GT(sha512.size(), 512u);
    ASSERT_GT(xxh3.size(), 512u);
    // The sha256 state: length, eight words, fill, buffer items.
    std::string sha256 = line("sha256");
    std::vector<std::string> items;
    {
        std::string rest = sha256.substr(7);
        size_t pos = 0;
        for (size_t c; (c = rest.find(',', pos)) != std::string::npos; pos = c + 1)
            items.push_back(rest.substr(pos, c - pos));
        items.push_back(rest.substr(pos));
    }
    auto join = [](const std::vector<std::string> &v) {
        std::string s;
        for (const auto &x : v)
            s += (s.empty() ? "" : ",") + x;
        return s;
    };
    auto fill40 = items;
    fill40[9] = "40"; // 64 bytes buffered: one more than the buffer can hold
    auto missing = items;
    missing.pop_back();
    auto badhex = items;
    badhex[3] = "12g4";

    // The valid long lines load.
    {
        file_hash_param p = mem_param(&mf, 0x1553 | FILE_HASH_PMD5, 4096);
        p.saved = good.c_str();
        errp e{};
        file_hash *h = file_hash_open(&p, &e);
        ASSERT_NE(h, nullptr) << e.msg;
        EXPECT_EQ(state_of(h), good);
        file_hash_close(h);
    }

    const struct {
        const char *what;
        uint32_t bs, count, flags;
        std::string saved;
        int32_t code;
    } opens[] = {
        {"block size 0", 0, 0, FILE_HASH_MD5, "", VERR_INVALID_PARAMETER},
        {"negative block size", uint32_t(-4096), 0, FILE_HASH_MD5, "", VERR_INVALID_PARAMETER},
        {"oversized block size", FILE_HASH_MAX_BLOCK + 1, 0, FILE_HASH_MD5, "",
         VERR_INVALID_PARAMETER},
        {"block size x count above 4 GiB", 1u << 20, 4096, FILE_HASH_MD5, "",
         VERR_INVALID_PARAMETER},
        {"listing beyond its cap", 4096, FILE_HASH_MAX_RECORDS + 1, FILE_HASH_PMD5, "",
         VERR_INVALID_PARAMETER},
        {"unknown bit", 4096, 0, 0x2000, "", VERR_NOT_SUPPORTED},
        {"no bits", 4096, 0, 0, "", VERR_INVALID_PARAMETER},
        {"state item missing", 4096, 0, 0x1553 | FILE_HASH_PMD5,
         replace_line("sha256", "sha256 " + join(missing)), VERR_INVALID_PARAMETER},
        {"state bad hex", 4096, 0, 0x1553 | FILE_HASH_PMD5,
         replace_line("sha256", "sha256 " + join(badhex)), VERR_INVALID_PARAMETER},
        {"sha256 fill 0x40", 4096, 0, 0x1553 | FILE_HASH_PMD5,
         replace_line("sha256", "sha256 " + join(fill40)), VERR_INVALID_PARAMETER},
        {"truncated xxh3", 4096, 0, 0x1553 | FILE_HASH_PMD5,
         replace_line("xxh3", xxh3.substr(0, xxh3.size() - 2)), VERR_INVALID_PARAMETER},
        {"missing xxh3 line", 4096, 0, 0x1553 | FILE_HASH_PMD5, replace_line("xxh3", ""),
         VERR_INVALID_PARAMETER},
        {"bad crc", 4096, 0, 0x1553 | FILE_HASH_PMD5, replace_line("crc32c", "crc32c 1234567g"),
         VERR_INVALID_PARAMETER},
        {"pmd5 sums short", 4096, 0, 0x1553 | FILE_HASH_PMD5, replace_line("pmd5", "pmd5 1,2,3"),
         VERR_INVALID_PARAMETER},
        {"pmd5 empty", 4096, 0, 0x1553 | FILE_HASH_PMD5, replace_line("pmd5", "pmd5 "),
         VERR_INVALID_PARAMETER},
    };
    for (const auto &c : opens) {
        SCOPED_TRACE(c.what);
        file_hash_param p = mem_param(&mf, c.flags, c.bs);
        p.block_count = c.count;
        p.saved = c.saved.c_str();
        errp e{};
        EXPECT_EQ(file_hash_open(&p, &e), nullptr);
        EXPECT_EQ(e.code, c.code);
        EXPECT_NE(e.msg[0], '\0');
    }

    // Ranges: the first one sizes the job; a longer one later is refused.
    file_hash_param p = mem_param(&mf, FILE_HASH_PMD5 | FILE_HASH_MD5, 4096);
    errp e{};
    file_hash *h = file_hash_open(&p, &e);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(file_hash_cal_thread_pool(h, 0, 4096u * (FILE_HASH_MAX_RECORDS + 1)), -1);
    EXPECT_EQ(e.code, VERR_INVALID_PARAMETER);
    EXPECT_EQ(file_hash_cal_thread_pool(h, 0, 10000), 0) << e.msg; // three blocks
    e = errp{};
    EXPECT_EQ(file_hash_cal_thread_pool(h, 10000, 3 * 4096 + 1), -1);
    EXPECT_EQ(e.code, VERR_INVALID_PARAMETER);
    EXPECT_NE(e.msg[0], '\0');
    EXPECT_EQ(file_hash_cal_thread_pool(h, uint64_t(INT64_MAX), 10), -1);
    EXPECT_EQ(e.code, VERR_INVALID_PARAMETER);
    // The refusals changed nothing: the job goes on.
    EXPECT_EQ(file_hash_cal_thread_pool(h, 10000, 3 * 4096), 0) << e.msg;
    // The listing of a range does not fit a small buffer: -1, kept for a retry.
    char tiny[8];
    EXPECT_EQ(file_hash_get_records(h, tiny, sizeof tiny), -1);
    EXPECT_EQ(e.code, VERR_INVALID_PARAMETER);
    EXPECT_EQ(lines_of(records_of(h))[0].size(), 5u + 3 * 33 - 1);
    // A bad state put into an open context changes nothing either.
    const std::string before = state_of(h);
    EXPECT_EQ(file_hash_set_ctx(h, "md5 1,2\npmd5 0"), -1);
    EXPECT_EQ(e.code, VERR_INVALID_PARAMETER);
    EXPECT_EQ(state_of(h), before);
    EXPECT_EQ(file_hash_set_ctx(h, before.c_str()), 0);
    EXPECT_EQ(state_of(h), before);
    file_hash_close(h);
}

// Reads past the end, block-aligned ends and failing reads.
TEST(file_hash, ends_of_file_and_read_errors)
{
    mem_file mf;
    mf.data = random_bytes(4 * 4096, 5); // exactly four blocks
    temp_dir dir;
    write_file(dir.file("d"), mf.data);
    const std::string want = first_word(run("md5sum " + dir.file("d")));
    for (uint8_t parallel : {0, 1}) {
        SCOPED_TRACE(parallel ? "pool" : "sequential");
        const uint32_t flags = parallel ? FILE_HASH_PMD5 : FILE_HASH_MD5 | FILE_HASH_PMD5;
        file_hash_param p = mem_param(&mf, flags, 4096);
        p.parallel = parallel;
        errp e{};
        file_hash *h = file_hash_open(&p, &e);
        ASSERT_NE(h, nullptr);
        // Three blocks, then a range past the end that ends on a block edge.
        EXPECT_EQ(file_hash_cal_thread_pool(h, 0, 3 * 4096), 0) << e.msg;
        EXPECT_EQ(file_hash_cal_thread_pool(h, 3 * 4096, 3 * 4096), 0) << e.msg;
        EXPECT_EQ(lines_of(records_of(h))[parallel ? 0 : 0].size(), 5u + 32);
        if (!parallel) {
            EXPECT_EQ(final_hex(h, FILE_HASH_MD5), want);
        }
        // At or past the end: -110, and the context stays usable.
        EXPECT_EQ(file_hash_cal_thread_pool(h, 4 * 4096, 4096), -1);
        EXPECT_EQ(e.code, VERR_EOF);
        EXPECT_EQ(file_hash_cal_thread_pool(h, 1u << 30, 4096), -1);
        EXPECT_EQ(e.code, VERR_EOF);
        const std::string st = state_of(h);
        file_hash_close(h);

        // A failing read: the error procedure's record; the digests now
        // miss part of a range, so further ranges are refused until a state
        // is loaded again.
        mf.fail_at = 2 * 4096 + 5;
        h = file_hash_open(&p, &e);
        ASSERT_NE(h, nullptr);
        e = errp{};
        EXPECT_EQ(file_hash_cal_thread_pool(h, 0, 3 * 4096), -1);
        EXPECT_EQ(e.code, VERR_IO_ERROR);
        EXPECT_STREQ(e.msg, "mem_file read failed");
        mf.fail_at = -1;
        EXPECT_EQ(file_hash_cal_thread_pool(h, 0, 3 * 4096), -1);
        EXPECT_EQ(e.code, VERR_INVALID_STATE);
        ASSERT_EQ(file_hash_set_ctx(h, ""), 0);
        EXPECT_EQ(file_hash_cal_thread_pool(h, 0, 3 * 4096), 0) << e.msg;
        EXPECT_EQ(file_hash_cal_thread_pool(h, 3 * 4096, 3 * 4096), 0) << e.msg;
        EXPECT_EQ(state_of(h), st);
        file_hash_close(h);
    }
    // The default read of a file handle that fails: the errno's status code.
    errp e{};
    file_hash_param p{};
    p.flags = FILE_HASH_MD5;
    p.block_size = 4096;
    os_file *wo = os_file_open((dir.file("d")).c_str(), PL_OF_WO);
    ASSERT_NE(wo, nullptr);
    p.file = wo;
    file_hash *h = file_hash_open(&p, &e);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(file_hash_cal_thread_pool(h, 0, 4096), -1);
    EXPECT_NE(e.code, 0);
    EXPECT_NE(e.code, VERR_EOF);
    file_hash_close(h);
    os_file_close(wo);
}

// Ranges that are not whole blocks: a short block in mid-file ends its
// range, and the next range is hashed all the same; with hashing lanes
// (SHA-256) and on the reading thread (XXH3 and CRC-32C alone).
TEST(file_hash, ranges_of_odd_lengths)
{
    mem_file mf;
    mf.data = random_bytes(1000003, 6);
    temp_dir dir;
    write_file(dir.file("d"), mf.data);
    const std::string sha = first_word(run("sha256sum " + dir.file("d")));
    const std::string xxh = first_word(run("xxhsum -H2 " + dir.file("d")));
    const uint32_t bs = 65536;
    for (uint32_t flags :
         {uint32_t(FILE_HASH_SHA256 | FILE_HASH_CRC32C), uint32_t(FILE_HASH_XXH3)}) {
        for (uint32_t range : {bs + bs / 2, 99991u, 7u}) {
            SCOPED_TRACE(std::to_string(flags) + " " + std::to_string(range));
            file_hash_param p = mem_param(&mf, flags, bs);
            p.timeout = 20000;
            errp e{};
            file_hash *h = file_hash_open(&p, &e);
            ASSERT_NE(h, nullptr);
            uint64_t off = 0;
            const uint64_t stop = range == 7 ? 7 * 1000 : mf.data.size();
            for (; off < stop; off += range)
                ASSERT_EQ(file_hash_cal_thread_pool(h, off, range), 0) << e.msg;
            if (range != 7) {
                const uint32_t alg = flags & FILE_HASH_XXH3 ? FILE_HASH_XXH3 : FILE_HASH_SHA256;
                EXPECT_EQ(final_hex(h, alg), alg == FILE_HASH_XXH3 ? xxh : sha);
            }
            file_hash_close(h);
        }
    }
}

// A slow read through the caller's procedure outlives the time-out: -40 in
// both modes; close and later calls wait for the blocks still queued, and
// a later range is refused at once.
TEST(file_hash, time_outs_fail_cleanly)
{
    mem_file mf;
    mf.data = random_bytes(64 * 4096, 7);
    for (uint8_t parallel : {0, 1}) {
        SCOPED_TRACE(parallel ? "pool" : "sequential");
        mf.sleep_ms = 20;
        mf.reads = 0;
        file_hash_param p = mem_param(&mf, parallel ? FILE_HASH_PSHA256 : FILE_HASH_MD5, 4096);
        p.parallel = parallel;
        p.timeout = 100;
        errp e{};
        file_hash *h = file_hash_open(&p, &e);
        ASSERT_NE(h, nullptr);
        EXPECT_EQ(file_hash_cal_thread_pool(h, 0, 64 * 4096), -1);
        EXPECT_EQ(e.code, VERR_TIMEOUT);
        const int reads = mf.reads;
        EXPECT_LT(reads, 64);
        mf.sleep_ms = 0;
        EXPECT_EQ(file_hash_cal_thread_pool(h, 0, 4096), -1);
        EXPECT_EQ(e.code, VERR_INVALID_STATE);
        EXPECT_EQ(mf.reads, reads);
        file_hash_close(h);
        // A new context on the same file works.
        h = file_hash_open(&p, &e);
        ASSERT_NE(h, nullptr);
        EXPECT_EQ(file_hash_cal_thread_pool(h, 0, 64 * 4096), 0) << e.msg;
        file_hash_close(h);
    }

    // Blocks still queued on a busy lent pool when the time runs out: close
    // waits for them before anything is freed.
    thread_pool_param tp{1, "busy", nullptr};
    thread_pool *pool = thread_pool_init(&tp);
    ASSERT_NE(pool, nullptr);
    std::atomic<int> gate{0};
    thead_ctx_create(
        pool,
        [](void *a) {
            auto *g = static_cast<std::atomic<int> *>(a);
            while (!g->load())
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
        },
        &gate);
    file_hash_param p = mem_param(&mf, FILE_HASH_PXXH3 | FILE_HASH_PMD5, 4096);
    p.parallel = 1;
    p.pool = pool;
    p.timeout = 50;
    errp e{};
    file_hash *h = file_hash_open(&p, &e);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(file_hash_cal_thread_pool(h, 0, 8 * 4096), -1);
    EXPECT_EQ(e.code, VERR_TIMEOUT);
    std::thread opener([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        gate = 1;
    });
    file_hash_close(h); // returns once the queued blocks are done
    opener.join();
    EXPECT_EQ(thread_pool_wait_idle(pool, -1), 0);
    thread_ctx_exit(pool);
}

TEST(file_hash, flag_texts_and_reader)
{
    EXPECT_STREQ(file_hash_flags_str(0x1fff), "crc32c|md5|sha1|sha256|sha512|sm3|xxh3|pmd5|psha1|"
                                              "psha256|psha512|psm3|pxxh3");
    EXPECT_STREQ(file_hash_flags_str(0), "");
    EXPECT_EQ(file_hash_flags_parse("md5,nothing,pxxh3,crc32c"), 0x1001 | 0x800);
    EXPECT_EQ(file_hash_flags_parse("nothing"), -1);
    EXPECT_EQ(file_hash_flags_parse(""), -1);
    str_vector v;
    str_vector_init(&v, 0);
    char noblank[] = "pmd5";
    EXPECT_EQ(file_hash_split_record(noblank, &v), -1);
    char line[] = "pmd5 aa|bb\n|cc";
    ASSERT_EQ(file_hash_split_record(line, &v), 0);
    ASSERT_EQ(v.count, 3u);
    EXPECT_STREQ(v.items[2], "cc");
    str_vector_exit(&v);

    // The reader: small sequential reads come from one large read; the end
    // limit cuts reads.
    mem_file mf;
    mf.data = random_bytes(10000, 8);
    file_hash_param p = mem_param(&mf, FILE_HASH_MD5, 4096);
    p.read_ahead = 4096;
    p.file_size = 9000;
    file_hash_reader *r = file_hash_reader_new(&p);
    ASSERT_NE(r, nullptr);
    std::vector<uint8_t> got;
    uint8_t buf[1000];
    for (uint64_t off = 0;;) {
        int32_t n = file_hash_reader_read(r, buf, 1000, off);
        ASSERT_GE(n, 0);
        if (n == 0) break;
        got.insert(got.end(), buf, buf + n);
        off += uint32_t(n);
    }
    EXPECT_EQ(got, std::vector<uint8_t>(mf.data.begin(), mf.data.begin() + 9000));
    EXPECT_LE(mf.reads.load(), 4); // 4096-byte reads, not ten of 1000
    // Elsewhere: a fresh read at that offset.
    ASSERT_EQ(file_hash_reader_read(r, buf, 10, 5), 10);
    EXPECT_EQ(memcmp(buf, mf.data.data() + 5, 10), 0);
    file_hash_reader_free(r);
}
