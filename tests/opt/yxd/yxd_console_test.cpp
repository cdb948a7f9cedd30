// The web console of a live `yxd -d`, against curl: access, the page, the
// JSON endpoints and their refusals, escaping, the lock-out and the stop.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "common/test_regex.h"
#include "yxd_daemon_site.h"

namespace fs = std::filesystem;

namespace
{

// The console of a yxd -d.
struct console_site : daemon_site {
    int http = free_port();

    explicit console_site(int fail_count = 100,
                          const std::string &account = "user=admin\npasswd=adminpw\n",
                          const std::string &addr = "127.0.0.1")
        : daemon_site("[login]\nlogin_fail_count=" + std::to_string(fail_count) + "\n", account)
    {
        std::ofstream(ini, std::ios::app)
            << "[debug]\nhttp_server_addr=" << addr << "\nhttp_server_port=" << http << "\n";
    }
    bool start() { return daemon_site::start(http); }
    std::string url(const std::string &path) const
    {
        return "http://127.0.0.1:" + std::to_string(http) + path;
    }
    // curl's reply with its head (-i); extra holds further curl options.
    std::string get(const std::string &path, const std::string &extra = "-u admin:adminpw") const
    {
        return shell_out("curl -s -i --max-time 20 " + extra + " " + quote(url(path)));
    }
    std::string post(const std::string &path, const std::string &form,
                     const std::string &extra = "-u admin:adminpw") const
    {
        return shell_out("curl -s -i --max-time 20 " + extra + " --data-raw " + quote(form) + " " +
                         quote(url(path)));
    }
    std::string token() const { return token_as("-u admin:adminpw"); }
    std::string token_as(const std::string &cred) const
    {
        std::vector<std::string> m;
        std::string page = get("/", cred);
        return re_find(page, "value=\"([0-9a-f]{32})\"", &m) ? m[1] : "";
    }
};

std::string body(const std::string &reply)
{
    size_t at = reply.find("\r\n\r\n");
    return at == std::string::npos ? "" : reply.substr(at + 4);
}

std::string status(const std::string &reply)
{
    return reply.substr(0, reply.find('\r'));
}

std::string json_check(const std::string &text, const std::string &key = "")
{
    std::string f = fs::temp_directory_path() / ("yxd_console_json_" + std::to_string(getpid()));
    std::ofstream(f, std::ios::binary) << text;
    std::string r = shell_out(yxd_run::py3() + " " + YXD_TEST_SRCDIR +
                              "/tests/opt/yxd/console_json.py " + key + " < " + f);
    fs::remove(f);
    return r.substr(0, r.find('\n'));
}

std::string enc(const std::string &s)
{
    std::string o;
    char b[4];
    for (unsigned char c : s) {
        if (isalnum(c)) {
            o += static_cast<char>(c);
        } else {
            snprintf(b, sizeof b, "%%%02X", c);
            o += b;
        }
    }
    return o;
}

// The local addresses of the sockets that listen on port, as /proc shows
// them (hexadecimal, IPv4 and IPv6), sorted.
std::vector<std::string> listening_on(int port)
{
    char want[8];
    snprintf(want, sizeof want, ":%04X", port);
    std::vector<std::string> out;
    for (const char *table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        std::ifstream in(table);
        std::string line;
        std::getline(in, line);
        while (std::getline(in, line)) {
            std::istringstream f(line);
            std::string sl, local, remote, st;
            f >> sl >> local >> remote >> st;
            size_t colon = local.find(':');
            if (st == "0A" && colon != std::string::npos && local.substr(colon) == want)
                out.push_back(local.substr(0, colon));
        }
    }
    std::sort(out.begin(), out.end());
    return out;
}

} // namespace

TEST(yxd_console, an_empty_address_means_loopback_and_another_one_is_announced)
{
    {
        console_site s(100, "user=admin\npasswd=adminpw\n", "");
        ASSERT_TRUE(s.start());
        // 127.0.0.1 and ::1, nothing on every interface.
        std::vector<std::string> want = {"00000000000000000000000001000000", "0100007F"};
        if (access("/proc/net/tcp6", R_OK) != 0) want = {"0100007F"};
        EXPECT_EQ(listening_on(s.http), want);
        EXPECT_EQ(status(s.get("/")), "HTTP/1.1 200 Output Follows");
        EXPECT_EQ(s.log().find("is reachable from the network"), std::string::npos);
    }
    {
        // An address of every interface is taken when set, and said so.
        console_site s(100, "user=admin\npasswd=adminpw\n", "0.0.0.0");
        ASSERT_TRUE(s.start());
        EXPECT_EQ(listening_on(s.http), std::vector<std::string>{"00000000"});
        EXPECT_NE(s.log().find("web console on [0.0.0.0] is reachable from the network"),
                  std::string::npos)
            << s.log();
    }
}

