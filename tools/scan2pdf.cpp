// The main job: turns a scan into a PDF, one page per page of the scan, each page the size
// of its scanned page. A TIFF, JPEG, PNG or internal file is read by the smart reader
// ("readimage"), a PDF's images by the PDF reader, page by page, and each page goes
// through the engine's PDF writer ("writepdf"), appended to the pages before it. Bilevel
// pages are CCITT Group 4 coded (or JBIG2), others Flate coded, continuous tone with the
// PNG predictor. What is coded already goes in as it is, once it decodes whole: a JPEG
// file's scan data (CMYK too, with the /Decode of Adobe's inverted samples), a PDF's
// /DCTDecode images with their colour space and /Decode, a TIFF page's whole-page Group 4
// strip, a PNG's image data. A page keeps its samples and the scan's own ICC profile (TIFF
// tag 34675, JPEG APP2, PNG iCCP) as its /ICCBased space; without one (or with one Little
// CMS cannot convert from), grey and RGB pages get sLum's and sRGB's, or a profile of the
// PNG's own gamma and chromaticities. Usage:
//
//   scan2pdf [-q] [--jbig2 | --jbig2-lossy] SCAN OUT.pdf
//
// --jbig2 codes the bilevel pages as JBIG2 instead, losslessly, through the PDF library's
// coder: consecutive bilevel pages share one section, one symbol dictionary in one
// /JBIG2Globals stream; --jbig2-lossy lets the token matcher take similar symbols as one.
// A page that codes smaller as one lossless generic region than as symbols takes that
// instead and names no /JBIG2Globals (a section of such pages only has no dictionary).
//
// A line per page goes to standard error ("page 1 of 2: 2528 x 3300 pixels, 300 x 300
// dpi, CCITT G4, 108413 bytes"; a JBIG2 page's bytes come in a line of its section when
// the section is written); -q silences it. At the end it prints the pages, the PDF's
// bytes, the seconds taken and the PDF's path, one per line ("pages 1", "bytes 52100",
// "seconds 0.084", "pdf build/out/feyn.pdf"). Exit status 0 on success, 1 on a failure
// (the reason on standard error, one message a line).
//
// The PDF is written to a temporary file beside OUT.pdf and renamed over it only when
// every page is in: a failure leaves an earlier OUT.pdf as it was and nothing behind.
#include <fcntl.h>
#include <lcms2.h>
#include <sys/stat.h>
#include <tiffio.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "jbt_api.h"
#include "qeng.h"
#include "qeng_color.h"
#include "qeng_colorenc.h"
#include "qeng_colormap.h"
#include "qeng_fileformat.h"
#include "qeng_hdr.h"
#include "qeng_memory.h"
#include "qeng_pdf.h"
#include "qeng_pdffile.h"

namespace {

struct Engine {
    bool ok = QEngineInit() == 1;
    ~Engine() { QEngineAbsoluteEnd(); }
};

// An operation's state, ended when it goes.
class Op {
public:
    Op() = default;
    Op(const Op&) = delete;
    Op& operator=(const Op&) = delete;
    ~Op() { end(); }
    bool start(const char* name, std::vector<QEngWord> argv) {
        argv.push_back(QENG_ARGV_END);
        const int rc = QEngCallInitByName(name, argv.data(), &st_);
        if (rc != 1) {
            why_ = text_of(name, "cannot start");
            return false;
        }
        return true;
    }
    // The end's result: 1 when the operation finished its work.
    int end() {
        QEngState* st = st_;
        st_ = nullptr;
        return st != nullptr ? QEngCallEnd(st) : 1;
    }
    QEngState* state() const { return st_; }
    const std::string& why() const { return why_; }
    std::string message(const char* name) const { return text_of(name, "failed"); }

private:
    std::string text_of(const char* name, const char* otherwise) const {
        const char* m = st_ != nullptr ? QEngGetErrorMsg(st_) : nullptr;
        std::string text = std::string(name) + ": " + (m != nullptr && *m != '\0' ? m : otherwise);
        // The engine's messages may end in a newline of their own; ours add one.
        while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
        return text;
    }

