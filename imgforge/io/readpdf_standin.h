// Declarations of the stand-in for the image layer's list and lookup (readpdf_standin.cpp).
#pragma once

#include "qeng_pdf.h"

extern "C" PDFObjectList* PDFFindImages(PDFDocument* doc);
extern "C" PDFObject* PDFGetImage(PDFDocument* doc, int32_t number, int32_t generation);
