#include "libpal/vfile/yxfile.h"

#include "common/log_capture.h"
#include "yxfile_peer.h"

using namespace yxfile_test;

namespace
{

class yxfile_layer : public layers
{
  protected:
    temp_dir dir;
};

TEST_F(yxfile_layer, standard_streams_after_init)
{
    ASSERT_NE(yxf_stdin, nullptr);
    ASSERT_NE(yxf_stdout, nullptr);
    ASSERT_NE(yxf_stderr, nullptr);
    EXPECT_EQ(yxf_stdin->handle, g_pl_stdin);
    EXPECT_EQ(yxf_stdout->handle, g_pl_stdout);
    EXPECT_EQ(yxf_stderr->handle, g_pl_stderr);
    EXPECT_EQ(yxf_stderr->buf_size, 0u); // unbuffered
    EXPECT_EQ(yxf_stdout->buf_size, yxfile_bsize);
    EXPECT_EQ(yxf_stdin->flags & YXF_NOWR, YXF_NOWR);
    EXPECT_EQ(yxf_stdout->owns_handle, 0);
    EXPECT_EQ(yxfile_init(), 0); // a second start keeps the streams
}

TEST_F(yxfile_layer, closed_standard_streams_are_recreated)
{
    yxfclose(yxf_stderr);
    EXPECT_EQ(yxf_stderr, nullptr);
    EXPECT_EQ(pl_fd_get(2), g_pl_stderr); // the file stays
    yxf_stdout->flags |= YXF_ERR;
    yxfile_init_std_env();
    ASSERT_NE(yxf_stderr, nullptr);
    EXPECT_EQ(yxf_stderr->handle, g_pl_stderr);
    EXPECT_EQ(yxerror(yxf_stdout), 0);
    restart_layers();
}

TEST_F(yxfile_layer, buffer_size_of_new_streams)
{
    log_capture cap;
    EXPECT_EQ(yxfile_set_rw_bsize(0x1000), 0);
    EXPECT_TRUE(cap.contains("bs=4096 error: may too small"));
    yxfile *f = yxfopen_str("abc");
    EXPECT_EQ(f->buf_size, 0x1000u);
    yxfclose(f);
    cap.clear();
    EXPECT_EQ(yxfile_set_rw_bsize(0x80000), 0);
    EXPECT_FALSE(cap.contains("may too small"));
    EXPECT_EQ(yxfile_set_rw_bsize(YXFILE_BSIZE_DEFAULT), 0);
}

TEST_F(yxfile_layer, flush_all_reaches_every_writable_stream)
{
    std::string a = dir.file("a"), b = dir.file("b");
    yxfile *fa = yxfopen(a.c_str(), "w"), *fb = yxfopen(b.c_str(), "w");
    yxfputs("A", fa);
    yxfputs("B", fb);
    EXPECT_EQ(read_file(a), "");
    EXPECT_EQ(yxfflush(nullptr), 0);
    EXPECT_EQ(read_file(a), "A");
    EXPECT_EQ(read_file(b), "B");
    yxfclose(fa);
    yxfclose(fb);
}

TEST_F(yxfile_layer, exit_flushes_and_restart_works)
{
    std::string p = dir.file("out");
    int saved = dup(1);
    int cap = open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(cap, 1);
    yxprintf("pending %d", 7);
    yxfile_exit();
    dup2(saved, 1);
    close(saved);
    close(cap);
    EXPECT_EQ(yxf_stdout, nullptr);
    EXPECT_EQ(read_file(p), "pending 7");
    yxfile_init();
    EXPECT_NE(yxf_stdout, nullptr);
}

// ---- mountable volumes ----

struct volume {
    std::string source;
    int opens = 0;
};
std::vector<std::string> g_umounted;
std::string g_last_open;

void *vol_mount(const char *source, errp *e)
{
    if (strstr(source, "bad")) {
        ERRP_SET(e, VERR_GENERAL_FAILURE, "cannot mount %s", source);
        return nullptr;
    }
    return new volume{source};
}
void vol_umount(void *v)
{
    auto *vol = static_cast<volume *>(v);
    g_umounted.push_back(vol->source);
    delete vol;
}
void *vol_open(void *v, const char *path, uint32_t, int32_t)
{
    auto *vol = static_cast<volume *>(v);
    g_last_open = vol->source + "|" + path;
    if (strstr(path, "missing")) return nullptr;
    vol->opens++;
    return new std::string("inside " + std::string(path));
}
int32_t vol_close(void *h)
{
    delete static_cast<std::string *>(h);
    return 0;
}
int32_t vol_read(void *h, void *buf, uint32_t len)
{
    auto *s = static_cast<std::string *>(h);
    uint32_t n = std::min<uint32_t>(len, uint32_t(s->size()));
    memcpy(buf, s->data(), n);
    s->erase(0, n);
    return int32_t(n);
}
const yxfile_drv g_vol_drv = {vol_mount, vol_umount, vol_open, vol_close, nullptr,
                              nullptr,   vol_read,   nullptr,  nullptr,   nullptr};
bool g_vol_installed = false;

TEST_F(yxfile_layer, volumes_and_archive_paths)
{
    std::string zip = dir.file("a.zipx");
    write_file(zip, "plain");
    std::string arch = dir.file("b.ZIP");
    write_file(arch, "archive file itself");
    if (!g_vol_installed) {
        // without a volume driver archive paths are ordinary paths
        yxfile *f = yxfopen(zip.c_str(), "rb");
        ASSERT_NE(f, nullptr);
        EXPECT_EQ(drain(f), "plain");
        yxfclose(f);
        EXPECT_EQ(yxfopen((arch + "/c.txt").c_str(), "rb"), nullptr);
        char idx[4096];
        EXPECT_EQ(yxfile_vfs_mount("src", idx), -1);
    }
    yxfile_vfs_set_drv(&g_vol_drv);
    g_vol_installed = true;

    char idx[4096];
    ASSERT_EQ(yxfile_vfs_mount("vol0", idx), 0);
    EXPECT_STREQ(idx, "0");
    ASSERT_EQ(yxfile_vfs_mount("vol1", idx), 0);
    EXPECT_STREQ(idx, "1");
    log_capture cap;
    EXPECT_EQ(yxfile_vfs_mount("bad one", idx), -1);
    EXPECT_TRUE(cap.contains("mount [bad one] error: cannot mount bad one"));

    EXPECT_EQ(yxfopen("3:dir/file", "rb"), nullptr);
    EXPECT_TRUE(cap.contains("vol_idx=3 > max_vol_count=2"));

    yxfile *f = yxfopen("1:dir/file", "rb");
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(g_last_open, "vol1|dir/file");
    EXPECT_TRUE(f->flags & YXF_VOL);
    EXPECT_EQ(drain(f), "inside dir/file");
    g_umounted.clear();
    yxfclose(f);
    EXPECT_TRUE(g_umounted.empty()); // a mounted volume stays

    // an archive path mounts the archive for the stream's life
    f = yxfopen((arch + "/c.txt").c_str(), "rb");
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(g_last_open, arch + "|c.txt");
    yxfclose(f);
    ASSERT_EQ(g_umounted.size(), 1u);
    EXPECT_EQ(g_umounted[0], arch);
    // a failed open inside unmounts it again
    EXPECT_EQ(yxfopen((arch + "/missing").c_str(), "rb"), nullptr);
    EXPECT_EQ(g_umounted.size(), 2u);
    // .zipx is not an archive suffix followed by a separator
    f = yxfopen(zip.c_str(), "rb");
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(drain(f), "plain");
    yxfclose(f);

    EXPECT_EQ(yxfile_vfs_umount("5"), -1);
    EXPECT_EQ(yxfile_vfs_umount("0"), 0);
    EXPECT_EQ(g_umounted.back(), "vol0");
    f = yxfopen("0:x", "rb"); // vol1 moved down to 0
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(g_last_open, "vol1|x");
    yxfclose(f);
    yxfile_vfs_umount_all();
    EXPECT_EQ(g_umounted.back(), "vol1");
    EXPECT_EQ(yxfopen("0:x", "rb"), nullptr);
}

TEST(yxfile_death, volume_driver_needs_mount_and_umount)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(yxfile_vfs_set_drv(nullptr), "drv != NULL");
    yxfile_drv no_mount = g_vol_drv;
    no_mount.mount = nullptr;
    EXPECT_DEATH(yxfile_vfs_set_drv(&no_mount), "drv->mount != NULL");
    yxfile_drv no_umount = g_vol_drv;
    no_umount.umount = nullptr;
    EXPECT_DEATH(yxfile_vfs_set_drv(&no_umount), "drv->umount != NULL");
}

} // namespace
