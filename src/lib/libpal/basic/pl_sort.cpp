// The sorts (recursive and iterative quicksort, TimSort), sort checks,
// uniq, searches and string vectors. Each algorithm is written once over a
// mover that knows the item size, so that common sizes move with plain loads
// and stores; a heap sort bounds the quicksorts on hostile inputs.
#include "libpal/basic/pl_sort.h"

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstring>

#include "libpal/memory/mem.h"
#include "libpal/os/assert.h"
#include "libpal/string/str_vector.h"

namespace
{

// ---- item movers -----------------------------------------------------------
// Every algorithm is written once against a mover that knows the item size:
// fixed sizes of 4, 8 and 16 bytes let the compiler move items with plain
// loads and stores; other sizes go through bounded scratch copies.

template <size_t S> struct fixed_ops {
    size_t sz() const { return S; }
    char *at(char *base, size_t i) const { return base + i * S; }
    void swap(char *a, char *b) const
    {
        alignas(16) char t[S];
        memcpy(t, a, S);
        memcpy(a, b, S);
        memcpy(b, t, S);
    }
    void copy1(char *dst, const char *src) const { memcpy(dst, src, S); }
    void copy(char *dst, const char *src, size_t n) const { memcpy(dst, src, n * S); }
    void move(char *dst, const char *src, size_t n) const { memmove(dst, src, n * S); }
    // The item at `last` goes to `first`; those between move up by one.
    void rotate1(char *first, char *last) const
    {
        if (first == last) return;
        alignas(16) char t[S];
        memcpy(t, last, S);
        size_t span = static_cast<size_t>(last - first);
        if (span <= 8 * S) {
            // Short shifts (the common case of insertion) item by item.
            for (char *p = last; p != first; p -= S)
                memcpy(p, p - S, S);
        } else {
            memmove(first + S, first, span);
        }
        memcpy(first, t, S);
    }
};

struct var_ops {
    static constexpr size_t scratch = 256;
    size_t s;
    size_t sz() const { return s; }
    char *at(char *base, size_t i) const { return base + i * s; }
    void swap(char *a, char *b) const
    {
        char t[scratch];
        for (size_t n = s; n > 0;) {
            size_t k = n < scratch ? n : scratch;
            memcpy(t, a, k);
            memcpy(a, b, k);
            memcpy(b, t, k);
            a += k;
            b += k;
            n -= k;
        }
    }
    void copy1(char *dst, const char *src) const { memcpy(dst, src, s); }
    void copy(char *dst, const char *src, size_t n) const { memcpy(dst, src, n * s); }
    void move(char *dst, const char *src, size_t n) const { memmove(dst, src, n * s); }
    void rotate1(char *first, char *last) const
    {
        if (first == last) return;
        if (s <= scratch) {
            char t[scratch];
            memcpy(t, last, s);
            memmove(first + s, first, static_cast<size_t>(last - first));
            memcpy(first, t, s);
            return;
        }
        for (char *p = last; p != first; p -= s)
            swap(p - s, p);
    }
};

// ---- comparison adapters ---------------------------------------------------

struct cmp_with_arg {
    cmp_r_proc f;
    void *arg;
    int32_t operator()(const void *a, const void *b) const { return f(a, b, arg); }
};

struct cmp_plain {
    cmp_proc f;
    int32_t operator()(const void *a, const void *b) const { return f(a, b); }
};

// ---- shared pieces ---------------------------------------------------------

template <class Ops> void swap_range(const Ops &op, char *a, char *b, size_t n)
{
    for (size_t i = 0; i < n; i++)
        op.swap(op.at(a, i), op.at(b, i));
}

template <class Ops> void reverse_range(const Ops &op, char *base, size_t n)
{
    for (size_t i = 0, j = n; i + 1 < j; i++, j--)
        op.swap(op.at(base, i), op.at(base, j - 1));
}

// Fallback for ranges on which the partitioning keeps failing, so that no
// input (such as names chosen to defeat the pivot choice) takes quadratic
// time.
template <class Ops, class C>
void sift_down(const Ops &op, const C &cmp, char *a, size_t i, size_t n)
{
    for (;;) {
        size_t c = 2 * i + 1;
        if (c >= n) return;
        if (c + 1 < n && cmp(op.at(a, c), op.at(a, c + 1)) < 0) c++;
        if (cmp(op.at(a, i), op.at(a, c)) >= 0) return;
        op.swap(op.at(a, i), op.at(a, c));
        i = c;
    }
}

template <class Ops, class C> void heap_sort(const Ops &op, const C &cmp, char *a, size_t n)
{
    for (size_t i = n / 2; i-- > 0;)
        sift_down(op, cmp, a, i, n);
    for (size_t end = n; end-- > 1;) {
        op.swap(a, op.at(a, end));
        sift_down(op, cmp, a, 0, end);
    }
}

int32_t depth_budget(size_t n)
{
    int32_t d = 0;
    while (n > 1) {
        n >>= 1;
        d++;
    }
    return 2 * d + 4;
}

// ---- type 1: recursive three-way quicksort --------------------------------

template <class C> char *med3(char *a, char *b, char *c, const C &cmp)
{
    return cmp(a, b) < 0 ? (cmp(b, c) < 0 ? b : (cmp(a, c) < 0 ? c : a))
                         : (cmp(b, c) > 0 ? b : (cmp(a, c) < 0 ? a : c));
}

template <class Ops, class C>
void quick_rec(const Ops op, const C cmp, char *a, size_t n, int32_t budget)
{
    const size_t s = op.sz();
    for (;;) {
        if (n <= 9) {
            // Each item moves left past every greater neighbour.
            for (size_t i = 1; i < n; i++) {
                char *p = op.at(a, i), *q = p;
                while (q > a && cmp(q - s, p) > 0)
                    q -= s;
                op.rotate1(q, p);
            }
            return;
        }
        if (budget-- <= 0) {
            heap_sort(op, cmp, a, n);
            return;
        }
        char *pv = op.at(a, n - 1);
        char *pm = med3(op.at(a, 1), op.at(a, n / 2), op.at(a, n - 2), cmp);
        if (pm != pv) op.swap(pm, pv);

        // [a, pa) equal | [pa, pb) less | [pb, pc) unseen | [pc, pd) greater
        // | [pd, pv) equal | pivot
        char *pa = a, *pb = a, *pc = pv, *pd = pv;
        for (;;) {
            int32_t r;
            while (pb < pc && (r = cmp(pb, pv)) <= 0) {
                if (r == 0) {
                    if (pa != pb) op.swap(pa, pb);
                    pa += s;
                }
                pb += s;
            }
            while (pb < pc && (r = cmp(pc - s, pv)) >= 0) {
                pc -= s;
                if (r == 0) {
                    pd -= s;
                    if (pc != pd) op.swap(pc, pd);
                }
            }
            if (pb >= pc) break;
            op.swap(pb, pc - s);
            pb += s;
            pc -= s;
            if (pc < pb) pc = pb; // one item judged both ways by a contradicting procedure
        }
        // Bring both equal zones into the middle, moving the shorter lengths.
        size_t front_eq = static_cast<size_t>(pa - a) / s;
        size_t less = static_cast<size_t>(pb - pa) / s;
        size_t greater = static_cast<size_t>(pd - pc) / s;
        size_t back_eq = n - static_cast<size_t>(pd - a) / s; // includes the pivot
        size_t r = std::min(front_eq, less);
        swap_range(op, a, pb - r * s, r);
        r = std::min(greater, back_eq);
        swap_range(op, pb, op.at(a, n - r), r);

        char *gt = op.at(a, n - greater);
        // Recurse into the smaller part, loop on the larger one: the depth
        // stays at most log2 n.
        if (less <= greater) {
            if (less > 1) quick_rec(op, cmp, a, less, budget);
            a = gt;
            n = greater;
        } else {
            if (greater > 1) quick_rec(op, cmp, gt, greater, budget);
            n = less;
        }
    }
}

// ---- type 2: iterative quicksort ------------------------------------------

constexpr size_t kMaxThresh = 4;

template <class Ops, class C> void quick_stack(const Ops op, const C cmp, char *a, size_t n)
{
    if (n < 2) return;
    const size_t s = op.sz();
    const size_t thresh = kMaxThresh * s; // a range of at most five items
    if (n > kMaxThresh) {
        struct range {
            char *lo, *hi;
            int32_t budget;
        };
        range stack[8 * sizeof(size_t)];
        size_t top = 0;
        char *lo = a, *hi = op.at(a, n - 1);
        int32_t budget = depth_budget(n);
        for (;;) {
            bool next = false;
            if (budget-- <= 0) {
                heap_sort(op, cmp, lo, static_cast<size_t>(hi - lo) / s + 1);
                next = true;
            } else {
                char *mid = lo + s * ((static_cast<size_t>(hi - lo) / s) >> 1);
                if (cmp(mid, lo) < 0) op.swap(mid, lo);
                if (cmp(hi, mid) < 0) {
                    op.swap(mid, hi);
                    if (cmp(mid, lo) < 0) op.swap(mid, lo);
                }
                char *left = lo + s, *right = hi - s;
                do {
                    // The bounds only matter for a procedure that contradicts
                    // itself; a sound one stops at the pivot's neighbours.
                    while (left < hi && cmp(left, mid) < 0)
                        left += s;
                    while (right > lo && cmp(mid, right) < 0)
                        right -= s;
                    if (left < right) {
                        op.swap(left, right);
                        if (mid == left)
                            mid = right;
                        else if (mid == right)
                            mid = left;
                        left += s;
                        right -= s;
                    } else if (left == right) {
                        left += s;
                        right -= s;
                        break;
                    }
                } while (left <= right);

                // Ranges of five items or fewer are left to the final pass.
                size_t low_span = static_cast<size_t>(right - lo);
                size_t high_span = static_cast<size_t>(hi - left);
                if (low_span <= thresh) {
                    if (high_span <= thresh)
                        next = true;
                    else
                        lo = left;
                } else if (high_span <= thresh) {
                    hi = right;
                } else if (low_span > high_span) {
                    stack[top++] = {lo, right, budget};
                    lo = left;
                } else {
                    stack[top++] = {left, hi, budget};
                    hi = right;
                }
            }
            if (next) {
                if (top == 0) break;
                --top;
                lo = stack[top].lo;
                hi = stack[top].hi;
                budget = stack[top].budget;
            }
        }
    }

    // Final insertion pass; the smallest of the first five items is the
    // sentinel that stops every inner scan.
    char *end = op.at(a, n - 1);
    char *last_first5 = op.at(a, std::min(n - 1, kMaxThresh));
    char *min = a;
    for (char *p = a + s; p <= last_first5; p += s)
        if (cmp(p, min) < 0) min = p;
    if (min != a) op.swap(min, a);
    for (char *run = a + s; run <= end; run += s) {
        char *t = run;
        while (t > a && cmp(run, t - s) < 0)
            t -= s;
        if (t != run) op.rotate1(t, run);
    }
}

// ---- type 3: TimSort -------------------------------------------------------

constexpr size_t kMinMerge = 32;
constexpr int32_t kMinGallop = 7;
constexpr size_t kInitialTmp = 256;
constexpr int32_t kMaxRuns = 85;

template <class Ops, class C> class tim_sorter
{
  public:
    tim_sorter(const Ops &op, const C &cmp, char *a, size_t n) : op_(op), cmp_(cmp), a_(a), n_(n) {}
    ~tim_sorter() { os_free(tmp_); }

    int32_t run()
    {
        size_t lo = 0, remaining = n_;
        if (remaining < 2) return 0;
        if (remaining < kMinMerge) {
            size_t init = count_run(lo, n_);
            binary_sort(lo, n_, lo + init);
            return 0;
        }
        size_t want = n_ < 2 * kInitialTmp ? n_ >> 1 : kInitialTmp;
        tmp_ = static_cast<char *>(os_malloc(want * op_.sz()));
        tmp_cap_ = tmp_ ? want : 0;

        size_t min_run = min_run_length(n_);
        do {
            size_t len = count_run(lo, n_);
            if (len < min_run) {
                size_t force = std::min(remaining, min_run);
                binary_sort(lo, lo + force, lo + len);
                len = force;
            }
            runs_[depth_++] = {lo, len};
            merge_collapse();
            lo += len;
            remaining -= len;
        } while (remaining != 0);
        merge_force_collapse();
        if (bad_order_) {
            errno = EINVAL;
            return -1;
        }
        return 0;
    }

  private:
    struct run_t {
        size_t base, len;
    };

    char *at(size_t i) const { return op_.at(a_, i); }
    char *tat(size_t i) const { return op_.at(tmp_, i); }

    static size_t min_run_length(size_t n)
    {
        size_t r = 0;
        while (n >= kMinMerge) {
            r |= n & 1;
            n >>= 1;
        }
        return n + r;
    }

    // Length of the run at lo; a strictly descending run is reversed.
    size_t count_run(size_t lo, size_t hi)
    {
        size_t run_hi = lo + 1;
        if (run_hi == hi) return 1;
        if (cmp_(at(run_hi++), at(lo)) < 0) {
            while (run_hi < hi && cmp_(at(run_hi), at(run_hi - 1)) < 0)
                run_hi++;
            reverse_range(op_, at(lo), run_hi - lo);
        } else {
            while (run_hi < hi && cmp_(at(run_hi), at(run_hi - 1)) >= 0)
                run_hi++;
        }
        return run_hi - lo;
    }

    // [lo, start) is sorted; inserts the items of [start, hi) by binary search.
    void binary_sort(size_t lo, size_t hi, size_t start)
    {
        if (start == lo) start++;
        for (; start < hi; start++) {
            const char *pivot = at(start);
            size_t left = lo, right = start;
            while (left < right) {
                size_t mid = (left + right) >> 1;
                if (cmp_(pivot, at(mid)) < 0)
                    right = mid;
                else
                    left = mid + 1;
            }
            op_.rotate1(at(left), at(start));
        }
    }

    void merge_collapse()
    {
        while (depth_ > 1) {
            int32_t n = depth_ - 2;
            if ((n > 0 && runs_[n - 1].len <= runs_[n].len + runs_[n + 1].len) ||
                (n > 1 && runs_[n - 2].len <= runs_[n].len + runs_[n - 1].len)) {
                if (runs_[n - 1].len < runs_[n + 1].len) n--;
            } else if (runs_[n].len > runs_[n + 1].len) {
                break;
            }
            merge_at(n);
        }
    }

    void merge_force_collapse()
    {
        while (depth_ > 1) {
            int32_t n = depth_ - 2;
            if (n > 0 && runs_[n - 1].len < runs_[n + 1].len) n--;
            merge_at(n);
        }
    }

    // Offset k in [0, len] with base[k-1] < key <= base[k].
    size_t gallop_left(const char *key, const char *base, size_t len, size_t hint)
    {
        size_t last = 0, ofs = 1;
        if (cmp_(key, op_.at(const_cast<char *>(base), hint)) > 0) {
            size_t max_ofs = len - hint;
            while (ofs < max_ofs && cmp_(key, op_.at(const_cast<char *>(base), hint + ofs)) > 0) {
                last = ofs;
                ofs = (ofs << 1) + 1;
            }
            if (ofs > max_ofs) ofs = max_ofs;
            last += hint;
            ofs += hint;
        } else {
            size_t max_ofs = hint + 1;
            while (ofs < max_ofs && cmp_(key, op_.at(const_cast<char *>(base), hint - ofs)) <= 0) {
                last = ofs;
                ofs = (ofs << 1) + 1;
            }
            if (ofs > max_ofs) ofs = max_ofs;
            size_t t = last;
            last = hint + 1 - ofs; // one past base[hint - ofs], which may be "-1"
            ofs = hint - t;
            return bsearch_left(key, base, last, ofs);
        }
        // base[last] < key <= base[ofs]; search (last, ofs]
        return bsearch_left(key, base, last + 1, ofs);
    }

    // Smallest k in [lo, hi] with key <= base[k] (hi when none below it).
    size_t bsearch_left(const char *key, const char *base, size_t lo, size_t hi)
    {
        while (lo < hi) {
            size_t m = lo + ((hi - lo) >> 1);
            if (cmp_(key, op_.at(const_cast<char *>(base), m)) > 0)
                lo = m + 1;
            else
                hi = m;
        }
        return hi;
    }

    // Offset k in [0, len] with base[k-1] <= key < base[k].
    size_t gallop_right(const char *key, const char *base, size_t len, size_t hint)
    {
        size_t ofs = 1, last = 0;
        if (cmp_(key, op_.at(const_cast<char *>(base), hint)) < 0) {
            size_t max_ofs = hint + 1;
            while (ofs < max_ofs && cmp_(key, op_.at(const_cast<char *>(base), hint - ofs)) < 0) {
                last = ofs;
                ofs = (ofs << 1) + 1;
            }
            if (ofs > max_ofs) ofs = max_ofs;
            size_t t = last;
            last = hint + 1 - ofs;
            ofs = hint - t;
            return bsearch_right(key, base, last, ofs);
        }
        size_t max_ofs = len - hint;
        while (ofs < max_ofs && cmp_(key, op_.at(const_cast<char *>(base), hint + ofs)) >= 0) {
            last = ofs;
            ofs = (ofs << 1) + 1;
        }
        if (ofs > max_ofs) ofs = max_ofs;
        last += hint;
        ofs += hint;
        return bsearch_right(key, base, last + 1, ofs);
    }

    // Smallest k in [lo, hi] with key < base[k] (hi when none below it).
    size_t bsearch_right(const char *key, const char *base, size_t lo, size_t hi)
    {
        while (lo < hi) {
            size_t m = lo + ((hi - lo) >> 1);
            if (cmp_(key, op_.at(const_cast<char *>(base), m)) < 0)
                hi = m;
            else
                lo = m + 1;
        }
        return hi;
    }

    void merge_at(int32_t i)
    {
        size_t base1 = runs_[i].base, len1 = runs_[i].len;
        size_t base2 = runs_[i + 1].base, len2 = runs_[i + 1].len;
        runs_[i].len = len1 + len2;
        if (i == depth_ - 3) runs_[i + 1] = runs_[i + 2];
        depth_--;

        size_t k = gallop_right(at(base2), at(base1), len1, 0);
        base1 += k;
        len1 -= k;
        if (len1 == 0) return;
        len2 = gallop_left(at(base1 + len1 - 1), at(base2), len2, len2 - 1);
        if (len2 == 0) return;
        size_t need = std::min(len1, len2);
        if (!ensure_tmp(need)) {
            merge_in_place(base1, base1 + len1, base1 + len1 + len2, len1, len2);
            return;
        }
        if (len1 <= len2)
            merge_lo(base1, len1, base2, len2);
        else
            merge_hi(base1, len1, base2, len2);
    }

    bool ensure_tmp(size_t need)
    {
        if (tmp_cap_ >= need) return true;
        if (no_memory_) return false;
        size_t size = 1;
        while (size <= need && size != 0)
            size <<= 1;
        size_t cap = n_ >> 1;
        if (size == 0 || size > cap) size = cap;
        if (size < need) size = need;
        char *t = static_cast<char *>(os_malloc(size * op_.sz()));
        if (t == nullptr) {
            no_memory_ = true; // merge the rest in place
            return false;
        }
        os_free(tmp_);
        tmp_ = t;
        tmp_cap_ = size;
        return true;
    }

    // Stable merge of [first, middle) and [middle, last) by rotations,
    // for when no buffer can be had.
    void merge_in_place(size_t first, size_t middle, size_t last, size_t len1, size_t len2)
    {
        while (len1 != 0 && len2 != 0) {
            if (len1 + len2 == 2) {
                if (cmp_(at(middle), at(first)) < 0) op_.swap(at(middle), at(first));
                return;
            }
            size_t cut1, cut2, len11, len22;
            if (len1 > len2) {
                len11 = len1 / 2;
                cut1 = first + len11;
                cut2 = middle + bsearch_left(at(cut1), at(middle), 0, len2);
                len22 = cut2 - middle;
            } else {
                len22 = len2 / 2;
                cut2 = middle + len22;
                cut1 = first + bsearch_right(at(cut2), at(first), 0, len1);
                len11 = cut1 - first;
            }
            // rotate [cut1, middle) and [middle, cut2)
            reverse_range(op_, at(cut1), middle - cut1);
            reverse_range(op_, at(middle), cut2 - middle);
            reverse_range(op_, at(cut1), cut2 - cut1);
            size_t new_mid = cut1 + len22;
            // Recurse into the smaller half, loop on the other.
            if (len11 + len22 < (len1 - len11) + (len2 - len22)) {
                merge_in_place(first, cut1, new_mid, len11, len22);
                first = new_mid;
                middle = cut2;
                len1 -= len11;
                len2 -= len22;
            } else {
                merge_in_place(new_mid, cut2, last, len1 - len11, len2 - len22);
                middle = cut1;
                last = new_mid;
                len1 = len11;
                len2 = len22;
            }
        }
    }

    // The merges work on local cursors so that nothing is reloaded through
    // the object between item moves.
    void merge_lo(size_t base1, size_t len1, size_t base2, size_t len2)
    {
        const Ops op = op_;
        const C cmp = cmp_;
        const size_t s = op.sz();
        op.copy(tmp_, at(base1), len1);
        char *c1 = tmp_, *c2 = at(base2), *dest = at(base1);
        op.copy1(dest, c2);
        dest += s;
        c2 += s;
        if (--len2 == 0) {
            op.copy(dest, c1, len1);
            return;
        }
        if (len1 == 1) {
            op.move(dest, c2, len2);
            op.copy1(dest + len2 * s, c1);
            return;
        }
        int32_t min_gallop = min_gallop_;
        for (;;) {
            size_t count1 = 0, count2 = 0;
            // Straight merge until one side keeps winning.
            do {
                if (cmp(c2, c1) < 0) {
                    op.copy1(dest, c2);
                    dest += s;
                    c2 += s;
                    count2++;
                    count1 = 0;
                    if (--len2 == 0) goto done;
                } else {
                    op.copy1(dest, c1);
                    dest += s;
                    c1 += s;
                    count1++;
                    count2 = 0;
                    if (--len1 == 1) goto done;
                }
            } while ((count1 | count2) < static_cast<size_t>(min_gallop));

            // Galloping.
            do {
                count1 = gallop_right(c2, c1, len1, 0);
                if (count1 != 0) {
                    op.copy(dest, c1, count1);
                    dest += count1 * s;
                    c1 += count1 * s;
                    len1 -= count1;
                    if (len1 <= 1) goto done;
                }
                op.copy1(dest, c2);
                dest += s;
                c2 += s;
                if (--len2 == 0) goto done;
                count2 = gallop_left(c1, c2, len2, 0);
                if (count2 != 0) {
                    op.move(dest, c2, count2);
                    dest += count2 * s;
                    c2 += count2 * s;
                    len2 -= count2;
                    if (len2 == 0) goto done;
                }
                op.copy1(dest, c1);
                dest += s;
                c1 += s;
                if (--len1 == 1) goto done;
                min_gallop--;
            } while (count1 >= static_cast<size_t>(kMinGallop) ||
                     count2 >= static_cast<size_t>(kMinGallop));
            if (min_gallop < 0) min_gallop = 0;
            min_gallop += 2;
        }
    done:
        min_gallop_ = min_gallop < 1 ? 1 : min_gallop;
        if (len1 == 1) {
            op.move(dest, c2, len2);
            op.copy1(dest + len2 * s, c1);
        } else if (len1 == 0) {
            bad_order_ = true; // every item is in place already
        } else {
            op.copy(dest, c1, len1);
        }
    }

    void merge_hi(size_t base1, size_t len1, size_t base2, size_t len2)
    {
        const Ops op = op_;
        const C cmp = cmp_;
        const size_t s = op.sz();
        op.copy(tmp_, at(base2), len2);
        // Cursors point one past the next item to take.
        char *const first1 = at(base1);
        char *c1 = at(base1 + len1), *c2 = tat(len2), *dest = at(base2 + len2);
        dest -= s;
        c1 -= s;
        op.copy1(dest, c1);
        if (--len1 == 0) {
            op.copy(dest - len2 * s, tmp_, len2);
            return;
        }
        if (len2 == 1) {
            dest -= len1 * s;
            c1 -= len1 * s;
            op.move(dest, c1, len1);
            op.copy1(dest - s, c2 - s);
            return;
        }
        int32_t min_gallop = min_gallop_;
        for (;;) {
            size_t count1 = 0, count2 = 0;
            do {
                if (cmp(c2 - s, c1 - s) < 0) {
                    dest -= s;
                    c1 -= s;
                    op.copy1(dest, c1);
                    count1++;
                    count2 = 0;
                    if (--len1 == 0) goto done;
                } else {
                    dest -= s;
                    c2 -= s;
                    op.copy1(dest, c2);
                    count2++;
                    count1 = 0;
                    if (--len2 == 1) goto done;
                }
            } while ((count1 | count2) < static_cast<size_t>(min_gallop));

            do {
                count1 = len1 - gallop_right(c2 - s, first1, len1, len1 - 1);
                if (count1 != 0) {
                    dest -= count1 * s;
                    c1 -= count1 * s;
                    len1 -= count1;
                    op.move(dest, c1, count1);
                    if (len1 == 0) goto done;
                }
                dest -= s;
                c2 -= s;
                op.copy1(dest, c2);
                if (--len2 == 1) goto done;
                count2 = len2 - gallop_left(c1 - s, tmp_, len2, len2 - 1);
                if (count2 != 0) {
                    dest -= count2 * s;
                    c2 -= count2 * s;
                    len2 -= count2;
                    op.copy(dest, c2, count2);
                    if (len2 <= 1) goto done;
                }
                dest -= s;
                c1 -= s;
                op.copy1(dest, c1);
                if (--len1 == 0) goto done;
                min_gallop--;
            } while (count1 >= static_cast<size_t>(kMinGallop) ||
                     count2 >= static_cast<size_t>(kMinGallop));
            if (min_gallop < 0) min_gallop = 0;
            min_gallop += 2;
        }
    done:
        min_gallop_ = min_gallop < 1 ? 1 : min_gallop;
        if (len2 == 1) {
            dest -= len1 * s;
            c1 -= len1 * s;
            op.move(dest, c1, len1);
            op.copy1(dest - s, c2 - s);
        } else if (len2 == 0) {
            bad_order_ = true;
        } else {
            op.copy(dest - len2 * s, tmp_, len2);
        }
    }

    const Ops op_;
    const C cmp_;
    char *a_;
    size_t n_;
    char *tmp_ = nullptr;
    size_t tmp_cap_ = 0;
    run_t runs_[kMaxRuns];
    int32_t depth_ = 0;
    int32_t min_gallop_ = kMinGallop;
    bool bad_order_ = false;
    bool no_memory_ = false;
};

// ---- dispatch ----------------------------------------------------------

template <class Ops, class C>
int32_t run_algo(int32_t type, const Ops &op, C &cmp, char *a, size_t n)
{
    switch (type) {
    case PL_SORT_QUICK:
        if (n > 1) quick_rec(op, cmp, a, n, depth_budget(n));
        return 0;
    case PL_SORT_STACK:
        quick_stack(op, cmp, a, n);
        return 0;
    default: {
        tim_sorter<Ops, C> t(op, cmp, a, n);
        return t.run();
    }
    }
}

template <class C>
int32_t sort_sized(int32_t type, void *base, uint32_t count, uint32_t size, C cmp)
{
    if (count < 2 || size == 0 || base == nullptr) return 0;
    char *a = static_cast<char *>(base);
    switch (size) {
    case 4:
        return run_algo(type, fixed_ops<4>{}, cmp, a, count);
    case 8:
        return run_algo(type, fixed_ops<8>{}, cmp, a, count);
    case 16:
        return run_algo(type, fixed_ops<16>{}, cmp, a, count);
    default:
        return run_algo(type, var_ops{size}, cmp, a, count);
    }
}

} // namespace

