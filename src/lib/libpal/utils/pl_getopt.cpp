// The library's own getopt_long, reentrant and with global state.
#include "libpal/utils/pl_getopt.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "libpal/memory/mem.h"

namespace
{

enum : int32_t { REQUIRE_ORDER = 0, PERMUTE = 1, RETURN_IN_ORDER = 2 };

#define PL_GETOPT_TABS "\t\t\t\t\t\t\t\t\t\t\t  "

const char *scan_init(pl_getopt_state *d, const char *optstring)
{
    if (d->optind == 0) d->optind = 1;
    d->first_nonopt = d->last_nonopt = d->optind;
    d->nextchar = nullptr;
    d->posixly_correct = getenv("POSIXLY_CORRECT");
    if (optstring[0] == '-') {
        d->ordering = RETURN_IN_ORDER;
        ++optstring;
    } else if (optstring[0] == '+') {
        d->ordering = REQUIRE_ORDER;
        ++optstring;
    } else if (d->posixly_correct) {
        d->ordering = REQUIRE_ORDER;
    } else {
        d->ordering = PERMUTE;
    }
    d->initialized = 1;
    return optstring;
}

// A long option at d->nextchar ("--", "-" for long-only, "-W " for -W).
// -1 when long-only parsing should try it as short options instead.
int32_t long_option(pl_getopt_state *d, int32_t argc, char **argv, const char *optstring,
                    const pl_option *longopts, int32_t *longind, int32_t long_only,
                    bool print_errors, const char *prefix)
{
    const bool w_form = prefix[1] == 'W';
    char *nameend = d->nextchar;
    while (*nameend && *nameend != '=')
        nameend++;
    const size_t namelen = size_t(nameend - d->nextchar);

    const pl_option *pfound = nullptr;
    int32_t option_index = 0;
    int32_t n = 0;
    for (const pl_option *p = longopts; p->name; p++, n++)
        if (!strncmp(p->name, d->nextchar, namelen) && namelen == strlen(p->name)) {
            pfound = p;
            option_index = n;
            break;
        }
    if (!pfound) {
        bool ambig = false;
        n = 0;
        for (const pl_option *p = longopts; p->name; p++, n++) {
            if (strncmp(p->name, d->nextchar, namelen) != 0) continue;
            if (!pfound) {
                pfound = p;
                option_index = n;
            } else if (long_only || pfound->has_arg != p->has_arg || pfound->flag != p->flag ||
                       pfound->val != p->val) {
                ambig = true;
            }
        }
        if (ambig) {
            if (print_errors) {
                if (w_form)
                    fprintf(stderr, "%s: option `-W %s' is ambiguous\n", argv[0], d->nextchar);
                else
                    fprintf(stderr, "%s: option `%s' is ambiguous\n", argv[0], argv[d->optind]);
            }
            d->nextchar += strlen(d->nextchar);
            d->optind++;
            d->optopt = 0;
            return '?';
        }
    }

    if (!pfound) {
        if (w_form) {
            // left to the application: 'W' with the word as its argument
            d->optarg = d->nextchar;
            d->nextchar = nullptr;
            d->optind++;
            return 'W';
        }
        if (!long_only || argv[d->optind][1] == '-' || !strchr(optstring, *d->nextchar)) {
            if (print_errors) {
                if (argv[d->optind][1] == '-')
                    fprintf(stderr, "%s: unrecognized option `--%s'\n", argv[0], d->nextchar);
                else
                    fprintf(stderr, "%s: unrecognized option `%c%s'\n", argv[0],
                            argv[d->optind][0], d->nextchar);
            }
            d->nextchar = nullptr;
            d->optind++;
            d->optopt = 0;
            return '?';
        }
        return -1; // a short option after all
    }

    d->optind++;
    d->nextchar = nullptr;
    if (*nameend) {
        if (pfound->has_arg) {
            d->optarg = nameend + 1;
        } else {
            if (print_errors) {
                if (w_form)
                    fprintf(stderr, PL_GETOPT_TABS "%s: option `-W %s' doesn't allow an argument\n",
                            argv[0], pfound->name);
                else if (argv[d->optind - 1][1] == '-')
                    fprintf(stderr, PL_GETOPT_TABS "%s: option `--%s' doesn't allow an argument\n",
                            argv[0], pfound->name);
                else
                    fprintf(stderr, PL_GETOPT_TABS "%s: option `%c%s' doesn't allow an argument\n",
                            argv[0], argv[d->optind - 1][0], pfound->name);
            }
            d->optopt = pfound->val;
            return '?';
        }
    } else if (pfound->has_arg == pl_required_argument) {
        if (d->optind < argc) {
            d->optarg = argv[d->optind++];
        } else {
            if (print_errors)
                fprintf(stderr, "%s: option `%s' requires an argument\n", argv[0],
                        argv[d->optind - 1]);
            d->optopt = pfound->val;
            return optstring[0] == ':' ? ':' : '?';
        }
    }
    if (longind) *longind = option_index;
    if (pfound->flag) {
        *pfound->flag = pfound->val;
        return 0;
    }
    return pfound->val;
}

pl_getopt_state g_state = {nullptr, 1, 1, '?', nullptr, nullptr, 0, 0, 0, 0};

} // namespace

