// The content-stream writer: content text appended to pages, graphics-state lists and
// paths of steps that emit themselves, text items and their fonts.
//
// Exports PDFOperatorToType, PDFPageAddContentString, PDFPageAddGSave, PDFPageAddGRestore,
// PDFPageAddContents, PDFPageAddContentsNoGSave, PDFAddPgContents,
// PDFAddImageToPageContents, _parse_graphics_state, PDFGStateCreate, PDFGStateRelease,
// PDFPathCreate, PDFPathAppend, PDFPathRelease, PDFTextCreate, PDFTextRelease,
// PDFFontCreate, PDFFontRelease, PDFFontGetReference.
#include <algorithm>
#include <charconv>
#include <cstdarg>
#include <cstring>
#include <string_view>

#include "core/memory.h"
#include "pdf/errors.h"
#include "pdf/file.h"
#include "pdf/objects.h"
#include "pdf/pages.h"
#include "qeng_pdffile.h"

namespace imgforge::pdf {
namespace {

// Turns drawing requests into PDF content-stream text and appends it to a page. Variadic lists of
// operator names and operands are parsed into linked steps, each holding its operands and an
// emitter; a text item has an emitter of its own. Nothing is formatted until emit time, when the
// steps and items append to one shared PDFContentText, which then goes to the page's content
// stream in a single call. Pointers handed in as operands are kept, not copied, so they must
// outlive the list that holds them. Fonts are numbered from a counter kept in the document handle.
constexpr const char* indent = "      ";

// Content text grows as it must: an item's text has no fixed bound.
class TextBuilder {
public:
    // The builder borrows the text and keeps no position of its own, so several builders can
    // append to one text in turn. The failure flag, however, belongs to each builder alone.
    explicit TextBuilder(PDFContentText* t) : t_(t) {}
    bool add(std::string_view s) {
        if (!ok_) return false;
        // The extra byte is for the terminator, which length does not count. Adding 6 characters
        // to an empty text needs 7 bytes and allocates 256; the next growth gives at least 256 * 2
        // + 256 = 768.
        const std::size_t need = t_->length + s.size() + 1;
        if (need > t_->capacity) {
            const std::size_t capacity = std::max<std::size_t>(need, t_->capacity * 2 + 256);
            auto* grown = static_cast<char*>(qeng_internal_realloc(t_->text, capacity));
            // The flag is sticky: later adds do nothing, so a run of adds can be checked once, at
            // its last call. t_->text still holds the old block for its owner to free.
            if (grown == nullptr) return ok_ = false;
            t_->text = grown;
            t_->capacity = capacity;
        }
        std::memcpy(t_->text + t_->length, s.data(), s.size());
        t_->length += s.size();
        t_->text[t_->length] = '\0';
        return true;
    }
    bool add_int(long long v) {
        // Room for the longest long long, 20 characters with its sign. to_chars writes no
        // terminator, so the length is taken from r.ptr.
        char buf[24];
        const auto r = std::to_chars(buf, buf + sizeof buf, v);
        return add(std::string_view(buf, std::size_t(r.ptr - buf)));
    }
    // "%.<digits>f" in the C locale.
    bool add_fixed(double v, int digits) {
        // Fixed notation can need 309 digits before the point; with sign, point and six decimals
        // that is 317 characters, which fits.
        char buf[400];
        const auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, digits);
        if (r.ec != std::errc()) return add("0");
        return add(std::string_view(buf, std::size_t(r.ptr - buf)));
    }
    bool ok() const { return ok_; }

private:
    PDFContentText* t_;
    bool ok_ = true;
};

// A content text owned for the length of one call.
struct OwnedText {
    // Zero initialization matters: TextBuilder starts from a null text with zero length and
    // capacity, and the first add allocates.
    PDFContentText t{};
    ~OwnedText() { qeng_internal_free(t.text); }
};

struct OpName {
    const char* name;
    int code;
};
// Read in both directions: by name when a list is parsed, by code when a step is emitted. Names
// are case-sensitive: w is PDF_OPT_W, while W is PDF_OPT_CLIP. OBJ, CUS and PTH are not PDF
// operators; their emitters write the operand's content and never these names.
constexpr OpName op_names[] = {
    {"cm", PDF_OPT_CM},         {"w", PDF_OPT_W},          {"ri", PDF_OPT_RI},
    {"G", PDF_OPT_G_STROKE},    {"RG", PDF_OPT_RG_STROKE}, {"g", PDF_OPT_G},
    {"rg", PDF_OPT_RG},         {"W", PDF_OPT_CLIP},       {"OBJ", PDF_OPT_OBJ},
    {"CUS", PDF_OPT_CUS},       {"q", PDF_OPT_SAVE},       {"Q", PDF_OPT_RESTORE},
    {"m", PDF_OPT_MOVE},        {"l", PDF_OPT_LINE},       {"re", PDF_OPT_RECT},
    {"h", PDF_OPT_CLOSE},       {"S", PDF_OPT_STROKE},     {"F", PDF_OPT_FILL_OLD},
    {"B", PDF_OPT_FILL_STROKE}, {"s", PDF_OPT_CLOSE_STROKE}, {"f", PDF_OPT_FILL},
    {"b", PDF_OPT_CLOSE_FILL_STROKE}, {"PTH", PDF_OPT_PTH}, {"BT", PDF_OPT_BT},
    {"ET", PDF_OPT_ET},
};

const char* op_name(int code) {
    for (const OpName& o : op_names)
        if (o.code == code) return o.name;
    return "";
}

// Declared early because the calls form a loop: emit_item can run emit_steps, whose OBJ step calls
// emit_item for the nested item.
int emit_item(PDFDocument* doc, void* item, PDFContentText* text);

// Step emitters: each appends one step's text.
int emit_matrix(PDFDocument*, const PDFContentOp* op, PDFContentText* text) {
    TextBuilder b(text);
    b.add(indent);
    for (double v : op->u.matrix) {
        b.add_fixed(v, 6);
        b.add(" ");
    }
    // Because failure is sticky, this last result also reports a failure in any of the adds above.
    return b.add("cm\n");
}

int emit_integers(PDFDocument*, const PDFContentOp* op, PDFContentText* text) {
    // The count must match what read_operands stored for the operator. A re step with 10, 20, 30,
    // 40 becomes "10 20 30 40 re".
    const int n = op->op == PDF_OPT_RECT ? 4 : op->op == PDF_OPT_W ? 1 : 2;
    TextBuilder b(text);
    b.add(indent);
    for (int i = 0; i < n; ++i) {
        b.add_int(op->u.values[i]);
        b.add(" ");
    }
    b.add(op_name(op->op));
    return b.add("\n");
}

int emit_levels(PDFDocument*, const PDFContentOp* op, PDFContentText* text) {
    const int n = op->op == PDF_OPT_RG || op->op == PDF_OPT_RG_STROKE ? 3 : 1;
    TextBuilder b(text);
    b.add(indent);
    for (int i = 0; i < n; ++i) {
        // Callers give colour levels as integers from 0 to 255, while PDF wants 0 to 1: 255
        // becomes 1.0000 and 128 becomes 0.5020.
        b.add_fixed(op->u.values[i] / 255.0, 4);
        b.add(" ");
    }
    b.add(op_name(op->op));
    return b.add("\n");
}

int emit_intent(PDFDocument* doc, const PDFContentOp* op, PDFContentText* text) {
    TextBuilder b(text);
    b.add(indent);
    b.add("/");
    // read_operands reduced the intent name to a number; here it is turned back into a name,
    // written after the slash as a PDF name object.
    b.add(PDFIntentToCString(doc, op->u.values[0], "Perceptual"));
    return b.add(" ri\n");
}

int emit_bare(PDFDocument*, const PDFContentOp* op, PDFContentText* text) {
    TextBuilder b(text);
    // Only h gets one more space. White space between operators has no meaning in a content
    // stream, so this affects layout alone.
    b.add(op->op == PDF_OPT_CLOSE ? "       " : indent);
    b.add(op_name(op->op));
    return b.add("\n");
}

int emit_custom(PDFDocument*, const PDFContentOp* op, PDFContentText* text) {
    const char* s = static_cast<const char*>(op->u.pointer);
    // The string goes out exactly as given, with no indent or line break, so the caller must
    // supply its own separators. A null string counts as success.
    return s == nullptr || TextBuilder(text).add(s);
}

int emit_object(PDFDocument* doc, const PDFContentOp* op, PDFContentText* text) {
    auto* item = const_cast<void*>(op->u.pointer);
    if (item == nullptr) return 1;
    // Item records must begin with their int32_t type, since it is read through an untyped
    // pointer. Only texts and paths are emitted from a step; another type is skipped without
    // failing the list.
    const int32_t type = *static_cast<const int32_t*>(item);
    return type == PDF_OBJ_TEXT || type == PDF_OBJ_PATH ? emit_item(doc, item, text) : 1;
}

int emit_steps(PDFDocument* doc, void* item, PDFContentText* text) {
    // Serves graphics states and paths alike, as both use the PDFGState record. emit is set for
    // each parsed step, so it needs no null check. A failure leaves partial text behind, which
    // add_contents throws away.
    for (const PDFContentOp* op = static_cast<PDFGState*>(item)->first; op != nullptr; op = op->next)
        if (!op->emit(doc, op, text)) return 0;
    return 1;
}

int emit_text(PDFDocument*, void* item, PDFContentText* text) {
    const auto* t = static_cast<const PDFText*>(item);
    TextBuilder b(text);
    // Order counts here: BT resets the text position, so Td must follow it, and the font has to be
    // selected by Tf before Tj shows the string.
    b.add("      BT\n         /");
    b.add(t->resourceName);
    b.add(" ");
    b.add_int(t->size);
    b.add(" Tf\n         ");
    b.add_fixed(t->x, 6);
    b.add(" ");
    b.add_fixed(t->y, 6);
    b.add(" Td\n         ");
    b.add_int(t->mode);
    b.add(" Tr\n         ");
    // The string object's text is written as it stands, with no parentheses added. The "()"
    // fallback keeps Tj supplied with the operand it requires.
    b.add(t->text != nullptr && t->text->u.text != nullptr ? t->text->u.text : "()");
    return b.add(" Tj\n      ET\n");
}

// The item's own operators, by its record type; records without text add nothing.
int emit_item(PDFDocument* doc, void* item, PDFContentText* text) {
    PDFEmitFn emit = nullptr;
    switch (*static_cast<const int32_t*>(item)) {
        case PDF_OBJ_PAGE_IMAGE: emit = static_cast<PDFImage*>(item)->emit; break;
        case PDF_OBJ_GSTATE:
        case PDF_OBJ_PATH: emit = static_cast<PDFGState*>(item)->emit; break;
        case PDF_OBJ_TEXT: emit = static_cast<PDFText*>(item)->emit; break;
        default: break;
    }
    return emit == nullptr || emit(doc, item, text);
}

void free_steps(PDFContentOp* op) {
    while (op != nullptr) {
        // The link is read before its node is freed. Objects and strings that a step points to are
        // left alone, as the list does not own them.
        PDFContentOp* next = op->next;
        qeng_internal_free(op);
        op = next;
    }
}

enum class ListKind { graphics_state, path };

bool allowed(ListKind kind, int code) {
    // The check relies on the numeric order of the PDF_OPT_ constants: a new operator must be
    // placed inside the range of the list that may hold it. Unknown names are refused only while
    // PDF_OPT_UNKNOWN lies outside both ranges.
    if (kind == ListKind::path) return code >= PDF_OPT_MOVE && code <= PDF_OPT_PTH;
    return code >= PDF_OPT_CM && code <= PDF_OPT_CUS;
}

// Reads one step's operands; the emitter is chosen by the operator.
void read_operands(PDFDocument* doc, PDFContentOp* op, va_list& args) {
    // args is a reference so that each operand read here also moves parse_list forward to the next
    // name. Reading too few or too many would make it take an operand for a name.
    switch (op->op) {
        case PDF_OPT_CM:
            // Matrix operands must be passed as doubles; an integer literal such as 1 in place of
            // 1.0 is undefined behaviour in a variadic call.
            for (double& v : op->u.matrix) v = va_arg(args, double);
            op->emit = emit_matrix;
            break;
        case PDF_OPT_W:
            op->u.values[0] = va_arg(args, int32_t);
            op->emit = emit_integers;
            break;
        case PDF_OPT_RI:
            op->u.values[0] = PDFCStringToIntent(doc, va_arg(args, const char*));
            op->emit = emit_intent;
            break;
        case PDF_OPT_G:
        case PDF_OPT_G_STROKE: op->u.values[0] = va_arg(args, int32_t); op->emit = emit_levels; break;
        case PDF_OPT_RG:
        case PDF_OPT_RG_STROKE:
            for (int i = 0; i < 3; ++i) op->u.values[i] = va_arg(args, int32_t);
            op->emit = emit_levels;
            break;
        case PDF_OPT_OBJ:
            // Only the pointer is stored, so a later change to the item shows up when the step is
            // emitted.
            op->u.pointer = va_arg(args, const void*);
            op->emit = emit_object;
            break;
        case PDF_OPT_CUS:
        case PDF_OPT_PTH:
            op->u.pointer = va_arg(args, const char*);
            op->emit = emit_custom;
            break;
        case PDF_OPT_MOVE:
        case PDF_OPT_LINE:
            for (int i = 0; i < 2; ++i) op->u.values[i] = va_arg(args, int32_t);
            op->emit = emit_integers;
            break;
        case PDF_OPT_RECT:
            for (int i = 0; i < 4; ++i) op->u.values[i] = va_arg(args, int32_t);
            op->emit = emit_integers;
            break;
        default: op->emit = emit_bare; break;  // W, h and the painting operators
    }
}

// Appends the steps of a null-ended list to list (a new one of type when null). The new
// steps join only when the whole list parses, so a failed call changes nothing.
PDFGState* parse_list(PDFDocument* doc, PDFGState* list, ListKind kind, va_list& args) {
    PDFContentOp* first = nullptr;
    PDFContentOp* last = nullptr;
    // Names and operands alternate, and the end is a null pointer in a name's place. "w", 2, "RG",
    // 255, 0, 0, nullptr gives two steps.
    for (const char* name = va_arg(args, const char*); name != nullptr; name = va_arg(args, const char*)) {
        const int code = PDFOperatorToType(doc, name);
        // Parsing cannot resume after an unknown name, because nothing tells how many operands
        // follow it.
        if (!allowed(kind, code)) {
            free_steps(first);
            return nullptr;
        }
        // Zeroed memory leaves next null, which ends the chain at the newest step.
        auto* op = static_cast<PDFContentOp*>(qeng_internal_calloc(1, sizeof(PDFContentOp)));
        if (op == nullptr) {
            free_steps(first);
            PDF_NO_MEMORY(doc, "pdf_page");
            return nullptr;
        }
        op->op = code;
        read_operands(doc, op, args);
        (last != nullptr ? last->next : first) = op;
        last = op;
    }
    // An empty list still yields a new record, without steps, so null from this function means
    // failure.
    if (list == nullptr) {
        list = static_cast<PDFGState*>(qeng_internal_calloc(1, sizeof(PDFGState)));
        if (list == nullptr) {
            free_steps(first);
            PDF_NO_MEMORY(doc, "pdf_page");
            return nullptr;
        }
        list->type = kind == ListKind::path ? int32_t(PDF_OBJ_PATH) : int32_t(PDF_OBJ_GSTATE);
        list->emit = emit_steps;
    }
    // Without this check an empty list would set last to null, and the next append would overwrite
    // first and lose the existing steps.
    if (first != nullptr) {
        (list->last != nullptr ? list->last->next : list->first) = first;
        list->last = last;
    }
    return list;
}

// The content stream text is appended to: /Contents (made when missing), or the last
// stream of a /Contents array; null when the page is not open or /Contents is neither.
PDFObject* content_stream(PDFDocument* doc, int32_t page) {
    PDFObject* dict = open_page(doc, page);
    if (dict == nullptr) return nullptr;
    PDFObject* contents = PDFGetDictEntry(doc, dict, "Contents");
    if (contents == nullptr) {
        PDFObject* stream = PDFCreateStream(doc);
        if (stream == nullptr) return nullptr;
        // PDF requires streams to be indirect objects, so this comes before the dictionary entry
        // is made. Until it succeeds the stream is still freed here.
        if (!PDFMakeObjectIndirect(doc, stream)) {
            PDFFreeObject(doc, stream);
            return nullptr;
        }
        return PDFAddDictEntry(doc, dict, "Contents", stream) ? stream : nullptr;
    }
    // The streams of a /Contents array are read as one sequence, so text added to the last one is
    // drawn after the rest.
    if (contents->type == PDF_OBJ_ARRAY)
        contents = PDFGetArrayObject(doc, contents, PDFGetArrayLength(doc, contents) - 1);
    // A stream already marked as written is refused as well, and the caller then returns 0.
    return contents != nullptr && contents->type == PDF_OBJ_STREAM && !contents->written ? contents : nullptr;
}

int add_content(PDFDocument* doc, int32_t page, std::string_view text) {
    PDFObject* stream = content_stream(doc, page);
    return stream != nullptr ? PDFAppendStream(doc, stream, text.data(), intptr_t(text.size())) : 0;
}

int add_contents(PDFDocument* doc, int32_t page, void* item, bool save, va_list& args) {
    if (open_page(doc, page) == nullptr) return 0;
    OwnedText text;
    // Built apart from the page and appended in one go, so a failure midway cannot leave a q
    // without its Q. The emitters use builders of their own on the same text, and b carries on
    // from wherever they stopped.
    TextBuilder b(&text.t);
    if (save) b.add("    q\n");
    // A list that does not parse is left out; the item is still placed.
    if (PDFGState* state = parse_list(doc, nullptr, ListKind::graphics_state, args)) {
        // The result is held back so that the temporary state is released on both outcomes.
        const int rc = emit_steps(doc, state, &text.t);
        PDFGStateRelease(doc, state);
        if (!rc) return PDF_NO_MEMORY(doc, "pdf_page");
    }
    if (item != nullptr && !emit_item(doc, item, &text.t)) return PDF_NO_MEMORY(doc, "pdf_page");
    if (save) b.add("    Q\n");
    // Covers only what b itself added; emitter failures were caught through their return values
    // above.
    if (!b.ok()) return PDF_NO_MEMORY(doc, "pdf_page");
    // Without q and Q, and with nothing emitted, no buffer was ever allocated; the empty literal
    // stands in for the null pointer.
    return add_content(doc, page, std::string_view(text.t.text != nullptr ? text.t.text : "", text.t.length));
}

// The font counter lives in the handle's page-layer word as its value.
int32_t next_font_number(PDFDocument* doc) {
    // pageState holds a plain integer here and must not be dereferenced. A null word reads as 0,
    // so the first font is named F0.
    return int32_t(reinterpret_cast<intptr_t>(doc->pageState));
}

bool add_name(PDFDocument* doc, PDFObject* dict, const char* key, const char* name) {
    PDFObject* o = PDFCreateName(doc, name);
    // Once added, the name belongs to the dictionary; otherwise it is freed below.
    if (o != nullptr && PDFAddDictEntry(doc, dict, key, o)) return true;
    PDFFreeObject(doc, o);
    return false;
}

}  // namespace
}  // namespace imgforge::pdf

