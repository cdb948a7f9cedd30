#include "libjson/json/json_file.h"

#include <json-c/json_object.h>

#include <string>

#include <gtest/gtest.h>

#include "common/log_capture.h"
#include "common/tmp_files.h"

// A document larger than one read piece loads whole; a top-level number
// needs no trailing character.
TEST(json_file, loads_documents)
{
    tmp_dir dir;
    std::string big = "[";
    for (int i = 0; i < 3000; i++)
        big += (i ? "," : "") + std::to_string(i);
    big += "]";
    ASSERT_GT(big.size(), 4096u * 3);
    write_file(dir.file("big.json"), big);
    json_object *o = json_object_from_file(dir.file("big.json").c_str());
    ASSERT_NE(o, nullptr);
    ASSERT_EQ(json_object_array_length(o), 3000u);
    EXPECT_EQ(json_object_get_int(json_object_array_get_idx(o, 2999)), 2999);
    json_object_put(o);

    write_file(dir.file("n.json"), "42");
    o = json_object_from_file(dir.file("n.json").c_str());
    ASSERT_NE(o, nullptr);
    EXPECT_EQ(json_object_get_int64(o), 42);
    json_object_put(o);
}

TEST(json_file, failures)
{
    tmp_dir dir;
    log_capture cap;
    std::string missing = dir.file("missing.json");
    EXPECT_EQ(json_object_from_file(missing.c_str()), nullptr);
    EXPECT_TRUE(cap.contains("reading file " + missing + " error: No such file or directory"));
    write_file(dir.file("cut.json"), "{\"a\": [1, 2");
    EXPECT_EQ(json_object_from_file(dir.file("cut.json").c_str()), nullptr);
    write_file(dir.file("empty.json"), "");
    EXPECT_EQ(json_object_from_file(dir.file("empty.json").c_str()), nullptr);
    // A directory opens but cannot be read.
    EXPECT_EQ(json_object_from_file(dir.p.c_str()), nullptr);
}
