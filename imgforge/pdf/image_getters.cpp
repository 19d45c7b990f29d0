// Image dictionary getters and colour-space codes: plain reads of an image XObject's keys.
//
// Exports PDFGetImageWidth, PDFGetImageHeight, PDFGetImageBits, PDFGetImageColorspace,
// PDFGetMapBase, PDFImageGetDecode, PDFGetImageColorMatrix, PDFGetImageGamma,
// PDFGetImageSeps, PDFGetIndexSeps, PDFGetICCAltColorspace, PDFGetICCInfo,
// PDFGetImageMask, PDFIsMaskedImage, PDFImageIsImageMask, PDFGetImageJBIG2Globals,
// PDFCSpaceToString, PDFStringToCSpace.
#include <cstring>

#include "core/memory.h"
#include "pdf/objects.h"

namespace imgforge::pdf {
namespace {

// Answers questions about an image from its dictionary, keeping no state of its own between calls.
// A getter fetches a key through entry, tests the object's type before touching its value, and
// reports a missing or mistyped key as -1 or null, with a few defaults. Colour spaces are reduced
// to integer codes: a name, or the first element of an array, is looked up in this table, and its
// index is the code. The order of the names must therefore agree with the PDF_CS_ constants the
// codes are compared with. Indexed spaces have two views, the image's own space and the base found
// by target.
constexpr const char* family_names[] = {"DeviceGray", "DeviceRGB", "DeviceCMYK", "CalGray",
                                        "CalRGB",     "Lab",       "ICCBased",   "Indexed",
                                        "Pattern",    "Separation", "DeviceN"};

PDFObject* entry(PDFDocument* doc, PDFObject* image, const char* key) {
    return PDFGetDictEntry(doc, dict_of(image), key);
}

// Accepts null, so callers can test the result of a lookup directly and read the union only after
// this has returned true.
bool is_type(const PDFObject* obj, int type) { return obj != nullptr && obj->type == type; }

bool is_number(const PDFObject* obj) {
    return is_type(obj, PDF_OBJ_INTEGER) || is_type(obj, PDF_OBJ_REAL);
}

// The caller must have checked is_number first: anything that is not an integer is read as a real.
double number(const PDFObject* obj) {
    return obj->type == PDF_OBJ_INTEGER ? double(obj->u.integer) : obj->u.real;
}

// The code of a family name object; -1 for anything else.
int name_code(PDFDocument* doc, PDFObject* name) {
    if (!is_type(name, PDF_OBJ_NAME)) return -1;
    // The C string is a temporary of this call, released on return; only the code leaves the
    // function.
    engine_ptr<char> text{PDFStringToCString(doc, name)};
    return text ? PDFStringToCSpace(doc, text.get()) : -1;
}

// The family code of a colour space: a name, or an array's first element.
int family_code(PDFDocument* doc, PDFObject* space) {
    // [/ICCBased stream] and the bare name /DeviceRGB both resolve here; an array whose first
    // element is not a name gives -1.
    if (is_type(space, PDF_OBJ_ARRAY)) return name_code(doc, PDFGetArrayObject(doc, space, 0));
    return name_code(doc, space);
}

// Only a boolean true counts. A missing key or a value of another type means an ordinary image.
bool is_image_mask(PDFDocument* doc, PDFObject* image) {
    const PDFObject* v = entry(doc, image, "ImageMask");
    return is_type(v, PDF_OBJ_BOOLEAN) && v->u.boolean == 1;
}

// The name of the image's colour space, the base of an Indexed array, or another array.
PDFObject* target(PDFDocument* doc, PDFObject* image) {
    PDFObject* space = entry(doc, image, "ColorSpace");
    // A bare name has no base to look into and is returned as it is, as is a missing colour space.
    if (!is_type(space, PDF_OBJ_ARRAY)) return space;
    PDFObject* first = PDFGetArrayObject(doc, space, 0);
    if (is_type(first, PDF_OBJ_NAME)) {
        engine_ptr<char> text{PDFStringToCString(doc, first)};
        // For [/Indexed /DeviceCMYK 255 table] the result is /DeviceCMYK, while [/CalRGB dict]
        // falls through and is returned whole.
        if (text && equal_ignoring_case(text.get(), "Indexed"))
            return PDFGetArrayObject(doc, space, 1);
    }
    return space;
}

// The ICC profile stream of an [/ICCBased stream] array, or null.
PDFObject* profile_of(PDFDocument* doc, PDFObject* space) {
    if (!is_type(space, PDF_OBJ_ARRAY) || family_code(doc, space) != PDF_CS_ICC_BASED)
        return nullptr;
    PDFObject* profile = PDFGetArrayObject(doc, space, 1);
    return is_type(profile, PDF_OBJ_STREAM) ? profile : nullptr;
}

// Takes the component count from the profile's /N; -1 when that is not an integer.
int32_t profile_components(PDFDocument* doc, PDFObject* space) {
    const PDFObject* n = entry(doc, profile_of(doc, space), "N");
    return is_type(n, PDF_OBJ_INTEGER) ? n->u.integer : -1;
}

// Gives the samples per pixel for a family code; space is consulted only for ICCBased, whose count
// varies by profile. An Indexed pixel is one table index, so it counts 1 whatever its base.
// Pattern, Separation and DeviceN end in the default and give -1.
int32_t components(PDFDocument* doc, int code, PDFObject* space) {
    switch (code) {
        case PDF_CS_DEVICE_GRAY:
        case PDF_CS_CAL_GRAY:
        case PDF_CS_INDEXED:
        case PDF_CS_STENCIL_MASK: return 1;
        case PDF_CS_DEVICE_RGB:
        case PDF_CS_CAL_RGB:
        case PDF_CS_LAB: return 3;
        case PDF_CS_DEVICE_CMYK: return 4;
        case PDF_CS_ICC_BASED: return profile_components(doc, space);
        default: return -1;
    }
}

// The dictionary that is the second element of the /ColorSpace array, or null.
PDFObject* space_dict(PDFDocument* doc, PDFObject* space) {
    if (!is_type(space, PDF_OBJ_ARRAY)) return nullptr;
    PDFObject* d = PDFGetArrayObject(doc, space, 1);
    return is_type(d, PDF_OBJ_DICTIONARY) ? d : nullptr;
}

// A number stored as a real is not converted; it gives -1 like a missing key.
int32_t integer_entry(PDFDocument* doc, PDFObject* image, const char* key) {
    const PDFObject* v = entry(doc, image, key);
    return is_type(v, PDF_OBJ_INTEGER) ? v->u.integer : -1;
}

}  // namespace
}  // namespace imgforge::pdf

