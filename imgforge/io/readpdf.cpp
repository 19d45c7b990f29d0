// The readpdf operation: hands out the raster image objects (image XObjects) that the pages
// of a PDF document use, without rendering anything. Exports the init point QEngReadPdf.
//
// Three modes. Single image (the default): one image, chosen by "obj:ii" or the first of
// the document's image list, decoded whole into one last chunk. Info ("info:"): one
// 76-byte record of 19 native 32-bit integers per image, as an "info" 1.0 table. Directory
// ("dir:"): every image decoded into its own internal image file "<objnum>-<gennum>.int".
//
// The PDF library parses, decodes every filter and walks the page tree; this file only
// maps image dictionaries onto engine headers and puts the decoded samples into the
// engine's form: rows of ceil(width x parts x bits / 8) bytes, 16-bit samples in the
// machine's order (PDF stores them big-endian), CCITT rows with 0 black unless the filter
// says /BlackIs1 true (the library's coder gives 1 black), and a stencil mask whose /Decode
// is [1 0] complemented. A stream that decodes to fewer bytes than its rows need is refused
// rather than delivered with rows it does not have.
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "codecs/endian.h"
#include "core/checked.h"
#include "core/env.h"
#include "core/opkit.h"
#include "io/rw_pattern.h"
#include "qeng_color.h"
#include "qeng_colormap.h"
#include "qeng_env.h"
#include "qeng_hdr.h"
#include "qeng_layout.h"
#include "qeng_pdf.h"
#include "qeng_pdffile.h"
#include "qeng_platform.h"
#include "qeng_sb.h"

namespace imgforge::io {
namespace {

constexpr const char* op_name = "QEngReadPdf";
constexpr int record_words = 19;
constexpr std::size_t record_bytes = record_words * 4;
constexpr int described_filters = 5;

const char* const readpdf_args[] = {"filename:s", "fid:i", "info:", "obj:ii", "dir:s", nullptr};

// An image's samples as the engine sees them.
struct Layout {
    int color = 0;       // engine colour code
    int base_color = 0;  // Indexed: the colour code of the colormap's entries
    unsigned parts = 0;
    unsigned bits = 0;
    unsigned width = 0;
    unsigned height = 0;
    std::uint64_t line_bytes = 0;
    std::uint64_t bytes = 0;  // height x line_bytes
};

struct DirImage {
    PDFObject* object = nullptr;
    HeaderPtr header;
    Layout layout;
    std::string path;
    Stream out;  // open from the header's write until the data are written
};

struct ReadPdf : OpRecord {
    PDFDocument* doc = nullptr;
    PDFObjectList* images = nullptr;
    int image_count = 0;
    PDFObject* image = nullptr;
    Layout layout;
    HeaderPtr header;
    std::vector<DirImage> dir_images;
    engine_ptr<unsigned char> buffer;
    bool delivered = false;

