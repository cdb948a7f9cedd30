// The raid command: shows the set a project describes, and writes md
// version-1.2 superblocks on its members. The answer is a small
// tab-separated text (RESULT, RAID_INFO and DISK_INFO blocks). Members open
// through raid_project_io_ops: in a program that started the block layer
// (bd_init) any name it opens, else plain files.
#pragma once

#include <cstdint>

struct str_buf;

// Modes: "show_info" and "create_mdadm" (params "1.2|<type>|<chunk>").
void raid_cmd(const char *project, const char *params, const char *mode, str_buf *out);
// Shell-shaped entry: -m mode, -p parameters, -h help, then the project.
// 0 after a run, 1 for help or a missing project.
int32_t raid_main(int32_t argc, char **argv);
