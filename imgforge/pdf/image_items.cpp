// Image items of pages being written, image data and masks.
//
// Exports PDFAddImage, PDFAppendImageData, PDFAppendPrecompressedImageData,
// PDFAddImageMask, PDFImageCreate, PDFImageGetStream, PDFImageSetColorSpace,
// PDFImageSetMask.
#include <cstring>

#include "core/memory.h"
#include "pdf/objects.h"
#include "pdf/image.h"
#include "pdf/pages.h"
#include "qeng_pdffile.h"

namespace imgforge::pdf {
namespace {

// Connects image streams to the pages being written. An image item ties a page, a resource name
// and a stream together; PDFImageCreate makes it, registers it in the page's resources and leaves
// the stream as its owner. Later calls take the item, check its type tag and act on its stream,
// while the plain-object calls work on a stream directly. Names are copied into a fixed array in
// the item, so longer ones are refused before any copy.
constexpr std::size_t max_name_chars = sizeof(PDFImage::name) - 1;

// Reads the leading type tag, so the pointer must be null or point to readable memory that begins
// with one.
bool is_item(const PDFImage* item) { return item != nullptr && item->type == PDF_OBJ_PAGE_IMAGE; }

// Installed as the item's appendRaw, so a holder of the item can add data without knowing its
// stream; append_coded is the counterpart for bytes already compressed.
int append_raw(PDFDocument* doc, PDFImage* item, const uint8_t* bytes, intptr_t count) {
    return PDFAppendStream(doc, item->stream, bytes, count);
}

int append_coded(PDFDocument* doc, PDFImage* item, const uint8_t* bytes, intptr_t count) {
    return PDFAppendPrecompressedStream(doc, item->stream, bytes, count);
}

}  // namespace
}  // namespace imgforge::pdf

using namespace imgforge;
using namespace imgforge::pdf;

extern "C" {

int PDFAddImage(PDFDocument* doc, const char* name, PDFObject* image, int32_t page) {
    if (name == nullptr || image == nullptr || std::strlen(name) > max_name_chars) return 0;
    // The resources entry of an item is the one of a name and a stream.
    PDFImage item{};
    item.type = PDF_OBJ_PAGE_IMAGE;
    std::strcpy(item.name, name);
    item.stream = image;
    // The item lives on this stack frame, so the page code must take what it needs during the call
    // and not keep the address.
    return PDFPageAddResources(doc, page, &item);
}

int PDFAppendImageData(PDFDocument* doc, PDFObject* image, const void* bytes, intptr_t count) {
    return PDFAppendStream(doc, image, bytes, count);
}

int PDFAppendPrecompressedImageData(PDFDocument* doc, PDFObject* image, const void* bytes,
                                    intptr_t count) {
    return PDFAppendPrecompressedStream(doc, image, bytes, count);
}

// Accepts a stencil stream or a colour-key array. The image's own /Mask is set last, so a failure
// in preparing the mask leaves the image without a reference to it.
int PDFAddImageMask(PDFDocument* doc, PDFObject* image, PDFObject* mask) {
    if (dict_of(image) == nullptr || mask == nullptr) return 0;
    if (mask->type == PDF_OBJ_STREAM) {
        // A mask stream is referred to, so it must be numbered.
        if (is_direct(mask) && !PDFMakeObjectIndirect(doc, mask)) return 0;
        // The mask stream itself is marked as a stencil, not the image that uses it.
        if (!set_image_key(doc, mask, "ImageMask", PDFCreateBool(doc, 1))) return 0;
    } else if (mask->type != PDF_OBJ_ARRAY) {
        return 0;
    }
    if (!PDFModifyDictEntry(doc, dict_of(image), "Mask", mask)) return 0;
    return 1;
}

PDFImage* PDFImageCreate(PDFDocument* doc, int32_t page, const char* name, int32_t width,
                         int32_t height, int32_t bits) {
    // The length test protects the strcpy below. Unlike PDFAddImage, an empty name is refused as
    // well.
    if (name == nullptr || name[0] == '\0' || std::strlen(name) > max_name_chars) return nullptr;
    if (open_page(doc, page) == nullptr) return nullptr;
    PDFObject* stream = PDFCreateImage(doc);
    if (stream == nullptr) return nullptr;
    // Zeroed memory gives the fields not set below, such as stencil and colorSpace, a defined
    // start.
    auto* item = static_cast<PDFImage*>(qeng_internal_calloc(1, sizeof(PDFImage)));
    if (item == nullptr) return nullptr;
    item->type = PDF_OBJ_PAGE_IMAGE;
    item->emit = emit_image;
    item->page = page;
    std::strcpy(item->name, name);
    item->width = width;
    item->height = height;
    item->bitsPerComponent = bits;
    item->stream = stream;
    item->appendRaw = append_raw;
    item->appendCoded = append_coded;
    // The stream owns the item from here on: it is freed with the stream.
    stream->attached = item;
    // On failure the item must not be freed here, because the stream's attached pointer still
    // refers to it.
    if (!PDFSetImageBitDepth(doc, stream, bits) ||
        !PDFSetImageHeightWidth(doc, stream, width, height) ||
        !PDFPageAddResources(doc, page, item))
        return nullptr;
    return item;
}

// The stream stays the item's; the null result covers both a null pointer and a wrong type tag.
PDFObject* PDFImageGetStream(PDFDocument*, PDFImage* item) {
    return is_item(item) ? item->stream : nullptr;
}

int PDFImageSetColorSpace(PDFDocument* doc, PDFImage* item, int code) {
    if (!is_item(item) || !PDFSetImageColorSpace(doc, item->page, item->stream, code)) return 0;
    // Recorded only after the stream accepted the colour space, so the item and the dictionary
    // agree.
    item->colorSpace = code;
    return 1;
}

// A null mask turns the item itself into a stencil; otherwise mask is another image item or a
// colour-key array. A plain stream object is refused, since a mask image is expected as an item.
int PDFImageSetMask(PDFDocument* doc, PDFImage* item, void* mask) {
    if (!is_item(item)) return 0;
    if (mask == nullptr) {
        // PDF allows only one bit per component in an image mask.
        if (item->bitsPerComponent != 1) return 0;
        if (!set_image_key(doc, item->stream, "ImageMask", PDFCreateBool(doc, 1))) return 0;
        item->stencil = 1;
        return 1;
    }
    // Items and objects both begin with their type.
    int32_t type = 0;
    // Copies just the tag, because the real type behind the void pointer is unknown until it has
    // been read.
    std::memcpy(&type, mask, sizeof type);
    if (type == PDF_OBJ_PAGE_IMAGE)
        return PDFAddImageMask(doc, item->stream, static_cast<PDFImage*>(mask)->stream);
    if (type == PDF_OBJ_ARRAY) return PDFAddImageMask(doc, item->stream, static_cast<PDFObject*>(mask));
    return 0;
}

}  // extern "C"
