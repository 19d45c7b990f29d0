// The export mark of libscanpurgeutil: the classes and namespaces marked with it are the
// library's interface (tests/scanpurge/exports.txt lists them); everything else is hidden.
#ifndef SCANPURGEUTIL_H
#define SCANPURGEUTIL_H

#include "briskplat.h"

#define SCANPURGE_UTIL_API __attribute__((visibility("default")))

#endif