    QEngState* st_ = nullptr;
    std::string why_;
};

QEngWord w(const void* p) { return reinterpret_cast<QEngWord>(p); }

void say(const std::string& text) { std::fprintf(stderr, "scan2pdf: %s\n", text.c_str()); }

std::string system_reason(int error) { return std::strerror(error); }

// The output's temporary file, beside it so that the rename stays on one file system;
// removed when it goes unless it was renamed into place.
class TempFile {
public:
    TempFile() = default;
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;
    ~TempFile() {
        if (!path_.empty()) unlink(path_.c_str());
    }
    // Creates it; on a failure the reason is in `why`.
    bool create(const std::string& out, std::string& why) {
        const std::size_t slash = out.rfind('/');
        const std::string dir = slash == std::string::npos ? std::string() : out.substr(0, slash + 1);
        const std::string base = slash == std::string::npos ? out : out.substr(slash + 1);
        std::string name = dir + "." + base + ".XXXXXX";
        const int fd = mkstemp(name.data());
        if (fd < 0) {
            why = out + ": cannot write: " + system_reason(errno);
            return false;
        }
        // mkstemp makes the file private; the PDF gets the mode any new file would.
        const mode_t mask = umask(0);
        umask(mask);
        fchmod(fd, 0666 & ~mask);
        close(fd);
        path_ = name;
        return true;
    }
    bool commit(const std::string& out, std::string& why) {
        if (std::rename(path_.c_str(), out.c_str()) != 0) {
            why = out + ": cannot write: " + system_reason(errno);
            return false;
        }
        path_.clear();
        return true;
    }
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

// Bytes of a file, -1 when it cannot be read.
long long file_bytes(const std::string& path) {
    struct stat s {};
    return stat(path.c_str(), &s) == 0 ? static_cast<long long>(s.st_size) : -1;
}

// A scan that can be opened, is a file and holds something; else the reason.
bool check_scan(const std::string& scan, std::string& why) {
    struct stat s {};
    if (stat(scan.c_str(), &s) != 0) {
        why = scan + ": cannot open: " + system_reason(errno);
        return false;
    }
    if (S_ISDIR(s.st_mode)) {
        why = scan + ": cannot open: " + system_reason(EISDIR);
        return false;
    }
    std::FILE* f = std::fopen(scan.c_str(), "rb");
    if (f == nullptr) {
        why = scan + ": cannot open: " + system_reason(errno);
        return false;
    }
    std::fclose(f);
    if (s.st_size == 0) {
        why = scan + ": the file is empty";
        return false;
    }
    return true;
}

// True when the output names the scan itself (the same file by any path).
bool same_file(const std::string& scan, const std::string& out) {
    struct stat a {}, b {};
    if (stat(scan.c_str(), &a) != 0 || stat(out.c_str(), &b) != 0) return false;
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

struct FormatsFree {
    void operator()(QEngFileFormatInfo* t) const noexcept {
        if (t != nullptr) t->head.free(&t->head);
    }
};

// The scan's format by its leading bytes: its extension and reader, empty when unknown.
struct Format {
    std::string extension, reader;
};
Format format_of(const std::string& scan) {
    Format f;
    QEngFileFormatInfo* table = nullptr;
    if (QEngReadFileFormats(&table) != 1 || table == nullptr) return f;
    std::unique_ptr<QEngFileFormatInfo, FormatsFree> owner{table};
    std::unique_ptr<QEngFileFormatInfo, FormatsFree> found{QEngGetFileFormatInfo(scan.c_str(), table)};
    if (!found) return f;
    f.extension = found->extension != nullptr ? found->extension : "";
    f.reader = found->reader != nullptr ? found->reader : "";
    return f;
}

// An image of a PDF's page: its object, and the pixels per inch at which the page draws
// it (0 when no page draws it).
struct PdfImage {
    int number = 0, generation = 0;
    double xres = 0, yres = 0;
};

// Where a scan's pages come from: the smart reader's directories, or a PDF's images.
struct Source {
    std::string scan;
    bool pdf = false;
    bool jpeg = false;             // a JPEG file: its pages pass through
    bool tiff = false;             // a TIFF file: whole-page Group 4 strips pass through
    bool png = false;              // a PNG file: its image data pass through
    std::vector<PdfImage> images;  // a PDF's image objects, page order
    int pages = 1;                 // known after the first page of a TIFF
};

// Takes the resolution of each image from where the pages first draw it: its pixels over
// the inches its placement (the current matrix at "Do") spans, so that the page keeps the
// scan's size.
struct Placements {
    std::vector<PdfImage>* images;
};
int placed(PDFDocument*, void* user, PDFContentItem* item) {
    if (item->kind != 1 || item->image == nullptr) return 1;
    auto* images = static_cast<Placements*>(user)->images;
    const PDFGraphicsState& m = item->state;
    const double across = std::sqrt(m.a * m.a + m.b * m.b) / 72, down = std::sqrt(m.c * m.c + m.d * m.d) / 72;
    for (PdfImage& image : *images)
        if (image.number == item->image->objNum && image.xres == 0 && across > 0 && down > 0 &&
            std::isfinite(across) && std::isfinite(down)) {
            // A quarter turn puts the image's rows along the page's height.
            const bool turned = std::fabs(m.b) > std::fabs(m.a);
            image.xres = item->image->width / (turned ? down : across);
            image.yres = item->image->height / (turned ? across : down);
        }
    return 1;
}

void place_images(PDFDocument* doc, std::vector<PdfImage>& images) {
    int32_t count = 0;
    PDFObject** pages = PDFGetPageList(doc, &count);
    if (pages == nullptr) return;
    Placements user{&images};
    PDFRegisterCallback(doc, 1, placed, &user);
    // A page whose contents cannot be parsed leaves its images at the default resolution.
    for (int32_t i = 0; i < count; ++i) PDFExtractPageItems(doc, &user, pages[i]);
    PDFRegisterCallback(doc, 1, nullptr, nullptr);
    qeng_internal_free(pages);
}

// The image objects of a PDF's pages, in page order; false with the reason when the
// document cannot be read.
bool list_pdf_images(Source& src, std::string& why) {
    PDFDocument* doc = PDFOpenFilename(src.scan.c_str(), 'r');
    if (doc == nullptr) {
        why = src.scan + ": the PDF cannot be read";
        return false;
    }
    PDFObjectList* list = PDFFindImages(doc);
    if (list != nullptr) {
        const int32_t n = PDFGetNumOfObjects(doc, list);
        PDFArrayNode* node = list;
        for (int32_t i = 0; i < n && node != nullptr; ++i, node = node->next) {
            PDFObject* image = node->value != nullptr ? *node->value : nullptr;
            // A stencil mask belongs to the image it masks, not a page of its own.
            if (image != nullptr && PDFImageIsImageMask(doc, image) != 1)
                src.images.push_back({image->objNum, image->generation});
        }
        PDFFreeImageList(doc, list);
        place_images(doc, src.images);
    }
    PDFCloseFile(doc);
    if (list == nullptr) {
        why = src.scan + ": the PDF's pages cannot be read";
        return false;
    }
    if (src.images.empty()) {
        why = src.scan + ": the PDF holds no scanned page (no image on any page)";
        return false;
    }
    src.pages = int(src.images.size());
    return true;
}

// The data colour space of a profile (header bytes 16-19) as a count of components; 0
// when it names none of grey, RGB and CMYK, or Little CMS cannot read it (a profile no
// viewer can take is worse than the standard one).
unsigned profile_components(const std::vector<unsigned char>& p) {
    if (p.size() < 132 || p.size() > 0x7fffffff) return 0;
    const std::string space(reinterpret_cast<const char*>(p.data()) + 16, 4);
    const unsigned n = space == "GRAY" ? 1 : space == "RGB " ? 3 : space == "CMYK" ? 4 : 0;
    // Usable is what a viewer needs: a transform from it to sRGB.
    cmsHPROFILE profile = n != 0 ? cmsOpenProfileFromMem(p.data(), cmsUInt32Number(p.size())) : nullptr;
    cmsHPROFILE srgb = profile != nullptr ? cmsCreate_sRGBProfile() : nullptr;
    const cmsUInt32Number format = n == 1 ? TYPE_GRAY_8 : n == 3 ? TYPE_RGB_8 : TYPE_CMYK_8;
    cmsHTRANSFORM t = srgb != nullptr ? cmsCreateTransform(profile, format, srgb, TYPE_RGB_8, INTENT_PERCEPTUAL, 0)
                                      : nullptr;
    if (t != nullptr) cmsDeleteTransform(t);
    if (srgb != nullptr) cmsCloseProfile(srgb);
    if (profile != nullptr) cmsCloseProfile(profile);
    return t != nullptr ? n : 0;
}

// The ICC profile a reader's header carries (the scan's own), when it describes colours
// of `components` components; empty otherwise.
std::vector<unsigned char> scan_profile(QEngHeaderStruct* h, unsigned components) {
    const unsigned char* data = nullptr;
    int length = 0;
    if (QEHdrGetHeaderData(h->rest, "Photometry", "iccprofile", &data, &length) != 1 || data == nullptr || length <= 0)
        return {};
    std::vector<unsigned char> profile(data, data + length);
    if (profile_components(profile) != components) profile.clear();
    return profile;
}

// Pixels per inch of a reader's header: "Origin" "resolution", "aspect" and "units".
// False when the scan does not say.
bool scan_resolution(QEngHeaderStruct* h, double& x, double& y) {
    double res = 0, aspect = 0;
    int n = 1;
    if (QEHdrGetHeaderDoubles(h->rest, "Origin", "resolution", &res, &n) != 1 || n < 1 || !(res > 0))
        return false;
    x = y = res;
    n = 1;
    if (QEHdrGetHeaderDoubles(h->rest, "Origin", "aspect", &aspect, &n) == 1 && n >= 1 && aspect > 0)
        y = res / aspect;
    const char* units = QEHdrGetHeaderParam(h->rest, "Origin", "units");
    if (units != nullptr && std::strcmp(units, "cm") == 0) {
        x *= 2.54;
        y *= 2.54;
    }
    return true;
}

// The whole of a file's bytes; false when it cannot be read.
bool read_file(const std::string& path, std::vector<unsigned char>& bytes) {
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (f == nullptr) return false;
    unsigned char block[65536];
    std::size_t n = 0;
    bytes.clear();
    while ((n = std::fread(block, 1, sizeof block, f)) > 0) bytes.insert(bytes.end(), block, block + n);
    const bool ok = std::ferror(f) == 0;
    std::fclose(f);
    return ok;
}

// True when a JPEG's coded bytes reach its end-of-image marker. The decoder fills what a
// file cut short lacks after no more than a warning, so the pass-through looks for the
// marker itself: segments are stepped over by their lengths (an Exif thumbnail has an
// end-of-image marker of its own), then the scan data are searched, in which 0xFF is
// always followed by a stuffed 0 or a restart or other marker.
bool jpeg_complete(const std::vector<unsigned char>& b) {
    std::size_t i = 2;
    if (b.size() < 4 || b[0] != 0xFF || b[1] != 0xD8) return false;
    while (i + 4 <= b.size()) {
        if (b[i] != 0xFF) return false;
        const unsigned marker = b[i + 1];
        if (marker == 0xFF) {
            ++i;
            continue;
        }
        const std::size_t length = std::size_t(b[i + 2]) << 8 | b[i + 3];
        if (length < 2) return false;
        i += 2 + length;
        if (marker == 0xDA) break;
    }
    for (; i + 1 < b.size(); ++i)
        if (b[i] == 0xFF && b[i + 1] == 0xD9) return true;
    return false;
}

// A TIFF page's Group 4 stream when the file holds it as a PDF's CCITTFaxDecode takes it:
// one strip of the whole page, no uncompressed mode. Its bits come most significant
// first; black_is_1 tells whether the runs the code calls white are black (a
// black-is-zero page). Empty when the page must be coded again; the reader still
// decodes every page, so damaged code words fail the run either way.
std::vector<unsigned char> whole_page_g4(const std::string& scan, int page, unsigned width, unsigned height,
                                         bool& black_is_1) {
    std::vector<unsigned char> strip;
    TIFFOpenOptions* options = TIFFOpenOptionsAlloc();
    if (options == nullptr) return strip;
    // Quiet: the reader reports what is wrong with the file.
    auto quiet = [](TIFF*, void*, const char*, const char*, va_list) { return 1; };
    TIFFOpenOptionsSetErrorHandlerExtR(options, quiet, nullptr);
    TIFFOpenOptionsSetWarningHandlerExtR(options, quiet, nullptr);
    TIFF* t = TIFFOpenExt(scan.c_str(), "r", options);
    TIFFOpenOptionsFree(options);
    if (t == nullptr) return strip;
    std::uint16_t compression = 0, bits = 0, samples = 1, fill = FILLORDER_MSB2LSB, photometric = 0;
    std::uint32_t w = 0, h = 0, g4_options = 0;
    toff_t* counts = nullptr;
    const bool fits = TIFFSetDirectory(t, tdir_t(page - 1)) == 1 && !TIFFIsTiled(t) &&
                      TIFFGetField(t, TIFFTAG_COMPRESSION, &compression) == 1 && compression == COMPRESSION_CCITTFAX4 &&
                      TIFFGetField(t, TIFFTAG_IMAGEWIDTH, &w) == 1 && w == width &&
                      TIFFGetField(t, TIFFTAG_IMAGELENGTH, &h) == 1 && h == height &&
                      TIFFGetFieldDefaulted(t, TIFFTAG_BITSPERSAMPLE, &bits) == 1 && bits == 1 &&
                      TIFFGetFieldDefaulted(t, TIFFTAG_SAMPLESPERPIXEL, &samples) == 1 && samples == 1 &&
                      TIFFGetFieldDefaulted(t, TIFFTAG_FILLORDER, &fill) == 1 &&
                      TIFFGetField(t, TIFFTAG_PHOTOMETRIC, &photometric) == 1 && photometric <= 1 &&
                      (TIFFGetField(t, TIFFTAG_GROUP4OPTIONS, &g4_options) != 1 || (g4_options & GROUP4OPT_UNCOMPRESSED) == 0) &&
                      TIFFNumberOfStrips(t) == 1 && TIFFGetField(t, TIFFTAG_STRIPBYTECOUNTS, &counts) == 1 &&
                      counts != nullptr && counts[0] > 0 && counts[0] <= (toff_t(1) << 30);
    if (fits) {
        strip.resize(std::size_t(counts[0]));
        if (TIFFReadRawStrip(t, 0, strip.data(), tmsize_t(strip.size())) != tmsize_t(strip.size()))
            strip.clear();
        else if (fill == FILLORDER_LSB2MSB)
            TIFFReverseBits(strip.data(), tmsize_t(strip.size()));
        black_is_1 = photometric == PHOTOMETRIC_MINISBLACK;
    }
    TIFFClose(t);
    return strip;
}

// The ICC profile of a TIFF page (tag 34675), empty when it has none.
std::vector<unsigned char> tiff_profile(const std::string& scan, int page) {
    std::vector<unsigned char> profile;
    TIFFOpenOptions* options = TIFFOpenOptionsAlloc();
    if (options == nullptr) return profile;
    auto quiet = [](TIFF*, void*, const char*, const char*, va_list) { return 1; };
    TIFFOpenOptionsSetErrorHandlerExtR(options, quiet, nullptr);
    TIFFOpenOptionsSetWarningHandlerExtR(options, quiet, nullptr);
    TIFF* t = TIFFOpenExt(scan.c_str(), "r", options);
    TIFFOpenOptionsFree(options);
    if (t == nullptr) return profile;
    std::uint32_t length = 0;
    void* data = nullptr;
    if (TIFFSetDirectory(t, tdir_t(page - 1)) == 1 && TIFFGetField(t, TIFFTAG_ICCPROFILE, &length, &data) == 1 &&
        data != nullptr && length > 0)
        profile.assign(static_cast<unsigned char*>(data), static_cast<unsigned char*>(data) + length);
    TIFFClose(t);
    return profile;
}

// Gives a page of the held document its image "Im1" of width x height pixels at bits per
// sample, drawn over the whole page of media points; null when the library refuses. The
// space is a PDFSetImageColorSpace code; with a profile, an ICCBased space of `components`
// whose alternate is that device space.
PDFObject* add_image_page(PDFDocument* doc, unsigned width, unsigned height, int bits, int space,
                          const double media[2], const std::vector<unsigned char>* profile = nullptr,
                          unsigned components = 0, const std::vector<int32_t>* palette = nullptr) {
    const int32_t page = PDFAddPage(doc);
    PDFObject* image = page >= 0 ? PDFCreateImage(doc) : nullptr;
    const double box[4] = {0, 0, media[0], media[1]};
    PDFObject* page_dict = page >= 0 ? PDFFindPage(doc, page) : nullptr;
    PDFObject* box_array = page_dict != nullptr ? PDFCreateRealArray(doc, box, 4) : nullptr;
    const double placement[6] = {media[0], 0, 0, media[1], 0, 0};
    const bool icc = profile != nullptr && !profile->empty();
    int32_t num = -1, gen = -1;
    // A palette makes the space Indexed; the space set next is its base.
    const bool ok = image != nullptr && PDFAddImage(doc, "Im1", image, page) == 1 &&
                    PDFSetImageBitDepth(doc, image, bits) == 1 &&
                    PDFSetImageHeightWidth(doc, image, int32_t(width), int32_t(height)) == 1 &&
                    (palette == nullptr ||
                     PDFAddImageMap(doc, image, int32_t(palette->size() / components), int32_t(components),
                                    palette->data()) == 1) &&
                    PDFSetImageColorSpace(doc, page, image, icc ? 6 : space) == 1 &&
                    (!icc || (PDFAddICCProfile(doc, image, &num, &gen) == 1 &&
                              PDFSetICCInfo(doc, image, space, int(components)) == 1 &&
                              PDFAppendICCData(doc, image, profile->data(), intptr_t(profile->size())) == 1)) &&
                    box_array != nullptr && PDFModifyDictEntry(doc, page_dict, "MediaBox", box_array) == 1 &&
                    PDFAddPgContents(doc, page, placement, "Im1") == 1;
    return ok ? image : nullptr;
}

std::string doc_reason(PDFDocument* doc) {
    return doc->error.message != nullptr ? doc->error.message : "no reason given";
}

// A JPEG to go into the PDF as it is: its coded bytes, its components, the profile of
// its colours (empty for the device space of its components) and the /Decode it needs
// (empty for the default).
struct Dct {
    std::vector<unsigned char> coded;
    unsigned components = 0;
    std::vector<unsigned char> profile;
    std::vector<double> decode;
    int colour_transform = -1;  // the source's /ColorTransform, -1 for none
};

// Writes a JPEG's coded bytes as they are, a /DCTDecode image on a page of its own
// appended to the document: decoding and coding again would lose quality and grow the
// file. The device spaces show the samples as the scan holds them, which is how a viewer
// shows the JPEG file itself; a profile the scan carries says what they mean.
bool write_jpeg_page(PDFDocument* doc, const Dct& jpeg, unsigned width, unsigned height, const double media[2],
                     std::string& why) {
    const int space = jpeg.components == 1 ? 0 : jpeg.components == 3 ? 1 : 2;
    PDFObject* image = add_image_page(doc, width, height, 8, space, media, &jpeg.profile, jpeg.components);
    bool ok = image != nullptr &&
              (jpeg.colour_transform < 0
                   ? PDFSetStreamFilter(doc, image, PDF_FILTER_DCT, nullptr)
                   : PDFSetStreamFilter(doc, image, PDF_FILTER_DCT, "ColorTransform", jpeg.colour_transform, nullptr)) == 1;
    if (ok && !jpeg.decode.empty()) {
        PDFObject* decode = PDFCreateRealArray(doc, jpeg.decode.data(), int32_t(jpeg.decode.size()));
        ok = decode != nullptr && PDFModifyDictEntry(doc, image->u.stream.dict, "Decode", decode) == 1;
    }
    ok = ok && PDFAppendPrecompressedImageData(doc, image, jpeg.coded.data(), intptr_t(jpeg.coded.size())) == 1;
    if (!ok) why = "the JPEG page cannot be written: " + doc_reason(doc);
    return ok;
}

// True when a JPEG carries Adobe's APP14 marker before its scan: such four-component
// data (CMYK, or YCCK the decoder turns into CMYK) are stored inverted, 0 for full ink,
// as every program that reads them takes them.
bool adobe_marker(const std::vector<unsigned char>& b) {
    std::size_t i = 2;
    while (i + 4 <= b.size() && b[i] == 0xFF) {
        const unsigned marker = b[i + 1];
        if (marker == 0xFF) {
            ++i;
            continue;
        }
        if (marker == 0xDA || marker == 0xD9) break;
        const std::size_t length = std::size_t(b[i + 2]) << 8 | b[i + 3];
        if (length < 2) break;
        if (marker == 0xEE && length >= 7 && i + 9 <= b.size() && std::memcmp(&b[i + 4], "Adobe", 5) == 0)
            return true;
        i += 2 + length;
    }
    return false;
}

// The ICC profile of a JPEG's APP2 segments before its scan, when they are numbered 1 to
// their count; empty otherwise (a profile with missing bytes is none).
std::vector<unsigned char> jpeg_profile(const std::vector<unsigned char>& b) {
    std::vector<std::vector<unsigned char>> parts;
    std::size_t i = 2;
    while (i + 4 <= b.size() && b[i] == 0xFF) {
        const unsigned marker = b[i + 1];
        if (marker == 0xFF) {
            ++i;
            continue;
        }
        if (marker == 0xDA || marker == 0xD9) break;
        const std::size_t length = std::size_t(b[i + 2]) << 8 | b[i + 3];
        if (length < 2 || i + 2 + length > b.size()) break;
        if (marker == 0xE2 && length >= 16 && std::memcmp(&b[i + 4], "ICC_PROFILE\0", 12) == 0) {
            const unsigned number = b[i + 16], count = b[i + 17];
            if (parts.empty()) parts.resize(count);
            if (count != parts.size() || number < 1 || number > count || !parts[number - 1].empty()) return {};
            parts[number - 1].assign(b.begin() + std::ptrdiff_t(i + 18), b.begin() + std::ptrdiff_t(i + 2 + length));
        }
        i += 2 + length;
    }
    std::vector<unsigned char> profile;
    for (const auto& part : parts) {
        if (part.empty()) return {};
        profile.insert(profile.end(), part.begin(), part.end());
    }
    return profile;
}

// A PNG's image data as a PDF's Flate stream with the PNG predictor takes them: one
// non-interlaced image of grey (any depth), RGB (8 or 16 bits) or a palette, without alpha
// or transparency; its IDAT chunks joined, and its palette.
struct PngData {
    std::vector<unsigned char> idat;
    std::vector<int32_t> palette;  // red, green, blue of each entry
    unsigned width = 0, height = 0;
    int depth = 0, colour_type = 0;
};
bool png_data(const std::vector<unsigned char>& b, PngData& out) {
    static const unsigned char signature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    if (b.size() < 8 || std::memcmp(b.data(), signature, 8) != 0) return false;
    auto be32 = [&](std::size_t at) {
        return std::uint32_t(b[at]) << 24 | std::uint32_t(b[at + 1]) << 16 | std::uint32_t(b[at + 2]) << 8 | b[at + 3];
    };
    bool header = false, end = false;
    for (std::size_t i = 8; i + 12 <= b.size() && !end;) {
        const std::uint32_t length = be32(i);
        if (length > b.size() - i - 12) return false;
        const std::string kind(reinterpret_cast<const char*>(&b[i + 4]), 4);
        const unsigned char* d = &b[i + 8];
        if (kind == "IHDR" && length == 13) {
            out.width = be32(i + 8);
            out.height = be32(i + 12);
            out.depth = d[8];
            out.colour_type = d[9];
            // Compression 0, filter 0 (the five PNG filters) and no interlace are what
            // /Predictor 15 decodes.
            if (d[10] != 0 || d[11] != 0 || d[12] != 0) return false;
            header = true;
        } else if (kind == "PLTE") {
            out.palette.assign(d, d + length);
        } else if (kind == "tRNS") {
            return false;
        } else if (kind == "IDAT") {
            out.idat.insert(out.idat.end(), d, d + length);
        } else if (kind == "IEND") {
            end = true;
        }
        i += 12 + std::size_t(length);
    }
    const bool grey = out.colour_type == 0 && (out.depth == 1 || out.depth == 2 || out.depth == 4 || out.depth == 8 ||
                                               out.depth == 16);
    const bool rgb = out.colour_type == 2 && (out.depth == 8 || out.depth == 16);
    const bool mapped = out.colour_type == 3 && out.depth <= 8 && !out.palette.empty() && out.palette.size() % 3 == 0 &&
                        out.palette.size() <= 3 * (std::size_t(1) << out.depth);
    return header && end && !out.idat.empty() && (grey || rgb || mapped);
}

// The JPEG that a PDF's image object holds, when it goes into the output as it is: one
// /DCTDecode of 8-bit samples (after any lossless filters, undone here) in a device or
// ICCBased space of 1, 3 or 4 components, without a mask of its own. Its /Decode is kept.
bool pdf_jpeg(const std::string& scan, const PdfImage& at, Dct& out) {
    PDFDocument* doc = PDFOpenFilename(scan.c_str(), 'r');
    if (doc == nullptr) return false;
    bool ok = false;
    PDFObject* image = PDFGetImage(doc, at.number, at.generation);
    const int32_t filters = image != nullptr ? PDFGetNumberOfFilters(doc, image) : 0;
    PDFFilterRecord* chain = filters > 0 ? PDFGetStreamFilter(doc, image) : nullptr;
    const bool dct = chain != nullptr && chain[filters - 1].filter == PDF_FILTER_DCT;
    if (dct && chain[filters - 1].parms != nullptr) {
        PDFObject* t = PDFGetDictEntry(doc, chain[filters - 1].parms, "ColorTransform");
        if (t != nullptr && t->type == PDF_OBJ_INTEGER) out.colour_transform = t->u.integer;
    }
    if (chain != nullptr) PDFFreeStreamFilter(doc, chain, filters);
    PDFObject* dict = image != nullptr ? image->u.stream.dict : nullptr;
    const int space = dct ? PDFGetImageColorspace(doc, image) : -1;
    const bool plain = space == PDF_CS_DEVICE_GRAY || space == PDF_CS_DEVICE_RGB || space == PDF_CS_DEVICE_CMYK ||
                       space == PDF_CS_ICC_BASED;
    if (plain && PDFGetImageBits(doc, image) == 8 && PDFGetDictEntry(doc, dict, "SMask") == nullptr &&
        PDFGetDictEntry(doc, dict, "Mask") == nullptr && PDFImageIsImageMask(doc, image) != 1) {
        out.components = unsigned(PDFGetImageSeps(doc, image));
        bool fits = out.components == 1 || out.components == 3 || out.components == 4;
        if (fits && space == PDF_CS_ICC_BASED) {
            PDFObject* cs = PDFGetDictEntry(doc, dict, "ColorSpace");
            PDFObject* stream = cs != nullptr ? PDFGetArrayObject(doc, cs, 1) : nullptr;
            QEngSB* data = stream != nullptr ? PDFGetStreamData(doc, stream) : nullptr;
            const intptr_t n = data != nullptr ? QEngSBBytesAvailable(data) : 0;
            out.profile.resize(std::size_t(n > 0 ? n : 0));
            fits = n > 0 && QEngSBPeek(data, 0, out.profile.data(), n) == n;
        }
        double decode[PDF_DECODE_MAX];
        int32_t count = 0;
        if (fits && PDFImageGetDecode(doc, image, decode, &count) == 1 && count > 0)
            out.decode.assign(decode, decode + count);
        QEngSB* coded = fits ? PDFGetLosslesslyFilteredStreamData(doc, image) : nullptr;
        const intptr_t n = coded != nullptr ? QEngSBBytesAvailable(coded) : 0;
        if (n > 0) {
            out.coded.resize(std::size_t(n));
            ok = QEngSBPeek(coded, 0, out.coded.data(), n) == n;
        }
    }
    PDFCloseFile(doc);
    return ok;
}

// Writes a Group 4 stream as it is, the page's /CCITTFaxDecode image.
bool write_g4_page(PDFDocument* doc, const std::vector<unsigned char>& coded, unsigned width, unsigned height,
                   bool black_is_1, const double media[2], std::string& why, bool inverted = false) {
    PDFObject* image = add_image_page(doc, width, height, 1, 0, media);
    bool ok = image != nullptr &&
              PDFSetStreamFilter(doc, image, PDF_FILTER_CCITT_FAX, "K", -1, "Columns", int(width), "Rows",
                                 int(height), "BlackIs1", black_is_1 ? 1 : 0, nullptr) == 1;
    if (ok && inverted) {
        const double decode[2] = {1, 0};
        PDFObject* array = PDFCreateRealArray(doc, decode, 2);
        ok = array != nullptr && PDFModifyDictEntry(doc, image->u.stream.dict, "Decode", array) == 1;
    }
    ok = ok && PDFAppendPrecompressedImageData(doc, image, coded.data(), intptr_t(coded.size())) == 1;
    if (!ok) why = "the Group 4 page cannot be written: " + doc_reason(doc);
    return ok;
}

enum class Jbig2 { off, lossless, lossy };

// The document the job keeps open across pages that the PDF library writes itself (JPEG
// and JBIG2 pages): JBIG2 pages in one document share one section, one symbol dictionary.
// Freed unwritten when it goes; written by close().
class HeldDoc {
public:
    HeldDoc() = default;
    HeldDoc(const HeldDoc&) = delete;
    HeldDoc& operator=(const HeldDoc&) = delete;
    ~HeldDoc() { PDFFreeHandle(doc_); }
    // The document, opened on path (appending when pages are there already) when none is
    // open; null with the reason in why.
    PDFDocument* open(const std::string& path, bool append, Jbig2 jbig2, std::string& why) {
        if (doc_ != nullptr) return doc_;
        doc_ = PDFOpenFilename(path.c_str(), append ? 'a' : 'w');
        if (doc_ == nullptr) {
            why = "the PDF cannot be opened to add the page";
            return nullptr;
        }
        if (jbig2 != Jbig2::off && !init_jbig2(jbig2)) {
            why = "the JBIG2 coder cannot start: " + doc_reason(doc_);
            return nullptr;
        }
        return doc_;
    }
    // Writes the document when one is open (ending its JBIG2 section); false with the
    // reason in why.
    bool close(std::string& why) {
        if (doc_ == nullptr) return true;
        PDFDocument* doc = doc_;
        doc_ = nullptr;
        const bool ok = PDFCloseWriteFile(doc) == 1;
        if (!ok) why = "the PDF cannot be written: " + doc_reason(doc);
        PDFFreeHandle(doc);
        return ok;
    }
    bool is_open() const { return doc_ != nullptr; }

private:
    // The coder's own settings but for its progress texts, which would run into the job's
    // lines on standard error. Lossless: no token is small enough for the lossy matcher,
    // so only equal tokens share a symbol. Lossy: the matcher's own settings.
    bool init_jbig2(Jbig2 mode) {
        const JbtApiParams params{1, 10, 3, 0, 0, 0, 300, 0, 0, 0, 0, 3, 1, -1, 0, 1};
        JbtMatchOptions match{0.97f, 3, 1, 1, 10000, 10000, 10, 0, 8, 3, 6, 6, 2.0f, 1, 0, 0, nullptr, nullptr, nullptr};
        if (mode == Jbig2::lossless) match.losslessSizeLimit = INT32_MAX;
        // A page with few repeated shapes (a picture, dense small print) codes smaller as
        // one generic region than as symbols: each page takes the smaller form.
        return PDFJbig2InitWith(doc_, &params, &match) == 1 && PDFJbig2ChooseGeneric(doc_, 1) == 1;
    }

    PDFDocument* doc_ = nullptr;
};

struct Job {
    Source src;
    std::string out;  // what the user asked for
    std::string tmp;  // what is written
    bool quiet = false;
    Jbig2 jbig2 = Jbig2::off;
    HeldDoc held;
    int jbig2_pages = 0;  // coded into the held document's section, written at its end
    long long bytes_before = 0;
    long long png_bytes = 0;  // the coded bytes of a PNG page passed through
};

std::string page_of(const Job& job, int page) {
    return "page " + std::to_string(page) + " of " + std::to_string(job.src.pages);
}

// Ends an operation with the engine's messages to standard error held back.
void end_quietly(Op& op) {
    std::fflush(stderr);
    const int saved = dup(STDERR_FILENO);
    const int null = open("/dev/null", O_WRONLY);
    if (saved >= 0 && null >= 0) dup2(null, STDERR_FILENO);
    op.end();
    std::fflush(stderr);
    if (saved >= 0) {
        dup2(saved, STDERR_FILENO);
        close(saved);
    }
    if (null >= 0) close(null);
}

// Runs the reader to the end of the page, its rows unused, and ends it (its header goes
// with it); false with the reason when the page cannot be read whole.
bool drain_reader(Op& reader, const char* name, std::string& why) {
    for (;;) {
        if (QEngCallProcess(reader.state()) != 1) {
            why = reader.message(name);
            return false;
        }
        if (reader.state()->outChunks[0]->flags & QENG_CHUNK_LAST) break;
    }
    if (reader.end() != 1) {
        why = "the reader did not finish the page";
        return false;
    }
    return true;
}

// The progress line of a page written, and its bytes: those the file grew by, else the
// page's coded bytes in a document held open (-1: known only when its section ends).
bool page_done(Job& job, int page, unsigned width, unsigned height, double xres, double yres,
               const char* coding, long long held_bytes = 0) {
    const bool held = job.held.is_open();
    const long long now = held ? job.bytes_before : file_bytes(job.tmp);
    if (!job.quiet) {
        char line[256];
        const long long bytes = held ? held_bytes : now - job.bytes_before;
        if (bytes < 0)
            std::snprintf(line, sizeof line, "%s: %u x %u pixels, %.6g x %.6g dpi, %s, bytes when the section ends",
                          page_of(job, page).c_str(), width, height, xres, yres, coding);
        else
            std::snprintf(line, sizeof line, "%s: %u x %u pixels, %.6g x %.6g dpi, %s, %lld bytes",
                          page_of(job, page).c_str(), width, height, xres, yres, coding, bytes);
        say(line);
    }
    job.bytes_before = now;
    return true;
}

// Writes the held document, with its JBIG2 section when pages are in it, and says what
// the section came to.
bool close_held(Job& job, std::string& why) {
    if (!job.held.is_open()) return true;
    if (!job.held.close(why)) return false;
    const long long now = file_bytes(job.tmp);
    if (!job.quiet && job.jbig2_pages > 0)
        say("JBIG2 section of " + std::to_string(job.jbig2_pages) + (job.jbig2_pages == 1 ? " page: " : " pages: ") +
            std::to_string(now - job.bytes_before) + " bytes");
    job.jbig2_pages = 0;
    job.bytes_before = now;
    return true;
}

// Codes a bilevel page into the held document's JBIG2 section: the reader's rows, 1 for
// black as the coder takes them, into an image stream the section fills when it ends.
bool write_jbig2_page(Job& job, Op& reader, const QEngHeaderStruct& h, const double media[2], int page,
                      std::string& why) {
    PDFDocument* doc = job.held.open(job.tmp, page > 1, job.jbig2, why);
    if (doc == nullptr) return false;
    const unsigned width = h.dims[0], height = h.dims[1];
    PDFObject* image = add_image_page(doc, width, height, 1, 0, media);
    if (image == nullptr) {
        why = "the page cannot be made: " + doc_reason(doc);
        return false;
    }
    const std::size_t row_bytes = (std::size_t(width) + 7) / 8;
    const std::size_t stride = h.bytesPerLine[0];
    if (stride < row_bytes) {
        why = "the reader's rows of " + std::to_string(stride) + " bytes hold no " + std::to_string(width) + " pixels";
        return false;
    }
    // The engine's grey has 1 for white, the coder 1 for black.
    const unsigned char tail = static_cast<unsigned char>(0xff00u >> (width % 8 == 0 ? 8 : width % 8));
    std::vector<unsigned char> row(row_bytes);
    unsigned rows = 0;
    for (bool last = false; !last;) {
        if (QEngCallProcess(reader.state()) != 1) {
            why = reader.message("readimage");
            return false;
        }
        const QEngChunk chunk = *reader.state()->outChunks[0];
        last = (chunk.flags & QENG_CHUNK_LAST) != 0;
        if (chunk.lines <= 0) continue;
        if (chunk.data == nullptr || chunk.bytes < 0 || std::uint64_t(chunk.lines) * stride > std::uint64_t(chunk.bytes)) {
            why = "the reader gave " + std::to_string(chunk.lines) + " rows in " + std::to_string(chunk.bytes) + " bytes";
            return false;
        }
        for (int l = 0; l < chunk.lines && rows < height; ++l, ++rows) {
            const unsigned char* src = chunk.data + std::size_t(l) * stride;
            for (std::size_t i = 0; i < row_bytes; ++i) row[i] = static_cast<unsigned char>(~src[i]);
            row[row_bytes - 1] &= tail;
            if (PDFAppendImageData(doc, image, row.data(), intptr_t(row_bytes)) != 1) {
                why = "the page's rows cannot be kept: " + doc_reason(doc);
                return false;
            }
        }
    }
    if (rows < height) {
        why = "the reader gave " + std::to_string(rows) + " of " + std::to_string(height) + " rows";
        return false;
    }
    if (reader.end() != 1) {
        why = "the reader did not finish the page";
        return false;
    }
    if (PDFJbig2TokenizeStream(doc, image) != 1) {
        why = "the page cannot be JBIG2 coded: " + doc_reason(doc);
        return false;
    }
    return true;
}

// Writes a PNG scan's image data as they are, a Flate image with the PNG predictor whose
// rows are the file's own (the file's compression is the page's), when the PDF takes them
// so and the colours have a space here: the file's own profile, sRGB's or sLum's, a
// bilevel page's device grey. `done` stays false for a page the writer must code (a
// generic or linear space, alpha, transparency, interlace). False with the message said
// when the page fails.
bool write_png_page(Job& job, Op& reader, QEngHeaderStruct* h, int page, const double media[2], bool& done) {
    const Source& src = job.src;
    std::vector<unsigned char> file;
    PngData png;
    if (!read_file(src.scan, file) || !png_data(file, png) || png.width != h->dims[0] || png.height != h->dims[1])
        return true;
    file.clear();
    const bool mapped = png.colour_type == 3;
    const unsigned components = png.colour_type == 2 || mapped ? 3 : 1;
    const QEngColor colour = mapped ? QEngGetColormapPhotometry(h) : static_cast<QEngColor>(h->photometry);
    std::vector<unsigned char> profile = scan_profile(h, components);
    int space = components == 1 ? 0 : 1;
    if (profile.empty() && !(png.depth == 1 && png.colour_type == 0)) {
        if (colour != QENG_COLOR_SRGB && colour != QENG_COLOR_SLUM) return true;
        const unsigned char* bytes = nullptr;
        int length = 0;
        if (QEngColorGetICCProfile(colour, &bytes, &length) != 1 || bytes == nullptr || length <= 0) return true;
        profile.assign(bytes, bytes + length);
    }
    std::string why;
    // The data go in as they are, but only once they decode whole.
    if (!drain_reader(reader, "readimage", why)) {
        say(src.scan + ": " + page_of(job, page) + ": " + why);
        return false;
    }
    const double points[2] = {media[0] * 72, media[1] * 72};
    PDFDocument* doc = job.held.open(job.tmp, page > 1, job.jbig2, why);
    PDFObject* image = doc != nullptr ? add_image_page(doc, png.width, png.height, png.depth, space, points, &profile,
                                                       components, mapped ? &png.palette : nullptr)
                                      : nullptr;
    const bool ok = image != nullptr &&
                    PDFSetStreamFilter(doc, image, PDF_FILTER_FLATE, "Predictor", 15, "Colors", mapped ? 1 : int(components),
                                       "BitsPerComponent", png.depth, "Columns", int(png.width), nullptr) == 1 &&
                    PDFAppendPrecompressedImageData(doc, image, png.idat.data(), intptr_t(png.idat.size())) == 1;
    if (!ok) {
        say(job.out + ": " + page_of(job, page) + ": the PNG page cannot be written" +
            (doc != nullptr ? ": " + doc_reason(doc) : why.empty() ? "" : ": " + why));
        return false;
    }
    job.png_bytes = (long long)png.idat.size();
    done = true;
    return true;
}

// The Group 4 stream of a PDF's image object, when it goes into the output as it is:
// its one filter /CCITTFaxDecode with /K -1 and the
// image's width, unaligned rows, of a one-bit DeviceGray image (or one of no space) that
// masks nothing and has no mask of its own. /BlackIs1 and a /Decode [1 0] are kept.
bool pdf_g4(const std::string& scan, const PdfImage& at, std::vector<unsigned char>& coded, bool& black_is_1,
            bool& inverted) {
    PDFDocument* doc = PDFOpenFilename(scan.c_str(), 'r');
    if (doc == nullptr) return false;
    PDFObject* image = PDFGetImage(doc, at.number, at.generation);
    const int32_t filters = image != nullptr ? PDFGetNumberOfFilters(doc, image) : 0;
    PDFFilterRecord* chain = filters > 0 ? PDFGetStreamFilter(doc, image) : nullptr;
    bool fits = chain != nullptr && filters == 1 && chain[0].filter == PDF_FILTER_CCITT_FAX;
    if (fits) {
        PDFObject* parms = chain[filters - 1].parms;
        auto value = [&](const char* key, int fallback) {
            PDFObject* v = parms != nullptr ? PDFGetDictEntry(doc, parms, key) : nullptr;
            if (v == nullptr) return fallback;
            if (v->type == PDF_OBJ_INTEGER) return int(v->u.integer);
            if (v->type == PDF_OBJ_BOOLEAN) return int(v->u.boolean);
            return -2;
        };
        fits = value("K", 0) == -1 && value("Columns", 1728) == PDFGetImageWidth(doc, image) &&
               value("EncodedByteAlign", 0) == 0;
        black_is_1 = value("BlackIs1", 0) == 1;
    }
    if (chain != nullptr) PDFFreeStreamFilter(doc, chain, filters);
    PDFObject* dict = image != nullptr ? image->u.stream.dict : nullptr;
    const int space = fits ? PDFGetImageColorspace(doc, image) : -1;
    fits = fits && (space == PDF_CS_DEVICE_GRAY || space == -1) && PDFGetImageBits(doc, image) == 1 &&
           PDFImageIsImageMask(doc, image) != 1 && PDFGetDictEntry(doc, dict, "SMask") == nullptr &&
           PDFGetDictEntry(doc, dict, "Mask") == nullptr;
    double decode[PDF_DECODE_MAX];
    int32_t count = 0;
    if (fits && PDFImageGetDecode(doc, image, decode, &count) == 1 && count > 0)
        fits = count == 2 && (decode[0] == 0 || decode[0] == 1) && decode[1] == 1 - decode[0];
    inverted = count == 2 && decode[0] == 1;
    bool ok = false;
    QEngSB* data = fits ? PDFGetCompressedStreamData(doc, image) : nullptr;
    const intptr_t n = data != nullptr ? QEngSBBytesAvailable(data) : 0;
    if (n > 0) {
        coded.resize(std::size_t(n));
        ok = QEngSBPeek(data, 0, coded.data(), n) == n;
    }
    PDFCloseFile(doc);
    return ok;
}

// Writes page `page` (from 1) of the scan into the PDF, appending for pages after the
// first. Sets the page count when the scan tells it.
bool convert_page(Job& job, int page) {
    Source& src = job.src;
    Op reader;
    const char* reader_name = src.pdf ? "readpdf" : "readimage";
    std::vector<QEngWord> rargs = {w("filename:s"), w(src.scan.c_str()), 0};
    int obj[2] = {0, 0};
    if (src.pdf) {
        obj[0] = src.images[std::size_t(page - 1)].number;
        obj[1] = src.images[std::size_t(page - 1)].generation;
        rargs.insert(rargs.end(), {w("obj:ii"), w(&obj[0]), w(&obj[1]), 0});
    } else {
        // A scan's grey and RGB are gamma-encoded, as a scanner delivers them. Named as an
        // override, a page with a profile of its own keeps its samples too (the profile goes
        // with them, below) rather than having them converted.
        rargs.insert(rargs.end(), {w("override:#s"), w("DeviceGray: sLum"), w("DeviceRGB: sRGB"),
                                   w("DeviceCMYK: cmykLinear"), 0});
        if (page > 1) rargs.insert(rargs.end(), {w("dirnum:i"), w(&page), 0});
    }
    if (!reader.start(reader_name, rargs)) {
        const Format f = format_of(src.scan);
        if (!f.extension.empty() && reader.why().find("Error adding " + f.reader) != std::string::npos)
            say(src.scan + ": a " + f.extension + " file, which no reader of this build takes (" + f.reader +
                " is not built)");
        else if (f.extension.empty())
            say(src.scan + ": " + reader.why());
        else
            say(src.scan + ": " + page_of(job, page) + ": " + reader.why());
        return false;
    }
    QEngHeaderStruct** headers = reader.state()->outHeaders;
    if (headers == nullptr || headers[0] == nullptr) {
        say(src.scan + ": " + page_of(job, page) + ": the reader gave no image header");
        return false;
    }
    QEngHeaderStruct* h = headers[0];
    int counts[2] = {0, 0};
    int n = 2;
    if (!src.pdf && QEHdrGetHeaderInts(h->rest, "Origin", "page", counts, &n) == 1 && n == 2 && counts[1] > 0)
        src.pages = counts[1];

    double xres = 300, yres = 300;
    const PdfImage* placed_image = src.pdf ? &src.images[std::size_t(page - 1)] : nullptr;
    if (placed_image != nullptr && placed_image->xres > 0) {
        xres = placed_image->xres;
        yres = placed_image->yres;
    } else if (!scan_resolution(h, xres, yres))
        say(src.scan + ": " + page_of(job, page) + " gives no resolution; taken as 300 dpi");
    // The page is the scan's size exactly, in inches here.
    double media[2] = {h->dims[0] / xres, h->dims[1] / yres};
    double res[2] = {xres, yres};
    std::vector<QEngWord> wargs = {w("filename:s"), w(job.tmp.c_str()), 0,
                                   w("input:h"), w(headers), 0,
                                   w("aresolution:ff"), w(&res[0]), w(&res[1]), 0,
                                   w("mediasize:ff"), w(&media[0]), w(&media[1]), 0,
                                   w("units:s"), w("inch"), 0};
    const unsigned width = h->dims[0], height = h->dims[1];
    Dct jpeg;
    const bool jpeg_file = src.jpeg && h->bitsPerSample[0] == 8 && h->maskParts == 0 &&
                           (h->imageParts == 1 || h->imageParts == 3 || h->imageParts == 4);
    if (jpeg_file || (src.pdf && pdf_jpeg(src.scan, *placed_image, jpeg))) {
        std::string why;
        if (jpeg_file) jpeg.components = h->imageParts;
        // The coded bytes go in as they are, but only once they decode whole: a cut or
        // damaged scan fails here as it would in any other kind.
        if (!drain_reader(reader, reader_name, why)) {
            say(src.scan + ": " + page_of(job, page) + ": " + why);
            return false;
        }
        if (jpeg_file && !read_file(src.scan, jpeg.coded)) {
            say(src.scan + ": cannot read: " + system_reason(errno));
            return false;
        }
        if (!jpeg_complete(jpeg.coded)) {
            say(src.scan + ": " + page_of(job, page) + ": data lost: the JPEG ends before its end-of-image marker");
            return false;
        }
        if (jpeg_file && jpeg.components == 4 && adobe_marker(jpeg.coded)) jpeg.decode = {1, 0, 1, 0, 1, 0, 1, 0};
        // The reader's colour labelling drops a JPEG's profile; the file still has it.
        if (jpeg_file) jpeg.profile = jpeg_profile(jpeg.coded);
        if (profile_components(jpeg.profile) != jpeg.components) jpeg.profile.clear();
        const double points[2] = {media[0] * 72, media[1] * 72};
        PDFDocument* doc = job.held.open(job.tmp, page > 1, job.jbig2, why);
        if (doc == nullptr || !write_jpeg_page(doc, jpeg, width, height, points, why)) {
            say(job.out + ": " + page_of(job, page) + ": " + why);
            return false;
        }
        return page_done(job, page, width, height, xres, yres, "JPEG as it is (DCT)", (long long)jpeg.coded.size());
    }
    const bool bilevel = h->bitsPerSample[0] == 1 && h->imageParts + h->maskParts == 1;
    if (src.png && !(bilevel && job.jbig2 != Jbig2::off)) {
        bool done = false;
        if (!write_png_page(job, reader, h, page, media, done)) return false;
        if (done) return page_done(job, page, width, height, xres, yres, "PNG data as they are (Flate)", job.png_bytes);
    }
    bool black_is_1 = false, inverted = false;
    std::vector<unsigned char> g4;
    if (bilevel && src.tiff && job.jbig2 == Jbig2::off)
        g4 = whole_page_g4(src.scan, page, width, height, black_is_1);
    else if (bilevel && src.pdf && job.jbig2 == Jbig2::off &&
             !pdf_g4(src.scan, *placed_image, g4, black_is_1, inverted))
        g4.clear();
    if (!g4.empty()) {
        const double points[2] = {media[0] * 72, media[1] * 72};
        std::string why;
        if (!drain_reader(reader, reader_name, why)) {
            say(src.scan + ": " + page_of(job, page) + ": " + why);
            return false;
        }
        PDFDocument* doc = job.held.open(job.tmp, page > 1, job.jbig2, why);
        if (doc == nullptr || !write_g4_page(doc, g4, width, height, black_is_1, points, why, inverted)) {
            say(job.out + ": " + page_of(job, page) + ": " + why);
            return false;
        }
        return page_done(job, page, width, height, xres, yres, "CCITT G4 as it is", (long long)g4.size());
    }
    // JBIG2 codes black and white: grey pages whose 1 is white, as the readers give
    // bilevel scans; a two-colour palette goes to the writer, which keeps its colours.
    const bool grey = h->photometry == QENG_COLOR_GRAY_LINEAR || h->photometry == QENG_COLOR_DEVICE_GRAY ||
                      h->photometry == QENG_COLOR_SLUM;
    if (bilevel && grey && h->imageParts == 1 && job.jbig2 != Jbig2::off) {
        const double points[2] = {media[0] * 72, media[1] * 72};
        std::string why;
        if (!write_jbig2_page(job, reader, *h, points, page, why)) {
            say(job.out + ": " + page_of(job, page) + ": " + why);
            return false;
        }
        ++job.jbig2_pages;
        return page_done(job, page, width, height, xres, yres,
                         job.jbig2 == Jbig2::lossy ? "JBIG2 lossy" : "JBIG2", -1);
    }
    // The writer opens the file itself: pages held open go to it first.
    {
        std::string why;
        if (!close_held(job, why)) {
            say(job.out + ": " + why);
            return false;
        }
    }
    static int group4 = 4;
    const char* coding = "uncompressed";
    if (bilevel) {
        wargs.insert(wargs.end(), {w("ccitt:i"), w(&group4), 0});
        coding = "CCITT G4";
    } else if (h->bitsPerSample[0] == 8 || h->bitsPerSample[0] == 16) {
        wargs.insert(wargs.end(), {w("flate:"), 0});
        coding = "Flate";
        // Continuous tone codes smaller as the differences the PNG predictor leaves; a
        // palette's indices have no order that differences could use.
        if (h->photometry != QENG_COLOR_BUILD_MAP && h->photometry != QENG_COLOR_MAP) {
            wargs.insert(wargs.end(), {w("predictor:"), 0});
            coding = "Flate, PNG predictor";
        }
    }
    // Grey and RGB pages carry the profile of their space, so that a viewer shows them
    // as the scan looks.
    // A profile the scan carries takes their place: the reader's labelling drops a TIFF
    // page's, which the file still has.
    if (!bilevel && src.tiff) {
        const std::vector<unsigned char> own = tiff_profile(src.scan, page);
        if (!own.empty() && own.size() < 0x7fffffff)
            h->rest = QEHdrSetHeaderData(h->rest, "Photometry", "iccprofile", own.data(), int(own.size()));
    }
    if (!bilevel && (h->photometry == QENG_COLOR_SLUM || h->photometry == QENG_COLOR_SRGB ||
                     h->photometry == QENG_COLOR_BUILD_MAP || h->photometry == QENG_COLOR_MAP ||
                     !scan_profile(h, h->imageParts).empty()))
        wargs.insert(wargs.end(), {w("useicc:"), 0});
    if (page > 1) wargs.insert(wargs.end(), {w("append:"), 0});
    Op writer;
    if (!writer.start("writepdf", wargs)) {
        say(job.out + ": " + page_of(job, page) + ": " + writer.why());
        return false;
    }
    for (;;) {
        if (QEngCallProcess(reader.state()) != 1) {
            say(src.scan + ": " + page_of(job, page) + ": " + reader.message(reader_name));
            // The writer, ended short of its rows, would say so on a line of its own;
            // the reason is said.
            end_quietly(writer);
            return false;
        }
        const QEngChunk chunk = *reader.state()->outChunks[0];
        *writer.state()->inChunks[0] = chunk;
        if (QEngCallProcess(writer.state()) != 1) {
            say(job.out + ": " + page_of(job, page) + ": " + writer.message("writepdf"));
            return false;
        }
        if (chunk.flags & QENG_CHUNK_LAST) break;
    }
    if (reader.end() != 1) {
        say(src.scan + ": " + page_of(job, page) + ": the reader did not finish the page");
        return false;
    }
    if (writer.end() != 1) {
        say(job.out + ": " + page_of(job, page) + ": the PDF could not be written completely");
        return false;
    }
    return page_done(job, page, width, height, xres, yres, coding);
}

// The page count of the written file, as the PDF library reads it back; -1 when it
// cannot be read.
int count_pages(const char* pdf) {
    PDFDocument* doc = PDFOpenFilename(pdf, 'r');
    if (doc == nullptr) return -1;
    int count = -1;
    PDFObject* root = PDFLoadObject(doc, doc->catalog);
    PDFObject* pages = root != nullptr ? PDFGetDictEntry(doc, root, "Pages") : nullptr;
    PDFObject* n = pages != nullptr ? PDFGetDictEntry(doc, pages, "Count") : nullptr;
    if (n != nullptr && n->type == PDF_OBJ_INTEGER) count = n->u.integer;
    PDFCloseFile(doc);
    return count;
}

int usage() {
    std::fprintf(stderr, "usage: scan2pdf [-q] [--jbig2 | --jbig2-lossy] SCAN OUT.pdf\n");
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    Job job;
    std::vector<std::string> paths;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "-q")
            job.quiet = true;
        else if (a == "--jbig2")
            job.jbig2 = Jbig2::lossless;
        else if (a == "--jbig2-lossy")
            job.jbig2 = Jbig2::lossy;
        else if (a.size() > 1 && a[0] == '-')
            return usage();
        else
            paths.push_back(a);
    }
    if (paths.size() != 2) return usage();
    job.src.scan = paths[0];
    job.out = paths[1];

