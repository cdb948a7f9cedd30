// Settings texts of CONF_SET, with and without a login key.
#include <cstring>
#include <string>

#include <fuzzer/FuzzedDataProvider.h>

#include "../libpal/fuzz_check.h"
#include "../libpal/fuzz_common.h"
#include "libpal/comm/verr.h"
#include "libpwd/libpwd.h"
#include "libyxd/server/qd_conf.h"
#include "libyxd/server/qd_server.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static bool done = false;
    if (!done) {
        done = true;
        fuzz_quiet_log();
        libyxd_init();
    }
    qd_conf *c = &g_qd_conf;
    if (!c->pwd || (c->user && c->user[0]) || c->readonly) {
        qd_conf_free(c);
        qd_conf_defaults(c);
        yxd_load_user_conf(nullptr);
    }
    FuzzedDataProvider fdp(data, size);
    user_rights r{};
    r.shell_enable = fdp.ConsumeBool();
    bool tls = fdp.ConsumeBool();
    std::string key = fdp.ConsumeBool() ? std::string("0123456789abcdef0123456789abcdef01234567")
                                        : fdp.ConsumeRandomLengthString(64);
    std::string text = fdp.ConsumeRemainingBytesAsString();
    errp e;
    int32_t ret = qd_conf_set(&r, tls, key.c_str(), text.c_str(), &e);
    FUZZ_CHECK(ret <= 0);
    if (!r.shell_enable) FUZZ_CHECK(ret == -10 && !c->readonly && (!c->user || !c->user[0]));
    if (!tls) FUZZ_CHECK(!c->user || !c->user[0]);
    if (c->user && c->user[0]) {
        FUZZ_CHECK(libpwd_name_ok(c->user, nullptr, 0));
        FUZZ_CHECK(libpwd_user_exists(c->pwd, c->user));
    }
    return 0;
}
