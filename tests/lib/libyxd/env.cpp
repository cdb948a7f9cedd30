// Library set-up shared by every test of this binary.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "libnet/net_conn.h"
#include "libnet/sock_server.h"
#include "libpal/basic/pl_init.h"
#include "libpal/log/log2.h"
#include "libpal/log/log_ctx.h"
#include "libssl/ssl_wrap.h"

namespace
{

// YXD_TRACE_CAPTURE=file: every request trace line of the run (a line with
// "time=[") is appended to file as "level func: text", whatever levels the
// tests set; trace_compare.py compares two such runs.
std::mutex g_cap_mu;
FILE *g_cap = nullptr;

void capture_record(int32_t level_word, const char *, const char *, int32_t, const char *func,
                    const char *msg, size_t len)
{
    if (!memmem(msg, len, "time=[", 6)) return;
    while (len && msg[len - 1] == '\n')
        len--;
    std::lock_guard<std::mutex> g(g_cap_mu);
    if (g_cap)
        fprintf(g_cap, "%d %s: %.*s\n", level_word & 0xff, func ? func : "", static_cast<int>(len),
                msg);
}

// Tests set levels and outputs of their own: the capture is put back before
// each one.
class capture_listener : public ::testing::EmptyTestEventListener
{
    void OnTestStart(const ::testing::TestInfo &info) override
    {
        log2_set_level(nullptr, LOG_LV_VERB);
        log_record_hook.store(&capture_record, std::memory_order_release);
        std::lock_guard<std::mutex> g(g_cap_mu);
        fprintf(g_cap, "# %s.%s\n", info.test_suite_name(), info.name());
    }
};

class yxd_lib_env : public ::testing::Environment
{
  public:
    void SetUp() override
    {
        os_socket_init_env();
        libnet_init();
        libssl_init();
        if (const char *path = getenv("YXD_TRACE_CAPTURE")) {
            // Appended: a death test runs this binary again in a child.
            g_cap = fopen(path, "a");
            if (g_cap) {
                setvbuf(g_cap, nullptr, _IOLBF, 0);
                ::testing::UnitTest::GetInstance()->listeners().Append(new capture_listener);
            }
        }
    }
    void TearDown() override
    {
        libssl_exit();
        libnet_exit();
    }
};
const auto *g_env = ::testing::AddGlobalTestEnvironment(new yxd_lib_env);
} // namespace
