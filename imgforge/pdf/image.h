// Private helpers of the image layer shared by its families (streams, items, calibration).
#pragma once

#include "qeng_pdf.h"

namespace imgforge::pdf {

// The emit hook of image items: "      /<name> Do\n".
int emit_image(PDFDocument* doc, void* item, PDFContentText* text);

// Sets key of a stream's or dictionary's dictionary to value, replacing an entry already
// there; value is freed on failure. 1, or 0.
int set_image_key(PDFDocument* doc, PDFObject* image, const char* key, PDFObject* value);

// array is an array whose first element is a name equal to family, ignoring case.
bool first_name_is(PDFDocument* doc, PDFObject* array, const char* family);
bool is_indexed_array(PDFDocument* doc, PDFObject* space);

}  // namespace imgforge::pdf
