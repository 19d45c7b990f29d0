// Fuzzes the SIL reader and writer with template and job-log texts: whatever is read is
// written, the written text reads again and writes the same bytes. Then the template
// mapper loads the same text from a file, fills ticket properties from it and writes it
// back as a template.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "briskplat.h"
#include "jtlticket.h"
#include "records.h"
#include "sil.h"

#include "fuzz_reach.h"
#include "scratch.h"

namespace {

std::string encode(SilParser* p, SilMarker t) {
    char* text = sil_encode_template(p, t);
    if (text == nullptr) std::abort();  // a read template always writes
    std::string s = text;
    sil_free_text(p, text);
    return s;
}

// The text without its comment lines (a "#" first on the line, after blanks) and blank lines.
std::string without_comments(const std::string& text) {
    std::string kept;
    std::size_t at = 0;
    while (at < text.size()) {
        std::size_t end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        const std::size_t first = text.find_first_not_of(' ', at);
        if (first < end && text[first] != '#') kept.append(text, at, end - at).push_back('\n');
        at = end + 1;
    }
    return kept;
}

// A folder of this process's own for the mapper's file.
const std::u16string& work_folder() {
    static const fuzzscratch::Folder made("/tmp/silparse-XXXXXX");
    if (made.path.empty()) std::abort();
    static const std::u16string folder = fuzzscratch::windows_path(made.path);
    return folder;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > 65536) return 0;
    const std::string text(reinterpret_cast<const char*>(data), size);
    SilParser* p = sil_create_parser("OrvelScanDriverTemplateSession");
    const SilMarker t = sil_parse_template(p, text.c_str());
    if (t != 0) {
        fuzzreach::mark();
        // A comment between the header and the first service is the header's and is written
        // before it, while the template's own comment is written after it: comments may
        // move once, so the text is stable from the second writing on, and nothing but
        // comment lines moves.
        const std::string once = encode(p, t);
        const SilMarker again = sil_parse_template(p, once.c_str());
        if (again == 0) std::abort();
        const std::string twice = encode(p, again);
        const SilMarker third = sil_parse_template(p, twice.c_str());
        if (third == 0 || encode(p, third) != twice || without_comments(twice) != without_comments(once))
            std::abort();
    }
    sil_destroy_parser(p);

    const std::u16string file = work_folder() + u"\\t.qtp";
    if (BpReplaceFileContents(file.c_str(), data, size) != 0) return 0;
    devlink::CJTLticket ticket;
    if (SUCCEEDED(ticket.Initialize(file.c_str()))) {
        DeviceProperty props[4] = {};
        const uint32_t ids[4] = {4103, 4104, 38917, 38939};
        for (int i = 0; i < 4; ++i) {
            props[i].dwPropID = ids[i];
            props[i].pvCurrentValue.vt = i == 3 ? VT_BSTR : VT_I4;
        }
        (void)ticket.FillProperties(props, 4);
        for (auto& prop : props) devlink::clear_property(&prop);
        (void)ticket.WriteTemplate(work_folder().c_str(), u"t.qtp", nullptr);
    }
    return 0;
}
