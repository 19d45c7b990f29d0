// A header structure for the colour tests: a colour space, parts and depths, and the rest
// of the header (where "Photometry" lives), freed with the holder.
#pragma once

#include <initializer_list>
#include <string>

#include "qeng_hdr.h"
#include "qeng_hdrmgr.h"

namespace colour_test {

struct Header {
    QEngGenericHeader h{};
    Header(int space, std::initializer_list<unsigned> depths, int interleave = 0) {
        QEngInitGenericHeader(get());
        h.type = QENG_HDR_TYPE_INTERNAL;
        h.photometry = space;
        h.interleave = interleave;
        for (unsigned d : depths) h.bitsPerSample[h.imageParts++] = d;
    }
    ~Header() { QEHdrFree(h.rest); }
    Header(const Header&) = delete;
    Header& operator=(const Header&) = delete;
    QEngHeaderStruct* get() { return reinterpret_cast<QEngHeaderStruct*>(&h); }
    void set(const char* key, const char* text) {
        h.rest = QEHdrSetHeaderParam(h.rest, "Photometry", key, text);
    }
    // The key's text, or "(none)".
    std::string get(const char* key) {
        const char* t = QEHdrGetHeaderParam(h.rest, "Photometry", key);
        return t != nullptr ? t : "(none)";
    }
};

}  // namespace colour_test
