#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "common/tmp_dir.h"
#include "libpal/basic/clock.h"
#include "libbsv/bsv_net.h"
#include "libpal/log/log2.h"
#include "liblog/log_conf.h"
#include "liblog/log_ctx.h"

namespace {

using conf_map = std::map<std::string, std::string>; // "section/key" -> value

const char *map_get(void *user, const char *section, const char *key)
{
    auto *m = static_cast<conf_map *>(user);
    auto it = m->find(std::string(section) + "/" + key);
    return it == m->end() ? nullptr : it->second.c_str();
}

struct seen {
    int32_t level;
    std::string module, text;
};
std::vector<seen> g_seen;
void keep(int32_t level, const char *module, const char *line, size_t len)
{
    g_seen.push_back({level, module, std::string(line, len)});
}

log2_ctx *hooked_ctx()
{
    log2_ctx *c = log2_ctx_new();
    log2_ioctl(c, 2, nullptr, 0);
    log2_ioctl(c, 40, nullptr, 0);
    log2_ioctl(c, 6, reinterpret_cast<const void *>(&keep), 0);
    log2_ioctl(c, 7, reinterpret_cast<const void *>(&keep), 0);
    g_seen.clear();
    return c;
}

struct diag_on {
    diag_on() { log_debug_enable(true); }
    ~diag_on() { log_debug_enable(false); }
};

} // namespace

TEST(log_conf, applies_the_section_and_masks_the_key)
{
    conf_map m = {
        {"log/level", "verb"},       {"log/flags", "tid|bogus"}, {"log/key", "s3cret-Key"},
        {"log/file_size", "1000"},   {"log/file_mode", "x"},     {"log/debug", "0"},
        {"log_other/level", "crit"}, {"log/max_num_file", ""},
    };
    log_conf_reader rd{&m, &map_get, nullptr};
    log2_ctx *c = hooked_ctx();
    log2_set_level(c, LOG_LV_INFO);
    diag_on d;
    testing::internal::CaptureStderr();
    log_conf_apply(c, rd, nullptr);
    std::string err = testing::internal::GetCapturedStderr();

    EXPECT_EQ(log2_get_level(c), LOG_LV_VERB);
    EXPECT_EQ(c->stderr_level.load(), LOG_LV_INFO); // the key sets the level only
    EXPECT_EQ(c->flags.load(), 0x21u);
    EXPECT_NE(err.find("log.level=verb\n"), std::string::npos);
    EXPECT_NE(err.find("log.flags=tid|bogus\n"), std::string::npos);
    EXPECT_NE(err.find("Invalid tags: [bogus]\n"), std::string::npos);
    EXPECT_NE(err.find("log.key=******\n"), std::string::npos);
    EXPECT_EQ(err.find("s3cret"), std::string::npos) << err;
    EXPECT_NE(err.find("mode x err\n"), std::string::npos);
    EXPECT_EQ(err.find("log.file_mode"), std::string::npos);
    EXPECT_EQ(err.find("log.max_num_file"), std::string::npos); // empty reads as missing
    EXPECT_EQ(c->file_mode[0], 'w');

    ASSERT_EQ(g_seen.size(), 1u);
    EXPECT_EQ(g_seen[0].level, LOG_LV_WARN);
    EXPECT_EQ(g_seen[0].module, "tag");
    // flags "tid" now applies to the context's lines
    EXPECT_EQ(g_seen[0].text, "[" + std::to_string(os_gettid()) +
                                  "] log2_ioctl log.file_size=1000 (must>=2048 error)\n");
    log2_exit(c);
}

TEST(log_conf, named_section_and_quiet_without_diagnostics)
{
    conf_map m = {{"log/level", "verb"}, {"log_srv/level", "err"}, {"log_srv/file_mode", "a"},
                  {"log_srv/key", "k"}};
    log_conf_reader rd{&m, &map_get, nullptr};
    log2_ctx *c = hooked_ctx();
    testing::internal::CaptureStderr();
    log_conf_apply(c, rd, "srv");
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(log2_get_level(c), LOG_LV_ERR);
    EXPECT_EQ(c->file_mode[0], 'a');
    // only the not-yet-available file key complains; no echo without diagnostics
    EXPECT_EQ(err.find("log."), std::string::npos) << err;
    log2_exit(c);
}

