// Queue hand-off: producers push tagged items, one consumer pops them all.
// The peer is a std::mutex + std::condition_variable + std::deque queue run
// on the same items in the same process.
#include <benchmark/benchmark.h>

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "libpal/basic/queue.h"

namespace {

constexpr int64_t kItems = 400000;

struct item {
    void *link; // used by the intrusive queue
    uint64_t tag;
};

class std_queue {
  public:
    explicit std_queue(size_t max) : max_(max) {}
    void push(void *p)
    {
        std::unique_lock<std::mutex> g(mu_);
        not_full_.wait(g, [&] { return max_ == 0 || q_.size() < max_; });
        q_.push_back(p);
        g.unlock();
        not_empty_.notify_one();
    }
    void *pop()
    {
        std::unique_lock<std::mutex> g(mu_);
        not_empty_.wait(g, [&] { return !q_.empty(); });
        void *p = q_.front();
        q_.pop_front();
        g.unlock();
        if (max_ != 0)
            not_full_.notify_one();
        return p;
    }

  private:
    size_t max_;
    std::mutex mu_;
    std::condition_variable not_empty_, not_full_;
    std::deque<void *> q_;
};

void BM_handoff(benchmark::State &state, int producers, int32_t max_count, bool intrusive, bool peer)
{
    const int64_t per = kItems / producers;
    std::vector<std::vector<item>> items(producers, std::vector<item>(per));
    for (int p = 0; p < producers; p++)
        for (int64_t i = 0; i < per; i++)
            items[p][i].tag = (static_cast<uint64_t>(p) << 32) | static_cast<uint64_t>(i);

    uint64_t sink = 0;
    for (auto _ : state) {
        std::vector<std::thread> threads;
        if (peer) {
            std_queue q(static_cast<size_t>(max_count));
            for (int p = 0; p < producers; p++)
                threads.emplace_back([&, p] {
                    for (int64_t i = 0; i < per; i++)
                        q.push(&items[p][i]);
                });
            for (int64_t n = 0; n < per * producers; n++)
                sink += static_cast<item *>(q.pop())->tag;
            for (auto &t : threads)
                t.join();
        } else {
            queue_param qp{};
            qp.max_count = max_count;
            qp.not_alloc_node = intrusive ? 1 : 0;
            queue_ctx *q = queue_create(&qp);
            for (int p = 0; p < producers; p++)
                threads.emplace_back([&, p] {
                    for (int64_t i = 0; i < per; i++)
                        queue_push_wait(q, &items[p][i], -1);
                });
            for (int64_t n = 0; n < per * producers; n++)
                sink += static_cast<item *>(queue_pop_wait(q, -1))->tag;
            for (auto &t : threads)
                t.join();
            queue_close(q);
        }
    }
    benchmark::DoNotOptimize(sink);
    state.counters["rate"] =
        benchmark::Counter(static_cast<double>(per * producers), benchmark::Counter::kIsIterationInvariantRate);
}


} // namespace

// Names follow "<case>/ours" and "<case>/peer" so the runner prints ratios.
static void register_all()
{
    for (int producers : {1, 4}) {
        for (int max : {16, 0}) {
            for (int intrusive : {0, 1}) {
                for (int peer : {0, 1}) {
                    std::string name = "handoff/p" + std::to_string(producers) +
                                       (max ? "/bounded16" : "/unbounded") +
                                       (intrusive ? "/intrusive" : "/node") + (peer ? "/peer" : "/ours");
                    benchmark::RegisterBenchmark(name.c_str(),
                                                 [=](benchmark::State &s) {
                                                     BM_handoff(s, producers, max, intrusive, peer);
                                                 })
                        ->UseRealTime()
                        ->MinTime(0.5)
                        ->Unit(benchmark::kMillisecond);
                }
            }
        }
    }
}

static const int registered = (register_all(), 0);
