// The PDF job writer: builds a whole document from an XML job file (root "SCANDOC") whose
// pages hold images stored as internal image files, read with "readint". Called by the
// writepdf operation's init when it is given "xmljob:"; the document is written when that
// operation ends.
//
// Images are named Im0, Im1, ... across the document, masks included. Filters of one
// image stack up: each "FILTER" is put in front of those already set, so /Filter lists
// them in reverse document order and the first one is the first coding of the data.
#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "core/memory.h"
#include "io/writepdf.h"
#include "qeng_xml.h"

namespace imgforge::io {
namespace {

// Walks the parsed job tree from the root down and turns each element into calls on the PDF
// document. WritePDFJob reads the page defaults first, then takes the root's children in document
// order: common_step stores named profiles, page_step adds a page and runs image_step for its
// images, and info_step adds document information. All steps share one Job, whose current object
// and header tell filter_step what to work on. A profile must therefore be stored before an image
// names it. Failures travel upward as return codes, with the message on the writer's state.
struct XmlFree {
    void operator()(QEngXML* x) const noexcept { QEngXMLDeleteTree(x); }
};
using XmlPtr = std::unique_ptr<QEngXML, XmlFree>;

// Where a COMMON profile was stored in the document: images find it by name and refer to it by
// object and generation number.
struct Profile {
    std::string name;
    std::int32_t num;
    std::int32_t gen;
};

// A page box as four integers. The values count only while set is true; the -1 entries are
// placeholders.
struct Box {
    bool set = false;
    int v[4] = {-1, -1, -1, -1};
};

// The state of one run, passed to every step. It borrows the writer and its document and owns the
// header and palette of the image at hand.
struct Job {
    Job(WritePdf& o) : op(o), doc(o.doc) {}
    WritePdf& op;
    PDFDocument* doc;
    std::vector<Profile> profiles;
    // The object that filters and image settings apply to: an image, its mask or a profile stream.
    // Each step must set it before it calls apply_filters.
    PDFObject* current = nullptr;
    // A copy of the latest image's header. It stays null until the first image is read, so filters
    // on a profile stored before that find none.
    HeaderPtr header;
    ColormapPtr colormap;
    Box media, crop, bleed, trim;
    bool rotate_set = false;
    int rotate = 0;
    std::int32_t page = -1;
    // Runs on over all pages, so names do not repeat: an image Im0 with a mask makes the mask Im1.
    int counter = 0;

