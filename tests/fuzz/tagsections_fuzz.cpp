// Tag sections of image headers on arbitrary bytes: the header text before the first zero
// byte ("TagDefinitions", "OmegaSegmentation", "QLBHints"), a mapping text after it. The
// tag set is built, queried, copied and freed, the adders write into the header, and the
// same bytes are read as a tag-definition text. Widths past 16 bits and sums past 32 are
// refused, so no input sizes a table beyond 2^16 tags a family.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/headers/hdr.h"
#include "qeng_hdrmgr.h"
#include "qeng_memory.h"
#include "qeng_tags.h"

#include "fuzz_reach.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > (1u << 16)) return 0;
    const std::string_view all(reinterpret_cast<const char*>(data), size);
    const std::size_t zero = all.find('\0');
    const std::string text(all.substr(0, zero));
    const std::string map = zero == std::string_view::npos ? std::string() : std::string(all.substr(zero + 1));
    const char* map_arg = zero == std::string_view::npos ? nullptr : map.c_str();

    QEngTagFamily* defs = QEngReadTagDefsText(text.c_str());
    if (defs != nullptr) fuzzreach::mark();
    QEngFreeTagDefinitions(defs);

    QEHdr* hdr = nullptr;
    std::size_t used = 0;
    if (imgforge::hdr::read_string(text, &hdr, &used) != 1) {
        QEHdrFree(hdr);
        QEngReleaseTagDefinitions();
        return 0;
    }
    QEngHeaderTags* tags = QEngGetHeaderTags(hdr, map_arg);
    fuzzreach::mark();  // a header
    if (tags != nullptr) {
        int flags[10], first = -1;
        const int in_use = QEngGetOmegaTagParts(tags, flags, 10, &first);
        if (in_use > 10 || tags->highestChannel < 0 || tags->highestChannel > 9) __builtin_trap();
        for (int c = 0; c < 10; ++c)
            if (tags->tagWords[c] != nullptr && tags->mappingTable[c] == nullptr) __builtin_trap();
        char* names[8];
        QEngGetOmegaTagFamily(tags, names, 8);
        QEngReleaseTagFamily(names, 8);
        QEngGetOmegaTagNames(tags, "Function", names, 8);
        QEngReleaseTagNames(names, 8);
        QEngHeaderTags* copy = tags->copy(tags);
        if (copy != nullptr) copy->free(copy);
    }
    unsigned char keep = 0, id = 0;
    QEngTagNameToMaskID(hdr, "Function", "Text", &keep, &id);
    QEngTagDescription* d = QEngTagNameToDescription(map.c_str());
    qeng_internal_free(d);

    QEngImageHeader image{};
    image.imageParts = 1;
    image.extraParts = 1;
    image.bitsPerSample[0] = image.bitsPerSample[1] = 8;
    image.dimCount = 2;
    image.dims[0] = image.dims[1] = 8;
    image.rest = hdr;
    QEngHeaderTags* added = nullptr;
    int flag = 0;
    QEngTotalAddOmegaFamily(tags, &added, &image, map_arg != nullptr ? map_arg : "Shape.2: a b c", &flag);
    QEngReleaseHeaderTags(added);
    QEngReleaseHeaderTags(tags);
    QEHdrFree(image.rest);
    QEngReleaseTagDefinitions();
    return 0;
}
