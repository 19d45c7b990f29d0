// Calibration of image colour spaces: white point, matrix, gamma and range keys, shared
// ICC profiles, and the colour spaces of engine colour codes.
//
// Exports PDFSetImageWhitePoint, PDFSetImageMatrix, PDFSetGrayImageGamma,
// PDFSetImageGamma, PDFSetImageRange, PDFAddICCProfile, PDFAppendICCData, PDFSetICCInfo,
// PDFImageSetQEColorSpace.
#include "core/memory.h"
#include "pdf/objects.h"
#include "pdf/image.h"
#include "pdf/pages.h"
#include "qeng_colorenc.h"
#include "qeng_colormap.h"
#include "qeng_pdffile.h"

namespace imgforge::pdf {
namespace {

// The colour-space target: the /ColorSpace value, or the base of an Indexed array.
PDFObject* target_of(PDFDocument* doc, PDFObject* image) {
    PDFObject* space = PDFGetDictEntry(doc, dict_of(image), "ColorSpace");
    // An Indexed array is [/Indexed base hival lookup], so element 1 is the space that carries the
    // calibration.
    return is_indexed_array(doc, space) ? PDFGetArrayObject(doc, space, 1) : space;
}

// The calibration dictionary of the target: the target array's second element. Names
// (Device spaces) and the null base of an Indexed space not yet set have none.
PDFObject* calibration_dict(PDFDocument* doc, PDFObject* image) {
    PDFObject* target = target_of(doc, image);
    if (target == nullptr || target->type != PDF_OBJ_ARRAY) return nullptr;
    PDFObject* dict = PDFGetArrayObject(doc, target, 1);
    // The type check also turns away ICCBased spaces, whose second element is a profile stream.
    return dict != nullptr && dict->type == PDF_OBJ_DICTIONARY ? dict : nullptr;
}

// Shared by the setters that write an array of numbers. The dictionary is looked up first, so
// nothing is created when the space has none; set_image_key takes a dictionary as readily as a
// stream.
int set_reals(PDFDocument* doc, PDFObject* image, const char* key, const double* values,
              int32_t n) {
    PDFObject* dict = calibration_dict(doc, image);
    if (dict == nullptr) return 0;
    return set_image_key(doc, dict, key, PDFCreateRealArray(doc, values, n));
}

// The ICCBased target array, or null.
PDFObject* icc_target(PDFDocument* doc, PDFObject* image) {
    PDFObject* target = target_of(doc, image);
    return first_name_is(doc, target, "ICCBased") ? target : nullptr;
}

// Null until PDFAddICCProfile has put a stream into the array, so that call must come before data
// or information is added.
PDFObject* icc_profile(PDFDocument* doc, PDFObject* image) {
    PDFObject* profile = PDFGetArrayObject(doc, icc_target(doc, image), 1);
    return profile != nullptr && profile->type == PDF_OBJ_STREAM ? profile : nullptr;
}

// What one engine colour code needs in the file. A null pointer means that the key is not written;
// the others point at the constant tables below, so a copy of the record stays valid.
struct Calibration {
    int pdf_code;       // PDFSetImageColorSpace code
    // Compared with the colormap's channel count before a lookup table is written.
    int components;     // of the space, for an Indexed base
    const double* matrix;
    const double* gamma;
    const double* range;
};

// The terms run X, Y, Z for red, then green, then blue, as the Matrix key expects. The three Y
// terms, 0.252939, 0.684458 and 0.062603, add up to 1, the luminance of white.
constexpr double rgb_linear_matrix[9] = {0.46868,  0.252939, 0.022318, 0.356609, 0.684458,
                                         0.109283, 0.138621, 0.062603, 0.693104};
constexpr double srgb_matrix[9] = {0.41238, 0.21262, 0.01934, 0.35757, 0.71514,
                                   0.11921, 0.18045, 0.07215, 0.95051};
constexpr double srgb_gamma[3] = {2.4, 2.4, 2.4};
// Lowest and highest a, then lowest and highest b.
constexpr double lab_range[4] = {-127, 127, -127, 127};

// The PDF space of an engine colour code; pdf_code -1 for codes without one.
Calibration calibration_of(QEngColor code) {
    switch (code) {
        case QENG_COLOR_GRAY_LINEAR: return {PDF_CS_CAL_GRAY, 1, nullptr, nullptr, nullptr};
        // No Gamma is given for the linear spaces, because PDF takes a missing one as 1.
        case QENG_COLOR_RGB_LINEAR: return {PDF_CS_CAL_RGB, 3, rgb_linear_matrix, nullptr, nullptr};
        case QENG_COLOR_CIELAB: return {PDF_CS_LAB, 3, nullptr, nullptr, lab_range};
        case QENG_COLOR_CMYK_LINEAR: return {PDF_CS_DEVICE_CMYK, 4, nullptr, nullptr, nullptr};
        case QENG_COLOR_SRGB: return {PDF_CS_CAL_RGB, 3, srgb_matrix, srgb_gamma, nullptr};
        default: return {-1, 0, nullptr, nullptr, nullptr};
    }
}

// Fills the calibration dictionary that PDFSetImageColorSpace created, so it must run after that
// call. The first failure stops it, and keys already written stay.
int write_calibration(PDFDocument* doc, PDFObject* stream, QEngColor code, const Calibration& c) {
    // DeviceCMYK is a bare name with no dictionary to fill, so there is nothing to do and that
    // counts as success.
    if (c.pdf_code == PDF_CS_DEVICE_CMYK) return 1;
    engine_ptr<QEngWhitePoint> white{QEngAssignWhitePoint(code, nullptr)};
    // WhitePoint is the one key that CalGray, CalRGB and Lab all require, so it is written for
    // each of them, while the other keys depend on the table.
    if (!white || !PDFSetImageWhitePoint(doc, stream, white->X, white->Y, white->Z)) return 0;
    if (c.matrix != nullptr &&
        !set_reals(doc, stream, "Matrix", c.matrix, 9))
        return 0;
    if (c.gamma != nullptr && !set_reals(doc, stream, "Gamma", c.gamma, 3)) return 0;
    if (c.range != nullptr && !set_reals(doc, stream, "Range", c.range, 4)) return 0;
    return 1;
}

}  // namespace
}  // namespace imgforge::pdf

