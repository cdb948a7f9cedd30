// "exit" through either debug door ends a `yxd -d` at once and cleanly
// while other console requests and shell sessions are in flight.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/loopback.h"
#include "common/test_regex.h"
#include "yxd_daemon_site.h"

namespace
{

bool send_text(int fd, const std::string &s)
{
    return send(fd, s.data(), s.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(s.size());
}

// Reads up to a NUL (true), or false on a close or 10 s of silence.
bool read_nul(int fd)
{
    char c;
    pollfd p{fd, POLLIN, 0};
    while (poll(&p, 1, 10000) == 1 && recv(fd, &c, 1, 0) == 1)
        if (c == '\0') return true;
    return false;
}

// "admin:adminpw" in Base64.
const std::string LOGIN = std::string("login YWRtaW46YWRtaW5wdw==") + '\0';

struct stop_site : daemon_site {
    int http = free_port();
    int shell = free_port();

    stop_site() : daemon_site("")
    {
        std::ofstream(ini, std::ios::app)
            << "[debug]\nhttp_server_addr=127.0.0.1\nhttp_server_port=" << http
            << "\nshell_server_port=" << shell << "\n";
    }
    std::string token() const
    {
        std::vector<std::string> m;
        std::string page = shell_out("curl -s --max-time 20 -u admin:adminpw http://127.0.0.1:" +
                              std::to_string(http) + "/");
        return re_find(page, "value=\"([0-9a-f]{32})\"", &m) ? m[1] : "";
    }
    // A shell session past its login.
    int session() const
    {
        int fd = loopback_connect(shell);
        if (fd >= 0 && !(send_text(fd, LOGIN) && read_nul(fd))) {
            close(fd);
            fd = -1;
        }
        return fd;
    }
};

} // namespace

TEST(yxd_stop, exit_through_either_door_ends_the_daemon_with_requests_in_flight)
{
    stop_site s;
    for (int i = 0; i < 50; i++) {
        SCOPED_TRACE(i);
        std::filesystem::remove(s.dir + "/log.txt");
        ASSERT_TRUE(s.start(s.http));
        ASSERT_TRUE(yxd_run::wait_until([&] { return can_connect(s.shell); }, 20000));
        const std::string tok = s.token();
        ASSERT_EQ(tok.size(), 32u);
        std::vector<int> held;
        // A /log client that has sent half its request, one that waits for
        // the rest of its body, a shell session before its login, one idle
        // after it and one in the middle of a line.
        held.push_back(loopback_connect(s.http));
        EXPECT_TRUE(send_text(held.back(), "GET /log?token=" + tok + " HTTP/1.0\r\n"));
        held.push_back(loopback_connect(s.http));
        EXPECT_TRUE(send_text(held.back(),
                              "POST /cmd HTTP/1.0\r\nAuthorization: Basic YWRtaW46YWRtaW5wdw==\r\n"
                              "Content-Type: application/x-www-form-urlencoded\r\n"
                              "Content-Length: 100\r\n\r\ntoken=" +
                                  tok + "&command=echo"));
        held.push_back(loopback_connect(s.shell));
        held.push_back(s.session());
        held.push_back(s.session());
        EXPECT_TRUE(send_text(held.back(), "echo part"));
        for (int fd : held)
            ASSERT_GE(fd, 0);
        if (i % 2 == 0) {
            std::string form = "token=" + tok + "&command=exit";
            int fd = loopback_connect(s.http);
            ASSERT_TRUE(send_text(fd, "POST /cmd HTTP/1.0\r\nAuthorization: Basic "
                                      "YWRtaW46YWRtaW5wdw==\r\nContent-Type: "
                                      "application/x-www-form-urlencoded\r\nContent-Length: " +
                                          std::to_string(form.size()) + "\r\n\r\n" + form));
            held.push_back(fd);
        } else {
            int fd = s.session();
            ASSERT_GE(fd, 0);
            ASSERT_TRUE(send_text(fd, std::string("exit") + '\0'));
            held.push_back(fd);
        }
        // Status 0 also says that the sanitizers found nothing. The stop
        // takes about a second under the sanitizers; the bound only tells a
        // stop that hangs from a slow one on a loaded machine.
        EXPECT_EQ(s.wait_exit(20000), 0) << s.log().substr(s.log().size() > 3000 ? s.log().size() - 3000 : 0);
        for (int fd : held)
            close(fd);
        if (HasFailure()) break;
    }
}
