// Fuzzes page-description command files. The first byte chooses what the rest is: even, a
// command file as ANSI text, parsed into records, each found again by its own feature,
// option and language and converted; odd, one command as UTF-16LE units through the
// ampersand escapes alone. A command unit gives at most eight bytes (a numeric escape of
// at most 20 digits stands for at most eight).
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "fake_product_printer.h"
#include "fuzz_reach.h"

namespace {

void command_file(const uint8_t* data, size_t size) {
    const CYString text = size == 0 ? CYString() : CYString(reinterpret_cast<const char*>(data), int(size));
    ProductData product;
    auto& list = ProductDataProbe::Instructions(product);
    ProductDataProbe::ParsePDLText(text, list);
    // A search answers the first record of its feature, option and language, which may be
    // another record of the same keys than the one searched for: the bound is the longest.
    size_t longest = 0;
    for (const auto& record : list) longest = std::max(longest, size_t(record.command.GetLength()));
    for (const auto& record : list) {
        if (record.language == 4 || record.language < 0 || record.language > 5) std::abort();
        ByteBuffer out;
        if (!product.FindPDLInstruction(record.feature, record.option, record.language, out)) std::abort();
        if (out.size() > longest * 8) std::abort();
    }
    if (!list.empty()) fuzzreach::mark();
}

void one_command(const uint8_t* data, size_t size) {
    std::vector<WCHAR> units;
    for (size_t i = 0; i + 1 < size; i += 2) units.push_back(WCHAR(data[i] | data[i + 1] << 8));
    const CYString text(units.data(), int(units.size()));
    ByteBuffer out;
    const bool converted = ProductDataProbe::ConvertAmpCommands(text, out);
    if (converted != !text.IsEmpty()) std::abort();
    if (out.size() > size_t(text.GetLength()) * 8) std::abort();
    if (converted) fuzzreach::mark();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0 || size > 1 << 14) return 0;  // the tag search copies the rest per item
    if (data[0] % 2 == 0) command_file(data + 1, size - 1);
    else one_command(data + 1, size - 1);
    return 0;
}