// ---- sorting entry points --------------------------------------------------

int32_t pl_qsort_r(int32_t type, void *base, uint32_t count, uint32_t size, cmp_r_proc cmp,
                   void *arg)
{
    switch (type) {
    case PL_SORT_NONE:
        pl_noop();
        return 0;
    case PL_SORT_QUICK:
    case PL_SORT_STACK:
    case PL_SORT_TIM:
        return sort_sized(type, base, count, size, cmp_with_arg{cmp, arg});
    default:
        log_crit("type=%d invalid type", type);
        errno = EINVAL;
        return -1;
    }
}

int32_t pl_qsort(void *base, uint32_t count, uint32_t size, cmp_proc cmp)
{
    return sort_sized(PL_SORT_QUICK, base, count, size, cmp_plain{cmp});
}

int32_t pl_qsort_r_quick(void *base, uint32_t count, uint32_t size, cmp_r_proc cmp, void *arg)
{
    return sort_sized(PL_SORT_QUICK, base, count, size, cmp_with_arg{cmp, arg});
}

int32_t pl_quicksort(void *base, uint32_t count, uint32_t size, cmp_r_proc cmp, void *arg)
{
    return sort_sized(PL_SORT_QUICK, base, count, size, cmp_with_arg{cmp, arg});
}

