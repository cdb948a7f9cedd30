// Library set-up shared by every test of this binary.
#include <gtest/gtest.h>

#include "libnet/net_conn.h"
#include "libpal/basic/pl_init.h"

namespace
{
class httpd_lib_env : public ::testing::Environment
{
  public:
    void SetUp() override
    {
        os_socket_init_env();
        libnet_init();
    }
    void TearDown() override { libnet_exit(); }
};
const auto *g_env = ::testing::AddGlobalTestEnvironment(new httpd_lib_env);
} // namespace
