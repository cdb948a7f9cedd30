#include "libyxd/block/lsblk.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "../yxd_env.h"
#include "libjsonfilter/jsonpath/json_filter.h"
#include "libpal/memory/mem.h"
#include "libpal/os/sysinfo.h"
#include "libyxd/block/vdev.h"

using yxd_test::run;
using yxd_test::tmp_dir;
using yxd_test::write_file;

namespace fs = std::filesystem;

namespace
{

std::string take(char *text)
{
    std::string s = text ? text : "";
    os_free(text);
    return s;
}

// The listing's entries: index -> key -> value.
std::map<int, std::map<std::string, std::string>> entries(const std::string &text)
{
    std::map<int, std::map<std::string, std::string>> out;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        int n = 0;
        char key[64];
        if (sscanf(line.c_str(), "dev[%d].%63[a-z_]=[", &n, key) != 2) continue;
        size_t a = line.find("=["), z = line.rfind(']');
        out[n][key] = line.substr(a + 2, z - a - 2);
    }
    return out;
}

// free blocks x fundamental block size of a mounted directory.
uint64_t stat_free(const std::string &dir)
{
    std::istringstream in(run("stat -f -c '%f %S' '" + dir + "'"));
    uint64_t f = 0, s = 0;
    in >> f >> s;
    return f * s;
}

void expect_close(const std::string &got, uint64_t want, const std::string &what)
{
    double g = std::strtod(got.c_str(), nullptr);
    EXPECT_LE(std::fabs(g - double(want)), double(want) * 0.01 + 1) << what << " " << got;
}

void make_file(const fs::path &p, size_t size)
{
    fs::create_directories(p.parent_path());
    write_file(p.string(), std::string(size, 'x'));
}

class lsblk_fixture : public ::testing::Test
{
  protected:
    tmp_dir t;
    std::string root = t.str();
    std::string data_mnt = t.file("mnt/data");
    std::string odd_mnt = t.file("mnt/we\nird\\dir");

    void SetUp() override
    {
        make_file(t.p / "dev/sda", 1 << 20);
        make_file(t.p / "dev/sda1", 1 << 19);
        make_file(t.p / "dev/hdb", 1024);
        make_file(t.p / "dev/sdb", 2 << 20);
        make_file(t.p / "dev/sdaa", 4096);
        make_file(t.p / "dev/loop1", 4096);
        make_file(t.p / "dev/ram", 4096);
        make_file(t.p / "dev/ram0", 4096);
        make_file(t.p / "dev/mapper/vg-lv", 8192);
        make_file(t.p / "dev/mmcblk0", 0);
        make_file(t.p / "dev/loop0", 0);
        fs::create_directories(t.p / "dev/md0");
        fs::create_directories(t.p / "dev/block/sub");
        fs::create_symlink("../../sda", t.p / "dev/block/sub/8:0");
        mkfifo((t.p / "dev/sdc").c_str(), 0600);
        fs::create_directories(data_mnt);
        fs::create_directories(odd_mnt);
        fs::create_directories(t.p / "proc");
        fs::create_directories(t.p / "etc");
        write_file(t.file("proc/partitions"),
                   "major minor  #blocks  name\n\n   8        0       1024 sda\n"
                   "   8        1        512 sda1\n   7        0          0 loop0\n"
                   "   1        0          4 ram0\n   8       16       2048 sdc\n"
                   "   9        9          9 " +
                       std::string(300, 'n') + "\n");
        write_file(t.file("etc/mtab"), "/dev/sda1 " + data_mnt + " ext4 rw 0 0\n/dev/sdb " +
                                           t.file("mnt/we\\012ird\\134dir") + " vfat ro 0 0\n");
        os_sysinfo_set_roots(t.file("proc").c_str(), t.file("sys").c_str(),
                             t.file("etc").c_str());
        lsblk_set_dev_root(root.c_str());
        write_file(t.file("vdev.json"),
                   R"({"dev": [{"name": "/dev/vdev/b", "type": "random", "size": "1M"},
                               {"name": "/dev/vdev/a", "type": "zero", "size": "1G",
                                "sector_bytes": 4096, "info": " vz\nmodel\\x\u001b "}]})");
        ASSERT_EQ(vdev_init(t.file("vdev.json").c_str()), 0);
    }
    void TearDown() override
    {
        vdev_exit();
        lsblk_free_blacklist();
        lsblk_set_dev_root(nullptr);
        os_sysinfo_set_roots(nullptr, nullptr, nullptr);
    }
};

} // namespace