    ~ReadPdf() {
        // A file whose data were never written holds a header only; no reader could take
        // it for an image.
        for (DirImage& d : dir_images)
            if (d.out) {
                d.out.close();
                QEngDeleteFile(d.path.c_str());
            }
        buffer.reset();
        if (images != nullptr) PDFFreeImageList(doc, images);
        if (doc != nullptr) PDFCloseFile(doc);
    }
};

int objects_of(PDFDocument* doc, PDFObjectList* list, std::vector<PDFObject*>& out) {
    const int32_t n = PDFGetNumOfObjects(doc, list);
    PDFArrayNode* node = list;
    for (int32_t i = 0; i < n && node != nullptr; ++i, node = node->next)
        out.push_back(node->value != nullptr ? *node->value : nullptr);
    return n;
}

bool is_srgb_calrgb(PDFDocument* doc, PDFObject* image) {
    static constexpr double srgb[9] = {0.41238, 0.21262, 0.01934, 0.35757, 0.71514,
                                       0.11921, 0.18045, 0.07215, 0.95051};
    int32_t count = 0;
    engine_ptr<double> m(PDFGetImageColorMatrix(doc, image, &count));
    if (!m || count != 9) return false;
    for (int i = 0; i < 9; ++i)
        if (m.get()[i] != srgb[i]) return false;
    return PDFGetImageGamma(doc, image) == 2.4;
}

// The engine colour code of a PDF colour-space code that names the samples directly;
// 0 for the families no engine space stands for.
int direct_color(int code) {
    switch (code) {
    case PDF_CS_DEVICE_GRAY:
    case PDF_CS_CAL_GRAY:
    case PDF_CS_STENCIL_MASK: return QENG_COLOR_GRAY_LINEAR;
    case PDF_CS_DEVICE_RGB:
    case PDF_CS_CAL_RGB: return QENG_COLOR_RGB_LINEAR;
    case PDF_CS_DEVICE_CMYK: return QENG_COLOR_CMYK_LINEAR;
    case PDF_CS_LAB: return QENG_COLOR_CIELAB;
    default: return 0;
    }
}

// The engine colour code of an image as the info record gives it: an ICCBased space
// stands for its alternate, Indexed is BuildMap, DeviceN MultiPart, the rest 0.
int record_color(PDFDocument* doc, PDFObject* image) {
    int code = PDFGetImageColorspace(doc, image);
    if (code == PDF_CS_ICC_BASED) code = PDFGetICCAltColorspace(doc, image);
    if (code == PDF_CS_CAL_RGB && is_srgb_calrgb(doc, image)) return QENG_COLOR_SRGB;
    if (code == PDF_CS_INDEXED) return QENG_COLOR_BUILD_MAP;
    if (code == PDF_CS_DEVICE_N) return QENG_COLOR_MULTI_PART;
    return direct_color(code);
}

// The image's layout, or nullopt when no engine image can stand for it: an unknown or
// DeviceN space (no part count fits every consumer), an Indexed base other than a plain
// or calibrated space, a missing or non-positive size, a depth PDF does not define (or
// above 8 for palette indices), or an image past what one chunk can carry.
std::optional<Layout> layout_of(PDFDocument* doc, PDFObject* image) {
    Layout l;
    l.color = record_color(doc, image);
    if (l.color == QENG_COLOR_MULTI_PART || l.color == 0) return std::nullopt;
    if (l.color == QENG_COLOR_BUILD_MAP) {
        l.base_color = direct_color(PDFGetMapBase(doc, image));
        if (l.base_color == 0) return std::nullopt;
    }
    l.parts = unsigned(QEngGetImageParts(static_cast<QEngColor>(l.color)));
    const int32_t bits = PDFGetImageBits(doc, image);
    const int32_t width = PDFGetImageWidth(doc, image);
    const int32_t height = PDFGetImageHeight(doc, image);
    if (bits != 1 && bits != 2 && bits != 4 && bits != 8 && bits != 16) return std::nullopt;
    if (l.color == QENG_COLOR_BUILD_MAP && bits > 8) return std::nullopt;
    if (width <= 0 || height <= 0) return std::nullopt;
    l.bits = unsigned(bits);
    l.width = unsigned(width);
    l.height = unsigned(height);
    // Every PDF row starts on a byte boundary.
    l.line_bytes = (std::uint64_t(l.width) * l.parts * l.bits + 7) / 8;
    const auto total = checked_mul(l.line_bytes, l.height);
    if (!total || *total > max_chunk_bytes) return std::nullopt;
    l.bytes = *total;
    return l;
}

// The colormap of an Indexed image saved into the header as "model" and "values".
bool save_colormap(PDFDocument* doc, PDFObject* image, const Layout& l, QEngHeaderStruct& h) {
    int32_t entries = 0;
    engine_ptr<int32_t> values(PDFGetImageMap(doc, image, &entries));
    const int32_t components = PDFGetIndexSeps(doc, image);
    if (!values || entries < 1 || components < 1) return false;
    QEngColormap* cm = QEngAllocColormap();
    if (cm == nullptr) return false;
    const bool ok =
        QEngSetColormapData(cm, entries, components, nullptr,
                            QEngClr2Str(static_cast<QEngColor>(l.base_color)), values.get(), 1) == 1 &&
        QEngSaveColormap(&h, cm) == 1;
    cm->free(cm);
    return ok;
}

// A new internal header of the image, or null when it has no engine form.
HeaderPtr image_header(PDFDocument* doc, PDFObject* image, const QEHdrMethods& m, Layout& out) {
    const auto l = layout_of(doc, image);
    if (!l) return nullptr;
    QEngHeaderStruct* made = nullptr;
    if (QEHdrCreateHeader(m, &made) != 1 || made == nullptr) return nullptr;
    HeaderPtr h(made);
    h->photometry = l->color;
    h->imageParts = l->parts;
    for (unsigned p = 0; p < l->parts; ++p) h->bitsPerSample[p] = l->bits;
    h->dimCount = 2;
    h->dims[0] = l->width;
    h->dims[1] = l->height;
    h->interleave = QENG_INTERLEAVE_PIXEL;
    h->compression = 0;
    h->byteOrder = QENG_ENDIAN_LITTLE;
    h->bytesPerLine[0] = std::uint32_t(l->line_bytes);
    h->minimumChunk = std::uint32_t(l->line_bytes);
    h->preferredChunk = std::uint32_t(l->bytes);
    if (l->color == QENG_COLOR_BUILD_MAP && !save_colormap(doc, image, *l, *h)) return nullptr;
    out = *l;
    return h;
}

bool stencil_inverted(PDFDocument* doc, PDFObject* image) {
    if (PDFImageIsImageMask(doc, image) != 1) return false;
    double decode[PDF_DECODE_MAX];
    int32_t count = 0;
    PDFImageGetDecode(doc, image, decode, &count);
    return count >= 2 && decode[0] == 1.0 && decode[1] == 0.0;
}

// True when the stream's last (innermost) filter is CCITTFaxDecode without /BlackIs1
// true: its rows come from the coder with 1 black and must become 0 black.
bool ccitt_black_is_zero(PDFDocument* doc, PDFObject* stream) {
    const int32_t n = PDFGetNumberOfFilters(doc, stream);
    if (n < 1) return false;
    PDFFilterRecord* chain = PDFGetStreamFilter(doc, stream);
    if (chain == nullptr) return false;
    bool complement = false;
    const PDFFilterRecord& last = chain[n - 1];
    if (last.filter == PDF_FILTER_CCITT_FAX) {
        PDFObject* b = last.parms != nullptr ? PDFGetDictEntry(doc, last.parms, "BlackIs1") : nullptr;
        complement = !(b != nullptr && b->type == PDF_OBJ_BOOLEAN && b->u.boolean == 1);
    }
    PDFFreeStreamFilter(doc, chain, n);
    return complement;
}

void complement(unsigned char* p, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) p[i] = static_cast<unsigned char>(~p[i]);
}

enum class Decoded { ok, unreadable, no_memory };

// Decodes the image into a new block of exactly l.bytes bytes in the engine's form.
Decoded decode_image(PDFDocument* doc, PDFObject* image, const Layout& l,
                     engine_ptr<unsigned char>& block) {
    block.reset();
    QEngSB* data = PDFGetStreamData(doc, image);
    if (data == nullptr) return Decoded::unreadable;
    const intptr_t available = QEngSBBytesAvailable(data);
    if (available < 0 || std::uint64_t(available) < l.bytes) return Decoded::unreadable;
    block.reset(static_cast<unsigned char*>(qeng_internal_malloc(std::size_t(l.bytes))));
    if (!block) return Decoded::no_memory;
    const intptr_t want = intptr_t(l.bytes);
    if (QEngSBRead(data, block.get(), want) != want) return Decoded::unreadable;
    unsigned char* p = block.get();
    const std::size_t n = std::size_t(l.bytes);
    if (ccitt_black_is_zero(doc, image)) complement(p, n);
    if (stencil_inverted(doc, image)) complement(p, n);
    if (l.bits == 16) swap_units(p, n, 2);
    return Decoded::ok;
}

int single_process(QEngState* st) {
    auto& op = record_of<ReadPdf>(st);
    op.out_chunk = QEngChunk{};
    op.out_chunk.flags = QENG_CHUNK_LAST;
    if (op.delivered) return 1;
    op.delivered = true;
    switch (decode_image(op.doc, op.image, op.layout, op.buffer)) {
    case Decoded::unreadable: return fail(st, msg::processing, 0, "Error reading image data.");
    case Decoded::no_memory: return fail(st, msg::chunks, 0, "Error allocating output buffer.");
    case Decoded::ok: break;
    }
    op.out_chunk.data = op.buffer.get();
    op.out_chunk.bytes = int(op.layout.bytes);
    op.out_chunk.capacity = int(op.layout.bytes);
    op.out_chunk.lines = int(op.layout.height);
    return 1;
}

// The engine compression codes of a stream's first five filters into codes; the count.
int32_t describe_filters(PDFDocument* doc, PDFObject* stream, std::int32_t* codes) {
    const int32_t n = PDFGetNumberOfFilters(doc, stream);
    if (n < 1) return 0;
    PDFFilterRecord* chain = PDFGetStreamFilter(doc, stream);
    if (chain == nullptr) return n;
    for (int32_t i = 0; i < n && i < described_filters; ++i) {
        switch (chain[i].filter) {
        case PDF_FILTER_FLATE: codes[i] = QENG_COMP_DEFLATE; break;
        case PDF_FILTER_DCT: codes[i] = QENG_COMP_JPEG; break;
        case PDF_FILTER_CCITT_FAX: {
            PDFObject* k = chain[i].parms != nullptr ? PDFGetDictEntry(doc, chain[i].parms, "K") : nullptr;
            const int32_t kv = k != nullptr && k->type == PDF_OBJ_INTEGER ? k->u.integer : 0;
            codes[i] = kv < 0 ? QENG_COMP_CCITT_G4 : kv == 0 ? QENG_COMP_CCITT_G3 : QENG_COMP_CCITT_G3_2D;
            break;
        }
        default: codes[i] = -1; break;
        }
    }
    PDFFreeStreamFilter(doc, chain, n);
    return n;
}

void fill_record(PDFDocument* doc, PDFObject* image, std::int32_t* r) {
    std::memset(r, 0, record_bytes);
    r[0] = image->objNum;
    r[1] = image->generation;
    r[2] = PDFGetImageWidth(doc, image);
    r[3] = PDFGetImageHeight(doc, image);
    r[4] = record_color(doc, image);
    r[5] = PDFGetImageBits(doc, image);
    r[6] = describe_filters(doc, image, r + 7);
    r[12] = PDFIsMaskedImage(doc, image) == 1 ? 1 : 0;
    // A colour-key /Mask is an array: a mask without a stream of its own.
    PDFObject* mask = PDFGetImageMask(doc, image);
    if (mask != nullptr && mask->type == PDF_OBJ_STREAM) r[13] = describe_filters(doc, mask, r + 14);
}

int info_process(QEngState* st) {
    auto& op = record_of<ReadPdf>(st);
    op.out_chunk = QEngChunk{};
    op.out_chunk.flags = QENG_CHUNK_LAST;
    if (op.delivered) return 1;
    op.delivered = true;
    std::vector<PDFObject*> objects;
    objects_of(op.doc, op.images, objects);
    const std::uint64_t bytes = std::uint64_t(objects.size()) * record_bytes;
    if (bytes == 0 || bytes > max_chunk_bytes)
        return fail(st, msg::chunks, 0, "Error allocating output buffer.");
    op.buffer.reset(static_cast<unsigned char*>(qeng_internal_malloc(std::size_t(bytes))));
    if (!op.buffer) return fail(st, msg::chunks, 0, "Error allocating output buffer.");
    for (std::size_t i = 0; i < objects.size(); ++i) {
        std::int32_t record[record_words];
        fill_record(op.doc, objects[i], record);
        std::memcpy(op.buffer.get() + i * record_bytes, record, record_bytes);
    }
    op.out_chunk.data = op.buffer.get();
    op.out_chunk.bytes = int(bytes);
    op.out_chunk.capacity = int(bytes);
    op.out_chunk.lines = int(objects.size());
    return 1;
}

int directory_process(QEngState* st) {
    auto& op = record_of<ReadPdf>(st);
    for (DirImage& d : op.dir_images) {
        if (!d.out) continue;
        const Decoded r = decode_image(op.doc, d.object, d.layout, op.buffer);
        if (r == Decoded::no_memory) return fail(st, msg::chunks, 0, "Error allocating output buffer.");
        const bool written = r == Decoded::ok &&
                             QEngIOWriteBytes(d.out.get(), op.buffer.get(), int(d.layout.bytes)) ==
                                 int(d.layout.bytes);
        op.buffer.reset();
        if (r == Decoded::unreadable) QEngFPrintf(stderr, "Error reading object: %d %d\n", d.object->objNum, d.object->generation);
        const bool closed = d.out.close();
        if (r == Decoded::ok && written && closed) continue;
        QEngDeleteFile(d.path.c_str());
        if (r == Decoded::ok)
            return fail(st, msg::io, 0, "%s: Can't write image data to %s.", op_name, d.path.c_str());
    }
    return 1;
}

int init_info(ReadPdf& op) {
    QEngState* st = &op.state;
    QEHdrMethods m{};
    if (QEHdrGetManager_Str("info", "1.0", &m) != 1)
        return fail(st, msg::processing, -1, "Error getting header manager.");
    QEngHeaderStruct* made = nullptr;
    if (QEHdrCreateHeader(m, &made) != 1 || made == nullptr)
        return fail(st, msg::processing, -1, "Error creating header.");
    op.header.reset(made);
    made->dimCount = 2;
    made->dims[0] = 0;
    made->dims[1] = std::uint32_t(op.image_count);
    made->bytesPerLine[0] = record_bytes;
    static const char* const fields[] = {
        "\"objnum:i\"", "\"gennum:i\"", "\"width:i\"", "\"height:i\"",
        "\"colorspace:i\"", "\"bits:i\"", "\"numberOfCompressors:i\"", "\"compressors:iiiii\"",
        "\"mask:i\"", "\"numberOfMaskCompressors:i\"", "\"maskCompressors:iiiii\""};
    for (std::size_t i = 0; i < sizeof fields / sizeof fields[0]; ++i) {
        const std::string key = "field-" + std::to_string(i);
        made->rest = QEHdrSetHeaderParam(made->rest, "Info", key.c_str(), fields[i]);
        if (made->rest == nullptr) return fail(st, msg::processing, -1, "Error creating header.");
    }
    op.use_output_header(made);
    op.state.processPoint = info_process;
    return 1;
}

int init_directory(ReadPdf& op, const char* dir) {
    QEngState* st = &op.state;
    if (QEngIndentifyFile(dir) != 1 && !make_folder(dir))
        return fail(st, msg::file_open, 0, "Cannot create directory");
    QEHdrMethods m{};
    if (QEHdrGetManager_Str("internal", "2.1", &m) != 1)
        return fail(st, msg::processing, -1, "%s: Error getting header manager.", op_name);
    std::vector<PDFObject*> objects;
    objects_of(op.doc, op.images, objects);
    op.dir_images.resize(objects.size());
    for (std::size_t i = 0; i < objects.size(); ++i) {
        DirImage& d = op.dir_images[i];
        d.object = objects[i];
        if (d.object == nullptr) return fail(st, msg::allocation, -1, " Error getting image object.");
        d.header = image_header(op.doc, d.object, m, d.layout);
        if (!d.header) continue;
        d.path = std::string(dir) + "/" + std::to_string(d.object->objNum) + "-" +
                 std::to_string(d.object->generation) + ".int";
        d.out = Stream(QEngIO_FileName(d.path.c_str(), "wb"), true);
        if (!d.out || QEHdrWrite_Header(d.header.get(), m, d.out.get()) != 1)
            return fail(st, msg::io, -1, "%s: Can't write header.", op_name);
    }
    op.state.processPoint = directory_process;
    return 1;
}

int init_single(ReadPdf& op, bool has_obj, int objnum, int gennum) {
    QEngState* st = &op.state;
    if (has_obj) {
        op.image = PDFGetImage(op.doc, objnum, gennum);
    } else {
        std::vector<PDFObject*> objects;
        if (objects_of(op.doc, op.images, objects) > 0) op.image = objects[0];
    }
    if (op.image == nullptr) return fail(st, msg::allocation, -1, " Error getting image object.");
    QEHdrMethods m{};
    if (QEHdrGetManager_Str("internal", "2.1", &m) != 1)
        return fail(st, msg::allocation, -1, "%s:  Error creating output headers.", op_name);
    op.header = image_header(op.doc, op.image, m, op.layout);
    if (!op.header) return fail(st, msg::allocation, -1, "Error creating output header.");
    op.use_output_header(op.header.get());
    op.state.processPoint = single_process;
    return 1;
}

int read_pdf_init(QEngArgv argv, QEngState** state) {
    ReadPdf* op = start_op<ReadPdf>(state, op_name);
    if (op == nullptr) return 0;
    QEngState* st = &op->state;
    int has_name = 0, has_fid = 0, info = 0, has_obj = 0, has_dir = 0;
    char* name = nullptr;
    char* dir = nullptr;
    int fid = -1, objnum = 0, gennum = 0;
    const int parsed = opkit::parse_args(argv, readpdf_args,
                                         {{&has_name, &name},
                                          {&has_fid, &fid},
                                          {&info},
                                          {&has_obj, &objnum, &gennum},
                                          {&has_dir, &dir}});
    engine_ptr<char> own_name{name}, own_dir{dir};
    if (parsed != 1) return fail(st, -1, "QEngReadPdf:  Error parsing arguments.");
    // The file is always opened by its name; "fid:i" is accepted and has no effect.
    op->doc = has_name && name != nullptr ? PDFOpenFilename(name, 'r') : nullptr;
    if (op->doc == nullptr) return fail(st, msg::input_format, -1, "QEngReadPdf:  Error opening file.");
    op->images = PDFFindImages(op->doc);
    if (op->images == nullptr) return fail(st, msg::allocation, -1, " Error getting image object.");
    op->image_count = PDFGetNumOfObjects(op->doc, op->images);
    int r = 0;
    if (info) {
        r = init_info(*op);
    } else if (has_dir) {
        return init_directory(*op, dir != nullptr ? dir : "");
    } else {
        r = init_single(*op, has_obj != 0, objnum, gennum);
    }
    if (r != 1) return r;
    op->use_output_chunk();
    return 1;
}

}  // namespace

extern "C" IMGFORGE_API int QEngReadPdf(QEngArgv argv, QEngState** state) {
    return opkit::run_init(state, [&](QEngState** made) { return read_pdf_init(argv, made); });
}

namespace {
const char* const readpdf_categories[] = {"readers", nullptr};
}  // namespace

extern const QEngFuncDesc readpdf_descriptor = opkit::Describe("readpdf", "QEngReadPdf", QEngReadPdf)
                                            .args(readpdf_args)
                                            .inputs(0)
                                            .synchronous(false)
                                            .about("reads raster parts of pdf fle", nullptr)
                                            .categories(readpdf_categories);

}  // namespace imgforge::io