TEST(yxd_console, two_content_lengths_that_differ_get_400)
{
    console_site s;
    ASSERT_TRUE(s.start());
    std::string tok = s.token();
    ASSERT_EQ(tok.size(), 32u);
    // The body the first length names runs a command; the second would
    // leave its end to whatever reads next.
    std::string r = shell_out(
        yxd_run::py3() + " -c " +
        quote("import socket,sys\n"
              "b=b'token=" + tok + "&command=echo%20smuggled'\n"
              "s=socket.create_connection(('127.0.0.1'," + std::to_string(s.http) + "))\n"
              "s.sendall(b'POST /cmd HTTP/1.1\\r\\nHost: 127.0.0.1\\r\\n'"
              "b'Authorization: Basic YWRtaW46YWRtaW5wdw==\\r\\n'"
              "b'Content-Type: application/x-www-form-urlencoded\\r\\n'"
              "b'Content-Length: %d\\r\\nContent-Length: 0\\r\\n\\r\\n' % len(b) + b)\n"
              "d=b''\n"
              "while True:\n"
              "  c=s.recv(4096)\n"
              "  if not c: break\n"
              "  d+=c\n"
              "sys.stdout.write(d.decode('latin-1'))\n"));
    EXPECT_EQ(status(r), "HTTP/1.1 400 Bad Request") << r;
    EXPECT_EQ(r.find("smuggled"), std::string::npos) << r;
}

TEST(yxd_console, access_page_and_icon)
{
    console_site s;
    ASSERT_TRUE(s.start());
    // Every page but the icon wants the configured pair.
    for (const char *path : {"/", "/cmd", "/log", "/config", "/update", "/metrics"}) {
        for (const char *cred : {"", "-u admin:wrong", "-u nobody:adminpw"}) {
            std::string r = s.get(path, cred);
            EXPECT_EQ(status(r), "HTTP/1.1 401 Please Authenticate") << path << " " << cred;
            EXPECT_NE(r.find("WWW-Authenticate: Basic realm=\"zolva\"\r\n"), std::string::npos);
        }
    }
    std::string icon = s.get("/favicon.ico", "");
    EXPECT_NE(icon.find("Content-Type: image/png\r\n"), std::string::npos);
    EXPECT_EQ(body(icon).size(), 15534u);
    EXPECT_EQ(body(icon).substr(0, 4), "\x89PNG");
    std::string page = s.get("/");
    EXPECT_EQ(status(page), "HTTP/1.1 200 Output Follows");
    EXPECT_NE(page.find("<title>YXD Web Debug Tool</title>"), std::string::npos);
    EXPECT_NE(page.find("yxd&gt;"), std::string::npos);
    for (const char *ph : {"$title", "$sh_psa", "$token_value"})
        EXPECT_EQ(page.find(ph), std::string::npos) << ph;
    EXPECT_EQ(s.token().size(), 32u);
    std::string other = s.get("/?title=x&token_value=y&sh_psa=z");
    EXPECT_EQ(body(other), body(page));
    EXPECT_EQ(body(s.get("/metrics")), "#HELP xxxx \r\nTYPE xxx\r\ng_type=0");
}

