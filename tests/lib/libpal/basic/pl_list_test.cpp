#include "libpal/basic/pl_list.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/log_capture.h"

namespace
{

struct member {
    int tag;
    list_node link; // not the first field: offsets matter
};

constexpr size_t kOff = offsetof(member, link);

std::vector<int> walk(const list_head *h)
{
    std::vector<int> v;
    for (const list_node *n = h->next; n != h; n = n->next)
        v.push_back(static_cast<const member *>(list_node_to_off_(n, kOff))->tag);
    return v;
}

std::vector<int> walk_back(const list_head *h)
{
    std::vector<int> v;
    for (const list_node *n = h->prev; n != h; n = n->prev)
        v.insert(v.begin(), static_cast<const member *>(list_node_to_off_(n, kOff))->tag);
    return v;
}

struct fixture {
    list_head h;
    member m[6];
    fixture()
    {
        list_head_init(&h);
        for (int i = 0; i < 6; i++)
            m[i].tag = 'a' + i;
    }
    void tail(std::initializer_list<int> idx)
    {
        for (int i : idx)
            list_add_tail(&h, &m[i].link);
    }
};

} // namespace

TEST(pl_list, empty_head)
{
    fixture f;
    EXPECT_TRUE(list_empty(&f.h));
    EXPECT_EQ(list_first_(&f.h, kOff), nullptr);
    EXPECT_EQ(list_last_(&f.h, kOff), nullptr);
    EXPECT_EQ(list_pop_(&f.h, kOff), nullptr);
    EXPECT_EQ(list_first(&f.h, member, link), nullptr);
    EXPECT_EQ(list_check(&f.h, nullptr), &f.h);
}

TEST(pl_list, adding_in_every_position)
{
    fixture f;
    f.tail({0, 1, 2});
    EXPECT_EQ(walk(&f.h), (std::vector<int>{'a', 'b', 'c'}));

    fixture g;
    for (int i = 0; i < 3; i++)
        list_add_head(&g.h, &g.m[i].link);
    EXPECT_EQ(walk(&g.h), (std::vector<int>{'c', 'b', 'a'}));
    EXPECT_EQ(walk_back(&g.h), walk(&g.h));

    list_add_after(&f.h, &f.m[0].link, &f.m[3].link);  // a d b c
    list_add_before(&f.h, &f.m[0].link, &f.m[4].link); // e a d b c
    list_add_before(&f.h, &f.h, &f.m[5].link);         // before the head: last
    EXPECT_EQ(walk(&f.h), (std::vector<int>{'e', 'a', 'd', 'b', 'c', 'f'}));
    EXPECT_EQ(walk_back(&f.h), walk(&f.h));
    EXPECT_EQ(list_first(&f.h, member, link), &f.m[4]);
    EXPECT_EQ(list_last(&f.h, member, link), &f.m[5]);
    EXPECT_EQ(list_check(&f.h, "test"), &f.h);
}

TEST(pl_list, unlinking_and_popping)
{
    fixture f;
    f.tail({0, 1, 2});
    list_del(&f.m[1].link, LIST_CALLER);
    EXPECT_EQ(walk(&f.h), (std::vector<int>{'a', 'c'}));
    // The removed node keeps pointing at its former neighbours.
    EXPECT_EQ(f.m[1].link.prev, &f.m[0].link);
    EXPECT_EQ(f.m[1].link.next, &f.m[2].link);

    list_del_init(&f.m[2].link, LIST_CALLER);
    EXPECT_EQ(f.m[2].link.next, &f.m[2].link);
    EXPECT_EQ(f.m[2].link.prev, &f.m[2].link);
    EXPECT_EQ(walk(&f.h), (std::vector<int>{'a'}));

    f.tail({3});
    EXPECT_EQ(list_pop(&f.h, member, link), &f.m[0]);
    EXPECT_EQ(walk(&f.h), (std::vector<int>{'d'}));
    list_del_from(&f.h, &f.m[3].link);
    EXPECT_TRUE(list_empty(&f.h));

    fixture g;
    g.tail({0, 1, 2});
    list_replace(&g.m[1].link, &g.m[5].link);
    EXPECT_EQ(walk(&g.h), (std::vector<int>{'a', 'f', 'c'}));
    EXPECT_EQ(walk_back(&g.h), walk(&g.h));

    // Removing while walking.
    int seen = 0;
    list_for_each_safe(&g.h, n, tmp)
    {
        list_del(n);
        seen++;
    }
    EXPECT_EQ(seen, 3);
    EXPECT_TRUE(list_empty(&g.h));
}

