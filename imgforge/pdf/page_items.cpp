// Default operator handlers (graphics state, colours, paths, images, forms) and the page
// item extraction over a document's page tree.
//
// Exports PDF_Default_Operator_q, _Q, _cm, _CS, _cs, _RG, _rg, _G, _g, _K, _k, _Do, _m, _l,
// _c, _v, _y, _h, _Paint, PDFExtractFormItems, PDFExtractPageItems, PDFGetPageList.
#include <algorithm>
#include <cstring>
#include <string>
#include <unordered_set>
#include <vector>

#include "core/memory.h"
#include "pdf/content.h"
#include "pdf/errors.h"
#include "pdf/objects.h"
#include "pdf/pages.h"

namespace imgforge::pdf {
namespace {

// The item callback of slot, or of slot 0; null when neither is set.
const PDFCallbackSlot* item_slot(PDFDocument* doc, int slot) {
    // Slot 0 serves as the fallback for each kind without a callback of its own; the record's kind
    // tells such a callback what it received.
    if (doc->callbacks[slot].function != nullptr) return &doc->callbacks[slot];
    if (doc->callbacks[0].function != nullptr) return &doc->callbacks[0];
    return nullptr;
}

// Passes a new record to the callback, which frees it (images: freed here).
int report_item(PDFDocument* doc, PDFContentParser* ctx, const PDFCallbackSlot* s, int kind,
                const char* op, const PDFContentItem& fields) {
    auto* item = static_cast<PDFContentItem*>(qeng_internal_malloc(sizeof(PDFContentItem)));
    if (item == nullptr) return PDF_NO_MEMORY(doc, "pdf_content");
    *item = fields;
    // These three are set after the copy because the copy overwrites the whole record. The state
    // is a snapshot taken when the operator runs, so later operators do not alter it.
    item->kind = kind;
    item->state = ctx->state;
    // Callers pass string literals or text from a static table, so keeping the bare pointer is
    // enough.
    item->op = op;
    const int result = reinterpret_cast<PDFItemCallback>(s->function)(doc, s->userData, item);
    // An image record is gone once the callback returns, so the callback must not keep a pointer
    // to it. Records of other kinds are the callback's to free.
    if (kind == 1) qeng_internal_free(item);
    return result;
}

// Pops n numbers into out[0..n) (the first operand first); false on a failing pop.
bool pop_numbers(PDFDocument* doc, PDFContentParser* ctx, int n, double* out) {
    int ok = 1;
    // Operands leave the stack last first, so the array is filled from its end. For "1 0 0 1 50 20
    // cm" the first pop puts 20 into out[5] and the last puts 1 into out[0].
    for (int i = n - 1; i >= 0; --i) {
        out[i] = PDFPopRealOperand(doc, ctx, &ok);
        if (!ok) return false;
    }
    return true;
}

// Puts m in front of the current matrix, so that new coordinates pass through m first. With a
// current scale of 2 and m = 1 0 0 1 10 5, e becomes 10*2 = 20 and f becomes 5*2 = 10: the shift
// is scaled too.
void concat(PDFGraphicsState& s, const double m[6]) {
    // The old values are copied because the later sums still need them after s.a to s.d have been
    // overwritten.
    const double A = s.a, B = s.b, C = s.c, D = s.d, E = s.e, F = s.f;
    s.a = m[0] * A + m[1] * C;
    s.b = m[0] * B + m[1] * D;
    s.c = m[2] * A + m[3] * C;
    s.d = m[2] * B + m[3] * D;
    s.e = m[4] * A + m[5] * C + E;
    s.f = m[4] * B + m[5] * D + F;
}

// Shared by CS and cs. Device spaces are recognised by name; other names are looked up in the
// colour spaces of the current resources.
int set_space(PDFDocument* doc, PDFContentParser* ctx, bool stroke) {
    int ok = 1;
    engine_ptr<char> name{PDFPopNameOperand(doc, ctx, &ok)};
    if (!ok) return 0;
    PDFColorSpace*& space = stroke ? ctx->state.strokeSpace : ctx->state.fillSpace;
    double* colour = stroke ? ctx->state.stroke : ctx->state.fill;
    const char* n = name.get();
    if (std::strcmp(n, "DeviceRGB") == 0 || std::strcmp(n, "DeviceGray") == 0 ||
        std::strcmp(n, "DeviceCMYK") == 0) {
        // Selecting a device space resets the colour to black. That is all zeros for gray and RGB,
        // but CMYK needs its fourth component, black ink, at 1.
        std::fill(colour, colour + 8, 0.0);
        // Index 6 is the first letter after "Device", which is enough to tell the three names
        // apart here.
        if (n[6] == 'R') space = PDFDeviceRGB;
        else if (n[6] == 'G') space = PDFDeviceGray;
        else space = PDFDeviceCMYK, colour[3] = 1.0;
        return 1;
    }
    PDFObject* value = PDFGetDictEntry(doc, ctx->colorSpaces, n);
    // A name the resources lack leaves no space; only one that exists and fails ends it.
    if (value == nullptr) {
        space = nullptr;
        return 1;
    }
    space = PDFObjectToColorSpace(doc, value);
    return space != nullptr ? 1 : 0;
}

// Sets space and components together, as the short colour operators do. The components are filled
// from the last one down: "0.2 0.4 0.6 rg" stores 0.6 in fill[2] first. The space is already
// changed when a pop fails.
int set_colour(PDFDocument* doc, PDFContentParser* ctx, bool stroke, PDFColorSpace* space,
               int n) {
    (stroke ? ctx->state.strokeSpace : ctx->state.fillSpace) = space;
    double* colour = stroke ? ctx->state.stroke : ctx->state.fill;
    int ok = 1;
    for (int i = n - 1; i >= 0; --i) {
        colour[i] = PDFPopRealOperand(doc, ctx, &ok);
        if (!ok) return 0;
    }
    return 1;
}

// Compares the name as written, with its slash, and accepts a second capitalisation besides the
// standard one.
bool is_type_xobject(PDFDocument* doc, PDFObject* dict) {
    PDFObject* type = PDFGetDictEntry(doc, dict, "Type");
    if (type == nullptr) return true;  // /Type is optional
    return type->type == PDF_OBJ_NAME &&
           (std::strcmp(type->u.text, "/XObject") == 0 || std::strcmp(type->u.text, "/Xobject") == 0);
}

// The guard in PDFExtractFormItems raises this message and the Do handler tests for it, so both
// must keep using this one constant.
constexpr const char* form_loop = "Form XObjects nest too deeply or draw themselves";

// Streams of the forms being parsed, so that a form drawing itself is caught.
thread_local std::vector<PDFObject*> open_forms;

}  // namespace
}  // namespace imgforge::pdf