TEST(yxd_console, commands_and_updates_need_post_token_and_own_origin)
{
    console_site s;
    ASSERT_TRUE(s.start());
    const std::string tok = s.token();
    ASSERT_EQ(tok.size(), 32u);
    std::string r = s.post("/cmd", "token=" + tok + "&command=echo+hi");
    EXPECT_EQ(body(r), "[{\"resp\":\"hi\\n\"}]");
    EXPECT_NE(r.find("Content-Type: application/json\r\n"), std::string::npos);
    EXPECT_NE(r.find("X-Content-Type-Options: nosniff\r\n"), std::string::npos);

    const std::string touch = "command=" + enc("run touch M");
    const std::string own = "-u admin:adminpw -H 'Host: 127.0.0.1:" + std::to_string(s.http) + "' ";
    struct {
        std::string what, reply, status;
    } refused[] = {
        {"GET", s.get("/cmd?token=" + tok + "&" + touch), "HTTP/1.1 405"},
        {"no token", s.post("/cmd", touch), "HTTP/1.1 403"},
        {"wrong token", s.post("/cmd", "token=" + std::string(32, '0') + "&" + touch),
         "HTTP/1.1 403"},
        {"foreign origin",
         s.post("/cmd", "token=" + tok + "&" + touch, own + "-H 'Origin: http://evil.test'"),
         "HTTP/1.1 403"},
        {"text body",
         s.post("/cmd", "token=" + tok + "&" + touch,
                "-u admin:adminpw -H 'Content-Type: text/plain'"),
         "HTTP/1.1 415"},
        {"long command",
         s.post("/cmd", "token=" + tok + "&command=run+touch+M" + std::string(5000, 'x')),
         "HTTP/1.1 400"},
        {"update by GET", s.get("/update?token=" + tok + "&name=log.level&value=error"),
         "HTTP/1.1 405"},
    };
    for (const auto &tc : refused) {
        EXPECT_EQ(status(tc.reply).substr(0, 12), tc.status) << tc.what;
        EXPECT_EQ(json_check(body(tc.reply)), "ok") << tc.what;
    }
    EXPECT_NE(refused[0].reply.find("Allow: POST\r\n"), std::string::npos);
    EXPECT_FALSE(fs::exists(s.dir + "/M"));
    // The page's own origin passes.
    r = s.post("/cmd", "token=" + tok + "&command=echo+same",
               own + "-H 'Origin: http://127.0.0.1:" + std::to_string(s.http) + "'");
    EXPECT_EQ(body(r), "[{\"resp\":\"same\\n\"}]");

    r = s.post("/update", "token=" + tok + "&name=log.level&value=info");
    EXPECT_EQ(body(r), "{ \"success\" : true, \"msg\" : \"ok\" }");
    r = s.post("/cmd", "token=" + tok + "&command=" + enc("show dvar"));
    EXPECT_NE(body(r).find("log.level=info"), std::string::npos) << body(r);
    r = s.post("/update", "token=" + tok + "&name=" + enc("<script>x") + "&value=1");
    EXPECT_NE(body(r).find("\"success\" : false"), std::string::npos);
    EXPECT_EQ(body(r).find('<'), std::string::npos) << body(r);
    EXPECT_EQ(json_check(body(r)), "ok");
}

TEST(yxd_console, json_replies_parse_whatever_the_text)
{
    console_site s;
    ASSERT_TRUE(s.start());
    const std::string tok = s.token();
    // Over 100 KiB of output in one reply.
    std::string many;
    for (int i = 0; i < 150; i++)
        many += "help;";
    std::string r = s.post("/cmd", "token=" + tok + "&command=" + enc(many));
    std::string parsed = json_check(body(r), "resp");
    ASSERT_EQ(parsed.substr(0, 5), "ok 1 ") << parsed;
    EXPECT_GT(std::stol(parsed.substr(5)), 100 * 1024);
    // Log lines with quotes, backslashes, control bytes and markup: the
    // console logs each command and each refused name.
    const std::string nasty = "q\"b\\s\x01\x1f</script><img src=x>&";
    s.post("/update", "token=" + tok + "&name=" + enc(nasty) + "&value=1");
    s.post("/cmd", "token=" + tok + "&command=" + enc("echo " + nasty));
    r = s.get("/log?token=" + tok);
    EXPECT_EQ(json_check(body(r)), "ok");
    EXPECT_EQ(body(r).find("</script>"), std::string::npos);
    EXPECT_NE(body(r).find("conf_set failed"), std::string::npos);
    // Each record reaches one reader: a second /log holds only what came since.
    r = s.get("/log?token=" + tok);
    EXPECT_EQ(body(r).find("conf_set failed"), std::string::npos);
    EXPECT_EQ(json_check(body(r)), "ok");
    r = s.get("/config?token=" + tok);
    EXPECT_EQ(json_check(body(r), "name").substr(0, 3), "ok ");
    EXPECT_EQ(status(s.get("/log")), "HTTP/1.1 403 Forbidden");
}

