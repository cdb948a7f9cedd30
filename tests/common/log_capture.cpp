#include "common/log_capture.h"

std::mutex log_capture::mu_;
std::vector<log_capture::line> *log_capture::sink_ = nullptr;

log_capture::log_capture()
{
    std::lock_guard<std::mutex> g(mu_);
    sink_ = new std::vector<line>();
    // Both hooks must be set for either to be called.
    log2_ioctl(nullptr, 6, reinterpret_cast<const void *>(&hook), 0);
    log2_ioctl(nullptr, 7, reinterpret_cast<const void *>(&hook), 0);
}

log_capture::~log_capture()
{
    log2_ioctl(nullptr, 6, nullptr, 0);
    log2_ioctl(nullptr, 7, nullptr, 0);
    std::lock_guard<std::mutex> g(mu_);
    delete sink_;
    sink_ = nullptr;
}

void log_capture::hook(int32_t level, const char *module, const char *text, size_t len)
{
    std::lock_guard<std::mutex> g(mu_);
    if (sink_)
        sink_->push_back({level, module ? module : "", std::string(text, len)});
}

std::vector<log_capture::line> log_capture::lines() const
{
    std::lock_guard<std::mutex> g(mu_);
    return *sink_;
}

bool log_capture::contains(const std::string &needle) const
{
    std::lock_guard<std::mutex> g(mu_);
    for (const auto &l : *sink_)
        if (l.text.find(needle) != std::string::npos)
            return true;
    return false;
}

void log_capture::clear()
{
    std::lock_guard<std::mutex> g(mu_);
    sink_->clear();
}
