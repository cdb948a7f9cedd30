// Rows for reads that must answer what pread answers while another process
// changes the file: the file's bytes, the writer (a forked child) and the
// count of what the readers got.
//
// - image: a 72 MiB disk image on tmpfs, its first 64 MiB of data blocks,
//   holes and blocks of written zeros that never change; the writer puts
//   4 KiB blocks into its last 8 MiB at a steady pace (and now and then cuts
//   that tail and grows it back). Readers read the first 64 MiB only.
// - mapped: a 16 MiB file on the temporary directory's file system (ext4
//   here); the writer writes its bytes back through a shared mapping all
//   over it, and each round cuts it within its last 2 MiB and writes the
//   rest back, by pwrite or by growing it and writing through the mapping.
//   It only ever holds its own bytes at their offsets, and zeros only in
//   those last 2 MiB (the holes a growth leaves until the mapping fills
//   them).
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

namespace exact_rows
{

enum class row_kind { image, mapped };

constexpr int64_t IMAGE_SIZE = int64_t(72) << 20;
constexpr int64_t IMAGE_STILL = int64_t(64) << 20; // never changed
constexpr int64_t MAPPED_SIZE = int64_t(16) << 20;
constexpr int64_t MAPPED_CUT = int64_t(2) << 20; // cuts within this of the end
constexpr int64_t ROW_BLOCK = 4096;

inline uint64_t row_mix(uint64_t x)
{
    x ^= x >> 33;
    x *= 0xff51afd7ed558ccdULL;
    x ^= x >> 33;
    return x;
}

// What a 4 KiB block of the image's still part is: 0 a hole, 1 written
// zeros, else data.
inline int image_block_kind(int64_t off)
{
    const uint64_t k = row_mix(uint64_t(off / ROW_BLOCK)) % 8;
    return k < 2 ? int(k) : 2;
}

// A data byte: zeros among the others, as in real data.
inline uint8_t row_data_byte(int64_t off)
{
    return uint8_t((off % 251) ^ ((off >> 12) & 0xff));
}

// The byte the file holds at off (image: in its still part; mapped: while
// the file reaches off).
inline uint8_t row_byte(row_kind k, int64_t off)
{
    if (k == row_kind::image && image_block_kind(off) != 2) return 0;
    return row_data_byte(off);
}

inline int64_t row_size(row_kind k)
{
    return k == row_kind::image ? IMAGE_SIZE : MAPPED_SIZE;
}

// Where readers read: [0, readable).
inline int64_t row_readable(row_kind k)
{
    return k == row_kind::image ? IMAGE_STILL : MAPPED_SIZE;
}

inline std::vector<uint8_t> row_bytes(row_kind k, int64_t from, int64_t to)
{
    std::vector<uint8_t> v(size_t(to - from));
    for (int64_t i = from; i < to; i++)
        v[size_t(i - from)] = row_byte(k, i);
    return v;
}

// Makes the file at path: 0 or -1.
inline int row_make_file(row_kind k, const std::string &path)
{
    const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return -1;
    const int64_t size = row_size(k);
    int rc = ftruncate(fd, size);
    std::vector<uint8_t> b(static_cast<size_t>(ROW_BLOCK));
    for (int64_t at = 0; rc == 0 && at < size; at += ROW_BLOCK) {
        if (k == row_kind::image && at < IMAGE_STILL && image_block_kind(at) == 0) continue;
        for (int64_t i = 0; i < ROW_BLOCK; i++)
            b[size_t(i)] = row_byte(k, at + i);
        if (pwrite(fd, b.data(), b.size(), at) != ROW_BLOCK) rc = -1;
    }
    close(fd);
    return rc;
}

// The writer: a child process that changes the file until it is ended.
// rate: the image writer's writes a second (the mapped one runs free).
class row_writer
{
  public:
    row_writer(row_kind k, const std::string &path, long rate)
    {
        void *m = mmap(nullptr, sizeof(std::atomic<uint64_t>), PROT_READ | PROT_WRITE,
                       MAP_SHARED | MAP_ANONYMOUS, -1, 0);
        if (m == MAP_FAILED) return;
        count_ = new (m) std::atomic<uint64_t>(0);
        const int64_t size = row_size(k);
        const int fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
        void *map = fd >= 0 && k == row_kind::mapped
                        ? mmap(nullptr, size_t(size), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0)
                        : nullptr;
        // All the child writes, made before the fork (it allocates nothing).
        const std::vector<uint8_t> data =
            k == row_kind::mapped ? row_bytes(k, 0, size) : std::vector<uint8_t>(1 << 20, 0x5a);
        if (fd < 0 || map == MAP_FAILED) {
            if (fd >= 0) close(fd);
            return;
        }
        pid_ = fork();
        if (pid_ == 0) {
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            prctl(PR_SET_TIMERSLACK, 1UL);
            if (k == row_kind::image)
                image_loop(fd, data.data(), rate);
            else
                mapped_loop(fd, static_cast<uint8_t *>(map), data.data(), size);
            _exit(0);
        }
        if (map) munmap(map, size_t(size));
        close(fd);
    }
    ~row_writer()
    {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        if (count_) munmap(count_, sizeof(std::atomic<uint64_t>));
    }
    row_writer(const row_writer &) = delete;
    row_writer &operator=(const row_writer &) = delete;