int32_t pl_quicksort_stack(void *base, uint32_t count, uint32_t size, cmp_r_proc cmp, void *arg)
{
    return sort_sized(PL_SORT_STACK, base, count, size, cmp_with_arg{cmp, arg});
}

int32_t pl_timsort(void *base, uint32_t count, uint32_t size, cmp_r_proc cmp, void *arg)
{
    return sort_sized(PL_SORT_TIM, base, count, size, cmp_with_arg{cmp, arg});
}

// ---- checks ------------------------------------------------------------

int32_t pl_sort_check(const void *base, uint32_t count, uint32_t size, cmp_proc cmp)
{
    const char *a = static_cast<const char *>(base);
    bool up = false, down = false;
    for (uint32_t i = 1; i < count; i++) {
        int32_t r = cmp(a + static_cast<size_t>(i - 1) * size, a + static_cast<size_t>(i) * size);
        if (r < 0)
            up = true;
        else if (r > 0)
            down = true;
        if (up && down) return 0;
    }
    return up ? 2 : down ? 3 : 1;
}

uint32_t pl_uniq(void *base, uint32_t count, uint32_t size, cmp_proc cmp)
{
    if (count < 2 || size == 0) return count;
    char *a = static_cast<char *>(base);
    var_ops op{size};
    size_t kept = 0;
    for (size_t i = 1; i < count; i++) {
        if (cmp(op.at(a, kept), op.at(a, i)) != 0) {
            kept++;
            if (kept != i) op.swap(op.at(a, kept), op.at(a, i));
        }
    }
    return static_cast<uint32_t>(kept + 1);
}