TEST(yxd_console, wrong_passwords_lock_the_address)
{
    console_site s(3);
    ASSERT_TRUE(s.start());
    for (int i = 0; i < 3; i++)
        EXPECT_EQ(status(s.get("/", "-u admin:bad")), "HTTP/1.1 401 Please Authenticate");
    EXPECT_EQ(status(s.get("/")), "HTTP/1.1 401 Please Authenticate");
    EXPECT_EQ(status(s.get("/favicon.ico", "")), "HTTP/1.1 200 Output Follows");
}

TEST(yxd_console, no_configured_pair_refuses_every_page_but_the_icon)
{
    console_site s;
    std::string text = yxd_run::read_file(s.ini);
    text = re_replace_all(text, "user=admin\npasswd=adminpw\n", "");
    std::ofstream(s.ini) << text;
    ASSERT_TRUE(s.start());
    EXPECT_EQ(status(s.get("/")), "HTTP/1.1 401 Please Authenticate");
    EXPECT_EQ(status(s.get("/", "-u :")), "HTTP/1.1 401 Please Authenticate");
    EXPECT_EQ(status(s.get("/favicon.ico", "")), "HTTP/1.1 200 Output Follows");
}

// The daemon's default account set at run time by a per-user account with
// the shell right (CONF_SET over yxps, from the python3 protocol client):
// the console takes the new pair at once.
TEST(yxd_console, a_pair_set_over_yxps_is_taken_without_a_restart)
{
    console_site s(100, "");
    const int tls = free_port();
    const std::string crt = s.dir + "/yxd.crt", key = s.dir + "/yxd.key",
                      users = s.dir + "/users.ini";
    shell_out("openssl req -x509 -newkey rsa:2048 -nodes -keyout " + quote(key) + " -out " + quote(crt) +
       " -days 2 -subj /CN=localhost 2>/dev/null");
    std::ofstream(users) << "[carol]\npasswd=carolpw\nshell_enable=1\n";
    std::string text = yxd_run::read_file(s.ini);
    text = re_replace_all(text, "yxps_server_port=0\n",
                          "yxps_server_port=" + std::to_string(tls) +
                              "\nyxps_server_addr=127.0.0.1\nyxps_crt_file=" + crt +
                              "\nyxps_key_file=" + key + "\nuser_conf=" + users + "\n");
    std::ofstream(s.ini) << text;
    ASSERT_TRUE(s.start());
    ASSERT_TRUE(yxd_run::wait_until([&] { return can_connect(tls); }, 20000));
    const std::string fresh = "-u newadmin:N3wpass";
    // No pair yet: nothing but the icon.
    EXPECT_EQ(status(s.get("/", fresh)), "HTTP/1.1 401 Please Authenticate");
    EXPECT_EQ(status(s.get("/", "-u carol:carolpw")), "HTTP/1.1 401 Please Authenticate");
    // Refused over yxp, taken over yxps; newadmin then logs in over yxp.
    std::string cfg = "{\"port\": " + std::to_string(s.port) + ", \"tls_port\": " +
                      std::to_string(tls) + ", \"prefix\": \"yxLK1\", \"dir\": \"" + s.dir + "\"}";
    ASSERT_EQ(shell_out(yxd_run::py3() + " " + YXD_TEST_SRCDIR +
                 "/tests/lib/libyxd/server/yxd_attack.py conf_set_transport " + quote(cfg)),
              "ok\n");
    std::string page = s.get("/", fresh);
    EXPECT_EQ(status(page), "HTTP/1.1 200 Output Follows");
    EXPECT_NE(page.find("<title>YXD Web Debug Tool</title>"), std::string::npos);
    const std::string tok = s.token_as(fresh);
    ASSERT_EQ(tok.size(), 32u);
    EXPECT_EQ(body(s.post("/cmd", "token=" + tok + "&command=echo+hi", fresh)),
              "[{\"resp\":\"hi\\n\"}]");
    for (const char *cred : {"-u :", "-u carol:carolpw", "-u newadmin:N3wpas", "-u admin:adminpw"})
        EXPECT_EQ(status(s.get("/", cred)), "HTTP/1.1 401 Please Authenticate") << cred;
}

