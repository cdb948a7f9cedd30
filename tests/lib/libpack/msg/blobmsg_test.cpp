// Named-attribute messages against the python3 wire module, hand-made
// payloads against the parses, and the builder's limits.
#include <cstdarg>
#include <functional>
#include <memory>
#include <set>
#include <random>

#include <gtest/gtest.h>

#include "common/alloc_fail.h"
#include "lib/libpack/wire_util.h"
#include "libpack/msg/blobmsg.h"
#include "libpal/comm/verr.h"
#include "libpal/memory/mem.h"

using namespace wire_test;

namespace
{

struct msg_buf {
    blob_buf b{};
    msg_buf() { EXPECT_EQ(blob_buffer_reset(&b, BLOBMSG_TYPE_TABLE), 0); }
    ~msg_buf() { blob_buffer_release(&b); }
    bytes all() const
    {
        auto *p = static_cast<const uint8_t *>(b.buf);
        return bytes(p, p + blob_buffer_len(&b));
    }
    const void *payload() const { return blob_data(blob_buffer_root(&b)); }
    size_t payload_len() const { return blob_len(blob_buffer_root(&b)); }
};

// ---- encoding, byte for byte against python3 ----

struct enc_case {
    const char *what;
    std::function<void(blob_buf *)> build;
    const char *py; // python expression of the field list
};

TEST(blobmsg, encoding_matches_python)
{
    const enc_case cases[] = {
        {"errno int32", [](blob_buf *b) { blobmsg_add_u32(b, "errno", 5); }, "[w.u32('errno', 5)]"},
        {"fd int64", [](blob_buf *b) { blobmsg_add_u64(b, "fd", 0x0102030405060708ull); },
         "[w.u64('fd', 0x0102030405060708)]"},
        {"empty name", [](blob_buf *b) { blobmsg_add_u32(b, "", 7); }, "[w.u32('', 7)]"},
        {"NULL name is empty", [](blob_buf *b) { blobmsg_add_u32(b, nullptr, 7); },
         "[w.u32('', 7)]"},
        {"x empty string", [](blob_buf *b) { blobmsg_add_string(b, "x", ""); },
         "[w.string('x', '')]"},
        {"reserved binary fixed",
         [](blob_buf *b) {
             void *v;
             blob_attr *a = blobmsg_alloc_binary_buffer(b, "data", 4096, &v);
             memset(v, 0xab, 4096);
             blobmsg_fix_binary_len(b, a, 10);
             blobmsg_add_u32(b, "after", 1);
         },
         "[w.binary('data', b'\\xab' * 10), w.u32('after', 1)]"},
        {"nested table and array",
         [](blob_buf *b) {
             blobmsg_add_u32(b, "errno", 0);
             uintptr_t t = blobmsg_nest_open(b, "tbl", false);
             blobmsg_add_string(b, "k", "v");
             uintptr_t a = blobmsg_nest_open(b, "arr", true);
             blobmsg_add_u32(b, nullptr, 1);
             blobmsg_add_u64(b, nullptr, 2);
             blob_nest_close(b, a);
             blob_nest_close(b, t);
             blobmsg_add_string(b, "tail", "end");
         },
         "[w.u32('errno', 0), w.table('tbl', [w.string('k', 'v'), w.array('arr', [w.u32('', 1), "
         "w.u64('', 2)])]), w.string('tail', 'end')]"},
        {"printf",
         [](blob_buf *b) {
             blobmsg_printf(b, "errno_str", "%s=%d [%5.2f]", "eno", VERR_INVALID_HANDLE, 1.5);
         },
         "[w.string('errno_str', 'eno=-4 [ 1.50]')]"},
        {"negative u64", [](blob_buf *b) { blobmsg_add_u64(b, "len", static_cast<uint64_t>(-2)); },
         "[w.u64('len', -2)]"},
        {"negative u32 errno",
         [](blob_buf *b) {
             blobmsg_add_u32(b, "errno", static_cast<uint32_t>(VERR_FILE_NOT_FOUND));
         },
         "[w.u32('errno', -102)]"},
        {"string buffer grown",
         [](blob_buf *b) {
             char *s = blobmsg_alloc_string_buffer(b, "s", 4);
             memcpy(s, "abc", 4);
             s = blobmsg_realloc_string_buffer(b, 3000);
             memset(s + 3, 'z', 2000);
             s[2003] = 0;
             blobmsg_add_string_buffer(b);
         },
         "[w.string('s', 'abc' + 'z' * 2000)]"},
    };
    temp_dir dir;
    std::string script = "import yxd_wire as w\n";
    for (const auto &c : cases)
        script += std::string("print(w.message(") + c.py + ").hex())\n";
    auto py = lines(run_py(script, dir));
    ASSERT_EQ(py.size(), std::size(cases));
    for (size_t i = 0; i < std::size(cases); ++i) {
        msg_buf m;
        cases[i].build(&m.b);
        EXPECT_EQ(hex(m.all()), py[i]) << cases[i].what;
    }

    // The documented bytes themselves.
    msg_buf m;
    blobmsg_add_u32(&m.b, "errno", 5);
    EXPECT_EQ(hex(m.all()), "02000014"
                            "86000010"
                            "0005"
                            "6572726e6f"
                            "00"
                            "00000005");
    msg_buf fd;
    blobmsg_add_u64(&fd.b, "fd", 0x1122334455667788ull);
    EXPECT_EQ(hex(fd.all()).substr(8), "85000014"
                                       "0002"
                                       "6664"
                                       "000000"
                                       "00"
                                       "1122334455667788");
    msg_buf x;
    blobmsg_add_string(&x.b, "x", "");
    auto *xa = static_cast<const blob_attr *>(x.payload());
    EXPECT_EQ(blob_raw_len(xa), 9u);
    EXPECT_EQ(blob_pad_len(xa), 12u);
}

TEST(blobmsg, reserved_binary_shrinks_the_root)
{
    msg_buf m;
    void *v;
    blob_attr *a = blobmsg_alloc_binary_buffer(&m.b, "data", 4096, &v);
    ASSERT_TRUE(a);
    size_t hdr = blobmsg_hdrlen(4);
    size_t root_before = blob_raw_len(blob_buffer_root(&m.b));
    EXPECT_EQ(root_before, 4 + 4 + hdr + 4096);
    memset(v, 0xee, 4096);
    ASSERT_EQ(blobmsg_fix_binary_len(&m.b, a, 10), 0);
    EXPECT_EQ(blob_raw_len(a), 4 + hdr + 10);
    EXPECT_EQ(blob_pad_len(a), (4 + hdr + 10 + 3) & ~size_t(3));
    EXPECT_EQ(root_before - blob_raw_len(blob_buffer_root(&m.b)),
              (4 + hdr + 4096) - blob_pad_len(a));
    // The padding the cut exposes is zeroed.
    auto *end = static_cast<uint8_t *>(v) + 10;
    EXPECT_EQ(end[0], 0);
    EXPECT_EQ(end[1], 0);
    // Refused: above the reservation, and a field that is not the last.
    EXPECT_EQ(blobmsg_fix_binary_len(&m.b, a, 11), -1);
    blobmsg_add_u32(&m.b, "n", 1);
    EXPECT_EQ(blobmsg_fix_binary_len(&m.b, a, 5), -1);
}

// A value sent from elsewhere: the copied head, the value and its padding
// are byte for byte the message built with the value in place, whatever the
// value's length does to the padding; refused where the field is not the
// root's last, the copy does not fit or the length would pass the limit.
TEST(blobmsg, head_with_a_value_sent_from_elsewhere)
{
    for (size_t extra : {size_t(0), size_t(1), size_t(3), size_t(4), size_t(5), size_t(70001)}) {
        SCOPED_TRACE(extra);
        bytes value(extra);
        for (size_t i = 0; i < extra; i++)
            value[i] = static_cast<uint8_t>(i * 7 + 1);
        msg_buf whole, head;
        for (msg_buf *m : {&whole, &head}) {
            blobmsg_add_u32(&m->b, "errno", 0);
            blobmsg_add_string(&m->b, "errno_str", "");
            blobmsg_add_u32(&m->b, "len", static_cast<uint32_t>(extra));
        }
        void *v = nullptr;
        ASSERT_TRUE(blobmsg_alloc_binary_buffer(&whole.b, "data", extra, &v));
        if (extra) memcpy(v, value.data(), extra);
        blob_attr *a = blobmsg_alloc_binary_buffer(&head.b, "data", 0, &v);
        ASSERT_TRUE(a);
        const bytes before = head.all();
        bytes out(256);
        size_t n = blobmsg_head_with_value(&head.b, a, extra, out.data(), out.size());
        ASSERT_EQ(n, before.size());
        out.resize(n);
        out.insert(out.end(), value.begin(), value.end());
        out.resize(out.size() + ((extra + 3) & ~size_t(3)) - extra, 0);
        EXPECT_EQ(out, whole.all());
        EXPECT_EQ(head.all(), before);
        EXPECT_EQ(blobmsg_head_with_value(&head.b, a, extra, out.data(), n - 1), 0u);
    }
    msg_buf m;
    void *v = nullptr;
    blob_attr *a = blobmsg_alloc_binary_buffer(&m.b, "data", 0, &v);
    bytes out(256);
    EXPECT_EQ(blobmsg_head_with_value(&m.b, a, BLOB_ATTR_MAX_LEN - 8, out.data(), out.size()), 0u);
    // Reserved with room of its own, or not the last field.
    blob_attr *b = blobmsg_alloc_binary_buffer(&m.b, "more", 2, &v);
    EXPECT_EQ(blobmsg_head_with_value(&m.b, a, 1, out.data(), out.size()), 0u);
    EXPECT_EQ(blobmsg_head_with_value(&m.b, b, 1, out.data(), out.size()), 0u);
}

// ---- random field sets, each side parsing the other's ----

struct rfield {
    int32_t type;
    std::string name;
    bytes value;
};

bytes random_value(std::mt19937 &rng, int32_t type)
{
    int mode = static_cast<int>(rng() % 3); // 0 empty/zero, 1 0xFF-filled, 2 random
    size_t n = type == BLOBMSG_TYPE_INT64 ? 8 : type == BLOBMSG_TYPE_INT32 ? 4 : rng() % 300;
    if (mode == 0 && (type == BLOBMSG_TYPE_BINARY || type == BLOBMSG_TYPE_STRING)) n = 0;
    bytes v(n);
    for (auto &c : v)
        c = mode == 1 ? 0xff : mode == 0 ? 0 : static_cast<uint8_t>(rng() % 255 + 1);
    if (type == BLOBMSG_TYPE_STRING) {
        for (auto &c : v)
            if (c == 0) c = 'a';
        v.push_back(0);
    }
    return v;
}

TEST(blobmsg, random_fields_round_trip_with_python)
{
    temp_dir dir;
    std::mt19937 rng(20261214);
    for (int round = 0; round < 40; ++round) {
        std::vector<rfield> fields;
        std::set<std::string> seen;
        size_t count = 1 + rng() % 24;
        for (size_t i = 0; i < count; ++i) {
            rfield f;
            f.type = 3 + static_cast<int32_t>(rng() % 4);
            size_t nl = (i == 0 && round % 4 == 0) ? 0 : (rng() % 3 == 0 ? 255 : rng() % 256);
            for (size_t k = 0; k < nl; ++k)
                f.name += static_cast<char>(rng() % 255 + 1);
            if (!f.name.empty() && !seen.insert(f.name).second) continue;
            f.value = random_value(rng, f.type);
            fields.push_back(f);
        }
        msg_buf m;
        std::string desc;
        for (const auto &f : fields) {
            ASSERT_EQ(
                blobmsg_put_field(&m.b, f.type, f.name.c_str(), f.value.data(), f.value.size()), 0);
            desc += std::to_string(f.type) + " " +
                    (f.name.empty() ? "-" : hex(f.name.data(), f.name.size())) + " " +
                    (f.value.empty() ? "-" : hex(f.value)) + "\n";
        }
        std::ofstream(dir.file("desc")) << desc;
        bytes mine = m.all();
        write_file(dir.file("cmsg"), mine.data(), mine.size());
        std::string out =
            run_py(std::string("import yxd_wire as w\nprint(w.roundtrip('") + dir.file("desc") +
                       "', '" + dir.file("cmsg") + "', '" + dir.file("pymsg") + "'))\n",
                   dir);
        EXPECT_EQ(out, "ok\n") << "round " << round;

        // python's message is the same bytes, and parses back here.
        bytes theirs = read_bytes(dir.file("pymsg"));
        EXPECT_EQ(hex(theirs), hex(mine));
        std::vector<blobmsg_policy> pol;
        std::vector<const rfield *> want;
        for (const auto &f : fields)
            if (!f.name.empty()) {
                pol.push_back({f.name.c_str(), f.type});
                want.push_back(&f);
            }
        std::vector<blob_attr *> tb(pol.size());
        auto *root = reinterpret_cast<const blob_attr *>(theirs.data());
        for (bool strict : {true, false}) {
            int r = strict ? blobmsg_parse(pol.data(), static_cast<int32_t>(pol.size()), tb.data(),
                                           blob_data(root), blob_len(root))
                           : blobmsg_parse_lax(pol.data(), static_cast<int32_t>(pol.size()),
                                               tb.data(), blob_data(root), blob_len(root));
            ASSERT_EQ(r, 0);
            for (size_t i = 0; i < pol.size(); ++i) {
                ASSERT_TRUE(tb[i]);
                EXPECT_EQ(blobmsg_type(tb[i]), want[i]->type);
                EXPECT_EQ(hex(blobmsg_data(tb[i]), blobmsg_data_len(tb[i])), hex(want[i]->value));
            }
        }
        // Every field, the unnamed ones included, by position.
        std::vector<blobmsg_policy> any(fields.size(), blobmsg_policy{nullptr, 0});
        std::vector<blob_attr *> pos(fields.size());
        ASSERT_EQ(blobmsg_parse_array(any.data(), static_cast<int32_t>(any.size()), pos.data(),
                                      blob_data(root), blob_len(root)),
                  0);
        for (size_t i = 0; i < fields.size(); ++i) {
            ASSERT_TRUE(pos[i]);
            EXPECT_EQ(std::string(blobmsg_name(pos[i])), fields[i].name);
        }
    }
}

// ---- parse rules on hand-made payloads ----

struct parse_case {
    const char *what;
    bytes payload;
    std::vector<blobmsg_policy> policy;
    int strict;
    int lax;
    std::vector<bool> lax_slots; // which slots the lax parse fills
};

bytes u32v(uint32_t v)
{
    bytes b;
    put32(b, v);
    return b;
}

std::vector<parse_case> parse_cases()
{
    const blobmsg_policy fd_len[] = {{"fd", BLOBMSG_TYPE_INT64}, {"len", BLOBMSG_TYPE_INT32}};
    std::vector<blobmsg_policy> two(std::begin(fd_len), std::end(fd_len));
    bytes fd = field(5, "fd", bytes(8, 1));
    bytes len = field(6, "len", u32v(7));
    return {
        {"both present", cat({fd, len}), two, 0, 0, {true, true}},
        {"order does not matter", cat({len, fd}), two, 0, 0, {true, true}},
        {"missing field", fd, two, -1, 0, {true, false}},
        {"int32 with 2 bytes", cat({fd, field(6, "len", {0, 7})}), two, -1, -1, {}},
        {"duplicate: first wins",
         cat({fd, len, field(6, "len", u32v(9))}),
         two,
         0,
         0,
         {true, true}},
        {"string without NUL", field(4, "s", {'a', 'b'}), {{"s", 4}}, -1, -1, {}},
        {"string with NUL", field(4, "s", {'a', 'b', 0}), {{"s", 4}}, 0, 0, {true}},
        {"empty string value", field(4, "s", {}), {{"s", 4}}, -1, -1, {}},
        {"type 9", field(9, "s", {1}), {{"s", 0}}, -1, -1, {}},
        {"type 9 not asked for", cat({field(9, "t", {1}), fd}), {{"fd", 5}}, 0, 0, {true}},
        {"truncated list: earlier fields stand",
         cat({fd, bytes{0x86, 0, 0, 0x40, 0, 3, 'l', 'e', 'n', 0, 0, 0}}),
         two,
         -1,
         0,
         {true, false}},
        {"type 0 policy takes any type", len, {{"len", 0}}, 0, 0, {true}},
        {"name case differs", len, {{"LEN", 0}}, -1, 0, {false}},
        {"unnamed attribute where a name is asked",
         cat({attr(6, u32v(1), false), len}),
         {{"len", 6}},
         0,
         0,
         {true}},
        {"empty policy name never matches", field(6, "", u32v(1)), {{"", 6}}, -1, -1, {}},
        // Names or values that do not fit their attribute: refused without
        // reading past it.
        {"name length = payload - 2",
         attr(6, {0, 6, 'a', 'b', 'c', 'd', 'e', 'f'}, true),
         {{"abcdef", 0}},
         -1,
         -1,
         {}},
        {"name length = payload - 3",
         attr(3, {0, 6, 'a', 'b', 'c', 'd', 'e', 'f', 0}, true),
         {{"abcdef", 3}},
         -1,
         -1,
         {}},
        {"value length below zero", attr(3, {0, 1, 'a'}, true), {{"a", 0}}, -1, -1, {}},
        {"name length beyond the payload",
         attr(0, {0xff, 0xff}, true),
         {{nullptr, 0}},
         0,
         0,
         {false}},
        {"raw length 1", cat({fd, attr(6, {}, true, 1), len}), two, -1, 0, {true, false}},
        {"raw length 2", cat({fd, attr(6, {}, true, 2), len}), two, -1, 0, {true, false}},
        {"raw length 3", cat({fd, attr(6, {}, true, 3), len}), two, -1, 0, {true, false}},
        {"raw length 0", cat({attr(6, {}, true, 0), len}), two, -1, 0, {false, false}},
    };
}

TEST(blobmsg, parse_rules)
{
    for (const auto &c : parse_cases()) {
        for (bool guard : {false, true}) {
            bytes copy = c.payload;
            std::unique_ptr<guarded> g;
            const void *data = copy.data();
            if (guard) {
                g = std::make_unique<guarded>(c.payload);
                data = g->data();
            }
            int32_t n = static_cast<int32_t>(c.policy.size());
            std::vector<blob_attr *> tb(c.policy.size());
            EXPECT_EQ(blobmsg_parse(c.policy.data(), n, tb.data(), data, c.payload.size()),
                      c.strict)
                << c.what << " guard=" << guard;
            EXPECT_EQ(blobmsg_parse_lax(c.policy.data(), n, tb.data(), data, c.payload.size()),
                      c.lax)
                << c.what;
            if (c.lax == 0) {
                for (size_t i = 0; i < c.lax_slots.size(); ++i)
                    EXPECT_EQ(tb[i] != nullptr, c.lax_slots[i]) << c.what << " slot " << i;
            }
        }
    }
    // The first of two fields of one name is the one taken.
    bytes dup = cat({field(6, "len", u32v(7)), field(6, "len", u32v(9))});
    blobmsg_policy p[] = {{"len", BLOBMSG_TYPE_INT32}};
    blob_attr *tb[1];
    ASSERT_EQ(blobmsg_parse(p, 1, tb, dup.data(), dup.size()), 0);
    EXPECT_EQ(blobmsg_get_u32(tb[0]), 7u);
}

TEST(blobmsg, attribute_check_at_a_guard_page)
{
    // Each malformed attribute alone, ending at the guard page, through every
    // reading entry point.
    const bytes bad[] = {
        attr(6, {0, 6, 'a', 'b', 'c', 'd', 'e', 'f'}, true),
        attr(3, {0, 6, 'a', 'b', 'c', 'd', 'e', 'f', 0}, true),
        attr(0, {0, 1, 'a'}, true),
        attr(4, {0, 1}, true),
        attr(3, {0xff}, true),
    };
    for (const auto &b : bad) {
        guarded g(b);
        auto *a = reinterpret_cast<const blob_attr *>(g.data());
        EXPECT_FALSE(blobmsg_attr_valid(a, true)) << hex(b);
        EXPECT_FALSE(blobmsg_attr_valid(a, false)) << hex(b);
        EXPECT_LE(blobmsg_data_len(a), blob_len(a));
        EXPECT_STREQ(blobmsg_name(a), "");
        blobmsg_policy any[] = {{nullptr, 0}};
        blob_attr *tb[1];
        EXPECT_EQ(blobmsg_parse_array(any, 1, tb, g.data(), b.size()), -1) << hex(b);
    }
}

TEST(blobmsg, positional_parse_lists_and_blob_parse)
{
    msg_buf m;
    uintptr_t arr = blobmsg_nest_open(&m.b, "a", true);
    blobmsg_add_string(&m.b, nullptr, "x");
    blobmsg_add_u32(&m.b, nullptr, 3);
    blobmsg_add_u64(&m.b, nullptr, 4);
    ASSERT_EQ(blob_nest_close(&m.b, arr), 0);
    uintptr_t tbl = blobmsg_nest_open(&m.b, "t", false);
    blobmsg_add_u32(&m.b, "k1", 1);
    blobmsg_add_u32(&m.b, "k2", 2);
    ASSERT_EQ(blob_nest_close(&m.b, tbl), 0);

    blobmsg_policy top[] = {{"a", BLOBMSG_TYPE_ARRAY}, {"t", BLOBMSG_TYPE_TABLE}};
    blob_attr *tb[2];
    ASSERT_EQ(blobmsg_parse(top, 2, tb, m.payload(), m.payload_len()), 0);

    // Positional: entries by type, in order.
    blobmsg_policy pos[] = {{nullptr, BLOBMSG_TYPE_INT32}, {nullptr, BLOBMSG_TYPE_INT64}};
    blob_attr *pt[2];
    ASSERT_EQ(blobmsg_parse_array(pos, 2, pt, blobmsg_data(tb[0]), blobmsg_data_len(tb[0])), 0);
    ASSERT_TRUE(pt[0] && pt[1]);
    EXPECT_EQ(blobmsg_get_u32(pt[0]), 3u);
    EXPECT_EQ(blobmsg_get_u64(pt[1]), 4u);

    EXPECT_TRUE(blobmsg_check_array(tb[1], BLOBMSG_TYPE_INT32));
    EXPECT_FALSE(blobmsg_check_array(tb[1], BLOBMSG_TYPE_STRING));
    EXPECT_TRUE(blobmsg_check_array(tb[0], BLOBMSG_TYPE_UNSPEC));
    EXPECT_FALSE(blobmsg_check_array(tb[0], BLOBMSG_TYPE_INT32));
    EXPECT_FALSE(blobmsg_check_array(pt[0], BLOBMSG_TYPE_INT32));
    // An element that does not fit makes a list invalid.
    bytes broken = field(2, "t", cat({field(6, "k", u32v(1)), bytes{0x86, 0, 0, 0x20}}));
    EXPECT_FALSE(blobmsg_check_array(reinterpret_cast<blob_attr *>(broken.data()), 0));
    // A table element without a name is refused in a table.
    bytes unnamed = field(2, "t", field(6, "", u32v(1)));
    EXPECT_FALSE(blobmsg_check_array(reinterpret_cast<blob_attr *>(unnamed.data()), 0));

    // blob_parse: slots by id, the info table's checks, the last one wins.
    bytes list =
        attr(2,
             cat({attr(3, {'a', 'b', 0}, false), attr(4, {1}, false), attr(6, u32v(1), false),
                  attr(6, u32v(2), false), attr(7, {1, 2, 3}, false), attr(12, {}, false)}),
             false);
    blob_attr_info info[8] = {};
    info[3] = {BLOB_ATTR_STRING, 0, 0, nullptr};
    info[4] = {BLOB_ATTR_INT8, 0, 0, nullptr};
    info[6] = {BLOB_ATTR_INT32, 0, 0, nullptr};
    info[7] = {BLOB_ATTR_INT64, 0, 0, nullptr};
    blob_attr *slots[8];
    EXPECT_EQ(blob_parse(reinterpret_cast<blob_attr *>(list.data()), slots, info, 8), 3);
    EXPECT_TRUE(slots[3] && slots[4] && slots[6]);
    EXPECT_FALSE(slots[7]);
    EXPECT_EQ(blobmsg_get_u32(slots[6]), 2u); // no name: the value is the payload
    info[3].maxlen = 2;
    EXPECT_EQ(blob_parse(reinterpret_cast<blob_attr *>(list.data()), slots, info, 8), 2);
    info[3] = {0, 0, 0, [](const blob_attr_info *, const blob_attr *) { return false; }};
    EXPECT_EQ(blob_parse(reinterpret_cast<blob_attr *>(list.data()), slots, info, 8), 2);
    EXPECT_EQ(blob_parse(reinterpret_cast<blob_attr *>(list.data()), slots, nullptr, 8), 4);

    blob_attr *copy = blob_memdup(tb[1]);
    ASSERT_TRUE(copy);
    EXPECT_TRUE(blob_attr_equal(copy, tb[1]));
    EXPECT_FALSE(blob_attr_equal(copy, tb[0]));
    os_free(copy);
}

// ---- builder limits ----

TEST(blobmsg, length_limit_leaves_the_message_as_it_was)
{
    msg_buf m;
    blobmsg_add_u32(&m.b, "errno", 0);
    bytes before = m.all();
    void *v;
    // A field of its own beyond 24 bits.
    EXPECT_FALSE(blobmsg_alloc_binary_buffer(&m.b, "data", BLOB_ATTR_MAX_LEN, &v));
    EXPECT_EQ(hex(m.all()), hex(before));
    // A field that fits alone but would carry the root past the limit.
    size_t fits = 0xfffffc - blob_buffer_len(&m.b) - 4 - blobmsg_hdrlen(4);
    ASSERT_TRUE(blobmsg_alloc_binary_buffer(&m.b, "data", fits, &v));
    EXPECT_EQ(blob_buffer_len(&m.b), 0xfffffcu);
    bytes full = m.all();
    EXPECT_FALSE(blobmsg_alloc_binary_buffer(&m.b, "more", 16, &v));
    EXPECT_EQ(blobmsg_add_u32(&m.b, "n", 1), -1);
    EXPECT_EQ(blobmsg_add_string(&m.b, "s", "x"), -1);
    EXPECT_EQ(blobmsg_printf(&m.b, "s", "%d", 1), -1);
    EXPECT_EQ(blob_buffer_len(&m.b), full.size());

    // Inside a nest: the enclosing root counts too.
    msg_buf n;
    uintptr_t c = blobmsg_nest_open(&n.b, "t", false);
    ASSERT_NE(c, 0u);
    EXPECT_FALSE(blobmsg_alloc_binary_buffer(&n.b, "d", BLOB_ATTR_MAX_LEN - 16, &v));
    ASSERT_TRUE(blobmsg_alloc_binary_buffer(&n.b, "d", BLOB_ATTR_MAX_LEN - 24, &v));
    EXPECT_EQ(blobmsg_add_u64(&n.b, "x", 1), -1);
    EXPECT_EQ(blob_nest_close(&n.b, c), 0);
    EXPECT_LE(blob_raw_len(blob_buffer_root(&n.b)), size_t(BLOB_ATTR_MAX_LEN));
    EXPECT_EQ(blob_nest_close(&n.b, 0), -1);
}

TEST(blobmsg, failed_grow_and_reused_allocation)
{
    msg_buf m;
    blobmsg_add_u32(&m.b, "errno", 0);
    bytes before = m.all();
    {
        alloc_fail f(1);
        void *v;
        EXPECT_FALSE(blobmsg_alloc_binary_buffer(&m.b, "data", 1 << 20, &v));
        EXPECT_EQ(blobmsg_add_string(&m.b, "s", std::string(5000, 'a').c_str()), -1);
        EXPECT_GE(f.failed(), 1u);
    }
    EXPECT_EQ(hex(m.all()), hex(before));

    // A reset keeps the allocation: no allocation call, same address.
    void *v;
    ASSERT_TRUE(blobmsg_alloc_binary_buffer(&m.b, "data", 100000, &v));
    void *buf = m.b.buf;
    size_t len = m.b.buflen;
    {
        alloc_fail f;
        ASSERT_EQ(blob_buffer_reset(&m.b, BLOBMSG_TYPE_TABLE), 0);
        ASSERT_TRUE(blobmsg_alloc_binary_buffer(&m.b, "data", 90000, &v));
        EXPECT_EQ(f.calls(), 0u);
    }
    EXPECT_EQ(m.b.buf, buf);
    EXPECT_EQ(m.b.buflen, len);
    EXPECT_EQ(blob_buffer_len(&m.b), 4u + 4 + blobmsg_hdrlen(4) + 90000);

    // Many small fields grow the buffer a few times only.
    msg_buf big;
    uint64_t calls;
    {
        alloc_fail f;
        for (int i = 0; i < 100000; ++i)
            ASSERT_EQ(blobmsg_add_string(&big.b, "name", "file-name.txt"), 0);
        calls = f.calls();
    }
    EXPECT_LT(calls, 40u);
    // A reservation with no NUL inside is dropped.
    char *s = blobmsg_alloc_string_buffer(&big.b, "s", 4);
    memcpy(s, "abcd", 4);
    size_t l = blob_buffer_len(&big.b);
    EXPECT_EQ(blobmsg_add_string_buffer(&big.b), -1);
    EXPECT_EQ(blob_buffer_len(&big.b), l);
}

TEST(blobmsg, raw_and_unnamed_appends)
{
    msg_buf m;
    uintptr_t c = blob_nest_start(&m.b, BLOBMSG_TYPE_ARRAY);
    ASSERT_NE(c, 0u);
    uint8_t v[] = {1, 2, 3};
    blob_attr *a = blob_put(&m.b, 3, v, sizeof v);
    ASSERT_TRUE(a);
    EXPECT_EQ(blob_raw_len(a), 7u);
    ASSERT_EQ(blob_nest_close(&m.b, c), 0);
    bytes raw = field(6, "n", u32v(5));
    ASSERT_TRUE(blob_put_raw(&m.b, raw.data(), raw.size()));
    EXPECT_FALSE(blob_put_raw(&m.b, raw.data(), raw.size() - 4)); // its own length differs
    EXPECT_FALSE(blob_put_raw(&m.b, raw.data(), 3));
    blobmsg_policy p[] = {{"n", BLOBMSG_TYPE_INT32}};
    blob_attr *tb[1];
    ASSERT_EQ(blobmsg_parse(p, 1, tb, m.payload(), m.payload_len()), 0);
    EXPECT_EQ(blobmsg_get_u32(tb[0]), 5u);
    EXPECT_EQ(m.payload_len(), 12u + raw.size());
}

} // namespace