int32_t pl_all_distinct(const void *base, uint32_t count, uint32_t size, cmp_proc cmp)
{
    if (count < 2) return 1;
    size_t bytes = static_cast<size_t>(count) * size;
    char *copy = static_cast<char *>(os_memdup(base, bytes));
    if (copy == nullptr) return -1;
    pl_qsort(copy, count, size, cmp);
    int32_t res = 1;
    for (size_t i = 1; i < count; i++) {
        if (cmp(copy + (i - 1) * size, copy + i * size) == 0) {
            res = 0;
            break;
        }
    }
    os_free(copy);
    return res;
}

// ---- searches ----------------------------------------------------------

namespace
{

template <class F> int32_t bsearch_imp(const void *base, uint32_t count, uint32_t size, F order)
{
    const char *a = static_cast<const char *>(base);
    if (a == nullptr) return -1;
    size_t lo = 0, n = count;
    while (n > 0) {
        size_t half = n >> 1;
        size_t mid = lo + half;
        int32_t r = order(a + mid * size);
        if (r == 0) return static_cast<int32_t>(mid);
        if (r < 0) {
            n = half;
        } else {
            lo = mid + 1;
            n -= half + 1;
        }
    }
    return -1;
}

template <class F> int32_t lfind_imp(const void *base, uint32_t count, uint32_t size, F order)
{
    const char *a = static_cast<const char *>(base);
    for (size_t i = 0; a && i < count; i++)
        if (order(a + i * size) == 0) return static_cast<int32_t>(i);
    return -1;
}

template <class F> uint32_t lcount_imp(const void *base, uint32_t count, uint32_t size, F order)
{
    const char *a = static_cast<const char *>(base);
    uint32_t n = 0;
    for (size_t i = 0; a && i < count; i++)
        if (order(a + i * size) == 0) n++;
    return n;
}

} // namespace

