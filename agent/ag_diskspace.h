// Free space per mounted file system and the mount folders of paths.
//
// These serve the management agent; the command does not call them.
//
// The lists are string lists: one malloc'ed buffer of zero-terminated
// strings laid one after another and closed by an empty string (one extra
// zero byte).  The caller frees a list with free().  Two shapes are used:
//   - partition list: pairs "<mount folder>" "<free MiB in decimal>";
//   - folder list:    mount folders only.
//
// Free space in MiB is blocks x block size rounded half up
// (ag_bytes_to_mib_rounded).  The partition lists count free blocks
// (f_bfree, the superuser's reserve included); GetFreeSizeOfRootDirSet
// counts available blocks (f_bavail), like GetFreeSizeOfRootDir.
//
// Nothing here logs or raises: a failure returns FALSE, -1 or a null list
// with errno as the system left it.
#pragma once

#include "os/types.h"

// The mount table the walks read.
#define AG_MOUNT_TABLE "/etc/mtab"

// Partition list of one pair: "/" and the free space of the root file
// system.  TRUE, or FALSE with *ppList set to null.
Bool_t OSGetRootPath(char **ppList);
// Partition list with one pair per mount-table entry, in table order.  An
// entry whose file system cannot be measured is listed with 0.  TRUE, or
// FALSE with *ppList set to null.
Bool_t OSGetDiskPartition(char **ppList);
// Sum of the free MiB of every entry of OSGetDiskPartition; -1 when the list
// cannot be built.
Int64_t GetDiskFreeSize();
// Folder list of the mount folders of every mount-table entry, in table
// order, duplicates kept.  TRUE, or FALSE with *ppList set to null.
Bool_t GetRootDirSet(char **ppList);
// Mount folder of szPath among the folders of szDirList, into szOut (at
// least strlen(szPath) + 1 bytes).  The path names a file: its own last
// component is cut before the first comparison, so a mount folder itself is
// attributed to the file system holding it.  TRUE when found (an empty path
// gives TRUE and an empty result), FALSE otherwise or for a null argument.
Bool_t GetRootDirFromPath(const char *szPath, const char *szDirList, char *szOut);
// Distinct mount folders of every path of the string list szPaths (plain
// strings, no pairs), in first-seen order.  TRUE (with a null list when no
// path is given), or FALSE with *ppList set to null when a path has no mount
// folder or the mount table cannot be read.
Bool_t GetRootDirFromPathSet(const char *szPaths, char **ppList);
// Sum of the available MiB of every folder of the list, each rounded by
// itself; -1 as soon as one folder cannot be measured.
Int64_t GetFreeSizeOfRootDirSet(const char *szDirList);

// The same walks over a given mount table (tests and the public functions
// above, which pass AG_MOUNT_TABLE).
Bool_t ag_disk_partitions_from(const char *szTable, char **ppList);
Bool_t ag_root_dir_set_from(const char *szTable, char **ppList);
Bool_t ag_root_dirs_of_paths_from(const char *szTable, const char *szPaths, char **ppList);
