// The uninstaller's texts for an installation made by make_install.py: a text library named
// as the loader looks for it (dvtxt01.dll), holding the ids the uninstaller's dialogs and
// messages ask for.
#include <string>

#include "briskplat.h"

namespace {
// A text past the loaders' first buffer, for the string class's own loading.
const std::u16string long_text = std::u16string(299, u'x') + u"!";
}  // namespace

extern "C" {

__attribute__((visibility("default"))) BP_STRING_ENTRY BpStringTable[] = {
    {153, u"Device"},
    {191, u"OK"},
    {192, u"Cancel"},
    {40507, u"Remove"},
    {40587, u"Select all"},
    {40588, u"Deselect all"},
    {40589, u"Done"},
    {40798, u"Scanner model"},
    {40799, u"Scan Uninstaller"},
    {40834, u"Select the scanners to remove."},
    {40835, u"%s has been removed. Thank you for using %s."},
    {40836, u"%s Uninstaller"},
    {40837, u"Scan Uninstaller"},
    {40838, u"Orvel Scan\\Scan Uninstaller"},
    {40839, u"Orvel Scan\\Scan Settings"},
    {40840, u"No scanner of this model is connected. Remove the software anyway?"},
    {40841, u"Scan Uninstaller"},
    {40842, u"Host"},
    {40900, u"Removed %1 of %2!d! scanners"},
    {40901, long_text.c_str()},
    {40902, u"%s on %s"},
    {0, nullptr},
};
__attribute__((visibility("default"))) BP_RESOURCE_ENTRY BpResourceTable[] = {{nullptr, nullptr, nullptr, 0}};

}  // extern "C"