TEST(yxd_console, exit_by_command_stops_the_daemon_with_requests_in_flight)
{
    console_site s;
    ASSERT_TRUE(s.start());
    const std::string tok = s.token();
    // A client that holds a request open while the stop comes.
    int slow = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a = loopback_addr(s.http);
    ASSERT_EQ(connect(slow, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
    const char part[] = "GET /log HTTP/1.0\r\n";
    ASSERT_EQ(send(slow, part, sizeof part - 1, 0), ssize_t(sizeof part - 1));
    s.post("/cmd", "token=" + tok + "&command=exit");
    EXPECT_EQ(s.wait_exit(5000), 0);
    close(slow);
}

TEST(yxd_console, a_crowd_of_held_requests_is_capped_and_file_rpc_logins_go_on)
{
    console_site s;
    ASSERT_TRUE(s.start());
    auto open_conn = [&] {
        int fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(s.http));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        timeval tv{10, 0};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
        return fd;
    };
    std::vector<int> held;
    for (int i = 0; i < 16; i++)
        held.push_back(open_conn());
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    // The seventeenth is closed without a reply, long before the 5 s deadline
    // of the held ones.
    int extra = open_conn();
    char b;
    EXPECT_EQ(recv(extra, &b, 1, 0), 0);
    close(extra);
    std::string cfg =
        "{\"port\": " + std::to_string(s.port) +
        ", \"tls_port\": 0, \"user\": \"admin\", \"passwd\": \"adminpw\", \"file\": \"" + s.ini +
        "\", \"dir\": \"" + s.dir + "\"}";
    EXPECT_EQ(shell_out(yxd_run::py3() + " " + YXD_TEST_SRCDIR +
                        "/tests/lib/libyxd/server/yxd_rw.py login " + quote(cfg)),
              "ok\n");
    for (int fd : held)
        close(fd);
}

TEST(yxd_console, browser_drives_the_page_and_a_foreign_page_runs_nothing)
{
    console_site s;
    ASSERT_TRUE(s.start());
    // The foreign page, served by python3's http.server on another port.
    const std::string web = s.dir + "/web";
    fs::create_directories(web);
    const std::string target = s.url("/cmd");
    std::ofstream(web + "/evil.html")
        << "<!DOCTYPE html><html><body>"
           "<form id=\"f\" method=\"POST\" action=\""
        << target
        << "\"><input name=\"command\" value=\"run touch M\"></form>"
           "<iframe src=\""
        << target
        << "?command=run+touch+M2\"></iframe>"
           "<script>document.getElementById('f').submit()</script></body></html>";
    int web_port = free_port();
    pid_t web_pid = -1;
    {
        std::string port_text = std::to_string(web_port);
        const char *argv[] = {"python3", "-m",        "http.server",     "-b",   "127.0.0.1",
                              "-d",      web.c_str(), port_text.c_str(), nullptr};
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
        ASSERT_EQ(
            posix_spawnp(&web_pid, "python3", &fa, nullptr, const_cast<char **>(argv), environ), 0);
        posix_spawn_file_actions_destroy(&fa);
    }
    ASSERT_TRUE(yxd_run::wait_until([&] { return can_connect(web_port); }, 20000));
    const std::string out_dir = std::string(YXD_TEST_BINDIR) + "/test-artifacts";
    fs::create_directories(out_dir);
    const std::string shot = out_dir + "/console.png";
    fs::remove(shot);
    std::string r = shell_out("NODE_PATH=/usr/local/lib/yxd-node/node_modules timeout 120 node " +
                              std::string(YXD_TEST_SRCDIR) + "/tests/opt/yxd/console_browser.js " +
                              quote(s.url("/")) + " admin adminpw " +
                              quote("http://127.0.0.1:" + std::to_string(web_port) + "/evil.html") +
                              " " + quote(shot) + " " + quote(s.dir + "/profile") + " 2>&1");
    kill(web_pid, SIGTERM);
    waitpid(web_pid, nullptr, 0);
    EXPECT_EQ(r, "ok\n");
    EXPECT_TRUE(fs::exists(shot));
    EXPECT_FALSE(fs::exists(s.dir + "/M"));
    EXPECT_FALSE(fs::exists(s.dir + "/M2"));
}
