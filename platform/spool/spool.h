// The spooler file's part in the printer calls of printers.cpp.
#ifndef BRISKPLAT_SPOOL_SPOOL_H
#define BRISKPLAT_SPOOL_SPOOL_H

#include "bpspool.h"

namespace briskplat {

// 1: a handle on a printer of the spooler file; 0: the file has no such printer; -1:
// refused (the last error set).
int spool_open(const WCHAR* name, const PRINTER_DEFAULTSW* defaults, HANDLE* out);
// False when printer is no handle of the spooler file; else *result is the call's.
bool spool_close(HANDLE printer, BOOL* result);
bool spool_driver(HANDLE printer, DWORD level, uint8_t* buffer, DWORD bytes, DWORD* needed, BOOL* result);

}  // namespace briskplat

#endif