using namespace imgforge;
using namespace imgforge::pdf;

extern "C" {

int PDF_Default_Operator_q(PDFDocument* doc, void*, PDFContentParser* ctx) {
    return save_state(doc, ctx);
}

int PDF_Default_Operator_Q(PDFDocument* doc, void*, PDFContentParser* ctx) {
    PDFGraphicsState* saved = ctx->saved;
    // Inside a form the chain is cut at the form's own save, so a surplus Q ends up here instead
    // of popping a state of the page.
    if (saved == nullptr)
        return PDF_CONTENT_ERROR(doc, 5, "Content stream popped more states than it pushed!");
    // The copy also brings in the record's link. The chain moves to ctx->saved, and the live
    // state's link is cleared because it is not part of that chain. The record can be freed only
    // after both reads.
    ctx->state = *saved;
    ctx->saved = saved->link;
    ctx->state.link = nullptr;
    qeng_internal_free(saved);
    return 1;
}

int PDF_Default_Operator_cm(PDFDocument* doc, void*, PDFContentParser* ctx) {
    double m[6];
    if (!pop_numbers(doc, ctx, 6, m)) return 0;
    concat(ctx->state, m);
    return 1;
}

int PDF_Default_Operator_CS(PDFDocument* doc, void*, PDFContentParser* ctx) {
    return set_space(doc, ctx, true);
}
int PDF_Default_Operator_cs(PDFDocument* doc, void*, PDFContentParser* ctx) {
    return set_space(doc, ctx, false);
}
int PDF_Default_Operator_RG(PDFDocument* doc, void*, PDFContentParser* ctx) {
    return set_colour(doc, ctx, true, PDFDeviceRGB, 3);
}
int PDF_Default_Operator_rg(PDFDocument* doc, void*, PDFContentParser* ctx) {
    return set_colour(doc, ctx, false, PDFDeviceRGB, 3);
}
int PDF_Default_Operator_G(PDFDocument* doc, void*, PDFContentParser* ctx) {
    return set_colour(doc, ctx, true, PDFDeviceGray, 1);
}
int PDF_Default_Operator_g(PDFDocument* doc, void*, PDFContentParser* ctx) {
    return set_colour(doc, ctx, false, PDFDeviceGray, 1);
}
int PDF_Default_Operator_K(PDFDocument* doc, void*, PDFContentParser* ctx) {
    return set_colour(doc, ctx, true, PDFDeviceCMYK, 4);
}
int PDF_Default_Operator_k(PDFDocument* doc, void*, PDFContentParser* ctx) {
    return set_colour(doc, ctx, false, PDFDeviceCMYK, 4);
}

// Draws a named XObject: an image is reported as one item, while a form has its content parsed so
// that its items are reported one by one. A target that is neither is ignored.
int PDF_Default_Operator_Do(PDFDocument* doc, void*, PDFContentParser* ctx) {
    if (ctx->count == 0)
        return PDF_CONTENT_ERROR(doc, 5, "'Do' operator in content stream missing target");
    int ok = 1;
    engine_ptr<char> name{PDFPopNameOperand(doc, ctx, &ok)};
    if (!ok) return 0;
    // The name is popped before this test so that the operand is consumed even when nobody
    // listens. With neither slot 1 nor slot 0 set, the target is not looked up and forms are not
    // entered.
    const PDFCallbackSlot* slot = item_slot(doc, 1);
    if (slot == nullptr) return 1;
    PDFObject* target = PDFGetDictEntry(doc, ctx->xobjects, name.get());
    if (target == nullptr)
        return PDF_CONTENT_ERROR(doc, 5, "Do operator in content stream names unknown target");
    if (PDFImage* image = PDFStreamToImage(doc, target)) {
        PDFContentItem fields{};
        fields.image = image;
        return report_item(doc, ctx, slot, 1, "Do", fields);
    }
    if (target->type == PDF_OBJ_STREAM) {
        PDFObject* dict = target->u.stream.dict;
        PDFObject* subtype = PDFGetDictEntry(doc, dict, "Subtype");
        if (is_type_xobject(doc, dict) && name_is(doc, subtype, "Form")) {
            // A form's own failure stops the form alone, except for the loop guard.
            if (PDFExtractFormItems(doc, target, ctx) == 0 && doc->error.message == form_loop)
                return 0;
        }
    }
    return 1;
}

// Coordinates are reported as the operands give them, not transformed; the matrix that applies to
// them is in the record's state.
int PDF_Default_Operator_m(PDFDocument* doc, void*, PDFContentParser* ctx) {
    double p[2];
    if (!pop_numbers(doc, ctx, 2, p)) return 0;
    int result = 1;
    if (const PDFCallbackSlot* s = item_slot(doc, 2)) {
        PDFContentItem f{};
        f.x0 = p[0], f.y0 = p[1];
        result = report_item(doc, ctx, s, 2, "m", f);
    }
    // Updated after the report, so the record's state still shows the point before the move. It is
    // updated without a callback as well, because the next l or c starts from it.
    ctx->state.x = p[0], ctx->state.y = p[1];
    return result;
}

int PDF_Default_Operator_l(PDFDocument* doc, void*, PDFContentParser* ctx) {
    double p[2];
    if (!pop_numbers(doc, ctx, 2, p)) return 0;
    int result = 1;
    if (const PDFCallbackSlot* s = item_slot(doc, 3)) {
        PDFContentItem f{};
        // The operator gives only the end point; the start is the current point left by the
        // previous path operator.
        f.x0 = ctx->state.x, f.y0 = ctx->state.y, f.x1 = p[0], f.y1 = p[1];
        result = report_item(doc, ctx, s, 3, "l", f);
    }
    ctx->state.x = p[0], ctx->state.y = p[1];
    return result;
}

}  // extern "C"

