// The command line of the built yxd, run as a user would run it. The
// binary is copied into a temporary directory first: yxd changes to its
// own directory and looks for "yxd.ini" there.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "yxd_run.h"

namespace fs = std::filesystem;

namespace
{

const char *const banner = "yxd-linux-i486 v1.8.16.2 (2026-8-29) - YXD File RPC Service";

const char *const usage[] = {
    "Usage: yxd [opt] [arguments] ...",
    "\t-c [config_file]  set config file",
    "\t-p dump current config",
    "\t-s [list|key=val] Set configuration options",
    "\t-e [\"cmd;...\"] execute string 'cmd'",
    "\t-x [\"cmd;...\"] execute string 'cmd' in the local shell",
    "\t-v show version",
    "\t-q Do not display the startup banner and copyright message",
    "\t-d Run as a daemon",
    "\t-o [log_file]     set output log file",
    "\t-n [syslog_url]   set syslog output: udp://host[:port] or tcp://host[:port]",
    "\t-l [log_level]    set log level: verb, dbg, info, warn, err",
    "\t-h display this help",
};

const char *const keys[] = {
    "yxp_server_port",  "yxps_server_port", "http_server_port",
    "debug_server_port", "trace_file_access", "new_key_x509_file",
    "create_user_pwd",  "show_app_info",    "update_check_url",
    "update_stability_minute", "if", "of", "new_wconf", "old_rconf", "conf_file",
    "conf_get_key",     "ver_cmp1",         "ver_cmp2",
    "kill_all",         "daemon_close_all_fd",
};

class yxd_cli : public testing::Test
{
  protected:
    static void SetUpTestSuite()
    {
        std::string tmpl = (fs::temp_directory_path() / "yxd_cli_XXXXXX").string();
        ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
        dir_ = tmpl;
        bin_ = dir_ + "/yxd";
        fs::copy_file(YXD_BIN, bin_);
        fs::permissions(bin_, fs::perms::owner_all, fs::perm_options::add);
    }
    static void TearDownTestSuite()
    {
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }
    static yxd_run::result yxd(const std::vector<std::string> &args)
    {
        return yxd_run::run(bin_, args, dir_);
    }
    static void write(const std::string &name, const std::string &text)
    {
        std::ofstream(dir_ + "/" + name) << text;
    }

    static std::string dir_;
    static std::string bin_;
};

std::string yxd_cli::dir_;
std::string yxd_cli::bin_;

// Without a configuration file the service would take its built-in ports:
// runs that reach the start get both ports 0 from the command line.
std::vector<std::string> no_servers(std::vector<std::string> args)
{
    args.insert(args.end(), {"-s", "yxp_server_port=0", "-s", "yxps_server_port=0"});
    return args;
}

bool has_usage(const std::string &text)
{
    for (const char *line : usage)
        if (text.find(std::string(line) + "\n") == std::string::npos) return false;
    return text.find(banner) != std::string::npos;
}

} // namespace

TEST_F(yxd_cli, options_table)
{
    struct row {
        std::vector<std::string> args;
        int status;
        bool usage;      // banner and usage lines somewhere in the output
        bool banner_err; // the banner on stderr
    } rows[] = {
        {{"-h"}, 0, true, false},  {{"-i"}, 1, true, false},  {{"-u"}, 1, true, false},
        {{"-w"}, 1, true, false},  {{"-Z"}, 1, true, false},  {{}, 0, false, true},
        {{"-q"}, 0, false, false}, {{"-d", "-q", "-p"}, 0, false, true}, // logged in daemon mode
    };
    for (const auto &r : rows) {
        std::string label = r.args.empty() ? "(none)" : r.args[0];
        auto res = yxd(no_servers(r.args));
        EXPECT_EQ(res.status, r.status) << label << "\n" << res.err;
        EXPECT_EQ(has_usage(res.out + res.err), r.usage) << label;
        if (!r.usage) {
            EXPECT_EQ(res.err.find(banner) != std::string::npos, r.banner_err) << label;
        }
    }

    // The usage names every option the program accepts.
    auto help = yxd({"-h"});
    for (char opt : std::string("cpsexvqdonlh"))
        EXPECT_NE(help.out.find(std::string("\t-") + opt + " "), std::string::npos) << opt;

    auto v = yxd({"-v"});
    EXPECT_EQ(v.status, 0);
    EXPECT_EQ(v.out, "1.8.16.2\n");
    EXPECT_EQ(v.err.find("Load default"), std::string::npos); // nothing loaded

    auto list = yxd({"-s", "list"});
    EXPECT_EQ(list.status, 0);
    std::string want = "support the following key settings\n";
    for (const char *k : keys)
        want += std::string(k) + "\n";
    EXPECT_NE(list.err.find(want), std::string::npos) << list.err;

    auto bad = yxd(no_servers({"-q", "-s", "nokv", "-s", "foo=1", "-s", "DEBUG_SERVER_PORT=7000"}));
    EXPECT_EQ(bad.status, 0); // the start goes on
    EXPECT_NE(bad.err.find("nokv syntax error Example: k=v"), std::string::npos);
    EXPECT_NE(bad.err.find("unsupported key [foo]"), std::string::npos);

    // -x runs the text in the command shell; -e needs a debug shell or pipe
    // to send it to.
    auto script = yxd({"-q", "-x", "help"});
    EXPECT_EQ(script.status, 0);
    EXPECT_NE(script.out.find("e.g. help pwd"), std::string::npos);
    auto remote = yxd({"-q", "-e", "help"});
    EXPECT_EQ(remote.status, 1);
    EXPECT_NE(remote.err.find("No debugging interface defined"), std::string::npos);
}