int32_t pl_bsearch(const void *key, const void *base, uint32_t count, uint32_t size,
                   cmp2_find_proc find)
{
    return bsearch_imp(base, count, size, [&](const void *it) { return find(key, it); });
}

int32_t pl_bsearch_r(const void *key, const void *base, uint32_t count, uint32_t size,
                     cmp_r_proc cmp, void *arg)
{
    return bsearch_imp(base, count, size, [&](const void *it) { return cmp(key, it, arg); });
}

int32_t pl_lfind(const void *key, const void *base, uint32_t count, uint32_t size,
                 cmp2_find_proc find)
{
    return lfind_imp(base, count, size, [&](const void *it) { return find(key, it); });
}

int32_t pl_lfind_r(const void *key, const void *base, uint32_t count, uint32_t size, cmp_r_proc cmp,
                   void *arg)
{
    return lfind_imp(base, count, size, [&](const void *it) { return cmp(key, it, arg); });
}

uint32_t pl_lcount(const void *key, const void *base, uint32_t count, uint32_t size,
                   cmp2_find_proc find)
{
    return lcount_imp(base, count, size, [&](const void *it) { return find(key, it); });
}

uint32_t pl_lcount_r(const void *key, const void *base, uint32_t count, uint32_t size,
                     cmp_r_proc cmp, void *arg)
{
    return lcount_imp(base, count, size, [&](const void *it) { return cmp(key, it, arg); });
}

