// The protocol header against the python peers' own spelling of its codes
// (yxd_wire.py): the same names, each with the same number or text.
#include <gtest/gtest.h>

#include <string>

#include "lib/libyxd/server/rw_server.h"
#include "libyxd/proto/yxd_proto.h"

using namespace yxd_test;

namespace
{

const std::string HEADER = std::string(YXD_TEST_SRCDIR) + "/src/lib/libyxd/proto/yxd_proto.h";

// What yxd_wire.py makes of a header: "ok", or one line per difference.
std::string names_check(const std::string &header)
{
    return run(py3() + " " + sq(std::string(YXD_TEST_SRCDIR) + "/tests/lib/libyxd/yxd_wire.py") +
               " names " + sq(header));
}

} // namespace

TEST(yxd_proto, python_peers_spell_every_code_as_the_header_does)
{
    EXPECT_EQ(names_check(HEADER), "ok");
}

TEST(yxd_proto, the_name_check_reports_a_renumbered_a_missing_and_a_new_code)
{
    tmp_dir d;
    std::string text = read_file(HEADER);
    auto swap = [&](const std::string &from, const std::string &to) {
        size_t at = text.find(from);
        ASSERT_NE(at, std::string::npos) << from;
        text.replace(at, from.size(), to);
    };
    swap("YXD_REQ_PREAD = 29,", "YXD_REQ_PREAD = 31,");
    swap("YXD_IOCTL2_10112 = 10112,", "YXD_IOCTL2_SNAPSHOT = 10112,");
    swap("please upgrade yxd", "please update yxd");
    write_file(d.file("proto.h"), text);
    EXPECT_EQ(names_check(d.file("proto.h")),
              "YXD_IOCTL2_10112: header None, yxd_wire 10112\n"
              "YXD_IOCTL2_SNAPSHOT: header 10112, yxd_wire None\n"
              "YXD_REQ_PREAD: header 31, yxd_wire 29\n"
              "YXD_UNSUPPORTED_TEXT: header 'unsupported commands, please update yxd to the "
              "latest version', yxd_wire 'unsupported commands, please upgrade yxd to the latest "
              "version'");
}
