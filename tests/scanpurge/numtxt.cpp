// The text library of the number tests: the decimal point ".", the integer formats "%d"
// and "-%d" (a negative value whose integer part is 0), the thousands separator ",", and a
// manifest resource 2, from which an activation context can be made.
#include "bpcom.h"
#include "briskplat.h"

namespace {

const char manifest[] = "<?xml version=\"1.0\"?><assembly manifestVersion=\"1.0\"/>";

}  // namespace

extern "C" {

__attribute__((visibility("default"))) BP_STRING_ENTRY BpStringTable[] = {
    {311, u"."}, {34606, u"%d"}, {34607, u"-%d"}, {10235, u","}, {0, nullptr}};
__attribute__((visibility("default"))) BP_RESOURCE_ENTRY BpResourceTable[] = {
    {RT_MANIFEST, MAKEINTRESOURCEW(2), manifest, sizeof manifest - 1},
    {nullptr, nullptr, nullptr, 0},
};

}  // extern "C"
