// Library set-up shared by every test of this binary.
#include <gtest/gtest.h>

#include "libnet/net_conn.h"
#include "libpal/basic/pl_init.h"
#include "libpal/os/pl_file.h"
#include "libpal/vfile/yxfile.h"
#include "libsh/libsh.h"

namespace
{
class sh_lib_env : public ::testing::Environment
{
  public:
    void SetUp() override
    {
        os_socket_init_env();
        pl_file_init();
        yxfile_init();
        libnet_init();
        libsh_init_args args{"yxd>"};
        libsh_init(&args);
        // Built-in stages of "run" never start this test binary again.
        libsh_set_run_conf("/nonexistent/yxd", nullptr);
    }
    void TearDown() override
    {
        libsh_exit();
        libnet_exit();
    }
};
const auto *g_env = ::testing::AddGlobalTestEnvironment(new sh_lib_env);
} // namespace
