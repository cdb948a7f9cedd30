// Stands for the precompiled header of the tests (cmake/test_pch.sh makes it).
#include <gmock/gmock.h>
