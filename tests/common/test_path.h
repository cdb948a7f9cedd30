// Every test binary is compiled with this header first (yxd_test in
// cmake/yxd.cmake). Paths of the tree and of the build, such as
// YXD_TEST_SRCDIR, are macros that call yxd_test_path("YXD_TEST_SRCDIR"),
// which looks them up in a table generated into the build folder: objects
// that hold no path of the tree are served by the compiler cache to every
// clone of it.
#pragma once

extern "C" const char *yxd_test_path(const char *macro);