// ---- string vectors ------------------------------------------------------

pl_strv pl_strv_alloc(uint32_t n, uint32_t size)
{
    pl_strv v = static_cast<pl_strv>(os_calloc(static_cast<size_t>(n) + 1, sizeof(char *)));
    if (v == nullptr) return nullptr;
    if (size != 0) {
        for (uint32_t i = 0; i < n; i++) {
            v[i] = static_cast<char *>(os_malloc0(size));
            if (v[i] == nullptr) {
                pl_strv_free(v);
                return nullptr;
            }
        }
    }
    return v;
}

void pl_strv_free(pl_strv v)
{
    if (v == nullptr) return;
    for (char **p = v; *p; p++)
        os_free(*p);
    os_free(v);
}

int32_t pl_strv_count(const char *const *v)
{
    if (v == nullptr) return -1;
    int32_t n = 0;
    while (v[n])
        n++;
    return n;
}

pl_strv pl_strv_dup(const char *const *v)
{
    int32_t n = pl_strv_count(v);
    if (n < 0) return nullptr;
    pl_strv r = pl_strv_alloc(static_cast<uint32_t>(n), 0);
    if (r == nullptr) return nullptr;
    for (int32_t i = 0; i < n; i++) {
        r[i] = os_strdup(v[i]);
        if (r[i] == nullptr) {
            pl_strv_free(r);
            return nullptr;
        }
    }
    return r;
}

