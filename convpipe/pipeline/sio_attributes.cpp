// Rendition attribute sets: building, defaults, validation and the layered TIFF
// resolution rule.
#include "sio_attributes.h"

#include <cstring>
#include <initializer_list>

namespace {

// One output format number with the document type and subtype it selects. Several formats can
// share a pair: 4, 5 and 6 all give type 2 subtype 0. Format 9 is listed with type 0, so the
// lookup succeeds for it although family_row has no row for that type.
struct FormatType {
    int32_t format, type, subtype;
};
constexpr FormatType format_types[] = {
    {0, 1, 0},  {1, 2, 3},  {2, 2, 4},  {3, 2, 5},  {4, 2, 0},  {5, 2, 0},   {6, 2, 0},  {7, 3, 1},
    {8, 3, 2},  {9, 0, 0},  {10, 4, 0}, {11, 6, 0}, {12, 5, 6}, {13, 5, 7}, {1000, 9, 0}};

// Columns in the order of SioCompressionIndex.
constexpr int32_t compression_codes[] = {SIO_COMP_NONE,  SIO_COMP_FLATE, SIO_COMP_G3,
                                         SIO_COMP_G3_2D, SIO_COMP_G4,    SIO_COMP_JBIG2,
                                         SIO_COMP_JPEG,  SIO_COMP_JPEG2, SIO_COMP_AS_IT_COMES};

// Which codes each output family holds.
constexpr unsigned char family_table[10][9] = {
    {1, 0, 1, 1, 1, 0, 1, 0, 1},  // type 1
    {1, 0, 1, 0, 0, 0, 0, 0, 1},  // type 2 subtype 3
    {1, 0, 1, 1, 1, 0, 0, 0, 1},  // type 2 subtype 4
    {1, 0, 1, 1, 1, 0, 1, 0, 1},  // type 2 subtype 5
    {1, 1, 1, 1, 1, 0, 1, 1, 1},  // type 3 subtype 1
    {1, 1, 1, 1, 1, 1, 1, 1, 1},  // type 3 subtype 2
    {1, 0, 0, 0, 0, 0, 1, 0, 1},  // type 4, other subtypes of types 2 and 3
    {1, 0, 0, 0, 0, 0, 0, 0, 1},  // type 5
    {1, 0, 1, 1, 1, 0, 1, 0, 1},  // type 6
    {1, 1, 1, 1, 1, 1, 1, 1, 1},  // type 9
};

// Gives the row of family_table for a type and subtype, so the numbers here and the order of the
// rows there must change together. Unlisted subtypes of types 2 and 3 share row 6 with type 4.
// Types without a row give -1, which the caller must catch before indexing.
int family_row(int32_t type, int32_t subtype) {
    switch (type) {
    case 1: return 0;
    case 2: return subtype == 3 ? 1 : subtype == 4 ? 2 : subtype == 5 ? 3 : 6;
    case 3: return subtype == 1 ? 4 : subtype == 2 ? 5 : 6;
    case 4: return 6;
    case 5: return 7;
    case 6: return 8;
    case 9: return 9;
    default: return -1;
    }
}

// Turns a caller's compression argument into a part's code. Quality starts at 100 and is replaced
// just for the two JPEG codes; reserved tells the JBIG2 arguments apart, 2 for 6 and 10 but 1 for
// 9. Whether the code suits the part's depth is left to part_valid.
bool set_compression(int32_t argument, int32_t quality, SioPart& part) {
    part.quality = 100;
    part.reserved = 0;
    switch (argument) {
    case 0: part.compression = SIO_COMP_AS_IT_COMES; return true;
    case 1: part.compression = SIO_COMP_NONE; return true;
    case 2: part.compression = SIO_COMP_G3; return true;
    case 3: part.compression = SIO_COMP_G3_2D; return true;
    case 4: part.compression = SIO_COMP_G4; return true;
    case 5: part.compression = SIO_COMP_JPEG; part.quality = quality; return true;
    case 6:
    case 10: part.compression = SIO_COMP_JBIG2; part.reserved = 2; return true;
    case 7: part.compression = SIO_COMP_FLATE; return true;
    case 8: part.compression = SIO_COMP_JPEG2; part.quality = quality; return true;
    case 9: part.compression = SIO_COMP_JBIG2; part.reserved = 1; return true;
    default: return false;
    }
}

// Accepts a fixed set of resolutions and leaves the part unchanged for others. The argument 150 is
// not stored as such: it selects the uneven pair of 200 across and 100 down.
bool set_resolution(int32_t argument, SioPart& part) {
    switch (argument) {
    case 0: part.xResolution = part.yResolution = 65000; return true;
    case 100:
    case 200:
    case 300:
    case 400:
    case 600:
    case 1200: part.xResolution = part.yResolution = argument; return true;
    case 150: part.xResolution = 200; part.yResolution = 100; return true;
    default: return false;
    }
}

// The row must already be known to be 0 or more. A code has to fit the depth as well as the output
// family: the G3, G4 and JBIG2 codes need depth 1, the JPEG codes refuse it. For example, G4 at
// depth 1 passes the depth test, but in row 1 its column 4 holds 0, so it is refused.
bool part_valid(const SioPart& part, int row) {
    if (part.depth != 1 && part.depth != 8 && part.depth != 24) return false;
    const int32_t index = SioCompressionIndex(part.compression);
    if (index < 0) return false;
    switch (part.compression) {
    case SIO_COMP_G3:
    case SIO_COMP_G3_2D:
    case SIO_COMP_G4:
    case SIO_COMP_JBIG2:
        if (part.depth != 1) return false;
        break;
    case SIO_COMP_JPEG:
    case SIO_COMP_JPEG2:
        if (part.depth == 1) return false;
        break;
    default: break;
    }
    return family_table[row][index] != 0;
}

// Binary parts of the layered TIFF profiles: 200 dpi across, 100 or 200 down.
void fax_resolution(SioPart& part) {
    part.xResolution = 200;
    // A vertical value of 100 survives, so 200 x 100 stays as it is, while 65000 x 65000 becomes
    // 200 x 200.
    if (part.yResolution != 100 && part.yResolution != 200) part.yResolution = 200;
}

}  // namespace

