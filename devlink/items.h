// Stored items: the file routines of the item operations and the resolution of an item
// reference to a path under the filing folder.
#ifndef DEVLINK_ITEMS_H
#define DEVLINK_ITEMS_H

#include <string>

#include "devlink.h"

namespace devlink {

// Moves existing to replacement keeping its attributes (masked with 0x21A7) and its
// creation time; false when any step fails.
bool SimpleReplaceFile(const WCHAR* existing, const WCHAR* replacement);
// The first ".qtp" file of the image's folder into out (260 units); out is left as it is
// when there is none. True when one was found.
bool SearchForTemplate(const WCHAR* image, WCHAR* out);
// Widens bottom-up 1-bit rows (first pixel in the top bit) into 24-bit rows, both padded to
// 4 bytes: a set bit becomes white, a clear one leaves the (zeroed) pixel black. False,
// nothing written, when a size is not positive or either buffer is too small.
bool GetDataIn24BPPFormat(const uint8_t* src, size_t src_bytes, uint32_t width, uint8_t* dst, size_t dst_bytes,
                          uint32_t height);
// A thumbnail file's bitmap as 24-bit rows (bottom-up, padded to 4 bytes): 1-bit rows
// widened with set bits white, 4- and 8-bit rows through their palette, 24-bit rows as they
// are. The header is checked against the file (E_FAIL: not a BMP of those depths without
// compression, sizes not positive, rows or palette outside the file). *bytes is the
// buffer's capacity: 0 asks only for *bytes and info (eleven words, null allowed); too
// small gives the needed count and 0x8007007A with nothing written.
HRESULT ThumbnailRows(const uint8_t* file, size_t size, uint8_t* buffer, uint32_t* bytes, int32_t* info);
// scan01.pdf gives scan01_pdf.tmb; false when the name would not fit 260 units.
bool MakeThumbnailName(const std::u16string& image, std::u16string* out);
// 72 -> 6, 100 -> 0, 150 -> 5, 200 -> 1, 400 -> 3, 600 -> 4, any other -> 2 (300 dpi's).
int32_t ResolutionToCode(int32_t dpi);

// Joins root, a backslash and ref into *path. A reference is components separated by
// backslashes, one leading backslash allowed (a file in the root's top folder); an empty
// component, ".", "..", a drive or stream (":"), a "/" or a UNC start gives E_INVALIDARG, as
// does a path of 260 units or more. With within non-empty the reference must start with
// that component (a user's folder), else E_ACCESSDENIED. Lexical only: no filesystem look.
HRESULT JoinItemReference(const std::u16string& root, const WCHAR* ref, const std::u16string& within,
                          std::u16string* path);

}  // namespace devlink

#endif
