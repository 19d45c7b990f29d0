// The modheader operation: edits fields and sections of the image header as text while
// the image data pass through untouched, on the no-op-with-header shape. Exports the init
// point QEngModHeader.
#include "qeng_headerops.h"

#include <cstring>
#include <string>

#include "core/memory.h"
#include "core/messages.h"
#include "core/opkit.h"
#include "qeng_argv.h"
#include "qeng_hdr.h"
#include "qeng_hdrmgr.h"
#include "qeng_layout.h"
#include "qeng_messages.h"
#include "qeng_shape.h"
#include "qeng_state.h"

namespace imgforge {
namespace {

// All the work happens once, in init: the input header is flattened to an editable QEHdr, the
// modify items are applied, then the delete items, and the result is parsed back into the output
// header. Deletes run last, so a field named in both lists ends up deleted. A unique_ptr holds the
// QEHdr throughout, and each edit swaps in the pointer the editing call returns. The input and
// output lists then go to the no-op-with-header shape, which carries the image data.
struct ModHeaderOp {
    opkit::OpHead head;
    QEngHeaderStruct* inputs[2];
    QEngHeaderStruct* outputs[2];  // the shape's list: outputs[0] is head.out_header
};

using opkit::refuse;

// Lets a unique_ptr own the flattened header, so every early return in init frees it.
struct HdrFree {
    void operator()(QEHdr* h) const noexcept { QEHdrFree(h); }
};

// Frees the texts of a "#s" list and the list.
struct TextList {
    int count = 0;
    char** items = nullptr;
    // Runs on all paths out of init, including a failed parse, where the defaults of 0 and null
    // leave nothing to free. The texts go before the array that holds their pointers.
    ~TextList() {
        for (int i = 0; items != nullptr && i < count; ++i) qeng_internal_free(items[i]);
        qeng_internal_free(items);
    }
};

// The manager a structure of this type is flattened with; false when none applies.
bool manager_for(int type, QEHdrMethods* methods) {
    // These three types have a fixed manager name and version. init calls this for them alone; a
    // header of another type brings its own methods.
    switch (type) {
    case QENG_HDR_TYPE_INTERNAL: return QEHdrGetManager_Str("internal", "2.1", methods) == 1;
    case QENG_HDR_TYPE_PIXELSTREAM: return QEHdrGetManager_Str("pixelstream", "1.0-ascii", methods) == 1;
    case QENG_HDR_TYPE_INFO: return QEHdrGetManager_Str("info", "1.0", methods) == 1;
    default: return false;
    }
}

// Each "#s" option fills three destinations in init (flag, count, items), and the order here must
// match the order there.
const char* const modheader_args[] = {"modify:#s", "delete:#s", "input:h", nullptr};
const char* const modheader_formats[] = {"pad(*)", nullptr};
const char* const modheader_categories[] = {"formatter", nullptr};

int init(ModHeaderOp& op, QEngArgv argv) {
    QEBase* b = &op.head.base;
    QEngState* st = &b->state;

    int has_modify = 0, has_delete = 0, has_input = 0;
    TextList modify, remove;
    void* input = nullptr;
    if (opkit::parse_args(argv, modheader_args,
                          {{&has_modify, &modify.count, &modify.items},
                           {&has_delete, &remove.count, &remove.items},
                           {&has_input, &input}}) != 1)
        return refuse(st, msg::arguments, "Error parsing arguments.");
    auto** headers = static_cast<QEngHeaderStruct**>(input);
    if (!has_input || headers == nullptr || headers[0] == nullptr)
        return refuse(st, msg::headers, "Requires input headers.");
    // The list ends at a null pointer. The cap of 1000 stops the scan if that terminator is not
    // met, and any count other than 1 is refused just below.
    int count = 0;
    while (count < 1000 && headers[count] != nullptr) ++count;
    if (count != 1) {
        fail(st, msg::headers, -1, "Expected 1 headers but got %d.", count);
        return -1;
    }
    QEngHeaderStruct* in = headers[0];
    QEHdrMethods methods{};
    if (in->type == QENG_HDR_TYPE_INTERNAL || in->type == QENG_HDR_TYPE_PIXELSTREAM ||
        in->type == QENG_HDR_TYPE_INFO) {
        if (!manager_for(in->type, &methods))
            return refuse(st, msg::processing, "Error getting header manager.");
    } else {
        methods = in->methods;
    }
    QEHdr* flat_raw = nullptr;
    const int flattened = QEHdrFromHeader(methods, in, &flat_raw);
    // Ownership is taken before the result is checked, so a header handed back along with a
    // failure is still freed.
    std::unique_ptr<QEHdr, HdrFree> flat{flat_raw};
    if (flattened != 1 || !flat) return refuse(st, msg::processing, "Error flattening header.");

    // Splits at the first two colons only, so the value may hold more of them: "a:b:c:d" has c1 =
    // 1 and c2 = 3, giving section "a", field "b" and value "c:d". "a:b:" sets an empty value. A
    // null item is read as empty text and refused for lack of a section.
    for (int i = 0; i < modify.count; ++i) {
        const std::string text = modify.items[i] != nullptr ? modify.items[i] : "";
        const std::size_t c1 = text.find(':');
        if (c1 == std::string::npos)
            return refuse(st, msg::arguments, "Modify string does not have a section.");
        const std::size_t c2 = text.find(':', c1 + 1);
        if (c2 == std::string::npos)
            return refuse(st, msg::arguments, "Modify string does not have a field.");
        const std::string section = text.substr(0, c1);
        const std::string field = text.substr(c1 + 1, c2 - c1 - 1);
        // The value is stored as given; the header writer quotes it where the header text
        // needs it, so a:b reads back as a:b and not with the quotes in it.
        QEHdr* edited = QEHdrSetHeaderParam(flat.get(), section.c_str(), field.c_str(),
                                            text.c_str() + c2 + 1);
        // On null, flat still owns the old pointer and the return frees it. Otherwise flat must
        // let go of the old pointer before taking the new one: a bare reset would free the old
        // one, which may be the very pointer just returned.
        if (edited == nullptr) return refuse(st, msg::allocation, "Error editing header.");
        (void)flat.release();
        flat.reset(edited);
        // The setter keeps the header unchanged when memory runs out; a lost edit is a failure.
        const char* now = QEHdrGetHeaderParam(flat.get(), section.c_str(), field.c_str());
        if (now == nullptr || std::strcmp(now, text.c_str() + c2 + 1) != 0)
            return refuse(st, msg::allocation, "Error editing header.");
    }
    // Items without a colon delete a whole section, others a single field; only the first colon
    // splits, so "a:b:c" names field "b:c" in section "a". A null item is skipped here, while in
    // the modify list it is refused.
    for (int i = 0; i < remove.count; ++i) {
        if (remove.items[i] == nullptr) continue;
        const std::string text = remove.items[i];
        const std::size_t c = text.find(':');
        QEHdr* edited = c == std::string::npos
                            ? QEHdrDeleteHeaderSection(flat.get(), text.c_str())
                            : QEHdrDeleteHeaderField(flat.get(), text.substr(0, c).c_str(),
                                                     text.c_str() + c + 1);
        if (edited == nullptr) return refuse(st, msg::allocation, "Error editing header.");
        (void)flat.release();
        flat.reset(edited);
    }

    // The manager is looked up from the edited header instead of reusing methods, because the
    // edits may have changed what decides the choice.
    QEHdrMethods out_methods{};
    if (QEHdrGetManager(flat.get(), &out_methods) != 1)
        return refuse(st, msg::processing, "Error getting header manager.");
    QEngHeaderStruct* out = nullptr;
    if (QEHdrToHeader(out_methods, flat.get(), &out) != 1 || out == nullptr)
        return refuse(st, msg::processing, "Error parsing header.");
    // The same header is stored twice: in the op's head and in the list the shape is given. Both
    // must point to it.
    op.head.out_header = out;
    op.outputs[0] = out;

    // Compressed data have no fixed line size, so 1024 bytes stand in for the line. Chunk sizes
    // already set in the header are kept; only zeros are filled in. A 3000-byte line gives a
    // minimum of 3000 and a preferred size of 96000. The product is taken in 64 bits, so from
    // 134217728 bytes upward it is capped and doesn't wrap.
    std::uint64_t total = out->compression != 0 ? 1024 : static_cast<unsigned>(QEngHeaderGetTotalBytes(out));
    if (out->minimumChunk == 0) out->minimumChunk = static_cast<std::uint32_t>(total);
    if (out->preferredChunk == 0)
        out->preferredChunk = 32 * total > 0xffffffffu ? 0xffffffffu : static_cast<std::uint32_t>(32 * total);

    // The lists are members of op, not locals, so they outlive init.
    op.inputs[0] = in;
    return QEBase_NOPWH(b, op.inputs, op.outputs, 1);
}

}  // namespace

extern "C" IMGFORGE_API int QEngModHeader(QEngArgv argv, QEngState** state) {
    return opkit::run_op<ModHeaderOp>(state, "QEngModHeader", {},
                                  [&](ModHeaderOp& op) { return init(op, argv); });
}

extern const QEngFuncDesc modheader_descriptor =
    opkit::Describe("modheader", "QEngModHeader", QEngModHeader)
        .args(modheader_args)
        .synchronous(false)
        .formats(modheader_formats)
        .about("modifies the header of an image",
               "file://${QE_RELEASE}/doc/xml/qeng/modheader.xml")
        .categories(modheader_categories);

}  // namespace imgforge