TEST(log_conf, environment_level_locks_the_level)
{
    setenv("YX_LOG_LEVEL", "err", 1);
    log2_ctx *c = hooked_ctx();
    unsetenv("YX_LOG_LEVEL");
    EXPECT_EQ(log2_get_level(c), LOG_LV_ERR);
    EXPECT_EQ(c->stderr_level.load(), LOG_LV_ERR);
    conf_map m = {{"log/level", "verb"}};
    log_conf_reader rd{&m, &map_get, nullptr};
    log_conf_apply(c, rd, nullptr);
    EXPECT_EQ(log2_get_level(c), LOG_LV_ERR);
    EXPECT_EQ(log2_printf(c, LOG_LV_WARN, "t", "f", 1, "fn", "filtered\n"), 0);
    EXPECT_TRUE(g_seen.empty());
    log2_exit(c);
}

TEST(log_conf, sources_that_do_not_load_keep_the_defaults)
{
    diag_on d;
    testing::internal::CaptureStderr();
    log2_ctx *a = log2_init_imp_file("/nonexistent/yxd.ini", nullptr);
    std::string too_long = "[log]\nkey=topsecret\n" + std::string(1100, 'x');
    log2_ctx *b = log2_init_imp_str(too_long.c_str(), nullptr);
    log2_ctx *c = log2_init_imp("xml", "x", nullptr, 1);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(b, log2_ctx_get()); // forced: the default context
    EXPECT_EQ(c, log2_ctx_get());
    EXPECT_NE(err.find("conf_load [/nonexistent/yxd.ini] failed\n"), std::string::npos);
    EXPECT_NE(err.find("conf_load_str ["), std::string::npos); // the long line fails the load
    EXPECT_EQ(err.find("topsecret"), std::string::npos) << err;
    EXPECT_NE(err.find("type [xml] error\n"), std::string::npos);
    if (a != log2_ctx_get())
        log2_exit(a);
}

TEST(log_conf_death, which_context_gets_configured)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            // a fresh process: no default context yet
            log2_ctx *first = log2_init_imp("ini_file", nullptr, nullptr, 0);
            bool ok = first == log2_ctx_get();
            log2_ctx *second = log2_init_imp("ini_file", nullptr, nullptr, 0);
            ok = ok && second && second != first; // the default is configured already
            log2_exit(second);
            ok = ok && log2_init_imp("ini_file", nullptr, nullptr, 1) == first;
            log2_ctx *extra = log2_ctx_new(); // any creation: configure the default again
            ok = ok && log2_init_imp("ini_file", nullptr, nullptr, 0) == first;
            log2_exit(extra);
            exit(ok ? 0 : 3);
        },
        testing::ExitedWithCode(0), "");
}

TEST(log_conf, ini_file_configures_the_outputs)
{
    tmp_dir t;
    std::string dir = t.str();
    std::string ini = dir + "/yxd.ini";
    {
        std::ofstream f(ini);
        f << "[log]\nlevel = info\nflags = time|tid\nfile_dir = " << dir
          << "\nfile_mode = a\nfile = app.log\nfile_size = 4k\nmax_num_file = 2\n"
          << "syslog = udp://127.0.0.1:9\nbsvlog_key = 00112233445566778899aabbccddeeff\n";
    }
    log2_ctx *c = log2_init_imp("ini_file", ini.c_str(), nullptr, 1);
    ASSERT_EQ(c, log2_ctx_get());
    log2_set_stderr(c, 0);
    EXPECT_EQ(log2_get_level(c), LOG_LV_INFO);
    EXPECT_EQ(c->flags.load(), 0x23u);
    EXPECT_EQ(std::string(log2_get_file_name(c)), dir + "/app.log");
    EXPECT_EQ(c->file.cap.load(), 4096u);
    EXPECT_TRUE(c->file_on.load());
    EXPECT_TRUE(c->syslog_on.load());
    EXPECT_STREQ(c->syslog.target, "udp://127.0.0.1:9");
    EXPECT_FALSE(bsv_net_key_is_default());
    log2_printf(c, LOG_LV_INFO, "m", "f", 1, "", "into the file\n");
    std::ifstream in(dir + "/app.log");
    std::string text((std::istreambuf_iterator<char>(in)), {});
    EXPECT_NE(text.find("into the file\n"), std::string::npos);
    log2_exit(c);
}
