// Image XObjects: creating image streams and their keys, and the PDFImage items of
// images read from a file.
//
// Exports PDFStreamToImage, PDFGetImageColorSpaceStruct, PDFGetImageMap, PDFCreateImage,
// PDFSetImageHeightWidth, PDFSetImageBitDepth, PDFSetImageDecode, PDFSetImageColorSpace,
// PDFAddImageMap.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

#include "core/memory.h"
#include "pdf/objects.h"
#include "pdf/image.h"
#include "pdf/pages.h"

namespace imgforge::pdf {

// Appends the drawing operator to the content text; 0 when the name is too long or memory runs
// out, with the text unchanged.
int emit_image(PDFDocument*, void* item, PDFContentText* text) {
    const auto* image = static_cast<const PDFImage*>(item);
    char line[160];
    const int n = std::snprintf(line, sizeof line, "      /%s Do\n", image->name);
    // snprintf returns the length it wanted, so a result of 160 or more means the line was cut.
    // The fixed parts take 11 characters, which leaves room for a name of up to 148.
    if (n < 0 || std::size_t(n) >= sizeof line) return 0;
    // One byte more than the new length, for the terminating null that length itself does not
    // count.
    const std::size_t need = text->length + std::size_t(n) + 1;
    if (need > text->capacity) {
        // Doubling keeps the number of reallocations low over many appends. With capacity 1000,
        // length 995 and a line of 15, need is 1011 and the new capacity 2256.
        const std::size_t capacity = std::max<std::size_t>(need, text->capacity * 2 + 256);
        auto* grown = static_cast<char*>(qeng_internal_realloc(text->text, capacity));
        if (grown == nullptr) return 0;
        // Stored only once the reallocation has succeeded; on failure the old buffer is still
        // valid and still belongs to text.
        text->text = grown;
        text->capacity = capacity;
    }
    std::memcpy(text->text + text->length, line, std::size_t(n) + 1);
    text->length += std::size_t(n);
    return 1;
}

// Takes over value in either outcome. A null value is an ordinary failure, so callers can pass the
// result of a PDFCreate call without checking it first.
int set_image_key(PDFDocument* doc, PDFObject* image, const char* key, PDFObject* value) {
    PDFObject* dict = dict_of(image);
    if (dict == nullptr || value == nullptr) {
        PDFFreeObject(doc, value);
        return 0;
    }
    if (!PDFModifyDictEntry(doc, dict, key, value)) {
        // Only a direct value is released here; an indirect one has its own object number and can
        // be referred to from elsewhere.
        if (is_direct(value)) PDFFreeObject(doc, value);
        return 0;
    }
    return 1;
}

// A null, a bare name or an array starting with something else gives false, so callers may pass a
// ColorSpace entry without checking it.
bool first_name_is(PDFDocument* doc, PDFObject* array, const char* family) {
    if (array == nullptr || array->type != PDF_OBJ_ARRAY) return false;
    PDFObject* first = PDFGetArrayObject(doc, array, 0);
    if (first == nullptr || first->type != PDF_OBJ_NAME) return false;
    engine_ptr<char> text{PDFStringToCString(doc, first)};
    return text && equal_ignoring_case(text.get(), family);
}

bool is_indexed_array(PDFDocument* doc, PDFObject* space) {
    return first_name_is(doc, space, "Indexed");
}

namespace {

// The colour-space value of a code 0-6, or null.
PDFObject* space_value(PDFDocument* doc, int code) {
    // The position is the code, so the order must not change: 1 is DeviceRGB and 5 is Lab.
    static constexpr const char* names[] = {"DeviceGray", "DeviceRGB", "DeviceCMYK", "CalGray",
                                            "CalRGB",     "Lab",       "ICCBased"};
    if (code < 0 || code > 6) return nullptr;
    // Device spaces are written as bare names; the other families are arrays that start with the
    // name.
    if (code <= 2) return PDFCreateName(doc, names[code]);
    PDFObject* array = PDFCreateArray(doc);
    PDFObject* name = PDFCreateName(doc, names[code]);
    if (array == nullptr || name == nullptr || !PDFAddArrayObject(doc, array, name)) {
        // The array has not taken the name on this path, so the two are released separately.
        PDFFreeObject(doc, name);
        PDFFreeObject(doc, array);
        return nullptr;
    }
    // ICCBased is returned with its name alone. PDFAddICCProfile later appends the profile stream
    // as the second element.
    if (code == 6) return array;
    // CalGray, CalRGB and Lab get an empty dictionary as second element, which the calibration
    // setters fill in afterwards.
    PDFObject* dict = PDFCreateDict(doc);
    if (dict == nullptr || !PDFAddArrayObject(doc, array, dict)) {
        PDFFreeObject(doc, dict);
        PDFFreeObject(doc, array);
        return nullptr;
    }
    return array;
}

}  // namespace
}  // namespace imgforge::pdf

