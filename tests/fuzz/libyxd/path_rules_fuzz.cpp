// Path rules and the access check over a fixture tree with links.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <fuzzer/FuzzedDataProvider.h>

#include "../libpal/fuzz_check.h"
#include "../libpal/fuzz_common.h"
#include "libpal/comm/verr.h"
#include "libpal/memory/mem.h"
#include "libyxd/server/qd_check.h"
#include "libyxd/server/qd_conf.h"

namespace
{

std::string g_root;

void fixture()
{
    if (!g_root.empty()) return;
    fuzz_quiet_log();
    char tpl[] = "/tmp/yxd_rules_fuzz_XXXXXX";
    g_root = mkdtemp(tpl);
    mkdir((g_root + "/data").c_str(), 0755);
    mkdir((g_root + "/data/sub").c_str(), 0755);
    mkdir((g_root + "/out").c_str(), 0755);
    symlink("/etc", (g_root + "/data/l").c_str());
    symlink("../out", (g_root + "/data/up").c_str());
    symlink((g_root + "/loop2").c_str(), (g_root + "/loop1").c_str());
    symlink((g_root + "/loop1").c_str(), (g_root + "/loop2").c_str());
    atexit([] {
        std::string cmd = "rm -rf '" + g_root + "'";
        if (system(cmd.c_str())) {
        }
    });
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fixture();
    FuzzedDataProvider fdp(data, size);
    std::string allow = fdp.ConsumeRandomLengthString(256);
    std::string deny = fdp.ConsumeRandomLengthString(256);
    uint32_t access = fdp.ConsumeIntegral<uint32_t>() & 0x3F;
    std::string path = fdp.ConsumeRemainingBytesAsString();
    path.resize(strlen(path.c_str()));
    for (auto &p : {&allow, &deny})
        for (size_t i = 0; (i = p->find("$T", i)) != std::string::npos;)
            p->replace(i, 2, g_root);
    user_rights r{};
    r.rules = path_rules_new(allow.c_str(), deny.c_str());
    r.write_enable = 1;
    char *dump = path_rules_dump(r.rules, "u");
    FUZZ_CHECK(dump);
    os_free(dump);
    std::vector<char> buf(path.begin(), path.end());
    buf.push_back(0);
    os_pathat at;
    errp e;
    bool ok = qd_check_path(&r, 0, buf.data(), access, &at, &e);
    const char *canon = at.canon.c_str();
    bool has_rules = path_rules_file_mode(r.rules) || path_rules_dir_mode(r.rules);
    if (ok) {
        FUZZ_CHECK(canon[0]);
        if (has_rules) {
            FUZZ_CHECK(canon[0] == '/');
            FUZZ_CHECK(!strstr(canon, "//") && !strstr(canon, "/./") && !strstr(canon, "/../"));
        }
    } else {
        // A refusal: the rules', the read-only switch's, or the system's
        // answer to the path (a loop, a name too long, a missing or
        // non-directory part); the rules' text only where rules stand.
        FUZZ_CHECK(e.code < 0);
        FUZZ_CHECK(has_rules || !strstr(e.msg, "blocked by rule"));
        FUZZ_CHECK(canon[0] == 0);
    }
    path_rules_free(r.rules);
    return 0;
}
