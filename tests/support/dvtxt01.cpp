// The stand-in text-resource library: a string table holding every id the product texts
// ask for, each text "#<id>" ("F#<id>" in the fallback library, built with
// TEXTRES_FALLBACK), id 311 "Hello", and two custom resources.
#include <string>

#include "briskplat.h"

namespace {

const uint32_t ids[] = {
    311, 1390, 1594, 1595, 1675, 271, 103, 389, 10001, 10058, 10063, 10080, 10090, 10091, 10093, 10094, 10095,
    10191, 10350, 10351, 10352, 10353, 10354, 10431, 11089, 11090, 11105, 11106, 31500, 31508, 31509, 31510,
    31587, 31588, 31589, 31520, 32000, 32001, 32002, 32003, 32004, 32005, 32006, 32008, 32009, 32010, 32011,
    32012, 32013, 32014, 32015, 32025, 32026, 32027, 32061, 40169, 40926, 40954, 40996, 40997, 40998, 40999,
    41000, 41001, 41021, 32042, 1685, 1695, 1730, 1733, 40790, 41007, 41013, 41014, 41020};
constexpr size_t count = sizeof ids / sizeof ids[0];

std::u16string texts[count];
const unsigned char blob[] = {0x42, 0x4d, 0x00, 0xff, 0x10};
const char named[] = "named resource";

}  // namespace

extern "C" {

__attribute__((visibility("default"))) BP_STRING_ENTRY BpStringTable[count + 1];
__attribute__((visibility("default"))) BP_RESOURCE_ENTRY BpResourceTable[] = {
    {u"BIN", MAKEINTRESOURCEW(101), blob, sizeof blob},
    {u"TEXT", u"Notice", named, sizeof named - 1},
    {nullptr, nullptr, nullptr, 0},
};

}  // extern "C"

namespace {

bool fill_table() {
#ifdef TEXTRES_FALLBACK
    const std::u16string mark = u"F#";
#else
    const std::u16string mark = u"#";
#endif
    for (size_t i = 0; i < count; ++i) {
        std::u16string digits;
        for (char c : std::to_string(ids[i])) digits += char16_t(c);
        texts[i] = ids[i] == 311 ? std::u16string(u"Hello") : mark + digits;
        BpStringTable[i] = BP_STRING_ENTRY{ids[i], texts[i].c_str()};
    }
    BpStringTable[count] = BP_STRING_ENTRY{0, nullptr};
    return true;
}

// Filled at load, after the texts above are constructed (same unit, later in it).
const bool filled = fill_table();

}  // namespace