namespace {

// c, v and y: pts holds the popped numbers; which control points they are depends on op.
int curve(PDFDocument* doc, PDFContentParser* ctx, const char* op) {
    // c spells out both control points and the end point, six numbers. v and y leave out one
    // control point and take four.
    const int n = op[0] == 'c' ? 6 : 4;
    double p[6];
    if (!pop_numbers(doc, ctx, n, p)) return 0;
    // The record always receives a full curve, whatever the operator. From current point (0,0),
    // "10 20 30 40 v" gives the points (0,0) (0,0) (10,20) (30,40), while y with the same numbers
    // gives (0,0) (10,20) (30,40) (30,40).
    PDFContentItem f{};
    f.x0 = ctx->state.x, f.y0 = ctx->state.y;
    if (op[0] == 'c') {
        f.x1 = p[0], f.y1 = p[1], f.x2 = p[2], f.y2 = p[3], f.x3 = p[4], f.y3 = p[5];
    } else if (op[0] == 'v') {
        // With v the first control point coincides with the current point.
        f.x1 = f.x0, f.y1 = f.y0, f.x2 = p[0], f.y2 = p[1], f.x3 = p[2], f.y3 = p[3];
    } else {
        // With y the second control point coincides with the end point.
        f.x1 = p[0], f.y1 = p[1], f.x2 = p[2], f.y2 = p[3], f.x3 = p[2], f.y3 = p[3];
    }
    int result = 1;
    if (const PDFCallbackSlot* s = item_slot(doc, 4)) result = report_item(doc, ctx, s, 4, op, f);
    // The three forms all leave their end point in x3 and y3, so one update serves them all.
    ctx->state.x = f.x3, ctx->state.y = f.y3;
    return result;
}

}  // namespace