namespace
{

TEST(blobmsg, integer_accessors_stay_inside_short_values)
{
    // A type-0 policy entry accepts any value: the accessors read nothing
    // past a value shorter than their integer.
    const bytes cases[] = {field(3, "v", {}), field(3, "v", {1}), field(3, "v", {1, 2, 3}),
                           field(3, "v", {1, 2, 3, 4, 5, 6, 7})};
    for (const auto &c : cases) {
        guarded g(c);
        blobmsg_policy p[] = {{"v", 0}};
        blob_attr *tb[1];
        ASSERT_EQ(blobmsg_parse(p, 1, tb, g.data(), c.size()), 0);
        size_t n = blobmsg_data_len(tb[0]);
        EXPECT_EQ(blobmsg_get_u64(tb[0]), 0u);
        if (n < 4) {
            EXPECT_EQ(blobmsg_get_u32(tb[0]), 0u);
        }
        if (n < 2) {
            EXPECT_EQ(blobmsg_get_u16(tb[0]), 0u);
        }
        if (n < 1) {
            EXPECT_EQ(blobmsg_get_u8(tb[0]), 0u);
        }
    }
    bytes full = field(3, "v", {1, 2, 3, 4, 5, 6, 7, 8});
    auto *a = reinterpret_cast<blob_attr *>(full.data());
    EXPECT_EQ(blobmsg_get_u64(a), 0x0102030405060708u);
    EXPECT_EQ(blobmsg_get_u32(a), 0x01020304u);
    EXPECT_EQ(blobmsg_get_u16(a), 0x0102u);
    EXPECT_EQ(blobmsg_get_u8(a), 1u);
}

} // namespace
