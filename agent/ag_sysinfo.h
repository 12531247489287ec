// Memory, host and system figures of the agent library.
#pragma once

#include "os/types.h"

#define MYOS_VIRTUAL_ALIGN 8192

// A zero-filled buffer aligned to 8192 bytes, or null; free with
// MyOSVirtualFree.
void *MyOSVirtualAlloc(Size_t dwSize);
void MyOSVirtualFree(void *pBuf);
// Sockets need no preparation here: TRUE.
Bool_t OSSocketInit();
// Runs a command line with the system's command interpreter; its status.
// The caller is responsible for what the line contains.
Int32_t OSSystem(const char *szCommand);
// Lines of /proc/cpuinfo containing "processor", at least 1.
Int32_t GetProcessorNumber();
// Not measured: -1.
Int32_t GetCpuUsage();
// sysinfo's total / free memory shifted right by 10 (KiB); -1 on failure.
Int64_t GetPhymemTotal();
Int64_t GetPhymemAvail();
// "UTF-8" when the text after the first '.' of LANG is UTF-8 (any case),
// else "GB18030"; cached on first use.
const char *GetLocalCharacter();
// The same decision for a given LANG value (null meaning unset).
const char *ag_local_character_of(const char *szLang);
