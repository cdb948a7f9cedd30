// Transfers reuse the set's plan and parity buffers: once a set has moved
// its largest request, further reads and writes (byte offsets, stripes
// crossed, a role rebuilt) allocate nothing, neither through the platform's
// allocation hooks nor through operator new, which this binary counts.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include "common/alloc_fail.h"
#include "libpal/os/open_flags.h"
#include "raid_test_util.h"

namespace
{
std::atomic<bool> g_counting{false};
std::atomic<uint64_t> g_news{0};
} // namespace

namespace
{
void *counted(size_t n)
{
    if (g_counting) g_news++;
    return malloc(n ? n : 1);
}
} // namespace

void *operator new(size_t n)
{
    if (void *p = counted(n)) return p;
    throw std::bad_alloc();
}
void *operator new[](size_t n)
{
    if (void *p = counted(n)) return p;
    throw std::bad_alloc();
}
void *operator new(size_t n, const std::nothrow_t &) noexcept
{
    return counted(n);
}
void *operator new[](size_t n, const std::nothrow_t &) noexcept
{
    return counted(n);
}
// g++ 12 sees free() meet a pointer of operator new once these are inlined,
// though both sides are the replacements here (malloc and free).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif
void operator delete(void *p) noexcept
{
    free(p);
}
void operator delete[](void *p) noexcept
{
    free(p);
}
void operator delete(void *p, size_t) noexcept
{
    free(p);
}
void operator delete[](void *p, size_t) noexcept
{
    free(p);
}
void operator delete(void *p, const std::nothrow_t &) noexcept
{
    free(p);
}
void operator delete[](void *p, const std::nothrow_t &) noexcept
{
    free(p);
}
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

TEST(raid_alloc, transfers_allocate_nothing_once_warm)
{
    const struct {
        const char *type;
        int n;
    } sets[] = {{"raid0", 2}, {"raid1", 2}, {"raid10", 4}, {"raid5_ls", 3}, {"raid6_ls", 4}};
    for (const auto &c : sets) {
        for (const bool degraded : {true, false}) {
            if (degraded && c.n == 2) continue;
            SCOPED_TRACE(std::string(c.type) + (degraded ? " degraded" : " healthy"));
            mem_members().clear();
            std::vector<std::string> names;
            for (int i = 0; i < c.n; i++) {
                names.push_back("mem://" + std::to_string(i));
                mem_members()[names.back()].size = 4 << 20;
            }
            if (degraded) names[1] = "raid://slot/missing";
            std::vector<char *> v;
            for (auto &s : names)
                v.push_back(s.data());
            v.push_back(nullptr);
            errp e{};
            raid_open_args a{};
            a.type = RAID_TYPE_RAW;
            a.flags = PL_OF_RW;
            a.chunk = 64 * 1024;
            a.disks = v.data();
            a.e = &e;
            a.ops = &raid_test_ops;
            ASSERT_EQ(raid_init_option(c.type, &a), 0);
            raid_set *s = raid_open(&a);
            ASSERT_NE(s, nullptr) << errp_str(&e);
            std::vector<uint8_t> buf(1 << 20, 0x33);
            // Members keep what they are given in memory: fill them first,
            // so only the set's own allocations count.
            for (uint64_t off = 0; !degraded && off < raid_size(s); off += buf.size())
                ASSERT_EQ(raid_pwrite(s, buf.data(), uint32_t(buf.size()), off), int64_t(buf.size()));
            ASSERT_EQ(raid_pread(s, buf.data(), uint32_t(buf.size()), 0), int64_t(buf.size()));
            // The members' transfer logs take no allocation while counting.
            for (auto &m : mem_members())
                m.second.log.reserve(m.second.log.size() + 4096);
            const uint64_t hooked = [&] {
                alloc_fail counter;
                g_news = 0;
                g_counting = true;
                for (uint64_t off : {uint64_t(0), uint64_t(1000), uint64_t(65536 * 3 - 7),
                                     raid_size(s) - (1 << 20)}) {
                    EXPECT_EQ(raid_pread(s, buf.data(), 200000, off), 200000) << errp_str(&e);
                    if (!degraded) {
                        EXPECT_EQ(raid_pwrite(s, buf.data(), 200000, off), 200000) << errp_str(&e);
                    }
                }
                g_counting = false;
                return alloc_fail::calls();
            }();
            EXPECT_EQ(hooked, 0u);
            EXPECT_EQ(g_news.load(), 0u);
            raid_close(s);
        }
    }
    mem_members().clear();
}