using namespace imgforge;
using namespace imgforge::pdf;

extern "C" {

// Gives the image item of a stream, building it on the first call and keeping it in the stream's
// attached field, so that later calls return the same item. Null for anything that is not an image
// XObject.
PDFImage* PDFStreamToImage(PDFDocument* doc, PDFObject* stream) {
    if (stream == nullptr || stream->type != PDF_OBJ_STREAM) return nullptr;
    if (stream->attached != nullptr) {
        auto* cached = static_cast<PDFImage*>(stream->attached);
        // The attached field can hold a record of another kind; that one is not handed out as an
        // image.
        return cached->type == PDF_OBJ_PAGE_IMAGE ? cached : nullptr;
    }
    PDFObject* dict = stream->u.stream.dict;
    PDFObject* type = PDFGetDictEntry(doc, dict, "Type");
    // A missing Type is accepted, but one that is present must match in either spelling. Subtype,
    // by contrast, is required.
    if (type != nullptr && !name_is(doc, type, "XObject") && !name_is(doc, type, "Xobject"))
        return nullptr;
    if (!name_is(doc, PDFGetDictEntry(doc, dict, "Subtype"), "Image")) return nullptr;
    PDFImage* image = static_cast<PDFImage*>(qeng_internal_calloc(1, sizeof(PDFImage)));
    if (image == nullptr) return nullptr;
    image->type = PDF_OBJ_PAGE_IMAGE;
    image->objNum = stream->objNum;
    image->generation = stream->generation;
    image->emit = emit_image;
    image->page = -1;
    image->width = PDFGetImageWidth(doc, stream);
    image->height = PDFGetImageHeight(doc, stream);
    image->bitsPerComponent = PDFGetImageBits(doc, stream);
    image->colorSpace = PDFGetImageColorspace(doc, stream);
    image->colorSpaceRecord = PDFGetImageColorSpaceStruct(doc, stream);
    image->stream = stream;
    image->jbig2Globals = PDFGetImageJBIG2Globals(doc, stream);
    // Attached only after all fields are filled, so no early return leaves a half-built item on
    // the stream.
    stream->attached = image;
    return image;
}

PDFColorSpace* PDFGetImageColorSpaceStruct(PDFDocument* doc, PDFObject* image) {
    PDFObject* space = PDFGetDictEntry(doc, dict_of(image), "ColorSpace");
    return space != nullptr ? PDFObjectToColorSpace(doc, space) : nullptr;
}

// Returns a copy of the lookup table widened to 32-bit values, which the caller must free. On
// null, entries tells some cases apart: it becomes -1 for an array space that is not Indexed, and
// stays untouched when there is no array or when a later step fails.
int32_t* PDFGetImageMap(PDFDocument* doc, PDFObject* image, int32_t* entries) {
    PDFObject* space = PDFGetDictEntry(doc, dict_of(image), "ColorSpace");
    if (space == nullptr || space->type != PDF_OBJ_ARRAY) return nullptr;
    if (!is_indexed_array(doc, space)) {
        if (entries != nullptr) *entries = -1;
        return nullptr;
    }
    PDFColorSpace* cs = PDFArrayToColorSpace(doc, space);
    if (cs == nullptr || cs->family != PDF_CS_INDEXED || cs->lookupLength < 1) return nullptr;
    auto* values = static_cast<int32_t*>(
        qeng_internal_malloc(std::size_t(cs->lookupLength) * sizeof(int32_t)));
    if (values == nullptr) return nullptr;
    for (int32_t i = 0; i < cs->lookupLength; ++i) values[i] = cs->lookup[i];
    // This counts colours and not the values copied: hival 255 gives 256, while an RGB table of
    // that size holds 768 values.
    if (entries != nullptr) *entries = cs->hival + 1;
    return values;
}

PDFObject* PDFCreateImage(PDFDocument* doc) {
    PDFObject* stream = PDFCreateStream(doc);
    if (stream == nullptr) return nullptr;
    PDFObject* type = PDFCreateName(doc, "XObject");
    PDFObject* subtype = PDFCreateName(doc, "Image");
    // Each later step runs only while ok holds, so after a failure the flag tells which objects
    // the dictionary has already taken.
    bool ok = type != nullptr && PDFAddDictEntry(doc, stream->u.stream.dict, "Type", type);
    if (!ok) PDFFreeObject(doc, type);
    ok = ok && subtype != nullptr && PDFAddDictEntry(doc, stream->u.stream.dict, "Subtype", subtype);
    if (!ok || !PDFMakeObjectIndirect(doc, stream)) {
        // With ok still true, only the last step failed and subtype already belongs to the
        // stream's dictionary; freeing it here too would release it twice.
        if (!ok) PDFFreeObject(doc, subtype);
        PDFFreeObject(doc, stream);
        return nullptr;
    }
    return stream;
}

int PDFSetImageHeightWidth(PDFDocument* doc, PDFObject* image, int32_t width, int32_t height) {
    // Width goes first, and Height is not even created if that fails. If only Height fails, the
    // new Width stays in the dictionary.
    return set_image_key(doc, image, "Width", PDFCreateInteger(doc, width)) &&
           set_image_key(doc, image, "Height", PDFCreateInteger(doc, height));
}

int PDFSetImageBitDepth(PDFDocument* doc, PDFObject* image, int32_t bits) {
    return set_image_key(doc, image, "BitsPerComponent", PDFCreateInteger(doc, bits));
}

int PDFSetImageDecode(PDFDocument* doc, PDFObject* image, int32_t a, int32_t b) {
    const int32_t values[2] = {a, b};
    return set_image_key(doc, image, "Decode", PDFCreateIntegerArray(doc, values, 2));
}

// Sets the space of an image that has none, or the base of an Indexed one. Any other existing
// space is refused with 0 and left as it is.
int PDFSetImageColorSpace(PDFDocument* doc, int32_t, PDFObject* image, int code) {
    PDFObject* dict = dict_of(image);
    if (dict == nullptr || code < 0 || code > 6) return 0;
    PDFObject* current = PDFGetDictEntry(doc, dict, "ColorSpace");
    if (current != nullptr && !is_indexed_array(doc, current)) return 0;
    PDFObject* value = space_value(doc, code);
    if (value == nullptr) return 0;
    if (current == nullptr) return set_image_key(doc, image, "ColorSpace", value);
    // Element 1 of an Indexed array is its base, so [/Indexed null 255 lookup] with code 1 becomes
    // [/Indexed /DeviceRGB 255 lookup].
    if (!PDFModifyArrayObject(doc, current, 1, value)) {
        PDFFreeObject(doc, value);
        return 0;
    }
    // The record cached for the old base no longer describes the array.
    qeng_internal_free(current->attached);
    // Left set, the pointer would refer to freed memory.
    current->attached = nullptr;
    return 1;
}

// Builds [/Indexed base hival lookup] and makes it the image's ColorSpace. The space set before
// becomes the base; without one a null holds the place until PDFSetImageColorSpace fills it.
int PDFAddImageMap(PDFDocument* doc, PDFObject* image, int32_t entries, int32_t components,
                   const int32_t* values) {
    PDFObject* dict = dict_of(image);
    if (dict == nullptr || entries < 1 || entries > 256 || components < 1 || components > 4 ||
        values == nullptr)
        return 0;
    PDFObject* current = PDFGetDictEntry(doc, dict, "ColorSpace");
    PDFObject* array = PDFCreateArray(doc);
    if (array == nullptr) return 0;
    // The limits above keep the product at 1024 or less, so it cannot overflow.
    std::string bytes(std::size_t(entries * components), '\0');
    // Only the low eight bits of a value are kept: 255 stays 255, and 300 would be stored as 44.
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = char(values[i] & 0xFF);
    // A copy is needed because the last step replaces the ColorSpace entry that current belongs
    // to.
    PDFObject* base = current != nullptr ? PDFCopyObject(doc, current) : PDFCreateNull(doc);
    PDFObject* lookup = PDFCreateStream(doc);
    bool ok = PDFAddArrayObject(doc, array, PDFCreateName(doc, "Indexed")) && base != nullptr &&
              PDFAddArrayObject(doc, array, base);
    if (!ok) PDFFreeObject(doc, base);
    // The array stores the highest index and not the count, so 256 entries are written as 255.
    ok = ok && PDFAddArrayObject(doc, array, PDFCreateInteger(doc, entries - 1));
    // The lookup becomes indirect last, once its bytes and Length are in place; until then a
    // failure can still free it as a plain object.
    ok = ok && lookup != nullptr && lookup->u.stream.data != nullptr &&
         QEngSBAppend(lookup->u.stream.data, bytes.data(), intptr_t(bytes.size())) ==
             intptr_t(bytes.size()) &&
         PDFModifyDictEntry(doc, lookup->u.stream.dict, "Length",
                            PDFCreateInteger(doc, int32_t(bytes.size()))) &&
         PDFMakeObjectIndirect(doc, lookup);
    if (!ok) {
        PDFFreeObject(doc, lookup);
        PDFFreeObject(doc, array);
        return 0;
    }
    // The lookup is an indirect object by now, so a failure here frees the array alone.
    if (!PDFAddArrayObject(doc, array, lookup)) {
        PDFFreeObject(doc, array);
        return 0;
    }
    return set_image_key(doc, image, "ColorSpace", array);
}

}  // extern "C"
