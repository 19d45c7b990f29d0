// Fuzzes the names of delivery: the destination path and attachment name composed from an
// item name, a base name and a folder as a job log or a page gives them, and the address
// lists of the e-mail fields. A composed name must fit its 260 units or be refused whole;
// a base that passes the name check can never climb out of the folder; address entries
// stay within the 259 units read.
//
// Input: UTF-8 text of four lines: item name, base name, folder, address text (missing
// lines are empty). The seeds are the tables of the delivery tests, written by hand.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "delivery.h"
#include "fuzz_reach.h"
#include "wide_text.h"

using fuzzwide::wide;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 4096) return 0;
    std::vector<std::string> lines(1);
    for (size_t i = 0; i < size; ++i) {
        if (data[i] == '\n' && lines.size() < 4) lines.emplace_back();
        else if (data[i] != 0) lines.back() += char(data[i]);
    }
    lines.resize(4);
    const std::u16string item = wide(lines[0]), base = wide(lines[1]), folder = wide(lines[2]),
                         addresses = wide(lines[3]);
    using briskscanui::text_chars;

    WCHAR path[text_chars], name[text_chars];
    if (briskscanui::BuildDestinationPath(item.c_str(), base.c_str(), folder.c_str(), path)) {
        fuzzreach::mark();
        const std::u16string p = path;
        if (p.size() >= text_chars || p.compare(0, folder.size() + 1, folder + u"\\") != 0) __builtin_trap();
        // With a base that passes the check, the last part is that base and the suffix:
        // no separator of the base can add a folder level.
        if (!base.empty() && briskscanui::IsValidFileBaseName(base.c_str())) {
            const std::u16string last = p.substr(folder.size() + 1);
            if (last.compare(0, base.size(), base) != 0 || last == u"..") __builtin_trap();
            if (base.find(u'\\') != std::u16string::npos || base.find(u'/') != std::u16string::npos) __builtin_trap();
        }
    } else if (path[0] != 0) {
        __builtin_trap();  // a refused path leaves nothing a caller could use
    }
    if (briskscanui::BuildAttachmentName(item.c_str(), base.c_str(), name) && BpWcsLen(name) >= text_chars)
        __builtin_trap();

    std::vector<std::u16string> entries;
    if (briskscanui::SplitAddressList(addresses.c_str(), &entries)) {
        size_t units = 0;
        for (const auto& e : entries) units += e.size();
        if (entries.empty() || units > 259) __builtin_trap();
    }
    // Without the user's templates, no job log's folder is accepted.
    if (briskscanui::IsAllowedDelivery(base.c_str(), folder.c_str(), nullptr)) __builtin_trap();
    return 0;
}
