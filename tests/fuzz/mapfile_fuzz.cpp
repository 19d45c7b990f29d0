// Fuzzes product map files: the bytes as the ANSI text of a map file, condensed per model,
// every model's mapping text looked up for the keys the driver asks, and the models matched
// by their words against each other. A mapping text is "key=value;" pieces, so it is empty
// or ends in ';'; a value never holds a ';'.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "fake_product_printer.h"
#include "fuzz_reach.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 1 << 16) return 0;
    const CYString text = size == 0 ? CYString() : CYString(reinterpret_cast<const char*>(data), int(size));
    const auto models = ProductDataProbe::ParseMapText(text);
    std::vector<CYString> names;
    for (const auto& [model, mapping] : models) {
        if (!mapping.IsEmpty() && mapping[mapping.GetLength() - 1] != u';') std::abort();
        for (const char16_t* key : {u"PDL", u"PMM", u"FAMPATH", u"RATEDSPEED", u"PRINTERLANG", u"PLATFORMVERSION"}) {
            const CYString value = ProductDataProbe::FindMappingValue(mapping, CYString(key));
            if (value.Find(u';') >= 0) std::abort();
            (void)ProductDataProbe::RatedSpeedOf(value);
            (void)ProductDataProbe::PlatformVersionOf(value);
            (void)ProductDataProbe::SupportedPDLsOf(value);
        }
        names.push_back(model);
    }
    for (const CYString& name : names) {
        // A model's own words are all among its own: it matches itself or one before it.
        const int match = ProductDataProbe::MatchInstalledModel(name, names);
        if (match < 0 || size_t(match) >= names.size()) std::abort();
    }
    if (!models.empty()) fuzzreach::mark();
    return 0;
}
