// Writing image headers to streams and texts.
//
// Exports QEHdrWrite.
#include <algorithm>
#include <string>

#include "core/headers/hdr.h"
#include "core/messages.h"

namespace imgforge::hdr {
namespace {

bool is_end(const QEHdr* n) {
    return n->length == 3 && (n->text[0] | 0x20) == 'e' && (n->text[1] | 0x20) == 'n' &&
           (n->text[2] | 0x20) == 'd';
}

bool write_all(QEngIO* out, std::string_view s) {
    std::size_t done = 0;
    while (done < s.size()) {
        const std::size_t step = std::min<std::size_t>(s.size() - done, std::size_t{1} << 20);
        const int n = out->write == nullptr ? 0 : out->write(out, s.data() + done, static_cast<int>(step));
        if (n < 1) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

// The header text as the data-set writer makes it, with "[End]" when the header has no
// End of its top-level kind: without it a reader would take the image data for header
// text (the mark's bytes are white space to it).
std::string header_text(const QEHdr* hdr, bool* ok) {
    std::string text = textdata::write_set(hdr, ok);
    if (hdr == nullptr) return text;
    const int kind = hdr->kind;
    if (kind != QENG_UCM_KIND_SECTION && kind != QENG_UCM_KIND_ITEM) return text;
    for (const QEHdr* n = hdr; n != nullptr; n = n->next)
        if (n->kind == kind && is_end(n)) return text;
    text += kind == QENG_UCM_KIND_SECTION ? "\n[End]" : "\n<End>";
    return text;
}

constexpr char mark[] = {QEHDR_MARK_FORM_FEED, QEHDR_MARK_LINE_FEED};

}  // namespace

std::string write_string(const QEHdr* hdr, bool* ok) {
    std::string text = header_text(hdr, ok);
    text.append(mark, sizeof mark);
    return text;
}

}  // namespace imgforge::hdr

using namespace imgforge;

extern "C" {

int QEHdrWrite(QEHdr* hdr, QEngIO* out) {
    if (out == nullptr) return 0;
    const int r = guard_or(-1, [&] {
        bool ok = true;
        const std::string text = hdr::header_text(hdr, &ok);
        if (!hdr::write_all(out, text) || !ok) return -1;
        return hdr::write_all(out, std::string_view(hdr::mark, sizeof hdr::mark)) ? 1 : -1;
    });
    if (out->flush != nullptr) out->flush(out);
    return r;
}

}  // extern "C"