    std::string why;
    if (!check_scan(job.src.scan, why)) {
        say(why);
        return 1;
    }
    if (same_file(job.src.scan, job.out)) {
        say(job.out + ": is the scan itself; give the PDF another path");
        return 1;
    }
    Engine engine;
    if (!engine.ok) {
        say("the engine does not start");
        return 1;
    }
    const auto start = std::chrono::steady_clock::now();
    const std::string extension = format_of(job.src.scan).extension;
    job.src.pdf = extension == "pdf";
    job.src.jpeg = extension == "jpg" || extension == "jpeg";
    job.src.tiff = extension == "tif" || extension == "tiff";
    job.src.png = extension == "png";
    if (job.src.pdf && !list_pdf_images(job.src, why)) {
        say(why);
        return 1;
    }
    TempFile tmp;
    if (!tmp.create(job.out, why)) {
        say(why);
        return 1;
    }
    job.tmp = tmp.path();
    for (int page = 1; page <= job.src.pages; ++page)
        if (!convert_page(job, page)) return 1;
    if (!close_held(job, why)) {
        say(job.out + ": " + why);
        return 1;
    }
    const int written = count_pages(job.tmp.c_str());
    const long long bytes = file_bytes(job.tmp);
    if (written != job.src.pages || bytes <= 0) {
        say(job.out + ": the PDF written cannot be read back");
        return 1;
    }
    if (!tmp.commit(job.out, why)) {
        say(why);
        return 1;
    }
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf("pages %d\nbytes %lld\nseconds %.3f\npdf %s\n", written, bytes, seconds, job.out.c_str());
    return 0;
}
