#include <gtest/gtest.h>

#include <string>

#include "lib/libpal/os/sysinfo_fixture.h"
#include "libpal/os/sysinfo.h"

using namespace sysinfo_fixture;

TEST(os_info, system_summary_matches_uname)
{
    std::string peer = peer_line({"uname", "-s", "-n", "-r", "-v", "-m"});
    char buf[512];
    EXPECT_EQ(os_get_info(buf, sizeof buf), 0);
    EXPECT_EQ(std::string(buf), peer + " ");
    EXPECT_EQ(std::string(os_get_info_str()), peer);
    EXPECT_EQ(os_get_info_str(), os_get_info_str()); // the same kept text
    char small[6];
    EXPECT_EQ(os_get_info(small, sizeof small), 0);
    EXPECT_EQ(std::string(small), peer.substr(0, 5));

    std::string m = peer_line({"uname", "-m"});
    bool x86 = m.size() == 4 && m[0] == 'i' && m[3] == '6';
    EXPECT_EQ(std::string(os_get_arch()), x86 ? "x86" : m);
}

TEST(os_info, distribution_name)
{
    {
        fixture_roots fx;
        fx.put("etc/lsb-release", "DISTRIB_ID=Ubuntu\nDISTRIB_RELEASE=22.04\n"
                                  "DISTRIB_DESCRIPTION=\"Ubuntu 22.04.3 LTS\"\n");
        fx.put("etc/redhat-release", "not this\n");
        EXPECT_STREQ(os_get_distrib(), "Ubuntu 22.04.3 LTS");
        fx.put("etc/lsb-release", "other\n");
        EXPECT_STREQ(os_get_distrib(), "Ubuntu 22.04.3 LTS"); // kept
    }
    {
        fixture_roots fx;
        fx.put("etc/redhat-release", "  CentOS Linux release 7.9.2009 (Core)\n");
        EXPECT_STREQ(os_get_distrib(), "CentOS Linux release 7.9.2009 (Core)");
    }
    {
        fixture_roots fx;
        fx.put("etc/lsb-release", "DISTRIB_ID=x\n");
        EXPECT_STREQ(os_get_distrib(), "unkown linux");
    }
    {
        fixture_roots fx;
        std::string longname(200, 'n');
        fx.put("etc/lsb-release", "DISTRIB_DESCRIPTION='" + longname + "'\n");
        EXPECT_EQ(std::string(os_get_distrib()), longname.substr(0, 63));
    }
}