TEST_F(lsblk_fixture, lines_in_order_each_path_once)
{
    ASSERT_EQ(lsblk_set_blacklist(" /DEV/LOOP* |/dev/ram*|/dev/RAM*"), 0);
    std::string text = take(lsblk_list());
    // The free space of the mounts moves with the machine: checked apart.
    auto e = entries(text);
    expect_close(e[1]["free_bytes"], stat_free(data_mnt), "data");
    expect_close(e[3]["free_bytes"], stat_free(odd_mnt), "odd");
    std::string fixed;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        if (line.find(".free_bytes=") == std::string::npos) fixed += line + "\n";
    std::string want = "dev[0].name=[/dev/sda]\ndev[0].len=[1048576]\ndev[0].ssize=[512]\n"
                       "dev[1].name=[/dev/sda1]\ndev[1].len=[524288]\ndev[1].ssize=[512]\n"
                       "dev[1].mnt_type=[ext4]\ndev[1].mnt_dir=[" +
                       data_mnt +
                       "]\n"
                       "dev[2].name=[/dev/hdb]\ndev[2].len=[1024]\ndev[2].ssize=[512]\n"
                       "dev[3].name=[/dev/sdb]\ndev[3].len=[2097152]\ndev[3].ssize=[512]\n"
                       "dev[3].mnt_type=[vfat]\ndev[3].mnt_dir=[" +
                       t.file("mnt/we\\nird\\\\dir") +
                       "]\n"
                       "dev[4].name=[/dev/sdaa]\ndev[4].len=[4096]\ndev[4].ssize=[512]\n"
                       "dev[5].name=[/dev/mapper/vg-lv]\ndev[5].len=[8192]\ndev[5].ssize=[512]\n"
                       "dev[6].name=[/dev/block/sub/8:0]\ndev[6].len=[1048576]\n"
                       "dev[6].ssize=[512]\n"
                       "dev[7].name=[/dev/vdev/a]\ndev[7].len=[1073741824]\ndev[7].ssize=[4096]\n"
                       "dev[7].model=[vz\\nmodel\\\\x\\033]\n"
                       "dev[8].name=[/dev/vdev/b]\ndev[8].len=[1048576]\ndev[8].ssize=[512]\n";
    EXPECT_EQ(fixed, want);
}

TEST_F(lsblk_fixture, without_blacklist_all_kinds_are_listed)
{
    auto e = entries(take(lsblk_list()));
    std::vector<std::string> names;
    for (auto &[n, kv] : e)
        names.push_back(kv["name"]);
    EXPECT_EQ(names, (std::vector<std::string>{"/dev/sda", "/dev/sda1", "/dev/ram0", "/dev/hdb",
                                               "/dev/sdb", "/dev/sdaa", "/dev/mapper/vg-lv",
                                               "/dev/loop1", "/dev/block/sub/8:0", "/dev/ram",
                                               "/dev/vdev/a", "/dev/vdev/b"}));
    // Patterns add up; a second setting keeps the first.
    ASSERT_EQ(lsblk_set_blacklist("/dev/vdev/*"), 0);
    ASSERT_EQ(lsblk_set_blacklist("/DEV/SD?|/dev/sd?"), 0);
    e = entries(take(lsblk_list()));
    names.clear();
    for (auto &[n, kv] : e)
        names.push_back(kv["name"]);
    EXPECT_EQ(names, (std::vector<std::string>{"/dev/sda1", "/dev/ram0", "/dev/hdb", "/dev/sdaa",
                                               "/dev/mapper/vg-lv", "/dev/loop1",
                                               "/dev/block/sub/8:0", "/dev/ram"}));
    ASSERT_EQ(lsblk_set_blacklist("*"), 0);
    EXPECT_EQ(lsblk_list(), nullptr);
}

// The listing on this host against lsblk, findmnt and stat: every whole
// disk whose node opens read-only here.
TEST(lsblk_host, listing_equals_lsblk)
{
    std::string json = run("lsblk -J -b -o NAME,PATH,SIZE,LOG-SEC,MODEL,MOUNTPOINT");
    json_filter *jf = json_filter_open_string(json.c_str());
    ASSERT_NE(jf, nullptr) << json;
    auto e = entries(take(lsblk_list()));
    std::map<std::string, int> index;
    std::map<std::string, int> count;
    for (auto &[n, kv] : e) {
        index[kv["name"]] = n;
        count[kv["name"]]++;
    }
    int compared = 0;
    std::error_code ec;
    for (const auto &sys : fs::directory_iterator("/sys/block", ec)) {
        std::string name = sys.path().filename().string(), node = "/dev/" + name;
        int fd = open(node.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) {
            printf("skipped %s: %s\n", node.c_str(), strerror(errno));
            EXPECT_EQ(count[node], 0) << node;
            continue;
        }
        close(fd);
        std::string q = "$.blockdevices[@.name = '" + name + "']";
        const char *size = json_filter_get(jf, (q + ".size").c_str());
        if (!size || std::string(size) == "0") {
            printf("skipped %s: size 0 (not attached)\n", node.c_str());
            EXPECT_EQ(count[node], 0) << node;
            continue;
        }
        std::string len = size;
        std::string ssize = json_filter_get(jf, (q + "['log-sec']").c_str());
        const char *m = json_filter_get(jf, (q + ".model").c_str());
        std::string model = m ? m : "";
        model.erase(0, model.find_first_not_of(' '));
        model.erase(model.find_last_not_of(' ') + 1);
        ASSERT_EQ(count[node], 1) << node;
        auto &kv = e[index[node]];
        EXPECT_EQ(kv["len"], len) << node;
        EXPECT_EQ(kv["ssize"], ssize) << node;
        if (!model.empty()) {
            EXPECT_EQ(kv["model"], model) << node;
        }
        std::string mnt = run("findmnt -l -n -o TARGET,FSTYPE --source " + node);
        if (mnt.empty()) {
            EXPECT_EQ(kv.count("mnt_dir"), 0u) << node;
            EXPECT_EQ(kv.count("free_bytes"), 0u) << node;
        } else {
            EXPECT_NE(("\n" + mnt + "\n").find("\n" + kv["mnt_dir"] + " "), std::string::npos)
                << node << " " << mnt;
            EXPECT_NE(mnt.find(" " + kv["mnt_type"]), std::string::npos) << node << " " << mnt;
            expect_close(kv["free_bytes"], stat_free(kv["mnt_dir"]), node);
        }
        compared++;
    }
    json_filter_close(jf);
    if (!compared) GTEST_SKIP() << "no block device opens on this host";
}
