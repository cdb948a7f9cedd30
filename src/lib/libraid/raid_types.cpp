// The RAID type table and the name lists built from it.
#include <string>

#include <strings.h>
#include "libraid/raid.h"

const raid_type_row raid_type_table[] = {
    {"jbod", "jbod", RAID_LEVEL_JBOD, 0},
    {"raid0", "raid0", 0, 0},
    {"raid1", "raid1", 1, 0},
    {"raid10", "raid10", 10, 0},
    {"raid4", "raid4", 4, 0},
    {"raid5_ls", "raid5_left-symmetric (default)", 5, 2},
    {"raid5_la", "raid5_left-asymmetric", 5, 0},
    {"raid5_ra", "raid5_right-asymmetric", 5, 1},
    {"raid5_rs", "raid5_right-symmetric", 5, 3},
    {"raid6_ls", "raid6_left-symmetric (default)", 6, 2},
    {"raid6_la", "raid6_left-asymmetric", 6, 0},
    {"raid6_ra", "raid6_right-asymmetric", 6, 1},
    {"raid6_rs", "raid6_right-symmetric", 6, 3},
};
const size_t raid_type_count = sizeof(raid_type_table) / sizeof(raid_type_table[0]);

namespace
{

const char *joined(bool names)
{
    static const std::string n = [] {
        std::string s;
        for (size_t i = 0; i < raid_type_count; i++)
            s.append(i ? "|" : "").append(raid_type_table[i].name);
        return s;
    }();
    static const std::string d = [] {
        std::string s;
        for (size_t i = 0; i < raid_type_count; i++)
            s.append(i ? "|" : "").append(raid_type_table[i].desc);
        return s;
    }();
    return names ? n.c_str() : d.c_str();
}

} // namespace

const char *raid_type_names()
{
    return joined(true);
}
const char *raid_type_descs()
{
    return joined(false);
}

const char *raid_type_canonical(const char *name)
{
    if (!name) return nullptr;
    for (size_t i = 0; i < raid_type_count; i++)
        if (!strcasecmp(name, raid_type_table[i].name) ||
            !strcasecmp(name, raid_type_table[i].desc))
            return raid_type_table[i].name;
    return nullptr;
}

const char *raid_chunk_list()
{
    return "512|1K|2K|4K|8K|16K|32K|64K|128K|256K|512K|1M|2M|4M";
}
const char *raid_meta_list()
{
    return "1.2";
}