pl_strv pl_strv_new(const char *first, ...)
{
    if (first == nullptr) return nullptr;
    uint32_t n = 1;
    va_list ap;
    va_start(ap, first);
    while (va_arg(ap, const char *) != nullptr)
        n++;
    va_end(ap);

    pl_strv v = pl_strv_alloc(n, 0);
    if (v == nullptr) return nullptr;
    va_start(ap, first);
    const char *s = first;
    for (uint32_t i = 0; i < n; i++, s = va_arg(ap, const char *)) {
        v[i] = os_strdup(s);
        if (v[i] == nullptr) {
            va_end(ap);
            pl_strv_free(v);
            return nullptr;
        }
    }
    va_end(ap);
    return v;
}

pl_strv pl_strv_split(const char *text, const char *separators)
{
    if (text == nullptr || separators == nullptr) return nullptr;
    str_vector v;
    str_vector_init(&v, 0);
    pl_strv r = nullptr;
    if (str_vector_split(text, separators, &v) == 0) r = str_vector_to_strv(&v);
    str_vector_exit(&v);
    return r;
}

int32_t pl_strv_find(const char *const *v, const char *s)
{
    if (v == nullptr || s == nullptr) return -1;
    for (int32_t i = 0; v[i]; i++)
        if (strcmp(v[i], s) == 0) return i;
    return -1;
}