using namespace imgforge;
using namespace imgforge::pdf;

extern "C" {

int32_t PDFGetImageWidth(PDFDocument* doc, PDFObject* image) {
    return integer_entry(doc, image, "Width");
}

int32_t PDFGetImageHeight(PDFDocument* doc, PDFObject* image) {
    return integer_entry(doc, image, "Height");
}

int32_t PDFGetImageBits(PDFDocument* doc, PDFObject* image) {
    const PDFObject* v = entry(doc, image, "BitsPerComponent");
    // An explicit integer wins even for an image mask. The mask test only supplies the 1 bit that
    // a mask may leave unstated.
    if (is_type(v, PDF_OBJ_INTEGER)) return v->u.integer;
    return is_image_mask(doc, image) ? 1 : -1;
}

int PDFGetImageColorspace(PDFDocument* doc, PDFObject* image) {
    PDFObject* space = entry(doc, image, "ColorSpace");
    // A stencil mask normally has no /ColorSpace, so its code comes from /ImageMask. When the key
    // is present, it decides alone.
    if (space == nullptr) return is_image_mask(doc, image) ? PDF_CS_STENCIL_MASK : -1;
    return family_code(doc, space);
}

int PDFGetMapBase(PDFDocument* doc, PDFObject* image) {
    PDFObject* space = entry(doc, image, "ColorSpace");
    if (!is_type(space, PDF_OBJ_ARRAY)) return -1;
    // The second element may itself be an array: [/Indexed [/ICCBased stream] 255 table] gives the
    // ICCBased code. In [/ICCBased stream] that element is a stream, which gives -1.
    return family_code(doc, PDFGetArrayObject(doc, space, 1));
}

// The caller supplies room for PDF_DECODE_MAX doubles. The result is 0 only when an output pointer
// is null; a missing or overlong array still returns 1 with a count of 0.
int PDFImageGetDecode(PDFDocument* doc, PDFObject* image, double* values, int32_t* count) {
    if (values == nullptr || count == nullptr) return 0;
    *count = 0;
    PDFObject* decode = entry(doc, image, "Decode");
    // This length test is what bounds the writes below, since the loop has no limit of its own.
    if (PDFGetArrayLength(doc, decode) > PDF_DECODE_MAX) return 1;
    PDFArrayNode* cursor = nullptr;
    // The cursor, not the entry, ends the walk, so a null entry does not cut it short. Entries
    // that are not numbers are skipped and the rest close up: [1 0] stores 1.0 and 0.0 with a
    // count of 2.
    for (PDFObject* v = PDFGetFirstArrayEntry(doc, decode, &cursor); cursor != nullptr;
         v = PDFGetNextArrayEntry(doc, decode, &cursor))
        if (is_number(v)) values[(*count)++] = number(v);
    return 1;
}

// On success the caller owns the returned buffer, which comes from qeng_internal_malloc. count may
// be null; otherwise it is 0 on every null return.
double* PDFGetImageColorMatrix(PDFDocument* doc, PDFObject* image, int32_t* count) {
    if (count != nullptr) *count = 0;
    PDFObject* matrix =
        PDFGetDictEntry(doc, space_dict(doc, entry(doc, image, "ColorSpace")), "Matrix");
    const int32_t n = PDFGetArrayLength(doc, matrix);
    if (n < 1) return nullptr;
    // Sized for the whole array, 9 entries taking 72 bytes, so the numbers kept can never outrun
    // it even if some entries are skipped.
    auto* values = static_cast<double*>(qeng_internal_malloc(std::size_t(n) * sizeof(double)));
    if (values == nullptr) return nullptr;
    int32_t k = 0;
    PDFArrayNode* cursor = nullptr;
    for (PDFObject* v = PDFGetFirstArrayEntry(doc, matrix, &cursor); cursor != nullptr;
         v = PDFGetNextArrayEntry(doc, matrix, &cursor))
        if (is_number(v)) values[k++] = number(v);
    // An array without a single number is treated like a missing matrix, so a non-null result
    // holds at least one value.
    if (k == 0) {
        qeng_internal_free(values);
        return nullptr;
    }
    if (count != nullptr) *count = k;
    return values;
}

// Returns -1.0 when there is no colour space to ask, and 1.0, a linear response, when there is one
// but it states no usable gamma.
double PDFGetImageGamma(PDFDocument* doc, PDFObject* image) {
    if (PDFGetImageColorspace(doc, image) == PDF_CS_ICC_BASED) return 1.0;
    PDFObject* t = target(doc, image);
    if (t == nullptr || t->type == PDF_OBJ_NULL) return -1.0;
    PDFObject* gamma = PDFGetDictEntry(doc, space_dict(doc, t), "Gamma");
    // CalRGB keeps one gamma for each component, and the first stands for all: [2.2 2.0 1.8] gives
    // 2.2.
    if (is_type(gamma, PDF_OBJ_ARRAY)) gamma = PDFGetArrayObject(doc, gamma, 0);
    return is_number(gamma) ? number(gamma) : 1.0;
}

// Counts samples in the image's own space, so an Indexed image gives 1; PDFGetIndexSeps gives the
// count of its base instead, such as 4 over DeviceCMYK.
int32_t PDFGetImageSeps(PDFDocument* doc, PDFObject* image) {
    return components(doc, PDFGetImageColorspace(doc, image), entry(doc, image, "ColorSpace"));
}

int32_t PDFGetIndexSeps(PDFDocument* doc, PDFObject* image) {
    // Without an Indexed array target returns the space itself. A stencil mask with no /ColorSpace
    // gives -1 here but 1 from PDFGetImageSeps.
    PDFObject* t = target(doc, image);
    return components(doc, family_code(doc, t), t);
}

int PDFGetICCAltColorspace(PDFDocument* doc, PDFObject* image) {
    PDFObject* t = target(doc, image);
    if (!is_type(t, PDF_OBJ_ARRAY)) return -1;
    PDFObject* profile = profile_of(doc, t);
    if (profile == nullptr) return -1;
    // A stated /Alternate is final: if its family is not recognised the result is -1, and /N is
    // not tried.
    if (PDFObject* alternate = entry(doc, profile, "Alternate"))
        return family_code(doc, alternate);
    // Without an /Alternate the component count picks the device space, so a profile with /N 3 is
    // reported as DeviceRGB.
    switch (profile_components(doc, t)) {
        case 1: return PDF_CS_DEVICE_GRAY;
        case 3: return PDF_CS_DEVICE_RGB;
        case 4: return PDF_CS_DEVICE_CMYK;
        default: return -1;
    }
}

PDFObject* PDFGetICCInfo(PDFDocument* doc, PDFObject* image) {
    return dict_of(profile_of(doc, target(doc, image)));
}

PDFObject* PDFGetImageMask(PDFDocument* doc, PDFObject* image) {
    PDFObject* mask = entry(doc, image, "Mask");
    // An array here is a colour-key range, not a mask image, so it is hidden from callers
    // expecting an object to render. PDFIsMaskedImage still reports 1 for it.
    return is_type(mask, PDF_OBJ_ARRAY) ? nullptr : mask;
}

int PDFIsMaskedImage(PDFDocument* doc, PDFObject* image) {
    return entry(doc, image, "Mask") != nullptr;
}

int PDFImageIsImageMask(PDFDocument* doc, PDFObject* image) { return is_image_mask(doc, image); }

// Finds the shared symbol stream for a JBIG2 image; null is also the answer when the image simply
// has none.
PDFObject* PDFGetImageJBIG2Globals(PDFDocument* doc, PDFObject* image) {
    PDFObject* filter = entry(doc, image, "Filter");
    PDFObject* parms = entry(doc, image, "DecodeParms");
    if (is_type(filter, PDF_OBJ_ARRAY)) {
        if (!is_type(parms, PDF_OBJ_ARRAY)) return nullptr;
        PDFObject* found = nullptr;
        PDFArrayNode *f_at = nullptr, *p_at = nullptr;
        PDFObject* f = PDFGetFirstArrayEntry(doc, filter, &f_at);
        PDFObject* p = PDFGetFirstArrayEntry(doc, parms, &p_at);
        // Filters and parameters pair up by position, so both cursors advance together and the
        // shorter array ends the search. With [/FlateDecode /JBIG2Decode] and [null dict], the
        // second step picks dict.
        for (; f_at != nullptr && p_at != nullptr;
             f = PDFGetNextArrayEntry(doc, filter, &f_at), p = PDFGetNextArrayEntry(doc, parms, &p_at))
            if (name_is(doc, f, "JBIG2Decode")) {
                found = p;
                break;
            }
        parms = found;
    } else if (!is_type(filter, PDF_OBJ_NAME)) {
        return nullptr;
    }
    // Also catches a filter array without JBIG2Decode, where found stayed null.
    if (!is_type(parms, PDF_OBJ_DICTIONARY)) return nullptr;
    PDFObject* globals = PDFGetDictEntry(doc, parms, "JBIG2Globals");
    return is_type(globals, PDF_OBJ_STREAM) ? globals : nullptr;
}

char* PDFCSpaceToString(PDFDocument*, int code) {
    // The caller receives its own copy, not a pointer into the table; codes outside 0 to 10 give
    // null.
    return code >= 0 && code <= 10 ? engine_strdup(family_names[code]) : nullptr;
}

int PDFStringToCSpace(PDFDocument*, const char* name) {
    if (name == nullptr) return -1;
    for (int code = 0; code <= 10; ++code)
        if (std::strcmp(name, family_names[code]) == 0) return code;
    return -1;
}

}  // extern "C"