using namespace imgforge;
using namespace imgforge::pdf;

extern "C" {

// Needs a CalGray, CalRGB or Lab space, directly or as an Indexed base; with a Device or ICCBased
// one it returns 0 and changes nothing. The Matrix, Gamma and Range setters follow the same rule.
int PDFSetImageWhitePoint(PDFDocument* doc, PDFObject* image, double x, double y, double z) {
    const double values[3] = {x, y, z};
    return set_reals(doc, image, "WhitePoint", values, 3);
}

int PDFSetImageMatrix(PDFDocument* doc, PDFObject* image, double m0, double m1, double m2,
                      double m3, double m4, double m5, double m6, double m7, double m8) {
    const double values[9] = {m0, m1, m2, m3, m4, m5, m6, m7, m8};
    return set_reals(doc, image, "Matrix", values, 9);
}

int PDFSetGrayImageGamma(PDFDocument* doc, PDFObject* image, double g) {
    PDFObject* dict = calibration_dict(doc, image);
    if (dict == nullptr) return 0;
    // CalGray takes a single number here, where CalRGB takes an array of three, so set_reals does
    // not fit.
    return set_image_key(doc, dict, "Gamma", PDFCreateReal(doc, g));
}

int PDFSetImageGamma(PDFDocument* doc, PDFObject* image, double r, double g, double b) {
    const double values[3] = {r, g, b};
    return set_reals(doc, image, "Gamma", values, 3);
}

int PDFSetImageRange(PDFDocument* doc, PDFObject* image, double a, double b, double c,
                     double d) {
    const double values[4] = {a, b, c, d};
    return set_reals(doc, image, "Range", values, 4);
}

// Puts a profile stream into the ICCBased array. The two numbers work both ways: with -1 in
// either, or a null pointer, a new stream is made and its numbers are written back. An image that
// then passes those numbers on, say 12 and 0, shares that stream.
int PDFAddICCProfile(PDFDocument* doc, PDFObject* image, int32_t* objNum, int32_t* generation) {
    PDFObject* target = icc_target(doc, image);
    if (target == nullptr) return 0;
    PDFObject* profile = nullptr;
    const bool shared = objNum != nullptr && generation != nullptr && *objNum != -1 &&
                        *generation != -1;
    if (shared) {
        PDFObject** holder = PDFFindIndirectObject(doc, *objNum, *generation);
        profile = holder != nullptr ? PDFLoadObject(doc, *holder) : nullptr;
        // Checked before the array is touched, so a wrong number leaves the colour space as it
        // was.
        if (profile == nullptr || profile->type != PDF_OBJ_STREAM) return 0;
    } else {
        profile = PDFCreateStream(doc);
        if (profile == nullptr) return 0;
        // Done before the stream enters the array, since its object number is what other images
        // use to share it.
        if (!PDFMakeObjectIndirect(doc, profile)) {
            PDFFreeObject(doc, profile);
            return 0;
        }
    }
    // A second profile would make the array malformed: the new one takes the place.
    const bool ok = PDFGetArrayLength(doc, target) >= 2
                        ? PDFModifyArrayObject(doc, target, 1, profile)
                        : PDFAddArrayObject(doc, target, profile);
    if (!ok) return 0;
    // The record parsed from the array describes the old profile.
    qeng_internal_free(target->attached);
    target->attached = nullptr;
    if (!shared) {
        if (objNum != nullptr) *objNum = profile->objNum;
        if (generation != nullptr) *generation = profile->generation;
    }
    return 1;
}

// Adds to what the profile already holds, so a large profile can be passed in several pieces. On a
// shared profile the bytes show up for every image that refers to it.
int PDFAppendICCData(PDFDocument* doc, PDFObject* image, const void* bytes, intptr_t count) {
    PDFObject* profile = icc_profile(doc, image);
    return profile != nullptr ? PDFAppendStream(doc, profile, bytes, count) : 0;
}

int PDFSetICCInfo(PDFDocument* doc, PDFObject* image, int alternate, int32_t components) {
    PDFObject* profile = icc_profile(doc, image);
    // The component count is tested before either key is written, so a refused call changes
    // nothing.
    if (profile == nullptr || components < 1 || components > 4) return 0;
    engine_ptr<char> name{PDFCSpaceToString(doc, alternate)};
    return set_image_key(doc, profile, "N", PDFCreateInteger(doc, components)) &&
           set_image_key(doc, profile, "Alternate", PDFCreateName(doc, name ? name.get() : ""));
}

// Gives the image the PDF space that matches an engine colour code, or for QENG_COLOR_BUILD_MAP an
// Indexed space made from the colormap. The checks come before the first change, but a failure in
// a later step can leave part of the new space in the stream.
int PDFImageSetQEColorSpace(PDFDocument* doc, PDFImage* item, int32_t code,
                            const QEngColormap* colormap) {
    if (item == nullptr || item->type != PDF_OBJ_PAGE_IMAGE) return 0;
    int entries = 0, channels = 0;
    const char* model = nullptr;
    const int32_t* values = nullptr;
    const bool indexed = code == QENG_COLOR_BUILD_MAP;
    if (indexed) {
        if (!QEngGetColormapData(colormap, &entries, &channels, nullptr, &model, &values,
                                 nullptr) || values == nullptr)
            return 0;
        // From here on code stands for the colours inside the map, so the base space and white
        // point follow them. A map without a model name is taken as linear RGB.
        code = model != nullptr ? QEngStr2Clr(model) : QENG_COLOR_RGB_LINEAR;
    }
    const Calibration c = calibration_of(code);
    if (c.pdf_code < 0) return 0;
    // A lookup of other entries than the base has would not describe the image.
    if (indexed && (channels != c.components || entries < 1 || entries > 256)) return 0;
    PDFObject* space = PDFGetDictEntry(doc, dict_of(item->stream), "ColorSpace");
    // PDFSetImageColorSpace makes the same test, but only after the map would have been added;
    // testing here leaves the stream untouched.
    if (space != nullptr && !is_indexed_array(doc, space)) return 0;
    // The map goes in first, and PDFSetImageColorSpace then finds an Indexed array and replaces
    // its base, whether that was null or a copy of an earlier space.
    if (indexed && !PDFAddImageMap(doc, item->stream, entries, channels, values)) return 0;
    if (!PDFSetImageColorSpace(doc, item->page, item->stream, c.pdf_code) ||
        !write_calibration(doc, item->stream, code, c))
        return 0;
    // The item is updated only when every step has succeeded. For an indexed image this is the
    // base's code and not PDF_CS_INDEXED.
    item->colorSpace = c.pdf_code;
    return 1;
}

}  // extern "C"