extern "C" {

int PDF_Default_Operator_c(PDFDocument* doc, void*, PDFContentParser* ctx) {
    return curve(doc, ctx, "c");
}
int PDF_Default_Operator_v(PDFDocument* doc, void*, PDFContentParser* ctx) {
    return curve(doc, ctx, "v");
}
int PDF_Default_Operator_y(PDFDocument* doc, void*, PDFContentParser* ctx) {
    return curve(doc, ctx, "y");
}

int PDF_Default_Operator_h(PDFDocument* doc, void*, PDFContentParser* ctx) {
    if (const PDFCallbackSlot* s = item_slot(doc, 5))
        return report_item(doc, ctx, s, 5, "h", PDFContentItem{});
    return 1;
}

// One handler serves all path painting operators; ctx->paintMode says which one was met and is the
// index into the table, so the order of the rows matters. Row 1, for example, is b*: close, stroke
// and fill with the even-odd rule.
int PDF_Default_Operator_Paint(PDFDocument* doc, void*, PDFContentParser* ctx) {
    struct Mode {
        const char* op;
        // The first three are flags. The rule is 0 without a fill, 1 for nonzero winding and 2 for
        // even-odd.
        int close, stroke, fill, rule;
    };
    static constexpr Mode modes[10] = {{"n", 0, 0, 0, 0},  {"b*", 1, 1, 1, 2}, {"b", 1, 1, 1, 1},
                                       {"B*", 0, 1, 1, 2}, {"B", 0, 1, 1, 1},  {"f*", 0, 0, 1, 2},
                                       {"F", 0, 0, 1, 1},  {"f", 0, 0, 1, 1},  {"s", 1, 1, 0, 0},
                                       {"S", 0, 1, 0, 0}};
    // A mode outside the table is treated as n, which paints nothing.
    const int mode = ctx->paintMode >= 0 && ctx->paintMode < 10 ? ctx->paintMode : 0;
    // Reset before the early return, so that the mode is not carried over to a later operator when
    // no callback is set.
    ctx->paintMode = 0;
    const PDFCallbackSlot* s = item_slot(doc, 7);
    if (s == nullptr) return 1;
    PDFContentItem f{};
    f.close = modes[mode].close, f.stroke = modes[mode].stroke;
    f.fillFlag = modes[mode].fill, f.fillRule = modes[mode].rule;
    return report_item(doc, ctx, s, 7, modes[mode].op, f);
}

// Runs a form's content through a parser of its own that starts from the caller's graphics state.
// The form's matrix and clip are applied to that copy, and ctx->state is not written here, so the
// caller carries on with the state it had.
int PDFExtractFormItems(PDFDocument* doc, PDFObject* form, PDFContentParser* ctx) {
    if (doc == nullptr || ctx == nullptr) return 0;
    if (form == nullptr || form->type != PDF_OBJ_STREAM)
        return PDF_CONTENT_ERROR(doc, 6, "Invalid form or no form given to PDFExtractFormItems");
    PDFObject* dict = form->u.stream.dict;
    PDFObject* resources = PDFGetDictEntry(doc, dict, "Resources");
    // A form must bring its own resources; those of the page are not used in their place.
    if (resources == nullptr || resources->type != PDF_OBJ_DICTIONARY)
        return PDF_CONTENT_ERROR(doc, 5, "Invalid or missing resources dictionary for form");
    // Two limits: the depth bounds long chains of different forms, and the list catches a form
    // that is still being parsed, whether it draws itself directly or through another form.
    // Drawing the same form twice in a row is fine, as it leaves the list in between.
    if (ctx->formDepth >= PDF_MAX_FORM_DEPTH ||
        std::find(open_forms.begin(), open_forms.end(), form) != open_forms.end())
        return PDF_CONTENT_ERROR(doc, 5, form_loop);
    std::string bytes;
    const bool have_data = stream_bytes(doc, form, bytes);

    PDFContentParser inner{};
    inner.paintMode = ctx->paintMode;
    inner.saved = ctx->saved;
    inner.state = ctx->state;
    inner.xobjects = PDFGetDictEntry(doc, resources, "XObject");
    inner.colorSpaces = PDFGetDictEntry(doc, resources, "ColorSpace");
    inner.userValue = reinterpret_cast<void*>(intptr_t(-1));
    inner.formDepth = ctx->formDepth + 1;
    // The save is pushed on the inner parser's chain only; ctx->saved still points to the outer
    // record. The new record, kept as mark, is the boundary for the cleanup below.
    if (!save_state(doc, &inner)) return 0;
    PDFGraphicsState* const outer_saved = ctx->saved;
    PDFGraphicsState* const mark = inner.saved;

    double box[4] = {0, 0, 0, 0};
    PDFObject* bbox = PDFGetDictEntry(doc, dict, "BBox");
    // Entries that are missing or not numbers stay 0.
    for (int i = 0; i < 4; ++i) {
        PDFObject* v = PDFGetArrayObject(doc, bbox, i);
        if (v != nullptr && v->type == PDF_OBJ_INTEGER) box[i] = v->u.integer;
        else if (v != nullptr && v->type == PDF_OBJ_REAL) box[i] = v->u.real;
    }
    PDFObject* matrix = PDFGetDictEntry(doc, dict, "Matrix");
    if (matrix != nullptr && matrix->type == PDF_OBJ_ARRAY) {
        // Starting from the identity means that a missing or non-numeric entry leaves its
        // coefficient neutral.
        double m[6] = {1, 0, 0, 1, 0, 0};
        for (int i = 0; i < 6; ++i) {
            PDFObject* v = PDFGetArrayObject(doc, matrix, i);
            if (v != nullptr && v->type == PDF_OBJ_INTEGER) m[i] = v->u.integer;
            else if (v != nullptr && v->type == PDF_OBJ_REAL) m[i] = v->u.real;
        }
        // Must come before the box is transformed, because /BBox is given in the form's own
        // coordinates.
        concat(inner.state, m);
    }
    // All four corners: under a flip or a rotation two of them are not the extremes.
    const PDFGraphicsState& s = inner.state;
    double x0 = 0, y0 = 0, x1 = 0, y1 = 0;
    // Bit 0 of k picks the x side and bit 1 the y side, so k = 0 to 3 visits the four corners. For
    // a box 0 0 10 20 under the quarter turn 0 1 -1 0 0 0, X is -y and Y is x, which gives X from
    // -20 to 0 and Y from 0 to 10.
    for (int k = 0; k < 4; ++k) {
        const double x = box[k & 1 ? 2 : 0], y = box[k & 2 ? 3 : 1];
        const double X = s.a * x + s.c * y + s.e, Y = s.b * x + s.d * y + s.f;
        // The first corner seeds all four extremes. Without that, the initial zeros would pull the
        // origin into a box that lies away from it.
        if (k == 0 || X < x0) x0 = X;
        if (k == 0 || X > x1) x1 = X;
        if (k == 0 || Y < y0) y0 = Y;
        if (k == 0 || Y > y1) y1 = Y;
    }
    // The clip is kept as an upright rectangle, so a rotated form box is represented by its
    // bounds. Without an earlier clip the box is taken as it is.
    if (!inner.state.clipSet) {
        inner.state.clipX0 = x0, inner.state.clipY0 = y0;
        inner.state.clipX1 = x1, inner.state.clipY1 = y1;
        inner.state.clipSet = 1;
    } else {
        // Otherwise the two are intersected: a clip from 0 to 100 and a box from 50 to 200 leave
        // 50 to 100. If they do not overlap, the lower edge ends up above the upper one; nothing
        // here reorders them.
        inner.state.clipX0 = std::max(inner.state.clipX0, x0);
        inner.state.clipY0 = std::max(inner.state.clipY0, y0);
        inner.state.clipX1 = std::min(inner.state.clipX1, x1);
        inner.state.clipY1 = std::min(inner.state.clipY1, y1);
    }

    int result = 0;
    if (!have_data) {
        PDF_CONTENT_ERROR(doc, 5, "Missing or invalid content stream for page");
    } else {
        // Listed only while its content is parsed; the matching pop follows directly, whatever the
        // result.
        open_forms.push_back(form);
        MemorySource src(bytes.data(), intptr_t(bytes.size()));
        const ByteSource* list[1] = {&src};
        // A Q that would reach the states saved outside the form ends the form: the
        // chain is cut below the form's own save while it runs.
        mark->link = nullptr;
        result = parse_buffers(doc, &inner, list, 1);
        open_forms.pop_back();
    }
    // Unwind to the form's own save (unbalanced q inside the form), then restore it.
    while (inner.saved != nullptr && inner.saved != mark) {
        PDFGraphicsState* next = inner.saved->link;
        qeng_internal_free(inner.saved);
        inner.saved = next;
    }
    // Frees the form's own save only if it is still on the chain, so a record that a Q has
    // released is not freed again.
    if (inner.saved == mark) {
        qeng_internal_free(mark);
    }
    // Operands the content left unused are still on the inner stack and have to be released along
    // with the token buffer, since this parser ends here.
    inner.saved = nullptr;
    while (inner.count > 0) PDFPopOperandStack(doc, &inner, nullptr);
    qeng_internal_free(inner.token.text);
    ctx->saved = outer_saved;
    return result;
}

// Parses a page's content from a fresh graphics state and reports its items through the document's
// callbacks. The page needs a resources dictionary and at least one readable content stream.
int PDFExtractPageItems(PDFDocument* doc, void* user, PDFObject* page) {
    if (doc == nullptr) return 0;
    if (page == nullptr || page->type != PDF_OBJ_DICTIONARY)
        return PDF_CONTENT_ERROR(doc, 6, "Invalid page or no page given to PDFExtractPageItems");
    PDFObject* resources = PDFGetDictEntry(doc, page, "Resources");
    if (resources == nullptr || resources->type != PDF_OBJ_DICTIONARY)
        return PDF_CONTENT_ERROR(doc, 5, "Invalid or missing resources dictionary for page");
    PDFObject* contents = PDFGetDictEntry(doc, page, "Contents");
    std::vector<std::string> data;
    if (contents != nullptr && contents->type == PDF_OBJ_STREAM) {
        data.emplace_back();
        if (!stream_bytes(doc, contents, data.back()))
            return PDF_CONTENT_ERROR(doc, 5, "Missing or invalid content stream for page");
    } else if (contents != nullptr && contents->type == PDF_OBJ_ARRAY) {
        PDFArrayNode* cursor = nullptr;
        for (PDFObject* e = PDFGetFirstArrayEntry(doc, contents, &cursor); cursor != nullptr;
             e = PDFGetNextArrayEntry(doc, contents, &cursor)) {
            std::string bytes;
            // In an array, a part that cannot be read is skipped and the rest is still parsed; a
            // single stream that cannot be read fails the page.
            if (stream_bytes(doc, e, bytes)) data.push_back(std::move(bytes));
        }
    } else {
        return PDF_CONTENT_ERROR(doc, 5, "Missing or invalid content stream for page");
    }
    // Reached with no data only for an array that is empty or has no readable part, because the
    // single stream case has added its entry by now.
    if (data.empty()) return PDF_CONTENT_ERROR(doc, 5, "Invalid content stream");
    std::vector<MemorySource> sources;
    std::vector<const ByteSource*> list;
    // list stores addresses of the elements in sources, so the vector must not grow beyond this
    // reservation and move them.
    sources.reserve(data.size());
    for (auto& d : data) {
        sources.emplace_back(d.data(), intptr_t(d.size()));
        list.push_back(&sources.back());
    }
    PDFContentParser ctx{};
    // A page starts from the initial state, unlike a form, which inherits the state of its caller.
    PDFInitGraphicsState(&ctx.state);
    ctx.userValue = user;
    ctx.xobjects = PDFGetDictEntry(doc, resources, "XObject");
    ctx.colorSpaces = PDFGetDictEntry(doc, resources, "ColorSpace");
    const int result = parse_buffers(doc, &ctx, list.data(), int32_t(list.size()));
    // Runs after failure as well as success, because a parse that stopped early can leave saved
    // states and operands behind.
    PDFClearContentParser(doc, &ctx);
    return result;
}

// Returns the pages in document order in a new array that the caller must free. The number stored
// can be smaller than /Count, so the caller has to go by count. It is written only on success.
PDFObject** PDFGetPageList(PDFDocument* doc, int32_t* count) {
    if (doc == nullptr) return nullptr;
    PDFObject* root = PDFGetDictEntry(doc, doc->catalog, "Pages");
    if (root == nullptr || root->type != PDF_OBJ_DICTIONARY) {
        PDF_CONTENT_ERROR(doc, 5, "Cannot find the root of the page tree");
        return nullptr;
    }
    PDFObject* total = PDFGetDictEntry(doc, root, "Count");
    if (total == nullptr || total->type != PDF_OBJ_INTEGER) {
        PDF_CONTENT_ERROR(doc, 5, "The root of the page tree does not specify a page count");
        return nullptr;
    }
    if (total->u.integer <= 0) {
        PDF_NO_MEMORY(doc, "pdf_content");
        return nullptr;
    }
    // One entry per object at most: a /Count larger than the file cannot hold is not met.
    const int32_t objects = doc->table != nullptr ? doc->table->count : 1;
    // A /Count of 1000000 in a document with 12 objects gives room for 12. The lower bound of 1
    // keeps the allocation from having size zero.
    const int32_t room = std::max<int32_t>(1, std::min(total->u.integer, objects));
    auto** pages = static_cast<PDFObject**>(qeng_internal_calloc(std::size_t(room), sizeof(PDFObject*)));
    if (pages == nullptr) {
        PDF_NO_MEMORY(doc, "pdf_content");
        return nullptr;
    }
    int32_t stored = 0;
    // Holds the /Pages nodes only. A page listed twice is stored twice, as long as there is room.
    std::unordered_set<PDFObject*> visited{root};
    std::vector<std::pair<PDFObject*, PDFArrayNode*>> stack;  // node, cursor into its /Kids
    bool ok = true;
    // Opens a node: pushes its /Kids with a cursor and returns the first child. From then on kid
    // is the entry that the cursor on top of the stack stands on, and the two must be advanced
    // together.
    auto enter = [&](PDFObject* node) {
        PDFArrayNode* cursor = nullptr;
        PDFObject* kids = PDFGetDictEntry(doc, node, "Kids");
        PDFObject* first = PDFGetFirstArrayEntry(doc, kids, &cursor);
        stack.push_back({kids, cursor});
        return first;
    };
    PDFObject* kid = enter(root);
    // Ends when the array is full, even if the tree has more pages, so the store below cannot run
    // past room.
    while (ok && stored < room && !stack.empty()) {
        if (stack.back().second == nullptr) {
            stack.pop_back();
            // The parent's cursor stayed on the finished node while its children were visited, so
            // it has to move on before the next turn.
            if (!stack.empty()) kid = PDFGetNextArrayEntry(doc, stack.back().first, &stack.back().second);
            continue;
        }
        PDFObject* type = PDFGetDictEntry(doc, kid, "Type");
        const bool is_pages = name_is(doc, type, "Pages");
        const bool is_page = name_is(doc, type, "Page");
        // Stricter than find_page: a child without a /Type of Page or Pages ends the whole listing
        // instead of being passed over.
        if (!is_pages && !is_page) {
            PDF_CONTENT_ERROR(doc, 5, "Object in page tree is neither page nor pages.");
            ok = false;
            break;
        }
        // insert fails for a node seen before, so a node reachable by two paths is reported in the
        // same way as a true cycle.
        if (is_pages && !visited.insert(kid).second) {
            PDF_CONTENT_ERROR(doc, 5, "Cycle in page tree");
            ok = false;
            break;
        }
        if (is_pages) {
            kid = enter(kid);
            continue;
        }
        pages[stored++] = kid;
        kid = PDFGetNextArrayEntry(doc, stack.back().first, &stack.back().second);
    }
    // All or nothing: pages gathered before an error are dropped, so a caller does not mistake a
    // partial list for the document.
    if (!ok) {
        qeng_internal_free(pages);
        return nullptr;
    }
    if (count != nullptr) *count = stored;
    return pages;
}

}  // extern "C"