TEST(pl_list, joining_lists)
{
    struct {
        std::initializer_list<int> to, from;
        bool append;
        std::vector<int> want;
    } cases[] = {
        {{0, 1}, {2, 3}, true, {'a', 'b', 'c', 'd'}},
        {{0, 1}, {2, 3}, false, {'c', 'd', 'a', 'b'}},
        {{0, 1}, {}, true, {'a', 'b'}},
        {{0, 1}, {}, false, {'a', 'b'}},
        {{}, {2, 3}, true, {'c', 'd'}},
        {{}, {2, 3}, false, {'c', 'd'}},
    };
    for (auto &c : cases) {
        fixture f;
        list_head from;
        list_head_init(&from);
        f.tail(c.to);
        for (int i : c.from)
            list_add_tail(&from, &f.m[i].link);
        if (c.append)
            list_append_list(&f.h, &from);
        else
            list_prepend_list(&f.h, &from);
        EXPECT_EQ(walk(&f.h), c.want);
        EXPECT_EQ(walk_back(&f.h), c.want);
        EXPECT_TRUE(list_empty(&from));
        EXPECT_EQ(list_check(&f.h, nullptr), &f.h);
    }
}

TEST(pl_list, entries)
{
    fixture f;
    f.tail({0, 1});
    member *m = list_entry(f.h.next, member, link);
    EXPECT_EQ(m, &f.m[0]);
    EXPECT_EQ(list_node_from_off_(m, kOff), &f.m[0].link);
    EXPECT_EQ(list_entry_or_null(&f.h, &f.h, kOff), nullptr);
    EXPECT_EQ(list_next(&f.h, m, link), &f.m[1]);
    EXPECT_EQ(list_next(&f.h, &f.m[1], link), nullptr);
}

TEST(pl_list, check_finds_a_damaged_ring)
{
    fixture f;
    f.tail({0, 1, 2});
    EXPECT_EQ(list_check(&f.h, nullptr), &f.h);
    EXPECT_EQ(list_check_node(&f.m[1].link, nullptr), &f.m[1].link);

    f.m[1].link.prev = &f.m[2].link; // one prev pointed elsewhere
    log_capture cap;
    EXPECT_EQ(list_check(&f.h, nullptr), nullptr);
    EXPECT_TRUE(cap.lines().empty());

    fixture g;
    g.tail({0, 1, 2});
    g.h.prev = &g.m[1].link; // the head's own prev is wrong
    EXPECT_EQ(list_check(&g.h, nullptr), nullptr);

    fixture k;
    k.tail({0, 1, 2});
    k.m[2].link.next = &k.m[1].link; // a loop that never returns to the head
    EXPECT_EQ(list_check(&k.h, nullptr), nullptr);
    k.m[2].link.next = nullptr;
    EXPECT_EQ(list_check(&k.h, nullptr), nullptr);
}

TEST(pl_list_death, fatal_checks)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    fixture f;
    EXPECT_DEATH(list_del_from(&f.h, &f.m[0].link), "!list_empty\\(h\\)");
    f.tail({0, 1, 2});
    f.m[2].link.prev = &f.m[0].link;
    EXPECT_DEATH(list_check(&f.h, "pool.cpp:12"),
                 "pool.cpp:12: prev corrupt in node 0x[0-9a-f]+ \\(3\\) of 0x");
}
