// The raid command's answers, byte for byte, over member files: showing a
// set, creating md superblocks, and the refusals; raid_main as the shell
// runs it, its standard output captured.
#include "libraid/raid_cmd.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "common/tmp_dir.h"
#include "common/tmp_files.h"
#include "libpal/string/str_buf.h"
#include "libpal/string/str_size.h"

namespace
{

std::string cmd(const std::string &project, const char *params, const char *mode)
{
    str_buf *b = str_buf_new();
    raid_cmd(project.c_str(), params, mode, b);
    std::string out = str_buf_data(b) ? str_buf_data(b) : "";
    str_buf_free(b);
    return out;
}

void sparse(const std::string &path, uint64_t mib)
{
    FILE *f = fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(ftruncate(fileno(f), off_t(mib << 20)), 0);
    fclose(f);
}

std::string size_text(uint64_t bytes)
{
    char t[32];
    return str_size_text_buf(bytes, 0, t, sizeof(t));
}

// raid_main's standard output and result.
std::pair<std::string, int> run_main(std::vector<std::string> args)
{
    std::vector<char *> argv;
    for (auto &a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    fflush(stdout);
    char tpl[] = "/tmp/yxd_raid_out_XXXXXX";
    int fd = mkstemp(tpl);
    int saved = dup(1);
    dup2(fd, 1);
    int rc = raid_main(int(args.size()), argv.data());
    fflush(stdout);
    dup2(saved, 1);
    close(saved);
    close(fd);
    std::string out = read_file(tpl);
    unlink(tpl);
    return {out, rc};
}

} // namespace

TEST(raid_cmd, shows_a_set_with_its_member_table)
{
    tmp_dir d;
    sparse(d.file("a"), 100);
    sparse(d.file("b"), 120);
    write_file(d.file("p.yxi"), "[base]\ntype=raid_raw\n\n[raid_conf]\ntype=raid5_ls\nchunk=512K\n\n"
                                "[raid_dlist]\n0=a\n1=RAID://SLOT/MISSING\n2=b\n");
    const std::string want = "RESULT\n0\tOK\n\nRAID_INFO\nraw\traid5_ls\t1024\t3\t" +
                             size_text(200ull << 20) + "\n\nDISK_INFO\n" +
                             std::to_string(100ull << 20) + "\t512\ta\tOK\n\t\tMISSING\t\n" +
                             std::to_string(120ull << 20) + "\t512\tb\tOK\n";
    EXPECT_EQ(cmd(d.file("p.yxi"), nullptr, "show_info"), want);
    auto [out, rc] = run_main({"raid", "-m", "show_info", d.file("p.yxi")});
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(out, want);
}

TEST(raid_cmd, creates_md_sets_and_refuses_what_it_cannot_make)
{
    tmp_dir d;
    for (const char *m : {"d0", "d1", "d2"})
        sparse(d.file(m), 100);
    const std::string p = d.file("p.yxi");
    write_file(p, "[base]\ntype=raid_mdadm\n\n[raid_dlist]\n0=d0\n1=d1\n2=d2\n");
    const std::string table = [&] {
        std::string t;
        for (const char *m : {"d0", "d1", "d2"})
            t += std::to_string(100ull << 20) + "\t512\t" + m + "\tOK!\n";
        return t;
    }();
    struct row {
        const char *params;
        std::string want;
    } rows[] = {
        {"raid1|64K", "RESULT\n-1\tneed 3 args\n"},
        {"1.1|raid1|64K", "RESULT\n-1\tmdadm 1.2 only support\n"},
        {"1.2|raid6_ls|64K", "RESULT\n-1\tRAID6 requires at least 4 disks\n\nDISK_INFO\n"},
        {"1.2|raid9|64K", "RESULT\n-1\tinvalid raid option: [raid9]\n"},
        {"1.2|raid5_ls|512K", "RESULT\n0\tOK\n\nRAID_INFO\nmdadm_1.2\traid5_ls\t1024\t3\t" +
                                  size_text(2 * (((100ull << 20) / 512 - 2048) / 1024 * 1024) * 512) +
                                  "\n\nDISK_INFO\n" + table},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.params);
        EXPECT_EQ(cmd(p, r.params, "create_mdadm"), r.want);
    }
    // The new set shows through its project.
    const std::string shown = cmd(p, nullptr, "show_info");
    EXPECT_EQ(shown.rfind("RESULT\n0\tOK\n\nRAID_INFO\nmdadm_1.2\traid5_ls\t", 0), 0u) << shown;

    // A member that cannot be opened: nothing is written, and the answer
    // says so with that member's error.
    write_file(p, "[base]\ntype=raid_mdadm\n\n[raid_dlist]\n0=d0\n1=gone\n2=d2\n");
    const std::string out = cmd(p, "1.2|raid5_ls|512K", "create_mdadm");
    EXPECT_EQ(out.substr(0, 10), "RESULT\n-1\t") << out;
    EXPECT_NE(out.find("\nDISK_INFO\n"), std::string::npos) << out;
    EXPECT_NE(out.find("\tgone\t"), std::string::npos) << out;
}

TEST(raid_cmd, help_and_unreadable_projects)
{
    tmp_dir d;
    EXPECT_EQ(cmd(d.file("none.yxi"), nullptr, "show_info"),
              "RESULT\n-1\tconf_load [" + d.file("none.yxi") + "] failed");
    auto [out, rc] = run_main({"raid", "-h"});
    EXPECT_EQ(rc, 1);
    EXPECT_EQ(out, "Usage: raid [options] <url>\n\nOptions:\n  -p            Show raid info\n"
                   "  -h            Show this help\n\n");
    auto [none, rc2] = run_main({"raid", "-m", "show_info"});
    EXPECT_EQ(rc2, 1);
    EXPECT_EQ(none, "");
}
