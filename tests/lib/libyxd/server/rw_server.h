// A live server in the test process for the data-request tests, driven by
// the python3 client yxd_rw.py over loopback.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "lib/libyxd/yxd_env.h"
#include "libyxd/server/qd_conf.h"
#include "libyxd/server/qd_read.h"
#include "libyxd/server/qd_server.h"
#include "common/loopback.h"

namespace yxd_test
{

// Debian's own interpreter when there is one: it has python3-lz4.
inline std::string py3()
{
    return access("/usr/bin/python3", X_OK) == 0 ? "/usr/bin/python3" : "python3";
}

// Whether the kernel grants read leases to this process on files of dir.
inline bool leases_here(const std::string &dir)
{
    std::string f = dir + "/lease_probe";
    write_file(f, "x");
    int fd = open(f.c_str(), O_RDONLY | O_CLOEXEC);
    bool ok = fd >= 0 && fcntl(fd, F_SETLEASE, F_RDLCK) == 0;
    if (fd >= 0) close(fd);
    unlink(f.c_str());
    return ok;
}

struct rw_server {
    tmp_dir d;
    int port = 0, tls_port = 0;
    std::string ini, crt, key;
    bool started = false;

    // extra: more lines of the [yxd] section; account: its default account.
    explicit rw_server(const std::string &extra = "", bool tls = false,
                       const std::string &account = "user=admin\npasswd=adminpw\n")
    {
        port = free_port();
        tls_port = tls ? free_port() : 0;
        ini = d.file("yxd.ini");
        crt = d.file("yxd.crt");
        key = d.file("yxd.key");
        if (tls)
            run("openssl req -x509 -newkey rsa:2048 -nodes -keyout " + key + " -out " + crt +
                " -days 2 -subj /CN=localhost -addext subjectAltName=DNS:localhost,IP:127.0.0.1");
        write_file(ini, "[yxd]\nyxp_server_port=" + std::to_string(port) +
                            "\nyxp_server_addr=127.0.0.1\nyxps_server_port=" +
                            std::to_string(tls_port) + "\nyxps_server_addr=127.0.0.1\n" +
                            "yxps_crt_file=" + crt + "\nyxps_key_file=" + key +
                            "\n" + account + extra + "[login]\nlogin_file=" +
                            d.file("login.log") + "\n");
        qd_conf_free(&g_qd_conf);
        qd_conf_defaults(&g_qd_conf);
        libyxd_init();
        EXPECT_EQ(yxd_load_conf(ini.c_str()), 0);
        started = yxd_start_server() == 0;
        EXPECT_TRUE(started);
    }
    ~rw_server()
    {
        stop_server_and_sessions();
        libyxd_exit();
        qd_conf_defaults(&g_qd_conf);
    }
    std::string cfg(const std::string &extra) const
    {
        return "{\"port\": " + std::to_string(port) + ", \"tls_port\": " +
               std::to_string(tls_port) + ", \"dir\": \"" + d.str() + "\", \"cert\": \"" + crt +
               "\", \"user\": \"admin\", \"passwd\": \"adminpw\", \"max\": " +
               std::to_string(QD_RW_MAX) + extra + "}";
    }
    // Runs a scenario of yxd_rw.py; its output without the last line end.
    std::string client(const std::string &scenario, const std::string &extra = "") const
    {
        std::string script = std::string(YXD_TEST_SRCDIR) + "/tests/lib/libyxd/server/yxd_rw.py";
        return run(py3() + " " + script + " " + scenario + " " + sq(cfg(extra)));
    }
};

} // namespace yxd_test
