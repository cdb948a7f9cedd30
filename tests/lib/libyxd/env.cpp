// Library set-up shared by every test of this binary.
#include <gtest/gtest.h>

#include "libnet/net_conn.h"
#include "libnet/sock_server.h"
#include "libpal/basic/pl_init.h"
#include "libssl/ssl_wrap.h"

namespace
{
class yxd_lib_env : public ::testing::Environment
{
  public:
    void SetUp() override
    {
        os_socket_init_env();
        libnet_init();
        libssl_init();
    }
    void TearDown() override
    {
        libssl_exit();
        libnet_exit();
    }
};
const auto *g_env = ::testing::AddGlobalTestEnvironment(new yxd_lib_env);
} // namespace
