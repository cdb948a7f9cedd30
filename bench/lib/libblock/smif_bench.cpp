// The image-library driver against the libraries' own tools and calls, in
// the same run:
// - ewf_read: a sequential read of an EWF image made by `ewfacquire -c
//   fast`, in 1 MiB pieces, against `ewfexport -u -q -f raw -t -` of the
//   same image into /dev/null;
// - ewf_create: a new EWF image of the source (pack_level 1, MD5 and SHA-1)
//   against `ewfacquire -u -q -c fast -d sha1` of the same source;
// - qcow2_read, vhdx_read: 1 MiB reads of `qemu-img convert` images against
//   a bare loop over the library's own read call with the same pieces.
// The source is YXD_BENCH_SMIF_MIB MiB (default 1024) of half random, half
// repetitive data in a temporary directory. Each side runs 3 times; the
// best counts. The data read is checked against the source once, untimed;
// the images written are checked with ewfverify.
#include <benchmark/benchmark.h>

#include <libqcow.h>
#include <libvhdi.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <string>
#include <unistd.h>
#include <vector>

#include "bench_common.h"
#include "libblock/block.h"
#include "libblock/bd_io.h"

namespace
{

constexpr uint32_t RO = 0x1, RW = 0x4, CREAT = 0x8, TRUNC = 0x20, BDEV = 0x8000;
constexpr uint32_t PIECE = 1u << 20;

struct bench_set {
    std::string dir, src;
    size_t size = 0;
    bool ok = false;
    bench_set()
    {
        const char *mib = getenv("YXD_BENCH_SMIF_MIB");
        size = size_t(mib ? atoi(mib) : 1024) << 20;
        std::string tpl = (std::filesystem::temp_directory_path() / "yxd_smif_bench_XXXXXX").string();
        dir = mkdtemp(tpl.data()) ? tpl : "/tmp";
        FILE *f = fopen((dir + "/yx_client.ini").c_str(), "w");
        if (f) {
            fputs("[session/localhost]\nprot=loc\n", f);
            fclose(f);
        }
        setenv("YX_ENV_CONF_DIR", dir.c_str(), 1);
        src = dir + "/src.raw";
        f = fopen(src.c_str(), "wb");
        std::vector<uint64_t> chunk(PIECE / 8);
        uint64_t x = 88172645463325252ull;
        for (size_t done = 0; f && done < size; done += PIECE) {
            for (size_t i = 0; i < chunk.size(); ++i) {
                if (i < chunk.size() / 2) {
                    x ^= x << 13, x ^= x >> 7, x ^= x << 17;
                    chunk[i] = x;
                } else {
                    chunk[i] = 0x2065676170207962ull + (done >> 20) * 0x100 + (i % 64);
                }
            }
            fwrite(chunk.data(), 8, chunk.size(), f);
        }
        if (f) fclose(f);
        ok = bench_sh("ewfacquire -u -q -c fast -t " + dir + "/e " + src + " >/dev/null 2>&1") == 0 &&
             bench_sh("qemu-img convert -f raw -O qcow2 " + src + " " + dir + "/i.qcow2") == 0 &&
             bench_sh("qemu-img convert -f raw -O vhdx " + src + " " + dir + "/i.vhdx") == 0;
        if (!ok) fprintf(stderr, "smif bench: cannot make the images\n");
    }
    ~bench_set() { std::filesystem::remove_all(dir); }
    std::string f(const std::string &name) const { return dir + "/" + name; }
};

bench_set &set()
{
    static bench_set b;
    return b;
}

// One sequential read through the driver; with check, each piece is
// compared with the source (untimed use only).
double ours_read_once(const std::string &img, bool check)
{
    std::vector<uint8_t> buf(PIECE), ref(check ? PIECE : 0);
    int fd = check ? open(set().src.c_str(), O_RDONLY) : -1;
    uint64_t total = 0;
    bool same = true;
    // Timed from open to close, as the bare loops and the tools are.
    double t0 = bench_now();
    bd_dev *d = bd_open(img.c_str(), RO | BDEV, nullptr);
    if (!d) {
        if (fd >= 0) close(fd);
        return 0;
    }
    for (int64_t off = 0;; off += PIECE) {
        int32_t n = bd_pread(d, buf.data(), PIECE, off);
        if (n <= 0) break;
        if (check)
            same &= pread(fd, ref.data(), size_t(n), off) == n && memcmp(ref.data(), buf.data(), size_t(n)) == 0;
        total += uint64_t(n);
    }
    bd_close(d);
    double t = bench_now() - t0;
    if (fd >= 0) close(fd);
    if (total != set().size || !same) {
        fprintf(stderr, "smif bench: %s read back wrong (%llu bytes)\n", img.c_str(),
                (unsigned long long)total);
        return 0;
    }
    return double(total) / t;
}

void ewf_read_ours(benchmark::State &st)
{
    const std::string img = set().f("e.E01");
    double rate = set().ok && ours_read_once(img, true) > 0 ? bench_best_rate([&] { return ours_read_once(img, false); }) : 0;
    bench_report(st, rate);
}

void ewf_read_peer(benchmark::State &st)
{
    const std::string cmd = "ewfexport -u -q -f raw -t - " + set().f("e.E01") + " >/dev/null 2>&1";
    bench_report(st, bench_best_rate([&] { return bench_cmd_rate(cmd, double(set().size)); }));
}

double ours_create_once()
{
    const std::string img = set().f("y.E01");
    double t0 = bench_now();
    bd_dev *d = bd_open((img + "?pack_level=1").c_str(), RW | CREAT | TRUNC | BDEV, nullptr);
    if (!d) return 0;
    int fd = open(set().src.c_str(), O_RDONLY);
    std::vector<uint8_t> buf(PIECE);
    uint64_t total = 0;
    for (;;) {
        ssize_t n = pread(fd, buf.data(), PIECE, off_t(total));
        if (n <= 0) break;
        if (bd_pwrite(d, buf.data(), uint32_t(n), int64_t(total)) != n) break;
        total += uint64_t(n);
    }
    close(fd);
    int rc = bd_close(d);
    double t = bench_now() - t0;
    return rc == 0 && total == set().size ? double(total) / t : 0;
}

void ewf_create_ours(benchmark::State &st)
{
    double rate = set().ok ? bench_best_rate(ours_create_once) : 0;
    if (rate > 0 && bench_sh("ewfverify -q " + set().f("y.E01") + " >/dev/null 2>&1") != 0) {
        fprintf(stderr, "smif bench: ewfverify refused the new image\n");
        rate = 0;
    }
    bench_report(st, rate);
}

void ewf_create_peer(benchmark::State &st)
{
    const std::string cmd = "ewfacquire -u -q -c fast -d sha1 -t " + set().f("p") + " " + set().src +
                            " >/dev/null 2>&1";
    bench_report(st, bench_best_rate([&] {
               bench_sh("rm -f " + set().f("p.E*"));
               return bench_cmd_rate(cmd, double(set().size));
           }));
}

void qcow2_read_ours(benchmark::State &st)
{
    const std::string img = set().f("i.qcow2");
    bench_report(st, set().ok && ours_read_once(img, true) > 0 ? bench_best_rate([&] { return ours_read_once(img, false); }) : 0);
}

void vhdx_read_ours(benchmark::State &st)
{
    const std::string img = set().f("i.vhdx");
    bench_report(st, set().ok && ours_read_once(img, true) > 0 ? bench_best_rate([&] { return ours_read_once(img, false); }) : 0);
}

// The bare library loops, timed from open to close as ours are.
double qcow_bare_once()
{
    double t0 = bench_now();
    libqcow_file_t *f = nullptr;
    libqcow_error_t *e = nullptr;
    if (libqcow_file_initialize(&f, &e) != 1) return 0;
    uint64_t total = 0;
    if (libqcow_file_open(f, set().f("i.qcow2").c_str(), LIBQCOW_OPEN_READ, &e) == 1) {
        std::vector<uint8_t> buf(PIECE);
        size64_t size = 0;
        libqcow_file_get_media_size(f, &size, &e);
        for (uint64_t off = 0; off < size;) {
            ssize_t n = libqcow_file_read_buffer_at_offset(f, buf.data(), PIECE, off64_t(off), &e);
            if (n <= 0) break;
            off += uint64_t(n);
            total = off;
        }
        libqcow_file_close(f, &e);
    }
    libqcow_file_free(&f, &e);
    if (e) libqcow_error_free(&e);
    double t = bench_now() - t0;
    return total == set().size ? double(total) / t : 0;
}

double vhdi_bare_once()
{
    double t0 = bench_now();
    libvhdi_file_t *f = nullptr;
    libvhdi_error_t *e = nullptr;
    if (libvhdi_file_initialize(&f, &e) != 1) return 0;
    uint64_t total = 0;
    if (libvhdi_file_open(f, set().f("i.vhdx").c_str(), LIBVHDI_OPEN_READ, &e) == 1) {
        std::vector<uint8_t> buf(PIECE);
        size64_t size = 0;
        libvhdi_file_get_media_size(f, &size, &e);
        for (uint64_t off = 0; off < size;) {
            ssize_t n = libvhdi_file_read_buffer_at_offset(f, buf.data(), PIECE, off64_t(off), &e);
            if (n <= 0) break;
            off += uint64_t(n);
            total = off;
        }
        libvhdi_file_close(f, &e);
    }
    libvhdi_file_free(&f, &e);
    if (e) libvhdi_error_free(&e);
    double t = bench_now() - t0;
    return total == set().size ? double(total) / t : 0;
}

void qcow2_read_peer(benchmark::State &st)
{
    bench_report(st, set().ok ? bench_best_rate(qcow_bare_once) : 0);
}

void vhdx_read_peer(benchmark::State &st)
{
    bench_report(st, set().ok ? bench_best_rate(vhdi_bare_once) : 0);
}

} // namespace

BENCHMARK(ewf_read_ours)->Name("ewf_read1m/ours")->Iterations(1);
BENCHMARK(ewf_read_peer)->Name("ewf_read1m/peer")->Iterations(1);
BENCHMARK(ewf_create_ours)->Name("ewf_create/ours")->Iterations(1);
BENCHMARK(ewf_create_peer)->Name("ewf_create/peer")->Iterations(1);
BENCHMARK(qcow2_read_ours)->Name("qcow2_read1m/ours")->Iterations(1);
BENCHMARK(qcow2_read_peer)->Name("qcow2_read1m/peer")->Iterations(1);
BENCHMARK(vhdx_read_ours)->Name("vhdx_read1m/ours")->Iterations(1);
BENCHMARK(vhdx_read_peer)->Name("vhdx_read1m/peer")->Iterations(1);
