// Which sanitizer a test binary is built with, the same under g++ and clang
// (g++ defines __SANITIZE_ADDRESS__ and __SANITIZE_THREAD__; clang answers
// __has_feature): YXD_TEST_ASAN and YXD_TEST_TSAN are 1 or 0.
#pragma once

#if defined(__SANITIZE_ADDRESS__)
#define YXD_TEST_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define YXD_TEST_ASAN 1
#endif
#endif
#ifndef YXD_TEST_ASAN
#define YXD_TEST_ASAN 0
#endif

#if defined(__SANITIZE_THREAD__)
#define YXD_TEST_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define YXD_TEST_TSAN 1
#endif
#endif
#ifndef YXD_TEST_TSAN
#define YXD_TEST_TSAN 0
#endif
