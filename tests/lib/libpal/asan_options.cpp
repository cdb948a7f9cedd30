// Sanitizer settings of the libpal test binary: a failed allocation must
// come back as NULL, so that the tests see the library's own handling of it.
extern "C" const char *__asan_default_options()
{
    return "allocator_may_return_null=1";
}

extern "C" const char *__tsan_default_options()
{
    return "allocator_may_return_null=1";
}
