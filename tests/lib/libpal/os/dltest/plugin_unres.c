/* Refers to a function that no library defines: loading it with every
   symbol bound at once must fail. */
extern int yxd_dltest_nowhere(int);
int yxd_dltest_calls_nowhere(int x) { return yxd_dltest_nowhere(x) + 1; }
