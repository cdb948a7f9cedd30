/* Prints each argument on a line of its own. With ARGV_ECHO_SLEEP set it
   first sleeps that many seconds, so that tests can look at it in /proc. */
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

int main(int argc, char **argv)
{
    const char *s = getenv("ARGV_ECHO_SLEEP");
    if (s)
        sleep((unsigned)atoi(s));
    for (int i = 1; i < argc; i++)
        printf("%s\n", argv[i]);
    return 0;
}