    QEngState* st() { return &op.state; }
};

// The child elements of an element, in document order.
std::vector<QEngXML*> children(QEngXML* e) {
    std::vector<QEngXML*> out;
    // Text items are skipped. The pointers still belong to the tree, which must outlive the list.
    for (int i = 0; i < e->numItems; ++i)
        if (e->items[i].kind == QENG_XML_ELEMENT) out.push_back(static_cast<QEngXML*>(e->items[i].ptr));
    return out;
}

// The first child element of that name, or null. The start index counts elements only, not the
// text between them.
QEngXML* child(QEngXML* e, const char* name, std::size_t from = 0) {
    const std::vector<QEngXML*> all = children(e);
    for (std::size_t i = from; i < all.size(); ++i)
        if (std::strcmp(all[i]->name, name) == 0) return all[i];
    return nullptr;
}

bool named(const QEngXML* e, const char* name) { return std::strcmp(e->name, name) == 0; }

// The element's text, without the blanks around it.
std::string text_of(const QEngXML* e) {
    std::string t;
    // Text may come in several pieces, which are joined. Text inside nested elements is left out,
    // and an element of blanks alone gives an empty string.
    for (int i = 0; i < e->numItems; ++i)
        if (e->items[i].kind == QENG_XML_TEXT) t += static_cast<const char*>(e->items[i].ptr);
    const auto first = t.find_first_not_of(" \t\r\n");
    if (first == std::string::npos) return {};
    const auto last = t.find_last_not_of(" \t\r\n");
    return t.substr(first, last - first + 1);
}

// The whole text must be one number: "300" passes, while "300dpi", "+300", an empty text and a
// value too large for T fail. A default already in value survives when the tag is absent, as
// callers then skip this call.
template <class T>
bool parse_number(const std::string& text, T& value) {
    const char* end = text.data() + text.size();
    auto r = std::from_chars(text.data(), end, value);
    return r.ec == std::errc() && r.ptr == end;
}

// Needs four integers separated by blanks: "0 0 612 792" passes and "0 0 612" fails with three.
// Text after the fourth number is not looked at.
bool parse_box(const std::string& text, int v[4]) {
    int n = 0;
    return std::sscanf(text.c_str(), "%d %d %d %d%n", &v[0], &v[1], &v[2], &v[3], &n) == 4;
}

// Works on the job's current page, so PDFAddPage must have succeeded. The closing nullptr ends the
// argument list.
bool set_box(Job& j, const char* key, const Box& b) {
    return PDFPageSetProperties(j.doc, j.page, key, b.v[0], b.v[1], b.v[2], b.v[3], nullptr) == 1;
}

// A "PROPERTIES" child of the root: the document's page defaults.
bool read_defaults(Job& j, QEngXML* props) {
    for (QEngXML* c : children(props)) {
        // A box given twice keeps its last values, and elements of other names are passed over.
        Box* b = named(c, "MEDIABOX")  ? &j.media
                 : named(c, "CROPBOX") ? &j.crop
                 : named(c, "BLEEDBOX") ? &j.bleed
                 : named(c, "TRIMBOX") ? &j.trim
                                       : nullptr;
        if (b != nullptr) {
            if (!parse_box(text_of(c), b->v)) return false;
            b->set = true;
        } else if (named(c, "ROTATE")) {
            if (std::sscanf(text_of(c).c_str(), "%d", &j.rotate) != 1) return false;
            j.rotate_set = true;
        }
    }
    return true;
}

// Puts one "FILTER" in front of the current object's filters. -1 fails the job; 0 is a
// failure recorded on the writer's state, after which the job goes on.
int filter_step(Job& j, QEngXML* f) {
    QEngState* st = j.st();
    QEngXML* type_el = child(f, "TYPE");
    // A filter without a TYPE adds nothing and counts as success, as does an unknown TYPE further
    // down.
    if (type_el == nullptr) return 1;
    const std::string type = text_of(type_el);
    const QEngHeaderStruct* h = j.header.get();
    if (type == "CCITT") {
        if (h == nullptr) return fail(st, msg::input_format, 0, "QEngWritePdf: No image header.");
        if (h->bitsPerSample[0] != 1)
            return fail(st, msg::input_format, 0, "QEngWritePdf: Image must be 1 bpp for ccitt compression");
        QEngXML* k_el = child(f, "K");
        int k = 0;
        // A missing or malformed K ends the job with -1, unlike the checks above, which give up
        // this filter only.
        if (k_el == nullptr || !parse_number(text_of(k_el), k))
            return fail(st, msg::arguments, -1, "QEngWritePdf: A CCITT filter needs an integer K.");
        // Columns carries the image width because fax decoding depends on it to find the row ends;
        // PDF readers assume 1728 when it is absent. BlackIs1 says that 1 bits are black.
        if (PDFSetStreamFilter(j.doc, j.current, PDF_FILTER_CCITT_FAX, "K", k, "EncodedByteAlign", 0,
                               "Columns", int(h->dims[0]), "BlackIs1", 1, nullptr) != 1)
            return fail(st, msg::processing, 0, "QEngWritePdf: Error setting the CCITT filter.");
        return 1;
    }
    if (type == "JPEG") {
        if (h == nullptr) return fail(st, msg::input_format, 0, "QEngWritePdf: No image header.");
        // -1 stands for not given and is passed on as such. Values that are given are clamped to 0
        // to 100, so a QUALITY of -5 becomes 0 and cannot be taken for the missing case.
        int quality = -1, visual = -1;
        if (QEngXML* q = child(f, "QUALITY")) {
            if (!parse_number(text_of(q), quality))
                return fail(st, msg::arguments, -1, "QEngWritePdf: QUALITY must be an integer.");
            quality = std::clamp(quality, 0, 100);
        }
        if (QEngXML* v = child(f, "VISUAL")) {
            if (!parse_number(text_of(v), visual))
                return fail(st, msg::arguments, -1, "QEngWritePdf: VISUAL must be an integer.");
            visual = std::clamp(visual, 0, 100);
        }
        // The colour transform is meant for RGB-like data, so it is switched off for CIELAB
        // samples.
        const int transform = h->photometry == QENG_COLOR_CIELAB ? 0 : 1;
        if (PDFSetStreamFilter(j.doc, j.current, PDF_FILTER_DCT, "ColorTransform", transform,
                               "Quality", quality, "Visual", visual, nullptr) != 1)
            return fail(st, msg::processing, 0, "QEngWritePdf: Error setting the DCT filter.");
        return 1;
    }
    int code = -1;
    if (type == "FLATE") {
        // 16-bit samples code as well as 8-bit ones: Flate takes bytes.
        if (h != nullptr && h->bitsPerSample[0] != 8 && h->bitsPerSample[0] != 16)
            return fail(st, msg::input_format, 0, "QEngWritePdf: Image must be 8 bpp forflate compression");
        code = PDF_FILTER_FLATE;
    } else if (type == "ASCIIHEX") {
        code = PDF_FILTER_ASCII_HEX;
    } else if (type == "ASCII85") {
        code = PDF_FILTER_ASCII85;
    } else if (type == "RUNLENGTH") {
        code = PDF_FILTER_RUN_LENGTH;
    } else {
        return 1;
    }
    // These filters take no parameters, so the list ends right after the code.
    if (PDFSetStreamFilter(j.doc, j.current, code, nullptr) != 1)
        return fail(st, msg::processing, 0, "QEngWritePdf: Error setting the %s filter.", type.c_str());
    return 1;
}

int apply_filters(Job& j, QEngXML* e) {
    for (QEngXML* c : children(e))
        if (named(c, "FILTER") && filter_step(j, c) < 0) return -1;
    return 1;
}

// The colour space of a job image from the current header (and its "ICCPROFILE").
int colour_step(Job& j, QEngXML* image_el) {
    QEngState* st = j.st();
    QEngHeaderStruct* h = j.header.get();
    QEngColor colour = static_cast<QEngColor>(h->photometry);
    int components = int(h->imageParts);
    // For a palette image, colour and components are switched below from the index to the
    // palette's own model: one index part over an RGB palette ends with 3 components.
    if (colour == QENG_COLOR_BUILD_MAP) {
        if (const int r = pdfwrite::load_palette(st, h, j.colormap); r != 1) return r;
        QEngColormap* cm = j.colormap.get();
        int entries = 0, channels = 0;
        const char* model = nullptr;
        const std::int32_t* values = nullptr;
        QEngGetColormapData(cm, &entries, &channels, nullptr, &model, &values, nullptr);
        // A PDF palette has indexes 0 to 255, so 256 entries still fit and 257 do not.
        if (entries > 256)
            return fail(st, msg::processing, -1, "QEngWritePdf:  Colormap cannot have more than 255entries.");
        colour = pdfwrite::palette_colour(model);
        // The channel count must match the model before the values are handed over, since the
        // colour space set later is chosen from the model.
        if (entries < 1 || values == nullptr || channels != int(pdfwrite::components_of(colour)))
            return fail(st, msg::input_format, -1,
                        "QEngWritePdf:  Colormap of %d entries of %d components does not fit its model %s.",
                        entries, channels, model != nullptr ? model : "rgbLinear");
        components = channels;
        if (PDFAddImageMap(j.doc, j.current, entries, channels, values) != 1)
            return fail(st, msg::processing, -1, "QEngWritePdf:  Error writing the colormap.");
    }
    // The profile named after "FILE" (one named before it is not looked for).
    const std::vector<QEngXML*> all = children(image_el);
    QEngXML* icc_el = nullptr;
    // file_at equals the number of children until FILE is seen. With FILE, X, ICCPROFILE it
    // becomes 0 and index 2 is taken; with ICCPROFILE, FILE it is still 2 at index 0, so that
    // profile is passed over.
    for (std::size_t i = 0, file_at = all.size(); i < all.size(); ++i) {
        if (file_at == all.size() && named(all[i], "FILE")) file_at = i;
        else if (file_at < i && named(all[i], "ICCPROFILE")) {
            icc_el = all[i];
            break;
        }
    }
    if (icc_el != nullptr) {
        const std::string name = text_of(icc_el);
        const Profile* p = nullptr;
        // The search does not stop at a match, so of two profiles with the same name the later one
        // is used.
        for (const Profile& q : j.profiles)
            if (q.name == name) p = &q;
        if (p == nullptr)
            return fail(st, msg::processing, -1,
                        "QEngWritePdf: No ICC profile named \"%s\" in COMMON before this image.",
                        name.c_str());
        // A negative alternate means that the colour has no plain space to fall back on, so no
        // profile can be attached.
        const int alternate = pdfwrite::icc_alternate(colour);
        if (alternate < 0)
            return fail(st, msg::input_format, -1,
                        "QEngWritePdf: Image must be sRGB, rgblinear, CMYK, or grayscale to have an ICCProfile.");
        // Copies, because the call takes pointers and the stored entry must stay good for later
        // images. These numbers name the stream filled by common_step, so no profile data are
        // appended here.
        std::int32_t num = p->num, gen = p->gen;
        if (PDFSetImageColorSpace(j.doc, j.page, j.current, 6) != 1 ||
            PDFAddICCProfile(j.doc, j.current, &num, &gen) != 1 ||
            PDFSetICCInfo(j.doc, j.current, alternate, components) != 1)
            return fail(st, msg::processing, -1, "QEngWritePdf:  Error writing the ICC profile.");
        return 1;
    }
    // A generic space (GenRGB, GenGRAY, or a palette of such a model) has no PDF space of
    // its own: a profile of its gamma and chromaticities stands for it, as in direct mode.
    if (colour == QENG_COLOR_GEN_RGB || colour == QENG_COLOR_GEN_GRAY) {
        std::vector<unsigned char> made;
        if (!pdfwrite::generic_profile(h, colour, made))
            return fail(st, msg::input_format, -1,
                        "QEngWritePdf: No ICC profile can be made of the image's gamma and chromaticities.");
        // No stored stream exists for a made profile, so the numbers start at -1 and the bytes are
        // appended to this image's profile below.
        std::int32_t num = -1, gen = -1;
        if (PDFSetImageColorSpace(j.doc, j.page, j.current, 6) != 1 ||
            PDFAddICCProfile(j.doc, j.current, &num, &gen) != 1 ||
            PDFSetICCInfo(j.doc, j.current, colour == QENG_COLOR_GEN_GRAY ? 0 : 1, components) != 1 ||
            PDFAppendICCData(j.doc, j.current, made.data(), static_cast<intptr_t>(made.size())) != 1)
            return fail(st, msg::processing, -1, "QEngWritePdf:  Error writing the ICC profile.");
        return 1;
    }
    // Every remaining colour, including that of a palette, gets a space without a profile.
    return pdfwrite::set_plain_space(st, j.doc, j.page, j.current, colour);
}

// An "IMAGE" or "MASK" element.
int image_step(Job& j, QEngXML* e, bool mask) {
    QEngState* st = j.st();
    QEngXML* file_el = child(e, "FILE");
    if (file_el == nullptr)
        return fail(st, msg::processing, -1, "QEngWritePdf: An %s needs a FILE.", e->name);
    const std::string file = text_of(file_el);
    pdfwrite::IntReader reader;
    if (!reader.open(file))
        return fail(st, msg::file_open, -1,
                    "QEngWritePdf: Error reading the image file \"%s\": %s", file.c_str(),
                    reader.message().empty() ? "No message." : reader.message().c_str());
    const QEngHeaderStruct* rh = reader.header();
    // The filters are set after the reader has closed, and they need the width, depth and colour,
    // so the job keeps its own copy.
    j.header.reset(rh->copy != nullptr ? rh->copy(rh) : nullptr);
    if (!j.header) return fail(st, msg::allocation, -1, "QEngWritePdf: Error copying the image header.");
    const QEngHeaderStruct& h = *j.header;
    // Added in 64 bits so that large counts cannot wrap round to a small sum.
    const std::uint64_t parts = std::uint64_t(h.imageParts) + h.maskParts + h.extraParts;
    // A single part may have any interleave, as its samples lie the same way in each. Three colour
    // parts must be pixel interleaved.
    if (h.compression != 0 || parts == 0 || (parts > 1 && h.interleave != QENG_INTERLEAVE_PIXEL) ||
        h.maskParts + h.extraParts != 0)
        return fail(st, msg::input_format, -1,
                    "QEngWritePdf: Image \"%s\" must be uncompressed colour parts, pixel interleaved.",
                    file.c_str());
    const unsigned bits = h.bitsPerSample[0];
    if (bits != 1 && bits != 2 && bits != 4 && bits != 8 && bits != 16)
        return fail(st, msg::input_format, -1,
                    "QEngWritePdf: Image \"%s\" has %u bits per sample.", file.c_str(), bits);
    // The sizes are cast to signed 32-bit values below, so larger ones are refused along with
    // empty images.
    if (h.dims[0] == 0 || h.dims[1] == 0 || h.dims[0] > INT32_MAX || h.dims[1] > INT32_MAX)
        return fail(st, msg::input_format, -1, "QEngWritePdf: Image \"%s\" has no pixels.", file.c_str());

    const std::string name = "Im" + std::to_string(j.counter++);
    PDFObject* obj = PDFCreateImage(j.doc);
    if (obj == nullptr) return fail(st, msg::allocation, -1, "QEngWritePdf: Error creating an image.");
    if (mask) {
        if (bits != 1 || parts != 1)
            return fail(st, msg::input_format, -1, "QEngWritePdf: Mask needs to be 1 bpp.");
        // The current object must still be the image that the mask belongs to. Only after
        // attaching does it move to the mask, so that the depth, data and filters below go there.
        if (j.current == nullptr || PDFAddImageMask(j.doc, j.current, obj) != 1)
            return fail(st, msg::processing, -1, "QEngWritePdf: Error attaching the mask.");
        j.current = obj;
    } else {
        // Set before colour_step, which writes the palette and colour space to the current object.
        j.current = obj;
        if (colour_step(j, e) != 1) return -1;
    }
    if (PDFAddImage(j.doc, name.c_str(), j.current, j.page) != 1 ||
        PDFSetImageBitDepth(j.doc, j.current, std::int32_t(bits)) != 1 ||
        PDFSetImageHeightWidth(j.doc, j.current, std::int32_t(h.dims[0]), std::int32_t(h.dims[1])) != 1)
        return fail(st, msg::processing, -1, "QEngWritePdf: Error entering %s on the page.", name.c_str());

    // Defaults for missing tags: 600 pixels per inch, placed at the page origin.
    double res = 600, x = 0, y = 0;
    if (QEngXML* r = child(e, "RES")) {
        int v = 0;
        if (!parse_number(text_of(r), v) || v <= 0)
            return fail(st, msg::arguments, -1,
                        "QEngWritePdf: RES must be an integer above 0, not \"%s\".", text_of(r).c_str());
        res = v;
    }
    if (QEngXML* xe = child(e, "X"); xe != nullptr && !parse_number(text_of(xe), x))
        return fail(st, msg::arguments, -1,
                    "QEngWritePdf: X must be a number, not \"%s\".", text_of(xe).c_str());
    if (QEngXML* ye = child(e, "Y"); ye != nullptr && !parse_number(text_of(ye), y))
        return fail(st, msg::arguments, -1,
                    "QEngWritePdf: Y must be a number, not \"%s\".", text_of(ye).c_str());
    // PDF units are 1/72 inch, and X and Y are in inches. At a RES of 300, 2550 x 3300 pixels
    // become 612 x 792 units, and an X of 0.5 moves the image by 36.
    const double placement[6] = {double(h.dims[0]) / res * 72, 0, 0, double(h.dims[1]) / res * 72,
                                 x * 72, y * 72};
    // A mask is not drawn by itself: it takes effect through the image it is attached to. Its RES,
    // X and Y must still parse.
    if (!mask && PDFAddPgContents(j.doc, j.page, placement, name.c_str()) != 1)
        return fail(st, msg::processing, -1, "QEngWritePdf: Error writing the page contents.");

    if (reader.read_into(j.doc, j.current) != 1) return fail(st, -1, "%s", reader.message().c_str());
    if (!reader.close()) return fail(st, msg::processing, -1, "QEngWritePdf:  Error reading mask.");
    return apply_filters(j, e);
}

int page_step(Job& j, QEngXML* page) {
    QEngState* st = j.st();
    j.page = PDFAddPage(j.doc);
    if (j.page < 0) return fail(st, msg::processing, -1, "QengWritePdf: Error adding a page.");
    // Cleared so that nothing on this page can attach to an object of the page before.
    j.current = nullptr;
    // A page with its own PROPERTIES does not take over the document's crop, bleed and trim boxes
    // or rotation; only the media box falls back.
    if (QEngXML* props = child(page, "PROPERTIES")) {
        bool media = false;
        for (QEngXML* c : children(props)) {
            const char* key = named(c, "MEDIABOX")  ? "MediaBox"
                              : named(c, "CROPBOX") ? "CropBox"
                              : named(c, "BLEEDBOX") ? "BleedBox"
                              : named(c, "TRIMBOX") ? "TrimBox"
                                                    : nullptr;
            if (key != nullptr) {
                Box b;
                if (!parse_box(text_of(c), b.v) || !set_box(j, key, b))
                    return fail(st, msg::processing, -1, "QengWritePdf: Error traversing pages.");
                media = media || named(c, "MEDIABOX");
            } else if (named(c, "ROTATE")) {
                int r = 0;
                if (std::sscanf(text_of(c).c_str(), "%d", &r) != 1)
                    return fail(st, msg::processing, -1, "QengWritePdf: Error traversing pages.");
                // An angle that is no multiple of 90 is skipped without an error: 45 is dropped,
                // while -90 and 450 are passed on.
                if (r % 90 == 0 && PDFPageSetProperties(j.doc, j.page, "Rotate", r, nullptr) != 1)
                    return fail(st, msg::processing, -1, "QengWritePdf: Error traversing pages.");
            }
        }
        // A page of its own boxes without a media box still needs one: the document's.
        if (!media && j.media.set && !set_box(j, "MediaBox", j.media))
            return fail(st, msg::processing, -1, "QengWritePdf: Error traversing pages.");
    } else {
        // Without its own PROPERTIES the page takes each default that was set. The chain stops at
        // the first call that fails.
        bool ok = (!j.media.set || set_box(j, "MediaBox", j.media)) &&
                  (!j.crop.set || set_box(j, "CropBox", j.crop)) &&
                  (!j.trim.set || set_box(j, "TrimBox", j.trim)) &&
                  (!j.bleed.set || set_box(j, "BleedBox", j.bleed));
        if (ok && j.rotate_set && j.rotate % 90 == 0)
            ok = PDFPageSetProperties(j.doc, j.page, "Rotate", j.rotate, nullptr) == 1;
        if (!ok) return fail(st, msg::processing, -1, "QengWritePdf: Error traversing pages.");
    }
    for (QEngXML* c : children(page)) {
        int rc = 1;
        if (named(c, "IMAGE")) {
            rc = image_step(j, c, false);
        } else if (named(c, "MASKED_IMAGE")) {
            QEngXML* image = child(c, "IMAGE");
            QEngXML* mask = child(c, "MASK");
            if (image == nullptr || mask == nullptr)
                return fail(st, msg::processing, -1, "QengWritePdf: Error traversing images.");
            // The image goes first whatever the order in the file, because the mask attaches to
            // the object the image leaves as current.
            rc = image_step(j, image, false);
            if (rc == 1) rc = image_step(j, mask, true);
        } else if (!named(c, "PROPERTIES")) {
            // Inside a page an unknown element fails the job, while at the root it is passed over.
            return fail(st, msg::processing, -1, "QengWritePdf: Error traversing images.");
        }
        if (rc != 1) return fail(st, msg::processing, -1, "QengWritePdf: Error traversing images.");
    }
    return 1;
}

int common_step(Job& j, QEngXML* common) {
    QEngState* st = j.st();
    for (QEngXML* c : children(common)) {
        if (!named(c, "ICCPROFILE"))
            return fail(st, msg::processing, -1, "QengWritePdf: Error traversing common branch.");
        PDFObject* stream = PDFCreateStream(j.doc);
        if (stream == nullptr)
            return fail(st, msg::allocation, -1, "QEngWritePdf: Error creating a profile stream.");
        // The stream needs an object number of its own, since images refer to it by number. If
        // that fails it is freed here; afterwards it is left to the document.
        if (PDFMakeObjectIndirect(j.doc, stream) != 1) {
            PDFFreeObject(j.doc, stream);
            return fail(st, msg::allocation, -1, "QEngWritePdf: Error creating a profile stream.");
        }
        QEngXML* name = child(c, "NAME");
        QEngXML* path = child(c, "PATH");
        if (name == nullptr || path == nullptr)
            return fail(st, msg::processing, -1, "QengWritePdf: Error processing the ICC profile.");
        std::vector<unsigned char> bytes;
        if (pdfwrite::read_profile(st, text_of(path), bytes) != 1) return -1;
        if (PDFAppendStream(j.doc, stream, bytes.data(), static_cast<intptr_t>(bytes.size())) != 1)
            return fail(st, msg::allocation, -1, "QEngWritePdf: Error storing the ICC profile.");
        // apply_filters works on the current object, so the stream takes that place. A page clears
        // it again before its images.
        j.current = stream;
        if (apply_filters(j, c) != 1) return -1;
        // Recorded last, so that only a profile with its data and filters in place can be found by
        // name.
        j.profiles.push_back({text_of(name), stream->objNum, stream->generation});
    }
    return 1;
}

int info_step(Job& j, QEngXML* info) {
    for (QEngXML* c : children(info))
        if (PDFAddInfoDict(j.doc, c->name, text_of(c).c_str(), nullptr) != 1)
            return fail(j.st(), msg::allocation, -1, "QEngWritePdf: Error adding document information.");
    return 1;
}

}  // namespace

int WritePDFJob(WritePdf& op) {
    QEngState* st = &op.state;
    Stream in(QEngIO_FileName(op.job_file.c_str(), "r"), true);
    if (!in) return fail(st, msg::file_open, -1, "QEngWritePdf:  Error opening job file.");
    // Every element pointer used by the steps points into this tree, so it has to live until the
    // last step returns.
    XmlPtr tree(QEngXMLParse(in.get()));
    if (!tree) return fail(st, msg::processing, -1, "QengWritePdf: xml parse error.");
    QEngXML* root = QEngXMLFindRoot(tree.get());
    if (root == nullptr || !named(root, "SCANDOC"))
        return fail(st, msg::processing, -1, "QengWritePdf: Document must have root element of 'SCANDOC'.");
    Job j(op);
    // The fallback media box is US Letter: 612 x 792 units are 8.5 x 11 inches. A MEDIABOX among
    // the root's properties replaces it.
    j.media.set = true;
    j.media.v[0] = 0;
    j.media.v[1] = 0;
    j.media.v[2] = 612;
    j.media.v[3] = 792;
    // Read before the loop, so the defaults hold for all pages wherever PROPERTIES stands in the
    // file. Only the first such element is used.
    if (QEngXML* props = child(root, "PROPERTIES"); props != nullptr && !read_defaults(j, props))
        return fail(st, msg::processing, -1, "QengWritePdf: Error traversing the properties branch.");
    // Document order matters: an image finds only the profiles of a COMMON that came before its
    // PAGE.
    for (QEngXML* c : children(root)) {
        int rc = 1;
        if (named(c, "PAGE"))
            rc = page_step(j, c);
        else if (named(c, "COMMON"))
            rc = common_step(j, c);
        else if (named(c, "INFO"))
            rc = info_step(j, c);
        // The first step that does not return 1 ends the job, and the elements after it are not
        // looked at.
        if (rc != 1) return fail(st, msg::processing, -1, "QengWritePdf: Error traversing the XML tree.");
    }
    return 1;
}

}  // namespace imgforge::io
