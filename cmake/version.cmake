# The program's version, kept here only: the project, the banner, "-v", the
# shell's "ver" and the server's version word all come from it through the
# generated yxd_version.h.
set(YXD_VERSION 1.8.16.2)
set(YXD_VERSION_DATE 2026-8-29)
