/* A small loadable library for the dynamic-loading tests. */
int yxd_dltest_answer(void) { return 42; }
const char *yxd_dltest_name(void) { return "plugin_ok"; }