void pl_getopt_exchange(pl_getopt_state *d, char **argv)
{
    int32_t bottom = d->first_nonopt;
    int32_t middle = d->last_nonopt;
    int32_t top = d->optind;
    // swap the shorter segment into place until both are in order
    while (top > middle && middle > bottom) {
        if (top - middle > middle - bottom) {
            int32_t len = middle - bottom;
            for (int32_t i = 0; i < len; i++) {
                char *t = argv[bottom + i];
                argv[bottom + i] = argv[top - (middle - bottom) + i];
                argv[top - (middle - bottom) + i] = t;
            }
            top -= len;
        } else {
            int32_t len = top - middle;
            for (int32_t i = 0; i < len; i++) {
                char *t = argv[bottom + i];
                argv[bottom + i] = argv[middle + i];
                argv[middle + i] = t;
            }
            bottom += len;
        }
    }
    d->first_nonopt += d->optind - d->last_nonopt;
    d->last_nonopt = d->optind;
}

int32_t pl_getopt_internal(pl_getopt_state *d, int32_t argc, char **argv, const char *optstring,
                           const pl_option *longopts, int32_t *longind, int32_t long_only)
{
    if (!d || !argv || !optstring || argc < 1) return -1;
    bool print_errors = d->opterr != 0;
    d->optarg = nullptr;
    if (d->optind == 0 || !d->initialized)
        optstring = scan_init(d, optstring);
    else if (optstring[0] == '-' || optstring[0] == '+')
        optstring++;
    if (optstring[0] == ':') print_errors = false;

    auto nonoption = [&] { return argv[d->optind][0] != '-' || argv[d->optind][1] == '\0'; };

    if (!d->nextchar || *d->nextchar == '\0') {
        // the caller may have moved optind back
        if (d->last_nonopt > d->optind) d->last_nonopt = d->optind;
        if (d->first_nonopt > d->optind) d->first_nonopt = d->optind;

        if (d->ordering == PERMUTE) {
            if (d->first_nonopt != d->last_nonopt && d->last_nonopt != d->optind)
                pl_getopt_exchange(d, argv);
            else if (d->last_nonopt != d->optind)
                d->first_nonopt = d->optind;
            while (d->optind < argc && nonoption())
                d->optind++;
            d->last_nonopt = d->optind;
        }
        if (d->optind != argc && !strcmp(argv[d->optind], "--")) {
            d->optind++;
            if (d->first_nonopt != d->last_nonopt && d->last_nonopt != d->optind)
                pl_getopt_exchange(d, argv);
            else if (d->first_nonopt == d->last_nonopt)
                d->first_nonopt = d->optind;
            d->last_nonopt = argc;
            d->optind = argc;
        }
        if (d->optind == argc) {
            if (d->first_nonopt != d->last_nonopt) d->optind = d->first_nonopt;
            return -1;
        }
        if (nonoption()) {
            if (d->ordering == REQUIRE_ORDER) return -1;
            d->optarg = argv[d->optind++];
            return 1;
        }
        if (longopts) {
            if (argv[d->optind][1] == '-') {
                d->nextchar = argv[d->optind] + 2;
                return long_option(d, argc, argv, optstring, longopts, longind, long_only,
                                   print_errors, "--");
            }
            if (long_only && (argv[d->optind][2] || !strchr(optstring, argv[d->optind][1]))) {
                d->nextchar = argv[d->optind] + 1;
                int32_t code = long_option(d, argc, argv, optstring, longopts, longind, long_only,
                                           print_errors, "-");
                if (code != -1) return code;
            }
        }
        d->nextchar = argv[d->optind] + 1;
    }

    char c = *d->nextchar++;
    const char *temp = strchr(optstring, c);
    if (*d->nextchar == '\0') ++d->optind;

    if (!temp || c == ':' || c == ';') {
        if (print_errors) {
            if (d->posixly_correct)
                fprintf(stderr, "%s: illegal option -- %c\n", argv[0], c);
            else
                fprintf(stderr, "%s: invalid option -- %c\n", argv[0], c);
        }
        d->optopt = c;
        return '?';
    }

    if (temp[0] == 'W' && temp[1] == ';' && longopts) {
        if (*d->nextchar != '\0') {
            d->optarg = d->nextchar;
        } else if (d->optind == argc) {
            if (print_errors)
                fprintf(stderr, "%s: option requires an argument -- %c\n", argv[0], c);
            d->optopt = c;
            return optstring[0] == ':' ? ':' : '?';
        } else {
            d->optarg = argv[d->optind];
        }
        d->nextchar = d->optarg;
        d->optarg = nullptr;
        return long_option(d, argc, argv, optstring, longopts, longind, 0, print_errors, "-W ");
    }

    if (temp[1] == ':') {
        if (temp[2] == ':') {
            // an optional argument: only when attached
            if (*d->nextchar != '\0') {
                d->optarg = d->nextchar;
                d->optind++;
            } else {
                d->optarg = nullptr;
            }
            d->nextchar = nullptr;
        } else {
            if (*d->nextchar != '\0') {
                d->optarg = d->nextchar;
                d->optind++;
            } else if (d->optind == argc) {
                if (print_errors)
                    fprintf(stderr, "%s: option requires an argument -- %c\n", argv[0], c);
                d->optopt = c;
                c = optstring[0] == ':' ? ':' : '?';
            } else {
                d->optarg = argv[d->optind++];
            }
            d->nextchar = nullptr;
        }
    }
    return c;
}

