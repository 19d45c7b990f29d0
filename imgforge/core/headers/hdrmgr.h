// Header managers inside the engine: the built-in method sets that fill rows 0 to 5 of the
// manager table, and the shared steps of the generic header structure.
#pragma once

#include "qeng_hdrmgr.h"

namespace imgforge::hdrmgr {

// Copies the common fields of from into to (rest excluded) and gives to a deep copy of
// from's rest. False when the copy of rest could not be made (to->rest stays null).
bool copy_common(QEngHeaderStruct& to, const QEngHeaderStruct& from);

}  // namespace imgforge::hdrmgr

namespace imgforge::hdrfmt {

// Method sets of the built-in formats.
extern const QEHdrMethods internal21_methods;
extern const QEHdrMethods internal20_methods;
extern const QEHdrMethods pixelstream_methods;
extern const QEHdrMethods info_methods;
extern const QEHdrMethods imageext_methods;
extern const QEHdrMethods pixr_methods;

}  // namespace imgforge::hdrfmt
