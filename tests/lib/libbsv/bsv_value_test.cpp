#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "common/log_capture.h"
#include "libbsv/bsv_log.h"
#include "libbsv/bsv_type.h"
#include "libbsv/bsv_value.h"

TEST(bsv_value, schema_layout_and_readers)
{
    bsv_value *v = bsv_value_init("a-u8,b-u32,c-u16,d-u64,s|t-str", 0);
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(bsv_value_get_count(v), 6);
    struct {
        const char *name;
        uint32_t type, offset;
        int32_t width;
    } want[] = {{"a", BSV_TYPE_U8, 0, 1},         {"b", BSV_TYPE_U32, 1, 4},
                {"c", BSV_TYPE_U16, 5, 2},        {"d", BSV_TYPE_U64, 7, 8},
                {"s", VALUE_TYPE_STRING, 15, -1}, {"t", VALUE_TYPE_STRING, 15, -1}};
    for (int i = 0; i < 6; i++) {
        const bsv_field *f = bsv_value_get_name(v, i);
        ASSERT_NE(f, nullptr);
        EXPECT_STREQ(f->name, want[i].name);
        EXPECT_EQ(f->type, want[i].type);
        EXPECT_EQ(f->offset, want[i].offset);
        EXPECT_EQ(f->width, want[i].width);
    }
    uint8_t rec[32] = {0x11, 0x44, 0x33, 0x22, 0x11, 0x02, 0x01, 8, 7, 6, 5, 4, 3, 2, 1};
    memcpy(rec + 15, "hi\0there", 9);
    uint32_t len = 24;
    EXPECT_EQ(bsv_value_get_u8(v, rec, len, 0), 0x11);
    EXPECT_EQ(bsv_value_get_u32(v, rec, len, 1), 0x11223344u);
    EXPECT_EQ(bsv_value_get_u16(v, rec, len, 2), 0x0102);
    EXPECT_EQ(bsv_value_get_u64(v, rec, len, 3), 0x0102030405060708ull);
    EXPECT_STREQ(bsv_value_get_str(v, rec, len, 4), "hi");
    EXPECT_STREQ(bsv_value_get_str(v, rec, len, 5), "there");
    bsv_val val;
    ASSERT_EQ(bsv_value_get_by_name(v, rec, len, "t", &val), 0);
    EXPECT_EQ(val.type, VALUE_TYPE_STRING);
    EXPECT_STREQ(val.v.str, "there");
    ASSERT_EQ(bsv_value_get_by_name(v, rec, len, "b", &val), 0);
    EXPECT_EQ(val.type, BSV_TYPE_U32);
    EXPECT_EQ(val.v.u32, 0x11223344u);
    EXPECT_EQ(bsv_value_get_by_name(v, rec, len, "zz", &val), -1);

    // A record cut inside a field or without its last NUL reads nothing past its end.
    EXPECT_EQ(bsv_value_get_str(v, rec, 23, 5), nullptr);
    EXPECT_STREQ(bsv_value_get_str(v, rec, 18, 4), "hi");
    EXPECT_EQ(bsv_value_get_str(v, rec, 17, 4), nullptr);
    EXPECT_EQ(bsv_value_get_u64(v, rec, 14, 3), 0u);
    EXPECT_EQ(bsv_value_get(v, rec, 10, 3, &val), -1);
    bsv_value_exit(v);

    bsv_value *sw = bsv_value_init("x-u32,y-u16", 1);
    uint8_t be[6] = {0x11, 0x22, 0x33, 0x44, 0xab, 0xcd};
    EXPECT_EQ(bsv_value_get_u32(sw, be, 6, 0), 0x11223344u);
    EXPECT_EQ(bsv_value_get_u16(sw, be, 6, 1), 0xabcd);
    bsv_value_exit(sw);
}

TEST(bsv_value, rejected_schemas_and_wrong_readers)
{
    log_capture cap;
    EXPECT_EQ(bsv_value_init("a-u8,bogus", 0), nullptr);
    EXPECT_TRUE(cap.contains("buf=[a-u8,bogus] info=[bogus] error"));
    EXPECT_EQ(bsv_value_init("a-u24", 0), nullptr);
    EXPECT_TRUE(cap.contains("type=[u24] error"));
    EXPECT_EQ(bsv_value_init("s-str,a-u8", 0), nullptr);
    EXPECT_EQ(bsv_value_init("", 0), nullptr);
    EXPECT_EQ(bsv_value_init(nullptr, 0), nullptr);

    bsv_value *v = bsv_value_init("a-u8,s-str", 0);
    uint8_t rec[4] = {1, 'x', 0, 0};
    cap.clear();
    EXPECT_EQ(bsv_value_get_u8(v, rec, 3, 1), 0);
    EXPECT_TRUE(cap.contains("expr[ctx->val[idx].type!=VALUE_TYPE_STRING]: chk_assert failed"));
    EXPECT_EQ(bsv_value_get_str(v, rec, 3, 0), nullptr);
    EXPECT_TRUE(cap.contains("expr[ctx->val[idx].type==VALUE_TYPE_STRING]: chk_assert failed"));
    EXPECT_EQ(bsv_value_get_u8(v, rec, 3, 2), 0);
    EXPECT_TRUE(cap.contains("expr[idx < ctx->count_idx]: chk_assert failed"));
    EXPECT_EQ(bsv_value_get_u8(v, rec, 3, -1), 0);
    bsv_value_exit(v);
}

TEST(bsv_type, built_in_types_and_registry)
{
    log_capture cap;
    EXPECT_EQ(bsv_type_open_value(4), nullptr);
    EXPECT_TRUE(cap.contains("type=4 error: not found"));
    EXPECT_EQ(bsv_type_get_os_endian(BSV_TYPE_LOG), 0);
    EXPECT_EQ(bsv_type_get_os_endian(BSV_TYPE_LOG_SWAP), 1);
    EXPECT_EQ(bsv_type_get_os_endian(BSV_TYPE_LOG_CPU), 0);

    bsv_value *net = bsv_type_open_value(BSV_TYPE_NET);
    ASSERT_NE(net, nullptr);
    EXPECT_EQ(net->fixed_len, 34u);
    EXPECT_STREQ(bsv_value_get_name(net, 9)->name, "data");
    bsv_value_exit(net);
    bsv_value *cpu = bsv_type_open_value(BSV_TYPE_LOG_CPU);
    EXPECT_EQ(cpu->fixed_len, 24u);
    bsv_value_exit(cpu);

    EXPECT_EQ(bsv_get_log_type(), 1);
    EXPECT_EQ(bsv_reg_log(), 0);
    bsv_type_reg *log = bsv_type_find("log");
    ASSERT_NE(log, nullptr);
    EXPECT_EQ(log->max_len, 1472u);
    EXPECT_EQ(log->reader_slots, 8);
    // Eight types at most; registering one twice does nothing.
    static bsv_type_reg extra[8];
    static const char *names[8] = {"t0", "t1", "t2", "t3", "t4", "t5", "t6", "t7"};
    int ok = 0;
    for (int i = 0; i < 8; i++) {
        extra[i].name = names[i];
        if (bsv_type_register(&extra[i]) == 0) ok++;
    }
    EXPECT_EQ(ok, 7);
    EXPECT_EQ(bsv_type_register(&extra[0]), 0);
    EXPECT_EQ(bsv_type_register(log), 0);
}