// ---- reentrant ----

void pl_getopt_init(pl_getopt_state *st)
{
    if (!st) return;
    memset(st, 0, sizeof *st);
    st->optind = 1;
    st->opterr = 1;
    st->optopt = '?';
}

pl_getopt_state *pl_getopt_new()
{
    auto *st = static_cast<pl_getopt_state *>(os_malloc(sizeof(pl_getopt_state)));
    if (st) pl_getopt_init(st);
    return st;
}

void pl_getopt_free(pl_getopt_state *st)
{
    os_free(st);
}

int32_t pl_getopt_r(pl_getopt_state *st, int32_t argc, char **argv, const char *optstring)
{
    return pl_getopt_internal(st, argc, argv, optstring, nullptr, nullptr, 0);
}

int32_t pl_getopt_long_r(pl_getopt_state *st, int32_t argc, char **argv, const char *optstring,
                         const pl_option *longopts, int32_t *longind)
{
    return pl_getopt_internal(st, argc, argv, optstring, longopts, longind, 0);
}

int32_t pl_getopt_long_only_r(pl_getopt_state *st, int32_t argc, char **argv,
                              const char *optstring, const pl_option *longopts, int32_t *longind)
{
    return pl_getopt_internal(st, argc, argv, optstring, longopts, longind, 1);
}

// ---- global state ----

char *pl_optarg = nullptr;
int32_t pl_optind = 1;
int32_t pl_opterr = 1;
int32_t pl_optopt = '?';

int32_t pl_getopt_internal2(int32_t argc, char **argv, const char *optstring,
                            const pl_option *longopts, int32_t *longind, int32_t long_only)
{
    g_state.optind = pl_optind;
    g_state.opterr = pl_opterr;
    int32_t r = pl_getopt_internal(&g_state, argc, argv, optstring, longopts, longind, long_only);
    pl_optind = g_state.optind;
    pl_optarg = g_state.optarg;
    pl_optopt = g_state.optopt;
    return r;
}

void pl_getopt_exchange2(char **argv)
{
    g_state.optind = pl_optind;
    pl_getopt_exchange(&g_state, argv);
}

int32_t pl_getopt(int32_t argc, char **argv, const char *optstring)
{
    return pl_getopt_internal2(argc, argv, optstring, nullptr, nullptr, 0);
}

int32_t pl_getopt_long(int32_t argc, char **argv, const char *optstring, const pl_option *longopts,
                       int32_t *longind)
{
    return pl_getopt_internal2(argc, argv, optstring, longopts, longind, 0);
}

int32_t pl_getopt_long_only(int32_t argc, char **argv, const char *optstring,
                            const pl_option *longopts, int32_t *longind)
{
    return pl_getopt_internal2(argc, argv, optstring, longopts, longind, 1);
}

void pl_getopt_reset()
{
    pl_optind = 1;
    pl_opterr = 1;
    pl_optopt = '?';
    pl_optarg = nullptr;
    g_state.initialized = 0;
    g_state.nextchar = nullptr;
}
