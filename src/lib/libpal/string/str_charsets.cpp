// Character-set names and the code pages they map to.
#include "libpal/string/str_charsets.h"

const str_charset_row str_charset_rows[] = {
    {"utf-8", 0},         {"utf8", 0},          {"ascii", 0},        {"us-ascii", 0},
    {"gbk", 936},         {"gb2312", 936},      {"gb_2312-80", 936}, {"cp936", 936},
    {"ms936", 936},       {"gb18030", 54936},   {"cp54936", 54936},  {"big5", 950},
    {"big-5", 950},       {"cp950", 950},       {"shift_jis", 932},  {"sjis", 932},
    {"ms_kanji", 932},    {"cp932", 932},       {"euc-jp", 20932},   {"cp20932", 20932},
    {"euc-kr", 949},      {"cp949", 949},       {"ks_c_5601-1987", 949},
    {"windows-1252", 1252}, {"cp1252", 1252},   {"windows-1251", 1251}, {"cp1251", 1251},
    {nullptr, 0},
};
