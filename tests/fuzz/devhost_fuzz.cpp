// Fuzzes the control panel's host-name check on the texts it takes from outside: what an
// administrator types as the device's host name, and the identifier a device answers. A
// name let through holds only what a host name or an IP literal may hold (it becomes part
// of the plug-in's URLs), and an identifier counts as the family's exactly when it begins
// with the family's identifier.
//
// Input: a kind byte (even: a host-name text, odd: an identifier text), then the text's
// UTF-16 units, little-endian. make_devhost_seeds.py writes the seeds.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "briskplat.h"
#include "fuzz_reach.h"
#include "hostcheck.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    std::u16string text;
    for (size_t i = 1; i + 1 < size && text.size() < 600; i += 2) text += char16_t(data[i] | data[i + 1] << 8);
    fuzzreach::mark();
    if ((data[0] & 1) == 0) {
        if (!devpanel::IsHostNameText(text.c_str())) return 0;
        const size_t end = text.find(u'\0');
        const std::u16string name = text.substr(0, end);
        bool literal = false;
        for (char16_t c : name) {
            const bool host_char = (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z') || (c >= u'0' && c <= u'9') ||
                                   c == u'-' || c == u'.';
            if (c == u':') literal = true;  // IPv6
            if (!host_char && !(c == u':' || (c >= u'a' && c <= u'f') || (c >= u'A' && c <= u'F'))) std::abort();
        }
        if (!literal && (name.size() > 254 || name.empty())) std::abort();
        return 0;
    }
    int code = -1;
    devpanel::IsFamilyObjectId(text.c_str(), &code);
    const std::string family = devpanel::FamilyObjectId();
    // The family's units first, and a text whose UTF-8 form fits the 255 bytes compared.
    bool begins = BpWideToUtf8(text.c_str(), nullptr, 0) <= 255 && text.size() >= family.size();
    for (size_t i = 0; begins && i < family.size(); ++i) begins = text[i] == char16_t(family[i]);
    if (code != (begins ? devpanel::family_device_code : 0)) std::abort();
    return 0;
}