TEST_F(yxd_cli, dump_shows_the_settings_in_force_with_the_password_masked)
{
    write("t.ini", "; comment\n[yxd]\nyxp_server_port = 7123\nuser = alice\npasswd = s3cret-Pw\n\n"
                   "[debug]\nshell_server_port = 0\nhttp_server_port = 0\n");
    auto r = yxd({"-q", "-c", "t.ini", "-s", "yxps_server_port=7124", "-p"});
    ASSERT_EQ(r.status, 0) << r.err;
    for (const char *line : {"yxp_server_port=7123\n", "yxps_server_port=7124\n", "yxd_login_user=alice\n",
                             "yxd_login_passwd=********\n"})
        EXPECT_NE(r.out.find(line), std::string::npos) << line << r.out;
    EXPECT_EQ(r.out.find("s3cret-Pw"), std::string::npos) << r.out;
    EXPECT_EQ(r.err.find("s3cret-Pw"), std::string::npos) << r.err;

    // -s debug ports over the file's, as the start would use them.
    r = yxd({"-q", "-c", "t.ini", "-s", "debug_server_port=7000", "-s", "http_server_port=7001", "-p"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("\ndebug_server_port=7000\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("\nhttp_server_port=7001\n"), std::string::npos) << r.out;

    auto missing = yxd({"-q", "-c", "no-such.ini", "-p"});
    EXPECT_EQ(missing.status, 1);
    EXPECT_NE(missing.err.find("cannot read config file"), std::string::npos) << missing.err;
}

TEST_F(yxd_cli, log_file_and_level)
{
    auto r = yxd(no_servers({"-q", "-o", "all.log"}));
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(yxd_run::read_file(dir_ + "/all.log").find("Load default yxd.ini"), std::string::npos);

    r = yxd(no_servers({"-q", "-o", "err.log", "-l", "err"}));
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string errs = yxd_run::read_file(dir_ + "/err.log");
    EXPECT_EQ(errs.find("Load default"), std::string::npos); // a debug line
    EXPECT_EQ(r.err.find("Load default"), std::string::npos);
}

// Files named on the command line are found from the directory the program
// was started in, although it then works in its own directory.
TEST_F(yxd_cli, relative_paths_from_the_starting_directory)
{
    const std::string work = dir_ + "/work";
    fs::create_directories(work + "/sub");
    std::ofstream(work + "/sub/my.ini") << "[yxd]\nyxp_server_port = 7321\nyxps_server_port = 0\n"
                                          "[debug]\nshell_server_port = 0\n";
    auto r = yxd_run::run(bin_, {"-q", "-c", "sub/my.ini", "-p"}, dir_, work);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("yxp_server_port=7321\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("yxd_conf_file=" + work + "/sub/my.ini\n"), std::string::npos) << r.out;

    // -o, and the commands of -x, use the starting directory too.
    r = yxd_run::run(bin_, {"-q", "-c", "sub/my.ini", "-o", "sub/run.log", "-x", "pwd"}, dir_, work);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(fs::exists(work + "/sub/run.log"));
    EXPECT_FALSE(fs::exists(dir_ + "/sub/run.log"));
    EXPECT_NE(r.out.find(work), std::string::npos) << r.out;

    auto missing = yxd_run::run(bin_, {"-q", "-c", "none.ini", "-p"}, dir_, work);
    EXPECT_EQ(missing.status, 1);
    EXPECT_NE(missing.err.find("cannot read config file [" + work + "/none.ini]"), std::string::npos)
        << missing.err;
}