using namespace imgforge;
using namespace imgforge::pdf;

extern "C" {

int PDFOperatorToType(PDFDocument*, const char* name) {
    if (name == nullptr) return PDF_OPT_UNKNOWN;
    for (const OpName& o : op_names)
        if (std::strcmp(o.name, name) == 0) return o.code;
    return PDF_OPT_UNKNOWN;
}

int PDFPageAddContentString(PDFDocument* doc, int32_t page, const char* text) {
    // The text is appended unchanged, so the caller provides any separators and keeps its q and Q
    // balanced.
    return text != nullptr ? add_content(doc, page, text) : 0;
}

int PDFPageAddGSave(PDFDocument* doc, int32_t page) { return add_content(doc, page, "    q\n"); }

int PDFPageAddGRestore(PDFDocument* doc, int32_t page) { return add_content(doc, page, "    Q\n"); }

int PDFPageAddContents(PDFDocument* doc, int32_t page, void* item, ...) {
    va_list args;
    va_start(args, item);
    // With a path as item and "w", 2, nullptr after it, the page receives q, "2 w", the path's
    // steps and Q, in that order.
    const int rc = add_contents(doc, page, item, true, args);
    va_end(args);
    return rc;
}

int PDFPageAddContentsNoGSave(PDFDocument* doc, int32_t page, void* item, ...) {
    va_list args;
    va_start(args, item);
    // With no q and Q around the text, the line width, colours or matrix set here stay in force
    // for content added later.
    const int rc = add_contents(doc, page, item, false, args);
    va_end(args);
    return rc;
}

int PDFAddPgContents(PDFDocument* doc, int32_t page, const double* matrix, const char* name) {
    if (matrix == nullptr || name == nullptr) return 0;
    OwnedText text;
    TextBuilder b(&text.t);
    // An image fills the unit square, so the matrix sets its size and place: 100, 0, 0, 50, 20, 30
    // draws it 100 by 50 with its corner at 20, 30. The q and Q confine that matrix to this image.
    // name is given without its slash and must be a resource name of the page.
    b.add("    q\n       ");
    for (int i = 0; i < 6; ++i) {
        b.add_fixed(matrix[i], 6);
        b.add(" ");
    }
    b.add("cm\n       /");
    b.add(name);
    if (!b.add(" Do\n    Q")) return PDF_NO_MEMORY(doc, "pdf_page");
    return add_content(doc, page, std::string_view(text.t.text, text.t.length));
}

int PDFAddImageToPageContents(PDFDocument* doc, int32_t page, const double* matrix, const char* name) {
    return PDFAddPgContents(doc, page, matrix, name);
}

PDFGState* pdfParseGraphicsState(PDFDocument* doc, PDFGState* state, va_list list) {
    if (state != nullptr && state->type != PDF_OBJ_GSTATE) return nullptr;
    va_list args;
    // Where va_list is an array type, a va_list parameter is really a pointer and cannot bind to
    // the reference parse_list takes. The copy is a true va_list and also leaves the caller's list
    // where it was.
    va_copy(args, list);
    PDFGState* out = parse_list(doc, state, ListKind::graphics_state, args);
    va_end(args);
    return out;
}

PDFGState* PDFGStateCreate(PDFDocument* doc, PDFGState* state, ...) {
    if (state != nullptr && state->type != PDF_OBJ_GSTATE) return nullptr;
    va_list args;
    va_start(args, state);
    // Given a state, this appends to it and returns the same pointer. On failure it returns null
    // while the old state remains the caller's to release, so do not overwrite the only pointer to
    // it with the result.
    PDFGState* out = parse_list(doc, state, ListKind::graphics_state, args);
    va_end(args);
    return out;
}

void PDFGStateRelease(PDFDocument*, PDFGState* state) {
    if (state == nullptr) return;
    free_steps(state->first);
    qeng_internal_free(state);
}

void PDFPathRelease(PDFDocument* doc, PDFPath* path) { PDFGStateRelease(doc, path); }

PDFPath* PDFPathCreate(PDFDocument* doc, intptr_t unused, ...) {
    va_list args;
    // va_start needs a named parameter before the variable ones, and unused serves as that.
    va_start(args, unused);
    PDFPath* out = parse_list(doc, nullptr, ListKind::path, args);
    va_end(args);
    return out;
}

PDFPath* PDFPathAppend(PDFDocument* doc, intptr_t, PDFPath* path, ...) {
    // The type check keeps path steps out of a graphics state, which shares the same record
    // layout.
    if (path == nullptr || path->type != PDF_OBJ_PATH) return nullptr;
    va_list args;
    va_start(args, path);
    PDFPath* out = parse_list(doc, path, ListKind::path, args);
    va_end(args);
    return out;
}

PDFText* PDFTextCreate(PDFDocument* doc, int32_t page, const char* text, const char* fontName,
                       int32_t size, double x, double y, int32_t mode) {
    if (text == nullptr || fontName == nullptr) return nullptr;
    // Each text registers a new font on the page, even for a name used before. Only the resource
    // name is copied from the record, which is freed on return; the font dictionary stays in the
    // document.
    engine_ptr<PDFFont> font{PDFFontCreate(doc, page, fontName)};
    if (!font) return nullptr;
    auto* item = static_cast<PDFText*>(qeng_internal_calloc(1, sizeof(PDFText)));
    if (item == nullptr) return nullptr;
    item->type = PDF_OBJ_TEXT;
    item->emit = emit_text;
    item->text = PDFCreateString(doc, text);
    item->fontName = engine_strdup(fontName);
    item->resourceName = engine_strdup(font->resourceName);
    item->size = size;
    item->x = x;
    item->y = y;
    item->mode = mode;
    // One check covers the three allocations, and PDFTextRelease frees those that succeeded.
    if (item->text == nullptr || item->fontName == nullptr || item->resourceName == nullptr) {
        PDFTextRelease(doc, item);
        PDF_NO_MEMORY(doc, "pdf_page");
        return nullptr;
    }
    return item;
}

void PDFTextRelease(PDFDocument* doc, PDFText* text) {
    if (text == nullptr) return;
    PDFFreeObject(doc, text->text);
    qeng_internal_free(text->fontName);
    qeng_internal_free(text->resourceName);
    qeng_internal_free(text);
}

PDFFont* PDFFontCreate(PDFDocument* doc, int32_t page, const char* baseName) {
    // The length limit bounds the strcpy below to 255 characters and the terminator.
    if (baseName == nullptr || std::strlen(baseName) > 255 || open_page(doc, page) == nullptr)
        return nullptr;
    engine_ptr<PDFFont> font{static_cast<PDFFont*>(qeng_internal_calloc(1, sizeof(PDFFont)))};
    if (!font) {
        PDF_NO_MEMORY(doc, "pdf_page");
        return nullptr;
    }
    font->type = PDF_OBJ_FONT;
    std::strcpy(font->baseName, baseName);
    // The number is only read here and advanced at the end, so a failed creation leaves it free
    // for the next font. With the counter at 3 the font is named F3 and the counter becomes 4.
    const int32_t number = next_font_number(doc);
    font->resourceName[0] = 'F';
    *std::to_chars(font->resourceName + 1, font->resourceName + sizeof font->resourceName - 1, number).ptr = '\0';
    // object_ptr frees the dictionary if one of the steps below fails.
    object_ptr dict{PDFCreateDict(doc), ObjectFree{doc}};
    if (!dict || !add_name(doc, dict.get(), "Type", "Font") || !add_name(doc, dict.get(), "Subtype", "Type1") ||
        !add_name(doc, dict.get(), "Name", font->resourceName) ||
        !add_name(doc, dict.get(), "BaseFont", baseName) || !PDFMakeObjectIndirect(doc, dict.get())) {
        PDF_NO_MEMORY(doc, "pdf_page");
        return nullptr;
    }
    // The record must carry its dictionary before PDFPageAddResources receives it.
    font->dict = dict.release();
    if (!PDFPageAddResources(doc, page, font.get())) return nullptr;
    doc->pageState = reinterpret_cast<void*>(intptr_t(number) + 1);
    return font.release();
}

// Frees the record alone; the dictionary is not touched, so text already on the page keeps its
// font.
void PDFFontRelease(PDFDocument*, PDFFont* font) { qeng_internal_free(font); }

const char* PDFFontGetReference(PDFDocument*, PDFFont* font) {
    // Points into the font record, so it is valid only until PDFFontRelease.
    return font != nullptr ? font->resourceName : nullptr;
}

}  // extern "C"
