// The program's terminal as a person uses it: tmux drives yxd in a small
// pane, python3 drives it through a pseudo-terminal, and plain pipes feed
// it lines.
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <thread>

#include "common/machine.h"
#include "sh_peer.h"

using namespace sh_test;

namespace
{
std::string yxd_path()
{
    return std::string(YXD_TEST_BINDIR) + "/src/opt/yxd/yxd";
}

std::string read_text(const std::string &path)
{
    std::ifstream f(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(f)), {});
}

// A configuration without any server; the log keeps its debug lines (the
// servers' start and stop) off the terminal under test.
std::string write_conf(const temp_dir &dir)
{
    dir.write("t.ini", "[debug]\nshell_server_port=0\nhttp_server_port=0\n"
                       "[yxd]\nyxp_server_port=0\nyxps_server_port=0\nuser=t\npasswd=t\n"
                       "[log]\nlevel=info\n");
    return dir.file("t.ini");
}

// A private tmux server with one 40x10 pane running bash.
class tmux_pane
{
  public:
    explicit tmux_pane(const temp_dir &dir) : dir_(dir)
    {
        sock_ = "libsh_test_" + std::to_string(getpid()) + "_" + std::to_string(counter_++);
        tmux("-f /dev/null new-session -d -x 40 -y 10 -s s 'cd " + dir.path() +
             " && exec bash --norc --noprofile'");
        tmux("set-option -t s status off");
        wait_for([](const std::string &s) { return s.find("$") != std::string::npos ||
                                                   s.find("#") != std::string::npos; });
    }
    ~tmux_pane() { tmux("kill-server"); }
    std::string tmux(const std::string &args)
    {
        return sh_output("tmux -L " + sock_ + " " + args + " 2>/dev/null").first;
    }
    void keys(const std::string &k) { tmux("send-keys -t s " + k); }
    void text(const std::string &t) { tmux("send-keys -t s -l " + squote(t)); }
    std::string screen() { return tmux("capture-pane -p -t s"); }
    std::pair<int, int> cursor()
    {
        std::string s = tmux("display -p -t s '#{cursor_x} #{cursor_y}'");
        int x = -1, y = -1;
        sscanf(s.c_str(), "%d %d", &x, &y);
        return {x, y};
    }
    // The last non-empty row of the screen.
    std::string last_row()
    {
        std::string s = screen();
        std::vector<std::string> rows;
        size_t pos = 0;
        while (pos <= s.size()) {
            size_t nl = s.find('\n', pos);
            if (nl == std::string::npos) nl = s.size();
            rows.push_back(s.substr(pos, nl - pos));
            pos = nl + 1;
        }
        while (!rows.empty() && rows.back().find_first_not_of(' ') == std::string::npos)
            rows.pop_back();
        return rows.empty() ? "" : rows.back();
    }
    // Waits until the screen satisfies pred (true), or gives up after a long
    // while (false) so that a missing screen fails the test instead of
    // hanging it.
    bool wait_for(const std::function<bool(const std::string &)> &pred)
    {
        for (int i = 0; i < 400; i++) {
            if (pred(screen())) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return false;
    }
    bool wait_row(const std::string &row)
    {
        for (int i = 0; i < 400; i++) {
            if (last_row() == row) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return false;
    }
    bool wait_cursor(int x)
    {
        for (int i = 0; i < 400; i++) {
            if (cursor().first == x) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return false;
    }
    // Starts yxd between two stty -g dumps.
    void start_yxd(const std::string &conf)
    {
        text("stty -g > before.txt; " + yxd_path() + " -q -c " + conf +
             "; echo status=$?; stty -g > after.txt");
        keys("Enter");
        ASSERT_TRUE(wait_row("yxd>"));
    }
    bool wait_file(const std::string &name)
    {
        for (int i = 0; i < 400; i++) {
            struct stat st;
            if (stat(dir_.file(name).c_str(), &st) == 0 && st.st_size > 0) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return false;
    }

  private:
    const temp_dir &dir_;
    std::string sock_;
    static inline int counter_ = 0;
};

class yxd_term : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        ASSERT_EQ(access(yxd_path().c_str(), X_OK), 0) << "the build makes " << yxd_path();
        ASSERT_TRUE(installed("tmux"));
        conf = write_conf(dir);
    }
    temp_dir dir;
    std::string conf;
};

TEST_F(yxd_term, completion_listing_and_paging)
{
    tmux_pane p(dir);
    p.start_yxd(conf);
    p.text("ec");
    p.keys("Tab");
    ASSERT_TRUE(p.wait_cursor(9));
    EXPECT_EQ(p.last_row().substr(0, 8), "yxd>echo");
    p.keys("C-u");
    p.text("u");
    p.keys("Tab");
    ASSERT_TRUE(p.wait_row("yxd>un")) << p.screen();
    p.keys("C-u");
    // Sixteen entries with help texts do not fit: the listing pauses.
    p.keys("M-?");
    ASSERT_TRUE(p.wait_for([](const std::string &s) {
        return s.find("*** Press <Space> or <Enter> to continue") != std::string::npos;
    }));
    std::string s = p.screen();
    EXPECT_NE(s.find("Set public options"), std::string::npos);
    p.keys("q");
    ASSERT_TRUE(p.wait_row("yxd>")) << p.screen();
    // On the terminal "q" runs exit and ends the program.
    p.text("q");
    p.keys("Enter");
    ASSERT_TRUE(p.wait_file("after.txt"));
    EXPECT_EQ(read_text(dir.file("before.txt")), read_text(dir.file("after.txt")));
    EXPECT_NE(p.screen().find("status=0"), std::string::npos);
}

TEST_F(yxd_term, history_search_and_wrapping)
{
    tmux_pane p(dir);
    p.start_yxd(conf);
    for (const char *line : {"echo first", "echo hh", "echo hh", "pwd", "history"}) {
        p.text(line);
        p.keys("Enter");
        ASSERT_TRUE(p.wait_row("yxd>")) << p.screen();
    }
    // "history" is not kept, "echo hh" only once.
    p.keys("Up");
    ASSERT_TRUE(p.wait_row("yxd>pwd")) << p.screen();
    p.keys("Up");
    ASSERT_TRUE(p.wait_row("yxd>echo hh")) << p.screen();
    p.keys("Up");
    ASSERT_TRUE(p.wait_row("yxd>echo first")) << p.screen();
    p.keys("C-u");
    // Search: lines with "ec" but without "pwd".
    p.keys("C-r");
    ASSERT_TRUE(p.wait_row("Input Patterns <F1> help:")) << p.screen();
    p.text("ec -pwd");
    p.keys("Enter");
    ASSERT_TRUE(p.wait_row("Input history id:")) << p.screen();
    std::string s = p.screen();
    EXPECT_NE(s.find("   1  echo first\n   2  echo hh\n"), std::string::npos) << s;
    p.text("2");
    p.keys("Enter");
    ASSERT_TRUE(p.wait_row("yxd>echo hh")) << p.screen();
    p.keys("C-u");
    // A 60-character line wraps; Up on its second row moves up a row.
    std::string long_line = "echo " + std::string(55, 'w');
    p.text(long_line);
    ASSERT_TRUE(p.wait_cursor(static_cast<int>((4 + long_line.size()) % 40)));
    int row2 = p.cursor().second;
    p.keys("Left");
    p.keys("Up");
    ASSERT_TRUE(p.wait_for([&](const std::string &) { return p.cursor().second == row2 - 1; }));
    EXPECT_NE(p.screen().find(std::string(30, 'w')), std::string::npos);
    p.keys("C-e");
    p.keys("Enter");
    ASSERT_TRUE(p.wait_row("yxd>")) << p.screen();
    p.keys("C-d");
    ASSERT_TRUE(p.wait_file("after.txt"));
    EXPECT_EQ(read_text(dir.file("before.txt")), read_text(dir.file("after.txt")));
}

TEST_F(yxd_term, editing_keys)
{
    tmux_pane p(dir);
    p.start_yxd(conf);
    p.text("echo abc def");
    ASSERT_TRUE(p.wait_row("yxd>echo abc def")) << p.screen();
    p.keys("C-a");
    ASSERT_TRUE(p.wait_cursor(4));
    p.keys("C-e");
    ASSERT_TRUE(p.wait_cursor(16));
    p.keys("M-b");
    ASSERT_TRUE(p.wait_cursor(13));
    p.keys("C-w"); // cuts "abc "
    ASSERT_TRUE(p.wait_row("yxd>echo def")) << p.screen();
    p.keys("C-e");
    p.text(" ");
    p.keys("C-y"); // "abc " comes back
    ASSERT_TRUE(p.wait_cursor(17));
    p.keys("BSpace");
    ASSERT_TRUE(p.wait_cursor(16));
    p.keys("C-t"); // swaps the two characters before the cursor
    ASSERT_TRUE(p.wait_row("yxd>echo def acb")) << p.screen();
    p.keys("C-a");
    p.keys("C-d"); // deletes under the cursor
    ASSERT_TRUE(p.wait_row("yxd>cho def acb")) << p.screen();
    p.keys("C-k");
    p.text("echo done");
    p.keys("Enter");
    ASSERT_TRUE(p.wait_for([](const std::string &s) { return s.find("\ndone\n") != std::string::npos; }));
    ASSERT_TRUE(p.wait_row("yxd>")) << p.screen();
    // Ctrl-C read as a key interrupts the program; the terminal settings
    // come back.
    p.keys("C-c");
    ASSERT_TRUE(p.wait_file("after.txt"));
    EXPECT_EQ(read_text(dir.file("before.txt")), read_text(dir.file("after.txt")));
}

// Lines from a pipe, or on a dumb terminal, are read whole: CR and LF go,
// and no escape sequence is written.
TEST(yxd_plain, pipe_and_dumb_terminal)
{
    ASSERT_EQ(access(yxd_path().c_str(), X_OK), 0) << "the build makes " << yxd_path();
    temp_dir dir;
    std::string conf = write_conf(dir);
    std::string big = "echo " + std::string(9000, 'x');
    dir.write("in.txt", "echo a\r\n" + big + "\necho ok\n");
    auto [out, st] = sh_output(yxd_path() + " -q -c " + conf + " < " + dir.file("in.txt"));
    EXPECT_EQ(st, 0);
    EXPECT_NE(out.find(std::string("a\r\n") + '\0'), std::string::npos);
    EXPECT_NE(out.find(std::string("ok\r\n") + '\0'), std::string::npos);
    EXPECT_EQ(out.find("xxxx"), std::string::npos);
    EXPECT_EQ(out.find('\033'), std::string::npos);
    ASSERT_TRUE(installed("python3"));
    // TERM=dumb on a pseudo-terminal.
    std::string py =
        "import os,pty,sys,time\n"
        "pid,fd=pty.fork()\n"
        "if pid==0:\n"
        "    os.environ['TERM']='dumb'\n"
        "    os.execv(sys.argv[1],[sys.argv[1],'-q','-c',sys.argv[2]])\n"
        "os.write(fd,b'echo a\\r\\nexit\\r\\n')\n"
        "out=b''\n"
        "while True:\n"
        "    try:\n"
        "        b=os.read(fd,4096)\n"
        "    except OSError:\n"
        "        break\n"
        "    if not b: break\n"
        "    out+=b\n"
        "os.waitpid(pid,0)\n"
        "sys.stdout.write('esc=%d a=%d\\n'%(out.count(b'\\x1b'),out.count(b'a\\r\\r\\n\\x00')))\n";
    dir.write("dumb.py", py);
    auto [res, pst] = sh_output("python3 " + dir.file("dumb.py") + " " + yxd_path() + " " + conf);
    EXPECT_EQ(pst, 0);
    EXPECT_NE(res.find("esc=0 "), std::string::npos) << res;
    EXPECT_EQ(res.find("a=0"), std::string::npos) << res;
}

// Through a pseudo-terminal: after 300 lines only the newest 256 remain.
TEST(yxd_plain, history_keeps_the_newest_256_lines)
{
    ASSERT_EQ(access(yxd_path().c_str(), X_OK), 0) << "the build makes " << yxd_path();
    ASSERT_TRUE(installed("python3"));
    temp_dir dir;
    std::string conf = write_conf(dir);
    std::string py =
        "import os,pty,sys,select\n"
        "pid,fd=pty.fork()\n"
        "if pid==0:\n"
        "    os.environ['TERM']='xterm'\n"
        "    os.execv(sys.argv[1],[sys.argv[1],'-q','-c',sys.argv[2]])\n"
        "buf=b''\n"
        "def until(tok):\n"
        "    global buf\n"
        "    while tok not in buf:\n"
        "        r,_,_=select.select([fd],[],[],30)\n"
        "        if not r: return False\n"
        "        buf+=os.read(fd,65536)\n"
        "    buf=buf[buf.index(tok)+len(tok):]\n"
        "    return True\n"
        "for i in range(300):\n"
        "    os.write(fd,b'echo L%d\\r'%i)\n"
        "    if not until(b'L%d\\r\\r\\n\\x00'%i): break\n"
        // PgUp: the first kept line; Enter runs it.
        "os.write(fd,b'\\x1b[5~\\r')\n"
        "ok=until(b'L44\\r\\r\\n\\x00')\n"
        "os.write(fd,b'exit\\r')\n"
        "os.waitpid(pid,0)\n"
        "print('ok' if ok else 'missing')\n";
    dir.write("hist.py", py);
    auto [res, st] = sh_output("python3 " + dir.file("hist.py") + " " + yxd_path() + " " + conf);
    EXPECT_EQ(res, "ok\n");
}

// Scripts given with -x.
TEST(yxd_plain, scripts)
{
    ASSERT_EQ(access(yxd_path().c_str(), X_OK), 0) << "the build makes " << yxd_path();
    temp_dir dir;
    std::string conf = write_conf(dir);
    std::string y = yxd_path() + " -q -c " + conf + " -x ";
    auto r = sh_output(y + "'echo hi'");
    EXPECT_EQ(r.first, std::string("hi\r\n") + '\0');
    EXPECT_EQ(r.second, 0);
    r = sh_output(y + "'X=1 2; echo a'");
    EXPECT_EQ(r.first, std::string("a\r\n") + '\0');
    r = sh_output(y + "'nosuch; echo ok'");
    EXPECT_EQ(r.first, std::string("command not found: [nosuch]\r\nType `help` to learn how to use "
                                   "prompt\r\n") +
                           '\0' + "ok\r\n" + '\0');
    r = sh_output(y + "'echo a;;echo b'");
    EXPECT_EQ(r.first, std::string("a\r\n") + '\0' + "b\r\n" + '\0');
    EXPECT_EQ(r.second, 0);
    // An item that does not fit ends the run with status 1.
    r = sh_output(y + "'echo " + std::string(9000, 'x') + "' 2>/dev/null");
    EXPECT_EQ(r.second, 1);
    EXPECT_EQ(r.first.find("xxx"), std::string::npos);
    // 5000 characters fit the item but not the line: refused, run goes on.
    r = sh_output(y + "'echo " + std::string(5000, 'x') + "; echo after'");
    EXPECT_EQ(r.second, 0);
    EXPECT_NE(r.first.find("line too long"), std::string::npos);
    EXPECT_NE(r.first.find(std::string("after\r\n") + '\0'), std::string::npos);
    // Built-in stages of "run" start a quiet script run of the program.
    r = sh_output(y + "'run \"show info | wc -l\"'");
    EXPECT_EQ(r.first, std::string("9\n") + '\0');
    r = sh_output(y + "'exit -h; echo still'");
    EXPECT_NE(r.first.find(std::string("still\r\n") + '\0'), std::string::npos);
}
} // namespace