extern "C" {

// Both answers are optional and stay untouched when the format is unknown, which gives 1.
int32_t SioFormatDocumentType(int32_t format, int32_t* documentType, int32_t* subtype) {
    for (const FormatType& f : format_types)
        if (f.format == format) {
            if (documentType) *documentType = f.type;
            if (subtype) *subtype = f.subtype;
            return SIO_OK;
        }
    return 1;
}

// The position found is also the column of family_table, so both tables must keep the same order.
// A code not in the list gives -1.
int32_t SioCompressionIndex(int32_t code) {
    for (int32_t i = 0; i < 9; ++i)
        if (compression_codes[i] == code) return i;
    return -1;
}

// Builds a set from plain option numbers. A null out gives 2, an argument outside its accepted
// values gives 1, and out may then be partly filled. Combinations are not checked here;
// validSIOAttributes does that.
int32_t SioBuildAttributes(int32_t format, int32_t orientation, int32_t maxBinaryRes,
                           int32_t maxContoneRes, int32_t desiredBitDepth, int32_t mrcOutput,
                           int32_t contoneCompression, int32_t binaryCompression,
                           int32_t jpegQuality, int32_t singlePageOutputFiles,
                           SioAttributes* out) {
    if (!out) return SIO_BAD_PARAMETER;
    SioResetAttributes(out);
    SioAttributes& a = *out;
    if (SioFormatDocumentType(format, &a.documentType, &a.subtype)) return 1;
    if (orientation < 0 || orientation > 2) return 1;
    a.orientation = orientation;
    a.pageFileMode = singlePageOutputFiles ? 1 : 2;
    // The option numbers and the layer values run crosswise: 1 asks for layered (2), 2 for one
    // image (1).
    switch (mrcOutput) {
    case 0: a.layer = 0; break;
    case 1: a.layer = 2; break;
    case 2: a.layer = 1; break;
    default: return 1;
    }
    a.binary.depth = 1;
    if (!set_compression(binaryCompression, 0, a.binary)) return 1;
    if (!set_resolution(maxBinaryRes, a.binary)) return 1;
    // Done after the binary arguments were checked, so a bad one still fails for this format.
    if (format == 10) a.binary.depth = 0;  // a JPEG holds no binary part
    switch (desiredBitDepth) {
    case 0:
    case 24: a.contone.depth = 24; break;
    case 1:
    case 4:
    case 8: a.contone.depth = desiredBitDepth; break;
    default: return 1;
    }
    if (!set_compression(contoneCompression, jpegQuality, a.contone)) return 1;
    if (!set_resolution(maxContoneRes, a.contone)) return 1;
    // The depth is cleared last, so the contone compression and resolution must be acceptable even
    // when the part is dropped.
    if (a.contone.depth == 1) a.contone.depth = 0;  // bilevel output has no contone part
    return SIO_OK;
}

// Fills a set with no limits on compression or resolution. Formats 4, 5, 6 and 9 are in the format
// table but have no defaults, so they give 1 after the type has been stored.
int32_t SioDefaultAttributes(int32_t format, SioAttributes* out) {
    if (!out) return SIO_BAD_PARAMETER;
    SioResetAttributes(out);
    SioAttributes& a = *out;
    if (SioFormatDocumentType(format, &a.documentType, &a.subtype)) return 1;
    switch (format) {
    case 0: case 1: case 2: case 3: case 11: a.layer = 1; a.pageFileMode = 2; break;
    case 7: case 8: a.layer = 0; a.pageFileMode = 2; break;
    case 10: case 12: case 13: a.layer = 1; a.pageFileMode = 1; break;
    case 1000: a.layer = 0; a.pageFileMode = 0; break;
    default: return 1;
    }
    a.binary = {1, SIO_COMP_AS_IT_COMES, 100, 0, 65000, 65000};
    a.contone = {24, SIO_COMP_AS_IT_COMES, 100, 0, 65000, 65000};
    return SIO_OK;
}

int32_t validSIOAttributes(const SioAttributes* attributes) {
    if (!attributes) return SIO_BAD_PARAMETER;
    const SioAttributes& a = *attributes;
    // A layered set needs both parts present, and a document type of 3 or 9.
    if (a.layer == 2 && ((a.documentType != 3 && a.documentType != 9) || a.binary.depth == 0 ||
                         a.contone.depth == 0))
        return SIO_BAD_PARAMETER;
    if (a.pageFileMode == 2) {
        switch (a.documentType) {
        case 1: case 2: case 3: case 6: case 9: break;
        default: return SIO_BAD_PARAMETER;
        }
    }
    const int row = family_row(a.documentType, a.subtype);
    // Must come before the parts are checked, since part_valid indexes the table with this row. It
    // also refuses types 0, 7, 8 and 10 when both parts are absent.
    if (row < 0) return SIO_BAD_PARAMETER;
    for (const SioPart* part : {&a.binary, &a.contone})
        if (part->depth != 0 && !part_valid(*part, row)) return SIO_BAD_PARAMETER;
    return SIO_OK;
}

// Document types other than 2 pass through unchanged with 0. For type 2 the subtype decides which
// parts stay and which resolutions they are brought to; *changed is 0 on failure.
int32_t adjustTFXResolution(SioAttributes* attributes, int32_t* changed) {
    if (changed) *changed = 0;
    if (!attributes) return SIO_BAD_PARAMETER;
    SioAttributes& a = *attributes;
    if (a.documentType != 2) return SIO_OK;
    // Kept both to undo partial edits on refusal and to detect a change at the end.
    const SioAttributes before = a;
    bool always_changed = false;
    // A set that cannot be brought to a profile is left as it came.
    auto refuse = [&] {
        a = before;
        return SIO_BAD_PARAMETER;
    };
    if (a.subtype == 3) {
        a.contone.depth = 0;
        if (a.binary.depth != 1) return refuse();
        fax_resolution(a.binary);
    } else if (a.subtype == 4 || a.subtype == 5) {
        if (a.subtype == 5) {
            if (a.contone.depth != 8 && a.contone.depth != 24) return refuse();
            const int32_t x = a.contone.xResolution;
            // Rounds down to a class, with 100 as the lowest and 400 as the highest: 250 gives
            // 200, 65000 gives 400. The vertical value is overwritten with the same class.
            const int32_t cls = x < 200 ? 100 : x < 300 ? 200 : x < 400 ? 300 : 400;
            a.contone.xResolution = a.contone.yResolution = cls;
        } else {
            a.contone.depth = 0;
        }
        if (a.binary.depth != 1) return refuse();
        if (a.binary.xResolution >= 300) {
            // The horizontal value alone decides: 350 gives 300 x 300, 600 gives 400 x 400. This
            // branch reports a change even when the part already was 300 x 300.
            a.binary.xResolution = a.binary.yResolution = a.binary.xResolution >= 400 ? 400 : 300;
            always_changed = true;
        } else {
            fax_resolution(a.binary);
        }
    } else {
        return refuse();
    }
    if (changed)
        *changed = always_changed || std::memcmp(&before, &a, sizeof a) != 0 ? 1 : 0;
    return SIO_OK;
}

}  // extern "C"
