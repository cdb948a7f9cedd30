// Message building and parsing against a plain byte vector in the same run:
//  - read reply: a 4 MiB binary field reserved, filled in place and fixed;
//  - listing reply: 100,000 short string fields, each appended, then the
//    message framed and parsed strictly.
// The baseline ("peer") appends the same bytes to a pre-reserved vector and
// walks them once. "rate" is message bytes per second.
#include <benchmark/benchmark.h>

#include <cstring>
#include <string>
#include <vector>

#include "libpack/msg/blobmsg.h"

namespace
{

constexpr size_t DATA = size_t(4) << 20;
constexpr int FIELDS = 100000;

const char *names[] = {"name", "size", "mode", "time"};

// A vector builder of the same bytes: header words and names by hand.
void put_field(std::vector<uint8_t> &v, int type, const char *name, const void *val, size_t len)
{
    size_t n = strlen(name);
    size_t hdr = (n + 6) & ~size_t(3);
    size_t raw = 4 + hdr + len;
    uint32_t w = __builtin_bswap32(0x80000000u | (uint32_t(type) << 24) | uint32_t(raw));
    size_t at = v.size();
    v.resize(at + ((raw + 3) & ~size_t(3)));
    uint8_t *p = v.data() + at;
    memcpy(p, &w, 4);
    p[4] = uint8_t(n >> 8);
    p[5] = uint8_t(n);
    memcpy(p + 6, name, n);
    memset(p + 6 + n, 0, hdr - 2 - n);
    memcpy(p + 4 + hdr, val, len);
    memset(p + raw, 0, ((raw + 3) & ~size_t(3)) - raw);
}

uint64_t walk(const uint8_t *p, size_t len)
{
    uint64_t s = 0;
    size_t off = 0;
    while (off + 4 <= len) {
        uint32_t w;
        memcpy(&w, p + off, 4);
        size_t raw = __builtin_bswap32(w) & 0xffffff;
        if (raw < 4) break;
        s += p[off + raw - 1];
        off += (raw + 3) & ~size_t(3);
    }
    return s;
}

void read_reply_ours(benchmark::State &st)
{
    blob_buf b{};
    size_t bytes = 0;
    for (auto _ : st) {
        blob_buffer_reset(&b, BLOBMSG_TYPE_TABLE);
        blobmsg_add_u32(&b, "errno", 0);
        blobmsg_add_string(&b, "errno_str", "");
        void *v;
        blob_attr *a = blobmsg_alloc_binary_buffer(&b, "data", DATA + 4096, &v);
        memset(v, 'd', DATA);
        blobmsg_fix_binary_len(&b, a, DATA);
        // framed: the head goes into the room in front of the root
        memcpy(static_cast<uint8_t *>(b.buf) - 4, "YX\x02\xff", 4);
        blob_attr *root = blob_buffer_root(&b);
        static const blobmsg_policy pol[] = {{"errno", BLOBMSG_TYPE_INT32},
                                             {"errno_str", BLOBMSG_TYPE_STRING},
                                             {"data", BLOBMSG_TYPE_BINARY}};
        blob_attr *tb[3];
        if (blobmsg_parse(pol, 3, tb, blob_data(root), blob_len(root)) != 0)
            st.SkipWithError("parse failed");
        benchmark::DoNotOptimize(tb);
        bytes += blob_buffer_len(&b);
    }
    st.counters["rate"] = benchmark::Counter(double(bytes), benchmark::Counter::kIsRate);
    blob_buffer_release(&b);
}

void read_reply_peer(benchmark::State &st)
{
    std::vector<uint8_t> v;
    v.reserve(DATA + 8192);
    size_t bytes = 0;
    uint32_t zero = 0;
    for (auto _ : st) {
        v.clear();
        v.resize(4);
        put_field(v, 6, "errno", &zero, 4);
        put_field(v, 4, "errno_str", "", 1);
        size_t at = v.size();
        v.resize(at + 12 + DATA);
        memset(v.data() + at + 12, 'd', DATA);
        benchmark::DoNotOptimize(walk(v.data() + 4, v.size() - 4));
        bytes += v.size();
    }
    st.counters["rate"] = benchmark::Counter(double(bytes), benchmark::Counter::kIsRate);
}

void listing_ours(benchmark::State &st)
{
    blob_buf b{};
    size_t bytes = 0;
    for (auto _ : st) {
        blob_buffer_reset(&b, BLOBMSG_TYPE_TABLE);
        for (int i = 0; i < FIELDS; ++i)
            blobmsg_add_string(&b, names[i & 3], "file-0001.dat");
        memcpy(static_cast<uint8_t *>(b.buf) - 4, "YX\x02\xff", 4);
        blob_attr *root = blob_buffer_root(&b);
        // Every field has a policy name of its length: each one is checked.
        static const blobmsg_policy pol[] = {{"name", BLOBMSG_TYPE_STRING},
                                             {"size", BLOBMSG_TYPE_STRING},
                                             {"mode", BLOBMSG_TYPE_STRING},
                                             {"time", BLOBMSG_TYPE_STRING}};
        blob_attr *tb[4];
        if (blobmsg_parse(pol, 4, tb, blob_data(root), blob_len(root)) != 0)
            st.SkipWithError("parse failed");
        benchmark::DoNotOptimize(tb);
        bytes += blob_buffer_len(&b);
    }
    st.counters["rate"] = benchmark::Counter(double(bytes), benchmark::Counter::kIsRate);
    blob_buffer_release(&b);
}

// The same fields from a fresh buffer each time: the growth path.
void listing_fresh_ours(benchmark::State &st)
{
    size_t bytes = 0;
    for (auto _ : st) {
        blob_buf b{};
        blob_buffer_reset(&b, BLOBMSG_TYPE_TABLE);
        for (int i = 0; i < FIELDS; ++i)
            blobmsg_add_string(&b, names[i & 3], "file-0001.dat");
        bytes += blob_buffer_len(&b);
        blob_buffer_release(&b);
    }
    st.counters["rate"] = benchmark::Counter(double(bytes), benchmark::Counter::kIsRate);
}

void listing_peer(benchmark::State &st)
{
    std::vector<uint8_t> v;
    v.reserve(size_t(FIELDS) * 32 + 64);
    size_t bytes = 0;
    for (auto _ : st) {
        v.clear();
        v.resize(4);
        for (int i = 0; i < FIELDS; ++i)
            put_field(v, 4, names[i & 3], "file-0001.dat", 14);
        benchmark::DoNotOptimize(walk(v.data() + 4, v.size() - 4));
        bytes += v.size();
    }
    st.counters["rate"] = benchmark::Counter(double(bytes), benchmark::Counter::kIsRate);
}

BENCHMARK(read_reply_ours)->Name("read_reply_4MiB/ours")->Unit(benchmark::kMillisecond);
BENCHMARK(read_reply_peer)->Name("read_reply_4MiB/peer")->Unit(benchmark::kMillisecond);
BENCHMARK(listing_ours)->Name("listing_100k/ours")->Unit(benchmark::kMillisecond);
BENCHMARK(listing_peer)->Name("listing_100k/peer")->Unit(benchmark::kMillisecond);
BENCHMARK(listing_fresh_ours)
    ->Name("listing_100k_fresh_buffer/ours")
    ->Unit(benchmark::kMillisecond);
BENCHMARK(listing_peer)->Name("listing_100k_fresh_buffer/peer")->Unit(benchmark::kMillisecond);

} // namespace
