// Runs libpal's clock source (pl_clock_*) on a test's own functions for the
// life of one object: timers, idle limits, rate limits, lock-outs, speed
// figures and certificate dates then read the test's clock. Slots left NULL
// keep the system's.
#pragma once

#include "libpal/basic/clock.h"

class clock_scope
{
  public:
    explicit clock_scope(const pl_clock_source &src) : src_(src) { pl_clock_set_source(&src_); }
    ~clock_scope() { pl_clock_set_source(nullptr); }
    clock_scope(const clock_scope &) = delete;
    clock_scope &operator=(const clock_scope &) = delete;

  private:
    pl_clock_source src_;
};