    bool running() const { return pid_ > 0; }
    // The changes made so far (writes, cuts and mapped writes).
    uint64_t changes() const { return count_ ? count_->load() : 0; }

  private:
    static uint64_t now_ns()
    {
        timespec t;
        clock_gettime(CLOCK_MONOTONIC, &t);
        return uint64_t(t.tv_sec) * 1000000000u + uint64_t(t.tv_nsec);
    }

    // 4 KiB writes into the last 8 MiB, evenly paced; every 256th change
    // cuts the tail at an odd place and grows it back (a hole).
    void image_loop(int fd, const uint8_t *data, long rate)
    {
        const uint64_t step = 1000000000u / uint64_t(std::max(rate, 1L));
        uint64_t next = now_ns(), x = 81;
        const int64_t tail_blocks = (IMAGE_SIZE - IMAGE_STILL) / ROW_BLOCK;
        for (;;) {
            x = row_mix(x + 1);
            const uint64_t n = count_->fetch_add(1) + 1;
            if (n % 256 == 0) {
                if (ftruncate(fd, IMAGE_STILL + int64_t(x % uint64_t(IMAGE_SIZE - IMAGE_STILL)) |
                                      1) != 0 ||
                    ftruncate(fd, IMAGE_SIZE) != 0)
                    _exit(1);
            } else {
                const int64_t at = IMAGE_STILL + int64_t(x % uint64_t(tail_blocks)) * ROW_BLOCK;
                if (pwrite(fd, data + (x >> 32) % 4096, size_t(ROW_BLOCK), at) != ROW_BLOCK)
                    _exit(1);
            }
            next += step;
            const uint64_t t = now_ns();
            if (next > t) {
                const timespec d{time_t((next - t) / 1000000000u), long((next - t) % 1000000000u)};
                nanosleep(&d, nullptr);
            } else if (t - next > 100 * step) {
                next = t; // fell behind: no burst to catch up
            }
        }
    }

    // Each round: writes of its own bytes through the mapping at random
    // places, then a cut within the last MAPPED_CUT; odd rounds write the
    // rest back with pwrite, even ones grow the file back (a hole there)
    // and write the rest through the mapping (which fills the hole).
    void mapped_loop(int fd, uint8_t *map, const uint8_t *data, int64_t size)
    {
        uint64_t x = 82;
        for (uint64_t round = 1;; round++) {
            for (int i = 0; i < 8; i++) {
                x = row_mix(x + 1);
                const int64_t len = int64_t(x % (64 << 10)) + 1;
                const int64_t at = int64_t((x >> 20) % uint64_t(size - MAPPED_CUT - len));
                memcpy(map + at, data + at, size_t(len));
                count_->fetch_add(1);
            }
            x = row_mix(x + 1);
            const int64_t cut = (size - int64_t(x % uint64_t(MAPPED_CUT))) | 1;
            if (ftruncate(fd, cut) != 0) _exit(1);
            if (round % 2) {
                if (pwrite(fd, data + cut, size_t(size - cut), cut) != size - cut) _exit(1);
            } else {
                if (ftruncate(fd, size) != 0) _exit(1);
                memcpy(map + cut, data + cut, size_t(size - cut));
            }
            count_->fetch_add(1);
        }
    }

    pid_t pid_ = -1;
    std::atomic<uint64_t> *count_ = nullptr;
};

// What a reader got.
struct row_count {
    uint64_t reads = 0, short_reads = 0, failed = 0, zero_runs = 0, zero_bytes = 0, other_bytes = 0;
    std::string first_failure, first_wrong;
};

// Checks n bytes read at off; counts runs of zeros the file never held and
// other wrong bytes.
inline void row_check(row_kind k, const uint8_t *got, int64_t n, int64_t off, row_count *c)
{
    bool in_run = false;
    const int64_t held_zeros = k == row_kind::mapped ? MAPPED_SIZE - MAPPED_CUT : INT64_MAX;
    for (int64_t i = 0; i < n; i++) {
        const uint8_t want = row_byte(k, off + i);
        if (got[i] == want || (got[i] == 0 && off + i >= held_zeros)) {
            in_run = false;
            continue;
        }
        if (c->first_wrong.empty())
            c->first_wrong = "byte " + std::to_string(off + i) + " of a read at " +
                             std::to_string(off) + " is " + std::to_string(got[i]) +
                             ", the file's " + std::to_string(want);
        if (got[i] != 0) {
            c->other_bytes++;
            in_run = false;
            continue;
        }
        c->zero_bytes++;
        if (!in_run) c->zero_runs++;
        in_run = true;
    }
}

// The reads of a row: 64 KiB and 1 MiB in turn at random offsets in the
// readable part, a quarter of them unaligned.
inline void row_next(uint64_t *rnd, uint64_t reads, int64_t readable, int64_t *off, int32_t *len)
{
    *rnd = row_mix(*rnd + 1);
    *len = reads % 2 ? 1 << 20 : 64 << 10;
    *off = int64_t(*rnd % uint64_t((readable - *len) / ROW_BLOCK + 1)) * ROW_BLOCK;
    if (reads % 4 == 3) *off = std::min<int64_t>(*off + 1 + int64_t(*rnd >> 52), readable - *len);
}

} // namespace exact_rows
