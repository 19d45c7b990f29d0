// Colour-space records: a PDF colour-space value parsed once into a fixed record.
//
// Exports PDFDefaultColorSpaces, PDFDeviceGray, PDFDeviceRGB, PDFDeviceCMYK,
// PDFObjectToColorSpace, PDFArrayToColorSpace.
#include <cstring>
#include <string>

#include "core/memory.h"
#include "qeng_pdffile.h"
#include "pdf/errors.h"
#include "pdf/objects.h"
#include "pdf/pages.h"

namespace imgforge::pdf {
namespace {

// Parses a PDF colour-space object into a PDFColorSpace record. PDFObjectToColorSpace maps the
// three device names to shared static records and hands arrays to PDFArrayToColorSpace, which
// picks a reader by the family name in element 0. Indexed and ICCBased call back into
// PDFObjectToColorSpace for their base or alternate, so parsing can recurse. A finished record is
// attached to its source array and later calls return the same pointer; a failed parse attaches
// nothing and yields null.
constexpr const char* module = "pdf_colorspace";
constexpr int max_nesting = 8;
// Number of array parses open on this thread. The recursion runs through several functions, so the
// depth is kept here instead of being passed along.
thread_local int nesting = 0;

// The readers write `CS_FAIL(...) != 0` to get their own false, so they count on report_text
// returning 0.
int fail(PDFDocument* doc, const char* text, int line) {
    return report_text(doc, 5, module, text, line);
}
#define CS_FAIL(doc, text) fail((doc), (text), __LINE__)

bool is_number(const PDFObject* o) {
    return o != nullptr && (o->type == PDF_OBJ_INTEGER || o->type == PDF_OBJ_REAL);
}
// Call only after is_number has accepted o: any type other than integer is read as a real.
double number(const PDFObject* o) {
    return o->type == PDF_OBJ_INTEGER ? double(o->u.integer) : o->u.real;
}

// n numbers of array into out; records the reader's messages.
bool read_numbers(PDFDocument* doc, PDFObject* array, int n, double* out) {
    // A longer array is accepted; only its first n entries are read.
    if (PDFGetArrayLength(doc, array) < n) {
        CS_FAIL(doc, "Expected more values in colorspace");
        return false;
    }
    for (int i = 0; i < n; ++i) {
        PDFObject* v = PDFGetArrayObject(doc, array, i);
        if (!is_number(v)) {
            CS_FAIL(doc, "Invalid type in colorspace, expected real or integer");
            return false;
        }
        // When a later entry is bad, the earlier ones are already in out. The callers then give up
        // the whole record, so a half-filled one is never attached.
        out[i] = number(v);
    }
    return true;
}

// An optional array of n numbers under key: absent is fine, anything else must read.
bool optional_numbers(PDFDocument* doc, PDFObject* dict, const char* key, int n, double* out,
                      const char* message) {
    PDFObject* v = PDFGetDictEntry(doc, dict, key);
    // Absence leaves out untouched, so defaults must be stored before this call.
    if (v == nullptr) return true;
    if (v->type != PDF_OBJ_ARRAY) {
        CS_FAIL(doc, message);
        return false;
    }
    return read_numbers(doc, v, n, out);
}

// Unlike the entries read by optional_numbers, the white point is required: absence is an error,
// reported with the caller's text for its family.
bool white_point(PDFDocument* doc, PDFObject* dict, PDFColorSpace* cs, const char* missing) {
    PDFObject* wp = PDFGetDictEntry(doc, dict, "WhitePoint");
    if (wp == nullptr || wp->type != PDF_OBJ_ARRAY) {
        CS_FAIL(doc, missing);
        return false;
    }
    return read_numbers(doc, wp, 3, cs->whitePoint);
}

// The CalGray, CalRGB and Lab readers take their parameters from element 1, after the family name.
PDFObject* parameter_dict(PDFDocument* doc, PDFObject* array) {
    PDFObject* dict = PDFGetArrayObject(doc, array, 1);
    if (dict == nullptr || dict->type != PDF_OBJ_DICTIONARY) {
        CS_FAIL(doc, "Dictionary missing from colorspace");
        return nullptr;
    }
    return dict;
}

bool read_cal_gray(PDFDocument* doc, PDFObject* array, PDFColorSpace* cs) {
    PDFObject* dict = parameter_dict(doc, array);
    if (dict == nullptr ||
        !white_point(doc, dict, cs, "Whitepoint array missing from CalGray colorspace") ||
        !optional_numbers(doc, dict, "BlackPoint", 3, cs->blackPoint,
                          "Invalid Blackpoint in CalGray colorspace"))
        return false;
    PDFObject* gamma = PDFGetDictEntry(doc, dict, "Gamma");
    if (gamma != nullptr) {
        if (!is_number(gamma)) return CS_FAIL(doc, "Gamma value invalid in CalGray colorspace") != 0;
        // CalGray has a single gamma, so only slot 0 is replaced; without the entry the 1.0 set by
        // PDFArrayToColorSpace stands.
        cs->gamma[0] = number(gamma);
    }
    return true;
}

// The && chain stops at the first failure, so a bad dictionary gives one message. Missing Gamma
// and Matrix entries keep the ones and the identity matrix set beforehand.
bool read_cal_rgb(PDFDocument* doc, PDFObject* array, PDFColorSpace* cs) {
    PDFObject* dict = parameter_dict(doc, array);
    return dict != nullptr &&
           white_point(doc, dict, cs, "Whitepoint array missing from CalRGB colorspace") &&
           optional_numbers(doc, dict, "BlackPoint", 3, cs->blackPoint,
                            "Invalid Blackpoint in CalRGB colorspace") &&
           optional_numbers(doc, dict, "Gamma", 3, cs->gamma, "Invalid Gamma in CalRGB colorspace") &&
           optional_numbers(doc, dict, "Matrix", 9, cs->matrix,
                            "Invalid matrix in CalRGB colorspace");
}

// Lab stores its four Range numbers in the gamma field, so anything that reads gamma has to look
// at the family first.
bool read_lab(PDFDocument* doc, PDFObject* array, PDFColorSpace* cs) {
    PDFObject* dict = parameter_dict(doc, array);
    return dict != nullptr &&
           white_point(doc, dict, cs, "Whitepoint array missing from LAB colorspace") &&
           optional_numbers(doc, dict, "BlackPoint", 3, cs->blackPoint,
                            "Invalid Blackpoint in LAB colorspace") &&
           optional_numbers(doc, dict, "Range", 4, cs->gamma, "Invalid Range in LAB colorspace");
}

// Fills components before Range is read, because the number of Range values depends on it.
bool read_icc(PDFDocument* doc, PDFObject* array, PDFColorSpace* cs) {
    PDFObject* profile = PDFGetArrayObject(doc, array, 1);
    if (profile == nullptr || profile->type != PDF_OBJ_STREAM)
        return CS_FAIL(doc, "ICC Profile data missing from ICC based colorspace.") != 0;
    PDFObject* dict = profile->u.stream.dict;
    PDFObject* n = PDFGetDictEntry(doc, dict, "N");
    // The bound of 4 also limits the range writes below: 4 components use 8 entries of cs->range.
    if (n == nullptr || n->type != PDF_OBJ_INTEGER || n->u.integer < 1 || n->u.integer > 4)
        return CS_FAIL(doc, "Invalid or missing serperations (N parameter) in ICC based colorspace") != 0;
    cs->components = n->u.integer;
    cs->profile = profile;
    PDFObject* alternate = PDFGetDictEntry(doc, dict, "Alternate");
    if (alternate != nullptr) {
        // An alternate that is present must parse; if it does not, the whole ICC space is refused.
        // An array here counts towards max_nesting.
        cs->base = PDFObjectToColorSpace(doc, alternate);
        if (cs->base == nullptr) return false;
    }
    // The record starts zeroed, so setting the odd entries gives each component the range 0 to 1:
    // for N = 3 the array reads 0 1 0 1 0 1. This comes before the read below so that a Range
    // entry in the file replaces it.
    for (int i = 0; i < cs->components; ++i) cs->range[2 * i + 1] = 1.0;
    if (!optional_numbers(doc, dict, "Range", 2 * cs->components, cs->range,
                          "Invalid Range parameter in ICC based colorspace"))
        return false;
    PDFObject* metadata = PDFGetDictEntry(doc, dict, "Metadata");
    if (metadata != nullptr && metadata->type != PDF_OBJ_STREAM)
        return CS_FAIL(doc, "Invalid metadata parameter in ICC based colorspace") != 0;
    cs->metadata = metadata;
    return true;
}

// The lookup's bytes, whatever their form; false when it is neither string nor stream.
bool lookup_bytes(PDFDocument* doc, PDFObject* lookup, std::string& out) {
    if (lookup != nullptr && lookup->type == PDF_OBJ_STRING && lookup->u.text != nullptr) {
        std::size_t count = 0;
        engine_ptr<char> bytes{
            decode_string_bytes(lookup->u.text, std::strlen(lookup->u.text), &count)};
        // A string that cannot be decoded fails here, and the caller reports it as an invalid
        // colormap.
        if (!bytes) return false;
        out.assign(bytes.get(), count);
        return true;
    }
    if (lookup != nullptr && lookup->type == PDF_OBJ_STREAM) return stream_bytes(doc, lookup, out);
    return false;
}

// Indexed needs the whole table in the record's block, so it allocates its own record.
PDFColorSpace* read_indexed(PDFDocument* doc, PDFObject* array) {
    PDFObject* base_obj = PDFGetArrayObject(doc, array, 1);
    if (base_obj == nullptr) {
        CS_FAIL(doc, "Indexed colorspace missing base colorspace");
        return nullptr;
    }
    PDFColorSpace* base = PDFObjectToColorSpace(doc, base_obj);
    if (base == nullptr) return nullptr;
    // Pattern and DeviceN records carry -1 components. Without this test that value would turn
    // into a huge unsigned number in the size product below.
    if (base->components < 1 || base->components > 4) {
        CS_FAIL(doc, "Indexed colorspace missing base colorspace");
        return nullptr;
    }
    PDFObject* hival = PDFGetArrayObject(doc, array, 2);
    // With hival at most 255 and the base at most 4 components, the table never exceeds 256 * 4 =
    // 1024 bytes.
    if (hival == nullptr || hival->type != PDF_OBJ_INTEGER || hival->u.integer < 0 ||
        hival->u.integer > 255) {
        CS_FAIL(doc, "Invalid or missing Hival parameter to indexed color space");
        return nullptr;
    }
    PDFObject* lookup = PDFGetArrayObject(doc, array, 3);
    std::string bytes;
    if (!lookup_bytes(doc, lookup, bytes)) {
        CS_FAIL(doc, "Invalid or missing colormap to indexed color space.");
        return nullptr;
    }
    // hival is the highest index, not the number of entries, hence the + 1. A hival of 255 over
    // DeviceRGB needs 256 * 3 = 768 bytes.
    const std::size_t size = std::size_t(hival->u.integer + 1) * std::size_t(base->components);
    // Too short a table is refused because the copy below reads size bytes; surplus bytes are
    // ignored.
    if (bytes.size() < size) {
        CS_FAIL(doc, "Incorrect size for indexed colorspace colormap stream");
        return nullptr;
    }
    // Record and table share one block, so freeing the record frees the table and lookup must not
    // be freed by itself. All the checks come first, so no error path after this point has to
    // release it.
    auto* cs = static_cast<PDFColorSpace*>(qeng_internal_calloc(1, sizeof(PDFColorSpace) + size));
    if (cs == nullptr) {
        PDF_NO_MEMORY(doc, module);
        return nullptr;
    }
    cs->family = PDF_CS_INDEXED;
    cs->components = 1;
    cs->base = base;
    cs->hival = hival->u.integer;
    // cs + 1 is the first byte behind the record, where the extra size bytes begin.
    cs->lookup = reinterpret_cast<uint8_t*>(cs + 1);
    cs->lookupLength = int32_t(size);
    std::memcpy(cs->lookup, bytes.data(), size);
    return cs;
}

}  // namespace

// Replaces out with the stream's content. False means that the object is not a stream or could not
// be read in full.
bool stream_bytes(PDFDocument* doc, PDFObject* stream, std::string& out) {
    if (stream == nullptr || stream->type != PDF_OBJ_STREAM) return false;
    QEngSB* data = stream->u.stream.data;
    // A stream read from a file, or one with filters, goes through the stream layer; one
    // made in memory without filters is read where it lies.
    if (stream->fileOffset != 0 ||
        (PDFGetDictEntry(doc, stream->u.stream.dict, "Filter") != nullptr && !stream->decoded)) {
        data = PDFGetStreamData(doc, stream);
        if (data == nullptr) return false;
    }
    out.clear();
    // A stream without a buffer counts as empty, not as a failure.
    if (data == nullptr) return true;
    const intptr_t n = QEngSBBytesAvailable(data);
    if (n < 0) return false;
    out.resize(std::size_t(n));
    return n == 0 || QEngSBPeek(data, 0, out.data(), n) == n;
}

}  // namespace imgforge::pdf