int32_t pl_strs_find(const char *const *array, uint32_t count, const char *s)
{
    if (array == nullptr || s == nullptr) return -1;
    for (uint32_t i = 0; i < count; i++)
        if (array[i] && strcmp(array[i], s) == 0) return static_cast<int32_t>(i);
    return -1;
}

const char *pl_path_best_match(const char *const *list, uint32_t count, const char *path,
                               int32_t *depth)
{
    const char *best = nullptr;
    int32_t best_depth = 0;
    if (list != nullptr && path != nullptr) {
        size_t plen = strlen(path);
        for (uint32_t i = 0; i < count; i++) {
            const char *e = list[i];
            if (e == nullptr || *e == '\0') continue;
            size_t elen = strlen(e);
            if (elen > plen || memcmp(e, path, elen) != 0) continue;
            // Whole components only: the entry is the path, ends at a '/' of
            // the path, or itself ends in '/' (which covers "/").
            if (elen != plen && path[elen] != '/' && e[elen - 1] != '/') continue;
            int32_t d = 1;
            for (size_t k = 0; k < elen; k++)
                if (e[k] != '/' && (k == 0 || e[k - 1] == '/')) d++;
            if (d > best_depth) {
                best = e;
                best_depth = d;
            }
        }
    }
    if (depth) *depth = best ? best_depth : 1;
    return best;
}
