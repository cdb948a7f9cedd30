#include "libpal/string/str_vector.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/log_capture.h"

namespace
{

std::vector<std::string> vector_items(const str_vector &v)
{
    std::vector<std::string> out;
    for (uint32_t i = 0; i < v.count; i++)
        out.push_back(v.items[i]);
    return out;
}

} // namespace

TEST(str_vector, split_items_and_null_slot)
{
    using list = std::vector<std::string>;
    const struct {
        const char *text;
        const char *seps;
        uint32_t mode;
        list want;
    } rows[] = {
        {"a,,b", ",", 0, {"a", "", "b"}},
        {"a,,b", ",", STR_VEC_SKIP_EMPTY, {"a", "b"}},
        {"a,", ",", 0, {"a", ""}},
        {"", ",", 0, {""}},
        {"1.8;16.2", ".;", 0, {"1", "8", "16", "2"}},
        {"a,b,a", ",", STR_VEC_UNIQUE | STR_VEC_OWN, {"a", "b"}},
    };
    for (const auto &r : rows) {
        str_vector v;
        str_vector_init(&v, r.mode);
        ASSERT_EQ(str_vector_split(r.text, r.seps, &v), 0);
        EXPECT_EQ(vector_items(v), r.want) << r.text;
        ASSERT_LT(v.count, v.capacity);
        EXPECT_EQ(v.items[v.count], nullptr);
        str_vector_exit(&v);
        EXPECT_EQ(v.items, nullptr);
        EXPECT_EQ(v.count, 0u);
    }
}

TEST(str_vector, split_again_reuses_the_copy_and_forgets_items)
{
    str_vector *v = str_vector_new(0);
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(v->heap, 1u);
    ASSERT_EQ(str_vector_split("long,text,here", ",", v), 0);
    char *copy = v->text;
    ASSERT_EQ(str_vector_split("x,y", ",", v), 0);
    EXPECT_EQ(v->text, copy); // fits: reused
    EXPECT_EQ(vector_items(*v), (std::vector<std::string>{"x", "y"}));
    ASSERT_EQ(str_vector_split("a much longer text than before,z", ",", v), 0);
    EXPECT_EQ(vector_items(*v), (std::vector<std::string>{"a much longer text than before", "z"}));
    str_vector_free(v);
}

TEST(str_vector, push_back_grows_and_owns)
{
    str_vector v;
    str_vector_init(&v, STR_VEC_OWN);
    std::string s = "item";
    for (int i = 0; i < 300; i++)
        ASSERT_EQ(str_vector_push_back(&v, (s + std::to_string(i)).c_str()), 0);
    EXPECT_EQ(v.count, 300u);
    EXPECT_EQ(v.capacity, 1024u); // 64, 256, 1024
    EXPECT_STREQ(v.items[299], "item299");
    str_vector_exit(&v);

    str_vector_init(&v, STR_VEC_SKIP_EMPTY);
    EXPECT_EQ(str_vector_push_back(&v, ""), 0);
    EXPECT_EQ(v.count, 0u);
    {
        log_capture cap;
        EXPECT_EQ(str_vector_push_back(&v, nullptr), -1);
        EXPECT_TRUE(cap.contains("expr[str!=NULL]: chk_assert failed"));
    }
    str_vector_exit(&v);
}