using namespace imgforge;
using namespace imgforge::pdf;

extern "C" {

// Static records shared by all documents, so they must never be freed. The pointers below pick
// them by position, so the order gray, RGB, CMYK has to stay.
PDFColorSpace PDFDefaultColorSpaces[3] = {
    {PDF_CS_DEVICE_GRAY, 1, {}, {}, {}, {}, {}, nullptr, nullptr, nullptr, nullptr, 0, 0, nullptr},
    {PDF_CS_DEVICE_RGB, 3, {}, {}, {}, {}, {}, nullptr, nullptr, nullptr, nullptr, 0, 0, nullptr},
    {PDF_CS_DEVICE_CMYK, 4, {}, {}, {}, {}, {}, nullptr, nullptr, nullptr, nullptr, 0, 0, nullptr},
};
PDFColorSpace* const PDFDeviceGray = &PDFDefaultColorSpaces[0];
PDFColorSpace* const PDFDeviceRGB = &PDFDefaultColorSpaces[1];
PDFColorSpace* const PDFDeviceCMYK = &PDFDefaultColorSpaces[2];

// Names are compared with their leading slash. Only the three device names are accepted as plain
// names; other families must come as arrays.
PDFColorSpace* PDFObjectToColorSpace(PDFDocument* doc, PDFObject* obj) {
    if (obj == nullptr) {
        report_text(doc, 6, module, "Error: PDFObjectToColorSpace passed NULL object", __LINE__);
        return nullptr;
    }
    if (obj->type == PDF_OBJ_NAME && obj->u.text != nullptr) {
        if (std::strcmp(obj->u.text, "/DeviceGray") == 0) return PDFDeviceGray;
        if (std::strcmp(obj->u.text, "/DeviceRGB") == 0) return PDFDeviceRGB;
        if (std::strcmp(obj->u.text, "/DeviceCMYK") == 0) return PDFDeviceCMYK;
    }
    if (obj->type == PDF_OBJ_ARRAY) return PDFArrayToColorSpace(doc, obj);
    CS_FAIL(doc, "Bad data -- object does not describe a colorspace");
    return nullptr;
}

PDFColorSpace* PDFArrayToColorSpace(PDFDocument* doc, PDFObject* array) {
    if (array == nullptr) return nullptr;
    // This comes before the depth check, so an array already parsed is returned at any depth. The
    // cast requires that attached on such an array holds nothing but a colour-space record.
    if (array->attached != nullptr) return static_cast<PDFColorSpace*>(array->attached);
    PDFObject* first = PDFGetArrayObject(doc, array, 0);
    const char* name = first != nullptr && first->type == PDF_OBJ_NAME ? first->u.text : nullptr;
    if (name == nullptr) {
        CS_FAIL(doc, "Array does not describe a colorspace");
        return nullptr;
    }
    // Bases and alternates nest; one referring back to itself would recurse without end.
    if (nesting >= max_nesting) {
        // The attached record cannot break a cycle, since it is set only once a parse succeeds.
        // Eight arrays may be open at once; the ninth is refused, and that failure passes up
        // through the callers.
        CS_FAIL(doc, "Array does not describe a colorspace");
        return nullptr;
    }
    // The destructor lowers the count on every return below, failures included.
    struct Nest {
        Nest() { ++nesting; }
        ~Nest() { --nesting; }
    } nest;
    PDFColorSpace* cs = nullptr;
    if (std::strcmp(name, "/Indexed") == 0) {
        cs = read_indexed(doc, array);
        if (cs == nullptr) return nullptr;
    } else {
        // record owns the memory until release(), so each early return frees it.
        engine_ptr<PDFColorSpace> record{engine_calloc<PDFColorSpace>()};
        if (!record) {
            PDF_NO_MEMORY(doc, module);
            return nullptr;
        }
        cs = record.get();
        // Defaults go in before the readers run, because an absent optional entry leaves them as
        // they are.
        cs->gamma[0] = cs->gamma[1] = cs->gamma[2] = 1.0;
        cs->matrix[0] = cs->matrix[4] = cs->matrix[8] = 1.0;
        bool ok = true;
        if (std::strcmp(name, "/CalGray") == 0) {
            cs->family = PDF_CS_CAL_GRAY, cs->components = 1;
            ok = read_cal_gray(doc, array, cs);
        } else if (std::strcmp(name, "/CalRGB") == 0) {
            cs->family = PDF_CS_CAL_RGB, cs->components = 3;
            ok = read_cal_rgb(doc, array, cs);
        } else if (std::strcmp(name, "/Lab") == 0) {
            cs->family = PDF_CS_LAB, cs->components = 3;
            // These are the Lab range defaults, kept in gamma; they replace the ones stored above
            // and must precede read_lab.
            cs->gamma[0] = -100, cs->gamma[1] = 100, cs->gamma[2] = -100, cs->gamma[3] = 100;
            ok = read_lab(doc, array, cs);
        } else if (std::strcmp(name, "/ICCBased") == 0) {
            cs->family = PDF_CS_ICC_BASED;
            ok = read_icc(doc, array, cs);
        } else if (std::strcmp(name, "/Pattern") == 0) {
            // -1 stands for a component count that the family name alone does not give;
            // read_indexed rejects such a base.
            cs->family = PDF_CS_PATTERN, cs->components = -1;
        } else if (std::strcmp(name, "/Separation") == 0) {
            cs->family = PDF_CS_SEPARATION, cs->components = 1;
        } else if (std::strcmp(name, "/DeviceN") == 0) {
            cs->family = PDF_CS_DEVICE_N, cs->components = -1;
        } else {
            ok = CS_FAIL(doc, "Array does not describe a colorspace") != 0;
        }
        if (!ok) return nullptr;
        record.release();
    }
    // Attached last, so that a record is found through its array only when complete. From here on
    // the array holds the pointer, and callers share it.
    cs->source = array;
    array->attached = cs;
    return cs;
}

}  // extern "C"
