// The ioctl2 variable, path, mask, directory-position, tool and shell
// sub-commands against a live server, compared with python3 and coreutils;
// run as root in a scratch folder.
#include "libyxd/server/qd_var.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>

#include "lib/libyxd/server/files_server.h"
#include "libpal/memory/mem.h"
#include "libsmctl/smctl/smctl.h"
#include "libyxd/server/qd_conf.h"

using namespace yxd_test;

namespace
{

int32_t fake_shell(const char *line, char **out, void *)
{
    std::string t = std::string("ran[") + line + "]";
    *out = static_cast<char *>(os_malloc0(t.size() + 1));
    memcpy(*out, t.c_str(), t.size());
    return 0;
}

} // namespace

TEST(qd_var, path_queries_equal_their_peers)
{
    files_server fs;
    ASSERT_TRUE(fs.started());
    EXPECT_EQ(fs.run("paths", "", "yxd_var.py"), "ok");
}

TEST(qd_var, tool_shell_and_mask_keep_to_rights_and_sessions)
{
    files_server fs;
    ASSERT_TRUE(fs.started());
    std::string tool = fs.t.str() + "/tool";
    std::filesystem::create_directories(tool);
    write_file(tool + "/smartctl",
               "#!/bin/sh\necho \"$*\" >> '" + tool + "/ran'\nfor a; do printf '%s|' \"$a\"; done\n");
    std::filesystem::permissions(tool + "/smartctl", std::filesystem::perms::owner_all);
    smctl_set_exe_dir(tool.c_str());
    smctl_set_search_path("");
    g_qd_conf.shell_cmd_proc = fake_shell;
    EXPECT_EQ(fs.run("rights", ", \"tool\": \"" + tool + "\"", "yxd_var.py"), "ok");
    g_qd_conf.shell_cmd_proc = nullptr;
    smctl_set_exe_dir(nullptr);
    smctl_set_search_path(nullptr);
}
