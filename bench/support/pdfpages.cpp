/*
 * Turns a packed bilevel page into a new PDF page: a MediaBox, an image stream listed in the
 * page's Resources, and a content stream that draws it.
 */
#include "pdfpages.h"

#include <string>

namespace benchsupport {

PDFObject* add_bilevel_pdf_page(PDFDocument* d, const BilevelPage& p, int32_t* page_number) {
    const int32_t n = PDFAddPage(d);
    *page_number = n;
    PDFObject* pg = *PDFFindIndirectObject(d, n, 0);
    // Integer division drops the fraction of a point: 2480 x 3508 pixels give 595 x 841 points,
    // not 595.2 x 841.92.
    const int32_t w = p.width * 72 / 300, h = p.height * 72 / 300;
    PDFAddDictEntry(d, pg, "MediaBox", PDFCreateRectangle(d, 0, 0, w, h));
    PDFObject* img = PDFCreateStream(d);
    PDFObject* dict = img->u.stream.dict;
    PDFAddDictEntry(d, dict, "Type", PDFCreateName(d, "XObject"));
    PDFAddDictEntry(d, dict, "Subtype", PDFCreateName(d, "Image"));
    PDFAddDictEntry(d, dict, "Width", PDFCreateInteger(d, p.width));
    PDFAddDictEntry(d, dict, "Height", PDFCreateInteger(d, p.height));
    PDFAddDictEntry(d, dict, "ColorSpace", PDFCreateName(d, "DeviceGray"));
    PDFAddDictEntry(d, dict, "BitsPerComponent", PDFCreateInteger(d, 1));
    PDFAppendStream(d, img, p.bits.data(), intptr_t(p.bits.size()));
    // PDF requires streams to be indirect objects, so this comes before the dictionary takes the
    // image.
    PDFMakeObjectIndirect(d, img);
    PDFObject* xobj = PDFCreateDict(d);
    PDFAddDictEntry(d, xobj, "Im0", img);
    PDFAddDictEntry(d, PDFGetDictEntry(d, pg, "Resources"), "XObject", xobj);
    // An image XObject fills the unit square, so cm scales it by w and h to cover the MediaBox.
    const std::string text = "q " + std::to_string(w) + " 0 0 " + std::to_string(h) + " 0 0 cm /Im0 Do Q\n";
    PDFObject* content = PDFCreateStream(d);
    PDFAppendStream(d, content, text.data(), intptr_t(text.size()));
    PDFMakeObjectIndirect(d, content);
    PDFAddDictEntry(d, pg, "Contents", content);
    return img;
}

}  // namespace benchsupport
