// Shared pieces of the hashing benchmarks: a page-cached data file and the
// timing of peer tools on it.
#pragma once

#include <cstddef>
#include <string>

namespace hash_bench {

// A file of random bytes (YXD_BENCH_FILE_MIB MiB, default 1024) in the temp
// dir, made once per process and read once so that it sits in the page cache.
const std::string &data_file();
size_t data_file_size();

// Best of three wall-clock times of a shell command, in seconds; < 0 on failure.
double best_of_three(const std::string &cmd);

double now_seconds();

} // namespace hash_bench
