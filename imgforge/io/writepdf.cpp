// The writepdf operation: writes one image stream as one page of a new PDF document or of
// one appended to an existing file, or, with "xmljob:", a whole document described by a
// job file (pdfjob.cpp). Exports the init point QEngWritePdf.
//
// The page holds the image as the XObject "Im1", drawn at its physical size at the
// lower-left corner. Mask parts of the image become a stencil mask "Im1mask" (or, with
// "chromakey:", a colour-key /Mask); a one-bit internal file named by "mask:" becomes the
// explicit mask "Im2". The PDF library codes the streams (CCITT, Flate, DCT) when the
// document is written, which happens when the operation ends.
#include "io/writepdf.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <strings.h>

#include <lcms2.h>

#include "core/colour/colormap.h"
#include "core/opkit.h"
#include "qeng_colorenc.h"
#include "qeng_hdr.h"
#include "qeng_layout.h"
#include "qeng_memory.h"
#include "qeng_state.h"

namespace imgforge::io {

// Deleter of the colormap handles. A map is released through its own free function, and both a
// null map and a map without such a function are passed over, so an empty or half-filled handle
// can be reset at any time.
void ColormapFree::operator()(QEngColormap* cm) const noexcept {
    if (cm != nullptr && cm->free != nullptr) cm->free(cm);
}

namespace {

constexpr const char* who = "QEngWritePdf";

// Tells whether the samples are indices into a colormap instead of colour values. set_colour then
// has to load the map and take the component count from it, and set_compression refuses DCT for
// such an image.
bool is_mapped(int photometry) {
    return photometry == QENG_COLOR_BUILD_MAP || photometry == QENG_COLOR_MAP;
}

// Step 10: pixels per point from the arguments or the header's "Origin" section.
void choose_resolution(WritePdf& op) {
    // The resolution arguments count pixels per unit and units_factor is points per unit, so the
    // quotient is pixels per point. With 300 per inch and a factor of 72 that gives 300 / 72 =
    // 4.1667.
    const double u = op.units_factor;
    // The pair for x and y wins over the single resolution, and either wins over the header, which
    // is read only when neither argument was given.
    if (op.has_ares) {
        op.xres = op.ares[0] / u;
        op.yres = op.ares[1] / u;
        return;
    }
    if (op.has_res) {
        op.xres = op.yres = op.res / u;
        return;
    }
    const auto [x, y] = pdfwrite::header_pixels_per_point(op.input);
    op.xres = x;
    op.yres = y;
}

// Gives the image its colour space (direct mode).
int set_colour(WritePdf& op, bool windowed) {
    QEngState* st = &op.state;
    const QEngHeaderStruct& in = *op.input;
    QEngColor colour = static_cast<QEngColor>(in.photometry);
    unsigned components = op.image_parts;
    if (is_mapped(in.photometry)) {
        // A mapped image is accepted only whole, so this is refused before the palette is loaded.
        if (windowed)
            return fail(st, msg::arguments, -1, "QEngWritePdf:  Can't window a mapped image (yet).");
        // op.colormap keeps the map until the record is destroyed. The model name and the values
        // fetched from it below are therefore used in place and not freed here.
        if (const int r = pdfwrite::load_palette(st, op.input, op.colormap); r != 1) return r;
        QEngColormap* cm = op.colormap.get();
        int entries = 0, channels = 0;
        const char* model = nullptr;
        const std::int32_t* values = nullptr;
        QEngGetColormapData(cm, &entries, &channels, nullptr, &model, &values, nullptr);
        // An Indexed space of PDF reaches index 255 at most, so 256 entries are the largest map it
        // can hold.
        if (entries > 256)
            return fail(st, msg::input_format, -1,
                        "QEngWritePdf:  Colormap cannot have more than 255entries.");
        colour = pdfwrite::palette_colour(model);
        // The channel count must fit the model before the values are handed over: a map whose
        // model is CMYK needs 4 channels, one of linear grey needs 1. From here on colour and
        // components describe the palette entries and no longer the single index sample of a
        // pixel.
        if (entries < 1 || values == nullptr || channels != int(pdfwrite::components_of(colour)))
            return fail(st, msg::input_format, -1,
                        "QEngWritePdf:  Colormap of %d entries of %d components does not fit its model %s.",
                        entries, channels, model != nullptr ? model : "rgbLinear");
        components = unsigned(channels);
        if (PDFAddImageMap(op.doc, op.image, entries, channels, values) != 1)
            return fail(st, msg::processing, -1, "QEngWritePdf:  Error writing the colormap.");
    }

    // The sources of a profile are tried in a fixed order: the file named by the argument, then
    // with "useicc:" the header's own profile, then one made for a generic space, then with
    // "useicc:" the engine's built-in one. If none applies, icc stays false and the image gets a
    // plain PDF space at the end. A CMYK image with "useicc:" but no usable header profile
    // therefore still succeeds, as device CMYK.
    bool icc = false;
    const unsigned char* profile = nullptr;
    std::size_t profile_bytes = 0;
    // The alternate of the ICCBased space: by the colour, or by the components of a
    // profile that describes the samples themselves.
    int alternate = pdfwrite::icc_alternate(colour);
    // Uses the same numbering as icc_alternate: 0 for grey, 1 for RGB, 2 for CMYK. Any other
    // count, such as 2 or 5, gives -1 and is refused below.
    const int by_components = components == 1 ? 0 : components == 3 ? 1 : components == 4 ? 2 : -1;
    if (op.has_icc) {
        if (pdfwrite::read_profile(st, op.icc_file, op.icc) != 1) return -1;
        icc = true;
    } else if (op.useicc && pdfwrite::header_profile(op.input, components, op.icc)) {
        // The scan's own profile says what its numbers mean better than any built-in one.
        icc = true;
        // The header's profile was matched against the component count and not against the
        // photometry, so the alternate has to follow the count as well.
        alternate = by_components;
    } else if (colour == QENG_COLOR_GEN_RGB || colour == QENG_COLOR_GEN_GRAY) {
        // A generic space has no PDF space of its own: a profile of its gamma and
        // chromaticities stands for it.
        if (!pdfwrite::generic_profile(op.input, colour, op.icc))
            return fail(st, msg::input_format, -1,
                        "QEngWritePdf: No ICC profile can be made of the image's gamma and chromaticities.");
        icc = true;
        alternate = by_components;
    } else if (op.useicc && (colour == QENG_COLOR_RGB_LINEAR || colour == QENG_COLOR_SRGB ||
                             colour == QENG_COLOR_SLUM)) {
        const unsigned char* bytes = nullptr;
        int length = 0;
        // A call that succeeds but hands back no bytes is treated like a failed one, since an
        // empty profile would make the colour space unreadable.
        if (QEngColorGetICCProfile(colour, &bytes, &length) != 1 || bytes == nullptr || length <= 0)
            return fail(st, msg::io, -1, "QEngWritePdf:  Error reading the ICC profile.");
        icc = true;
        profile = bytes;
        profile_bytes = std::size_t(length);
    }
    // A built-in profile is used where the engine keeps it, so profile is set already. In the
    // other cases the bytes were placed in op.icc, whose address is taken only now, after the
    // vector has been filled and can no longer move.
    if (icc && profile == nullptr) {
        profile = op.icc.data();
        profile_bytes = op.icc.size();
    }

    if (icc) {
        // Reached with a negative alternate by colours that have no grey, RGB or CMYK counterpart,
        // such as CIELAB with a profile from the argument.
        if (alternate < 0)
            return fail(st, msg::input_format, -1,
                        "QEngWritePdf: Image must be sRGB, rgblinear, CMYK, or  grayscale to have an ICCProfile.");
        // The last step appends the profile bytes as they stand. Any step that fails ends the
        // chain, and the document is then dropped when the operation ends.
        std::int32_t num = -1, gen = -1;
        if (PDFSetImageColorSpace(op.doc, op.page, op.image, 6) != 1 ||
            PDFAddICCProfile(op.doc, op.image, &num, &gen) != 1 ||
            PDFSetICCInfo(op.doc, op.image, alternate, int(components)) != 1 ||
            PDFAppendICCData(op.doc, op.image, profile, static_cast<intptr_t>(profile_bytes)) != 1)
            return fail(st, msg::processing, -1, "QEngWritePdf:  Error writing the ICC profile.");
        return 1;
    }
    return pdfwrite::set_plain_space(st, op.doc, op.page, op.image, colour);
}

// Step 16: the one-bit internal file of "mask:" as the explicit mask "Im2".
int attach_mask_file(WritePdf& op) {
    QEngState* st = &op.state;
    // The reader belongs to this function. On an early return its destructor ends the reading
    // operation.
    pdfwrite::IntReader reader;
    if (!reader.open(op.mask_file))
        return fail(st, msg::processing, -1, "QEngWritePdf: Error initializing mask reader.");
    const QEngHeaderStruct& h = *reader.header();
    if (h.photometry != QENG_COLOR_GRAY_LINEAR)
        return fail(st, msg::input_format, -1, "QEngWritePdf: Mask needs to be grayliner.");
    if (h.bitsPerSample[0] != 1)
        return fail(st, msg::input_format, -1, "QEngWritePdf: Mask needs to be 1 bpp.");
    // The sum is made in 64 bits so that large part counts from a damaged header cannot wrap round
    // to 1.
    if (std::uint64_t(h.imageParts) + h.maskParts + h.extraParts != 1)
        return fail(st, msg::input_format, -1, "QEngWritePdf: Mask must be only one channel.");
    // The mask keeps the size found in its own header. PDF stretches an explicit mask over the
    // image it belongs to, so the two need not have equal pixel counts.
    PDFObject* mask = PDFCreateImage(op.doc);
    if (mask == nullptr || PDFAddImage(op.doc, "Im2", mask, op.page) != 1 ||
        PDFAddImageMask(op.doc, op.image, mask) != 1 ||
        PDFSetImageHeightWidth(op.doc, mask, std::int32_t(h.dims[0]), std::int32_t(h.dims[1])) != 1)
        return fail(st, msg::processing, -1, "QEngWritePdf:  Error creating the mask image.");
    // The argument's values 0, 1 and 2 become the K of the CCITT filter: 0 for one-dimensional
    // rows, 1 for mixed rows and -1 for Group 4. Without the argument no filter is set and the
    // bits are stored uncoded.
    if (op.has_maskcomp) {
        int k = 0;
        switch (op.maskcomp) {
            case 0: k = 0; break;
            case 1: k = 1; break;
            case 2: k = -1; break;
            default: return fail(st, msg::arguments, -1, "QEngWritePdf: Illegal value for mask compression.");
        }
        if (PDFSetStreamFilter(op.doc, mask, PDF_FILTER_CCITT_FAX, "K", k, "EncodedByteAlign",
                               op.bytealign ? 1 : 0, "Columns", int(h.dims[0]), "BlackIs1", 1,
                               nullptr) != 1)
            return fail(st, msg::processing, -1, "QEngWritePdf:  Error setting the mask filter.");
    }
    // read_into has built its message with the code included, so the text is passed on as it is.
    if (reader.read_into(op.doc, mask) != 1)
        return fail(st, 0, "%s", reader.message().c_str());
    // Closed by hand because ending the reader can itself fail, and the destructor would drop that
    // result.
    if (!reader.close()) return fail(st, msg::processing, 0, "QEngWritePdf:  Error reading mask.");
    return 1;
}

// Sets the filter of the main image before its first row is appended. If several codings are asked
// for, CCITT wins over Flate and Flate over DCT, and with none the image stays uncoded. Also
// decides invert_rows, which the row writers read later, so it must run before the first process
// call.
int set_compression(WritePdf& op) {
    QEngState* st = &op.state;
    const int columns = op.rows.win.width;
    if (op.has_ccitt) {
        if (op.bits != 1)
            return fail(st, msg::input_format, -1, "QEngWritePdf: Image must be 1 bpp for ccitt compression");
        // K follows the PDF convention: 0 is Group 3 in one dimension, a positive value is Group 3
        // with two-dimensional rows, a negative one is Group 4. "twod:" matters only for option 3.
        int k = 0;
        if (op.ccitt == 3)
            k = op.twod ? 1 : 0;
        else if (op.ccitt == 4)
            k = -1;
        else
            return fail(st, msg::arguments, -1, "QEngWritePdf: Valid CCITT options are 3 or 4");
        // The coder codes 0 as white. Group 4 rows reach it with the paper 0, as a
        // min-is-white scan holds them, so that their code is the codec's own for the page
        // (the other sense costs some 3 % more); /BlackIs1 false gives the samples back.
        op.invert_rows = k < 0;
        if (PDFSetStreamFilter(op.doc, op.image, PDF_FILTER_CCITT_FAX, "K", k, "EncodedByteAlign",
                               op.bytealign ? 1 : 0, "Columns", columns, "BlackIs1", op.invert_rows ? 0 : 1,
                               nullptr) != 1)
            return fail(st, msg::processing, -1, "QEngWritePdf:  Error setting the CCITT filter.");
    } else if (op.flate) {
        // 16-bit samples code as well as 8-bit ones: Flate takes bytes.
        if (op.bits != 8 && op.bits != 16)
            return fail(st, msg::input_format, -1, "QEngWritePdf: Image must be 8 bpp for flate compression");
        // "predictor:" codes each row as the difference the PNG predictor that suits it
        // best leaves: continuous tone then codes far smaller.
        const int ok = op.predictor ? PDFSetStreamFilter(op.doc, op.image, PDF_FILTER_FLATE, "Predictor", 15,
                                                         "Colors", int(op.image_parts), "BitsPerComponent",
                                                         int(op.bits), "Columns", columns, nullptr)
                                    : PDFSetStreamFilter(op.doc, op.image, PDF_FILTER_FLATE, nullptr);
        // Both forms of the call above share this test. With the predictor, the colours, bits and
        // columns given must describe the rows exactly as they are appended, because the predictor
        // finds the neighbouring sample and the row above from them.
        if (ok != 1) return fail(st, msg::processing, -1, "QEngWritePdf:  Error setting the Flate filter.");
    } else if (op.jpeg) {
        // The DCT coder takes 8-bit samples of a device or calibrated space only.
        if (op.bits != 8 || is_mapped(op.input->photometry))
            return fail(st, msg::input_format, -1,
                        "QEngWritePdf: Image must be 8 bpp and not mapped for jpeg compression");
        // A given value is forced into 0 to 100, so 130 becomes 100 and -5 becomes 0. That leaves
        // -1 free to mean that the argument was absent.
        const int quality = op.has_quality ? std::clamp(op.quality, 0, 100) : -1;
        const int visual = op.has_visual ? std::clamp(op.visual, 0, 100) : -1;
        if (PDFSetStreamFilter(op.doc, op.image, PDF_FILTER_DCT, "Quality", quality, "Visual",
                               visual, nullptr) != 1)
            return fail(st, msg::processing, -1, "QEngWritePdf:  Error setting the DCT filter.");
    }
    return 1;
}

// Step 13: the image's mask parts as a colour-key mask or the stencil "Im1mask".
int set_mask_parts(WritePdf& op) {
    QEngState* st = &op.state;
    // The two ways of masking differ in what write_masked_row must produce: colour-key masking
    // writes the transparency into the image samples and needs no second image, while the stencil
    // gets its own rows beside those of the image.
    if (op.chromakey) {
        // One pair of lowest and highest masked value per component, each pair being 3 and 3. For
        // RGB that is 3 3 3 3 3 3, which hides exactly the pixels whose samples are all 3.
        // write_masked_row relies on the same number.
        std::vector<std::int32_t> ranges(2 * op.image_parts, 3);
        PDFObject* keys = PDFCreateIntegerArray(op.doc, ranges.data(), std::int32_t(ranges.size()));
        if (keys == nullptr || PDFAddImageMask(op.doc, op.image, keys) != 1) {
            PDFFreeObject(op.doc, keys);
            return fail(st, msg::processing, -1, "QEngWritePdf:  Error creating the colour-key mask.");
        }
        return 1;
    }
    // Kept in the record because write_masked_row appends a row to it for every row of the image.
    // It has the size of the window, so that the two stay in step.
    op.mask_image = PDFCreateImage(op.doc);
    if (op.mask_image == nullptr || PDFAddImage(op.doc, "Im1mask", op.mask_image, op.page) != 1 ||
        PDFSetImageHeightWidth(op.doc, op.mask_image, op.rows.win.width, op.rows.win.height) != 1 ||
        PDFAddImageMask(op.doc, op.image, op.mask_image) != 1 ||
        PDFSetStreamFilter(op.doc, op.mask_image, PDF_FILTER_CCITT_FAX, "K", -1, "EncodedByteAlign",
                           op.bytealign ? 1 : 0, "Columns", op.rows.win.width, "BlackIs1", 1,
                           nullptr) != 1)
        return fail(st, msg::processing, -1, "QEngWritePdf:  Error creating the mask image.");
    return 1;
}

// Unpacks a row of one-bit samples to one byte each, 0 or 255.
void unpack_bits(const unsigned char* src, std::uint64_t samples, unsigned char* dst) {
    // The first sample sits in the top bit. Sample 10 is therefore read from byte 10 >> 3 = 1,
    // shifted right by 7 - 2 = 5. The value 255 for a set bit lets the mask test against 128 serve
    // one-bit and eight-bit samples alike.
    for (std::uint64_t i = 0; i < samples; ++i)
        dst[i] = (src[i >> 3] >> (7 - (i & 7))) & 1 ? 255 : 0;
}

// Packs bytes (non-zero is 1) to bits, first sample in the most significant bit.
void pack_bits(const unsigned char* src, std::uint64_t samples, unsigned char* dst) {
    // The target is cleared first because the loop only sets bits. This also leaves the unused
    // bits of the last byte at 0: 10 samples fill 2 bytes, and the final 6 bits stay clear.
    std::memset(dst, 0, (samples + 7) / 8);
    for (std::uint64_t i = 0; i < samples; ++i)
        if (src[i] != 0) dst[i >> 3] |= static_cast<unsigned char>(0x80u >> (i & 7));
}

// Turns every sample of a one-bit row into its opposite, 0xF0 becoming 0x0F. Padding bits at the
// end flip too, which does no harm because the CCITT coder is told the number of columns.
void invert_bytes(unsigned char* row, std::size_t bytes) {
    for (std::size_t i = 0; i < bytes; ++i) row[i] = static_cast<unsigned char>(~row[i]);
}

// One window row of pixels (image samples then mask samples) to the image and mask rows.
int write_masked_row(WritePdf& op, const unsigned char* row) {
    // The row is cut to the window already. Each pixel takes spp samples in it, the first ip of
    // them colour and the one after them the mask.
    const std::uint64_t pixels = std::uint64_t(op.rows.win.width);
    const unsigned spp = op.rows.samples;
    const unsigned ip = op.image_parts;
    if (op.chromakey) {
        unsigned char* out = op.image_row.data();
        for (std::uint64_t x = 0; x < pixels; ++x, row += spp, out += ip) {
            // Only a mask value of exactly 0 makes a pixel transparent here, since a colour key
            // knows no partial coverage. The stencil path below draws its line at 128 instead.
            if (row[ip] == 0) {
                std::memset(out, 3, ip);
                continue;
            }
            // An opaque RGB pixel 3 3 3 goes out as 4 3 3, one step off in its first component,
            // while 3 3 7 is left as it is because it misses the key already.
            std::memcpy(out, row, ip);
            // An opaque pixel of the key colour would vanish: move it off the key.
            if (std::all_of(out, out + ip, [](unsigned char v) { return v == 3; })) out[0] = 4;
        }
        return PDFAppendImageData(op.doc, op.image, op.image_row.data(),
                                  static_cast<intptr_t>(op.image_row_bytes));
    }
    const unsigned char* samples = row;
    // One-bit pixels straddle byte borders, with 3 colours and a mask taking 4 bits each, so they
    // are widened to a byte per sample, regrouped, and packed again afterwards.
    if (op.bits == 1) {
        unpack_bits(row, pixels * spp, op.unpacked.data());
        samples = op.unpacked.data();
    }
    // Cleared for each row because the loop only sets the bits of transparent pixels. In an
    // explicit PDF mask a set bit hides the pixel.
    std::memset(op.mask_row.data(), 0, op.mask_row_bytes);
    unsigned char* colour = op.bits == 1 ? op.unpacked.data() : op.image_row.data();
    // With 3 colours and a mask, pixel 1 is read from sample 4 and written to sample 3. Those
    // ranges overlap, hence memmove. The write position never passes the read position, and the
    // mask sample at 4x + 3 lies beyond the colours written at 3x to 3x + 2, so it is still intact
    // when it is tested.
    for (std::uint64_t x = 0; x < pixels; ++x) {
        const unsigned char* px = samples + x * spp;
        // Colour samples close up in place (the unpacked buffer is read ahead of where
        // it is written) or into the image row.
        std::memmove(colour + x * ip, px, ip);
        if (px[ip] < 128) op.mask_row[x >> 3] |= static_cast<unsigned char>(0x80u >> (x & 7));
    }
    // Before packing, the colour bytes lie closed up at the front of the unpacked buffer, pixels *
    // ip of them. The inversion has to come after it, since it works on the packed row that the
    // coder receives.
    if (op.bits == 1) pack_bits(op.unpacked.data(), pixels * ip, op.image_row.data());
    if (op.invert_rows) invert_bytes(op.image_row.data(), op.image_row_bytes);
    // The image row goes first, and the mask row follows only if that worked. Both calls return 1
    // on success, so the caller sees one result for the pair.
    if (PDFAppendImageData(op.doc, op.image, op.image_row.data(),
                           static_cast<intptr_t>(op.image_row_bytes)) != 1)
        return 0;
    return PDFAppendImageData(op.doc, op.mask_image, op.mask_row.data(),
                              static_cast<intptr_t>(op.mask_row_bytes));
}

int append_rows(QEngState* st);

// The process entry point. A failing call marks the record, so that write_pdf_end discards the
// document even if the caller later supplies the remaining scanlines.
int append_process(QEngState* st) {
    const int r = append_rows(st);
    if (r != 1) record_of<WritePdf>(st).failed = true;
    return r;
}

int append_rows(QEngState* st) {
    auto& op = record_of<WritePdf>(st);
    void* data = nullptr;
    int bytes = 0, lines = 0;
    if (QEngGetChunk(st->inChunks, 0, &data, &bytes, &lines) != 1)
        return fail(st, msg::chunks, 0, "QEngWritePDF:  Error getting input chunk.");
    // A chunk without lines is no error: it adds nothing, and whether enough lines came is decided
    // at the end.
    if (lines <= 0) return 1;
    const RowLayout& r = op.rows;
    // The product is made in 64 bits and checked against the chunk's size before any row is
    // touched, since the loop below trusts that every line has in_total bytes.
    if (data == nullptr || bytes < 0 || std::uint64_t(lines) * r.in_total > std::uint64_t(bytes))
        return fail(st, msg::chunks, 0,
                    "QEngWritePDF:  Error getting input chunk. (%d lines of %llu bytes in %d bytes)",
                    lines, static_cast<unsigned long long>(r.in_total), bytes);
    const auto* p = static_cast<const unsigned char*>(data);
    const std::uint64_t first = std::uint64_t(r.win.y);
    const std::uint64_t end = first + std::uint64_t(r.win.height);
    // lines_seen counts across calls and includes the lines outside the window, because the
    // counter moves in the loop header even when a line is skipped. That makes it the position in
    // the input, comparable with lines_expected at the end. A line whose writing fails is not
    // counted.
    for (int l = 0; l < lines; ++l, p += r.in_total, ++op.lines_seen) {
        if (op.lines_seen < first || op.lines_seen >= end) continue;
        const unsigned char* row = p;
        if (r.crop) {
            crop_row(r, p, op.cropped.data());
            row = op.cropped.data();
        }
        int ok = 1;
        // At most one of these branches is needed for an image: a mask part allows 1 or 8 bits,
        // byte swapping applies to 16, and inversion to 1. write_masked_row does its own
        // inversion, which is why the mask is tested first.
        if (op.has_mask_part) {
            ok = write_masked_row(op, row);
        } else if (op.swap16) {
            // Swapped in a copy, so that the caller's chunk stays as it was.
            std::memcpy(op.image_row.data(), row, op.image_row_bytes);
            pdfwrite::swap16_row(op.image_row.data(), op.image_row_bytes);
            ok = PDFAppendImageData(op.doc, op.image, op.image_row.data(),
                                    static_cast<intptr_t>(op.image_row_bytes));
        } else if (op.invert_rows) {
            std::memcpy(op.image_row.data(), row, op.image_row_bytes);
            invert_bytes(op.image_row.data(), op.image_row_bytes);
            ok = PDFAppendImageData(op.doc, op.image, op.image_row.data(),
                                    static_cast<intptr_t>(op.image_row_bytes));
        } else {
            // Only the first image_row_bytes of the line are passed on, which leaves out the
            // padding an input line may carry at its end.
            ok = PDFAppendImageData(op.doc, op.image, row, static_cast<intptr_t>(op.image_row_bytes));
        }
        if (ok != 1) return fail(st, msg::allocation, 0, "QEngWritePDF:  Error appending image data.");
    }
    return 1;
}

// With "xmljob:" the whole document is put together during init, so a process call has nothing to
// do and reports success.
int job_process(QEngState*) { return 1; }

// Sets up the rows of the input and its window, the work buffers and the image sizes.
int lay_out(WritePdf& op) {
    QEngState* st = &op.state;
    const QEngHeaderStruct& in = *op.input;
    // The counts are added in 64 bits, so that the sum cannot wrap and slip under the limit. The
    // limit in turn keeps the loop over the local arrays further down inside their bounds.
    const std::uint64_t parts = std::uint64_t(in.imageParts) + in.maskParts + in.extraParts;
    if (parts == 0 || parts > QENG_HDR_MAX_PARTS)
        return fail(st, msg::input_format, -1,
                    "QEngWritePdf: Image has %llu parts.", static_cast<unsigned long long>(parts));
    if (in.compression != 0)
        return fail(st, msg::input_format, -1, "QEngWritePdf: Image must not be compressed.");
    // The row writers treat a line as whole pixels following one another, so separate planes or
    // scanlines per part cannot be taken. A single part is the same in every interleave and
    // passes.
    if (parts > 1 && in.interleave != QENG_INTERLEAVE_PIXEL)
        return fail(st, msg::input_format, -1,
                    "QEngWritePdf: Image of several parts must be pixel interleaved.");
    if (in.extraParts != 0)
        return fail(st, msg::input_format, -1, "QEngWritePdf: Image must not have extra parts.");
    op.bits = in.bitsPerSample[0];
    // A pixel-interleaved header gives one depth for the pixel, in entry 0; only scanline
    // interleave has an entry per part.
    const std::uint64_t depth_entries = in.interleave == QENG_INTERLEAVE_PIXEL ? 1 : parts;
    for (std::uint64_t i = 1; i < depth_entries; ++i)
        if (in.bitsPerSample[i] != op.bits)
            return fail(st, msg::input_format, -1, "QEngWritePdf: Image parts must share one depth.");
    if (op.bits != 1 && op.bits != 2 && op.bits != 4 && op.bits != 8 && op.bits != 16)
        return fail(st, msg::input_format, -1,
                    "QEngWritePdf: Image must have 1, 2, 4, 8 or 16 bits per sample, not %u.", op.bits);
    // The PDF library takes sizes as signed 32-bit numbers, so a larger width or height would turn
    // negative in the casts made later.
    if (in.dims[0] == 0 || in.dims[1] == 0 || in.dims[0] > INT32_MAX || in.dims[1] > INT32_MAX)
        return fail(st, msg::input_format, -1,
                    "QEngWritePdf: Image of %u x %u pixels cannot be written.", in.dims[0], in.dims[1]);
    op.image_parts = in.imageParts;
    op.has_mask_part = in.maskParts > 0;
    if (op.has_mask_part) {
        if (in.maskParts != 1 || in.imageParts == 0)
            return fail(st, msg::input_format, -1,
                        "QEngWritePdf: Masked image must have colour parts and one mask part.");
        // write_masked_row knows two layouts, packed bits that it widens first and one byte per
        // sample. Other depths would be read wrongly there.
        if (op.bits != 1 && op.bits != 8)
            return fail(st, msg::input_format, -1,
                        "QEngWritePdf: Masked image must have 1 or 8 bits per sample.");
    }

    // Rows as the input carries them, cut to the window.
    int bits[QENG_HDR_MAX_PARTS] = {};
    int bytes[QENG_HDR_MAX_PARTS] = {};
    for (std::uint64_t i = 0; i < parts; ++i) {
        bits[i] = int(in.bitsPerSample[i]);
        bytes[i] = int(in.bytesPerLine[i]);
    }
    const int entries = in.interleave == QENG_INTERLEAVE_PIXEL ? 1 : int(parts);
    const std::string layout_prefix = msg_text(msg::input_format, "QEngWritePdf: ");
    if (!describe_rows(st, layout_prefix.c_str(), op.rows, in.interleave, in.imageParts,
                       in.maskParts, 0, bits, entries, bytes, entries))
        return -1;
    // The window is resolved against the full image size, from whole pixels or from fractions,
    // whichever argument was given.
    auto w = resolve_window(st, msg_text(msg::arguments, "QEngWritePdf: ").c_str(), op.has_win, op.win,
                            op.has_fwin, op.fwin, int(in.dims[0]), int(in.dims[1]));
    if (!w) return -1;
    if (w->win.width <= 0 || w->win.height <= 0)
        return fail(st, msg::arguments, -1, "QEngWritePdf: The window holds no pixels of the image.");
    if (!lay_out_window(st, layout_prefix.c_str(), op.rows, *w)) return -1;
    // A length of zero would make the size check in append_rows meaningless, and a line longer
    // than a chunk may be could never arrive.
    if (op.rows.in_total == 0 || op.rows.in_total > max_chunk_bytes)
        return fail(st, msg::input_format, -1, "QEngWritePdf: Scanlines of %llu bytes cannot be written.",
                    static_cast<unsigned long long>(op.rows.in_total));
    if (op.rows.crop) op.cropped.resize(op.rows.out_total);

    // Rows as PDF wants them: whole bytes, no padding.
    const std::uint64_t pixels = std::uint64_t(op.rows.win.width);
    // Rounded up to whole bytes. 10 pixels of 3 one-bit parts are 30 bits, so the image row takes
    // (30 + 7) / 8 = 4 bytes, and the mask row takes (10 + 7) / 8 = 2.
    op.image_row_bytes = (pixels * op.image_parts * op.bits + 7) / 8;
    op.mask_row_bytes = (pixels + 7) / 8;
    const std::uint64_t all_bytes = (pixels * parts * op.bits + 7) / 8;
    // The header's line length is only a claim. This check makes sure that a line really holds the
    // samples of the window, which the copies in append_rows and write_masked_row depend on.
    if (op.rows.out_total < all_bytes)
        return fail(st, msg::input_format, -1, "QEngWritePdf: Scanlines of %llu bytes hold no %llu pixels.",
                    static_cast<unsigned long long>(op.rows.out_total), static_cast<unsigned long long>(pixels));
    // PDF stores 16-bit samples with the high byte first. A byteOrder of 1 marks rows that are
    // stored so already, and on a big-endian host the native order is the wanted one, so the swap
    // is left for native samples on a little-endian host.
    op.swap16 = op.bits == 16 && in.byteOrder != 1 && pdfwrite::little_endian_host();
    op.image_row.resize(op.image_row_bytes);
    if (op.has_mask_part) {
        op.mask_row.resize(op.mask_row_bytes);
        if (op.bits == 1) op.unpacked.resize(pixels * parts);
    }
    // The full height and not that of the window, since the caller delivers every line of the
    // image and append_rows counts them all.
    op.lines_expected = in.dims[1];
    return 1;
}

// A page size given in units is kept exactly: the box of whole points would cut off the
// part of the image drawn past it (an image of 2528 pixels at 300 ppi is 606.72 points).
int set_exact_media(WritePdf& op) {
    // Sizes of whole points are already right in the page's integer box: 8.5 by 11 inches are 612
    // by 792 and return here. For 606.72 the box made by write_pdf_init says 606, and it is
    // replaced by an array of real numbers.
    if (op.page_w == std::floor(op.page_w) && op.page_h == std::floor(op.page_h)) return 1;
    PDFObject* page = PDFFindPage(op.doc, op.page);
    const double box[4] = {0, 0, op.page_w, op.page_h};
    PDFObject* array = page != nullptr ? PDFCreateRealArray(op.doc, box, 4) : nullptr;
    if (array == nullptr) return -1;
    // Once the entry is changed the page refers to the array. If the change fails nothing does, so
    // the array is freed here.
    if (PDFModifyDictEntry(op.doc, page, "MediaBox", array) != 1) {
        PDFFreeObject(op.doc, array);
        return -1;
    }
    return 1;
}

// The order of the entries is a contract with write_pdf_init, whose list of targets carries no
// names and is matched by position. A new argument must be inserted at the same place in both. The
// operation's descriptor uses this list too.
const char* const writepdf_args[] = {
    "filename:s", "append:",   "iccprofile:s", "chromakey:",   "mask:s",     "maskcomp:i",
    "xmljob:s",   "useicc:",   "fd:i",         "ccitt:i",      "bytealign:", "twod:",
    "jpeg:",      "quality:i", "visual:i",     "flate:",       "window:wi",  "fwindow:wf",
    "input:h",    "resolution:f", "aresolution:ff", "mediasize:ff", "media:s", "units:s",
    "predictor:", nullptr};

int write_pdf_end(QEngState* st);

// Takes over a text made by the argument parser: the engine's memory is released on return and the
// record keeps a copy. A null pointer gives an empty string, which is why the callers also look at
// the pointer to tell an absent value from an empty one.
std::string take(char* text) {
    engine_ptr<char> owner{text};
    return text != nullptr ? std::string(text) : std::string();
}

// Runs the steps of init in an order that later ones depend on: arguments, output document, row
// layout, resolution and page size, page and image objects, masks, colour space, compression. An
// error return leaves the state in place for write_pdf_end, which frees what had been made by
// then.
int write_pdf_init(QEngArgv argv, QEngState** state) {
    WritePdf* op = start_op<WritePdf>(state, who);
    if (op == nullptr) return 0;
    // Set before anything can fail, so that a state refused halfway is still ended properly.
    // QEngWritePdf also recognises its own state by this pointer.
    op->state.endPoint = write_pdf_end;
    QEngState* st = &op->state;
    WritePdf& o = *op;
    char *filename = nullptr, *icc = nullptr, *mask = nullptr, *job = nullptr, *media = nullptr,
         *units = nullptr;
    // Each group gives a flag that tells whether the argument was present, followed by the places
    // for its values. The groups stand in the order of writepdf_args.
    const int parsed = opkit::parse_args(
        argv, writepdf_args,
        {{&o.has_filename, &filename}, {&o.append}, {&o.has_icc, &icc}, {&o.chromakey},
         {&o.has_mask, &mask}, {&o.has_maskcomp, &o.maskcomp}, {&o.has_job, &job}, {&o.useicc},
         {&o.has_fd, &o.fd}, {&o.has_ccitt, &o.ccitt}, {&o.bytealign}, {&o.twod}, {&o.jpeg},
         {&o.has_quality, &o.quality}, {&o.has_visual, &o.visual}, {&o.flate},
         {&o.has_win, &o.win}, {&o.has_fwin, &o.fwin}, {&o.has_input, &o.input_list},
         {&o.has_res, &o.res}, {&o.has_ares, &o.ares[0], &o.ares[1]},
         {&o.has_mediasize, &o.mediasize[0], &o.mediasize[1]}, {&o.has_media, &media},
         {&o.has_units, &units}, {&o.predictor}});
    // The texts are taken over before the result of parsing is tested, so that those read before a
    // parse error are freed as well.
    o.filename = take(filename);
    o.icc_file = take(icc);
    o.mask_file = take(mask);
    o.job_file = take(job);
    o.media = take(media);
    o.units = take(units);
    if (parsed != 1) return fail(st, msg::arguments, -1, "QEngWritePdf:  Error parsing arguments.");
    // An argument that was named but came with a null text counts as not given. Without this, a
    // null filename would be opened as the empty path instead of falling through to the file
    // descriptor.
    o.has_filename = o.has_filename && filename != nullptr;
    o.has_icc = o.has_icc && icc != nullptr;
    o.has_mask = o.has_mask && mask != nullptr;
    o.has_job = o.has_job && job != nullptr;
    o.has_media = o.has_media && media != nullptr;
    o.has_units = o.has_units && units != nullptr;

    const int mode = o.append ? 'a' : 'w';
    // A filename wins over a file descriptor if both are given. Only a new file is registered with
    // out_file, and before it is opened, because an existing file that is appended to must not be
    // removed after a failure.
    if (o.has_filename) {
        if (!o.append) o.out_file.before_open(o.filename.c_str());
        o.doc = PDFOpenFilename(o.filename.c_str(), mode);
    }
    else if (o.has_fd)
        o.doc = PDFOpenHandle(o.fd, mode);
    else
        return fail(st, msg::arguments, -1, "QEngWritePdf:  Need to specify a filename or file descriptor.");
    if (o.doc == nullptr)
        return fail(st, msg::file_open, -1, "QEngWritePdf:  Error opening the output %s.",
                    o.has_filename ? o.filename.c_str() : "file descriptor");

    // A job brings its own pages and images, so this branch leaves before the header is required.
    // The job flag also tells write_pdf_end not to wait for scanlines.
    if (o.has_job) {
        o.job = true;
        o.state.processPoint = job_process;
        return WritePDFJob(o);
    }

    o.input = first_header(o.has_input ? o.input_list : nullptr);
    if (o.input == nullptr) return fail(st, msg::headers, -1, "QEngWritePdf:  Requires input headers.");
    int count = 0;
    // The list of headers ends with a null pointer. One page takes one image, so a second header
    // is an error and is not ignored.
    for (auto** l = static_cast<QEngHeaderStruct**>(o.input_list); l[count] != nullptr; ++count) {
    }
    if (count > 1) return fail(st, msg::headers, -1, "QEngWritePdf:  Expected 1 header but got %d.", count);
    // Must come before the objects are made: the image and mask sizes, the placement and the
    // filter's columns are all taken from the window that lay_out settles.
    if (lay_out(o) != 1) return -1;
    const bool windowed = o.has_win || o.has_fwin;
    o.use_input_chunk();

    // The key value 3 and the replacement 4 do not fit into one-bit samples, so colour-key masking
    // needs bytes.
    if (o.has_mask_part && o.chromakey && o.bits != 8)
        return fail(st, msg::arguments, 0,
                    "QEngWritePdf: WritePDF only support 8 bit samples when using chromakey masking.");

    if (o.has_units) {
        // unit_points returns 0 for a name it does not know. The factor serves both the resolution
        // and the media size, and so it has to be settled before either is worked out.
        o.units_factor = pdfwrite::unit_points(o.units.c_str());
        if (o.units_factor == 0) return fail(st, msg::arguments, -1, "QEngWritePdf: Unknown units.");
    }
    // Written as negated comparisons so that a NaN is refused along with zero and negative
    // numbers. The values become divisors when the image is placed on the page.
    if ((o.has_res && !(o.res > 0)) || (o.has_ares && !(o.ares[0] > 0 && o.ares[1] > 0)))
        return fail(st, msg::arguments, -1, "QEngWritePdf: The resolution must be above 0.");
    choose_resolution(o);
    // An explicit size wins over a named one. It is given in units: 210 by 297 with "mm" becomes
    // 595.28 by 841.89 points.
    if (o.has_mediasize) {
        o.page_w = o.mediasize[0] * o.units_factor;
        o.page_h = o.mediasize[1] * o.units_factor;
    } else if (o.has_media) {
        const pdfwrite::Media* m = pdfwrite::find_media(o.media.c_str());
        if (m == nullptr) return fail(st, msg::arguments, -1, "QEngWritePdf: Unknown media size.");
        o.page_w = m->width;
        o.page_h = m->height;
    }
    // The page size is cast to signed 32-bit numbers for the media box, so it must lie in their
    // range. The negated form refuses NaN too.
    if (!(o.page_w >= 0 && o.page_h >= 0 && o.page_w < 2147483647.0 && o.page_h < 2147483647.0))
        return fail(st, msg::arguments, -1, "QEngWritePdf: Media size out of range.");

    // Samples of 16 bits came with PDF 1.5; a new file says so in its header.
    if (o.bits == 16 && PDFGetVersion(o.doc) < 15) PDFSetVersion(o.doc, 15);
    // A negative page number reports a failure. The image is then left null, so that the one test
    // below covers both calls.
    o.page = PDFAddPage(o.doc);
    o.image = o.page >= 0 ? PDFCreateImage(o.doc) : nullptr;
    const std::int32_t width = o.rows.win.width, height = o.rows.win.height;
    if (o.image == nullptr || PDFAddImage(o.doc, "Im1", o.image, o.page) != 1 ||
        PDFSetImageBitDepth(o.doc, o.image, std::int32_t(o.bits)) != 1 ||
        PDFSetImageHeightWidth(o.doc, o.image, width, height) != 1 ||
        PDFAddPgMediaBox(o.doc, o.page, 0, 0, std::int32_t(o.page_w), std::int32_t(o.page_h)) != 1)
        return fail(st, msg::processing, -1, "QEngWritePdf:  Error creating the page.");
    // Applies to a size given in units only. A named size keeps the box of whole points, which for
    // a4 is 595 by 841.
    if (o.has_mediasize && set_exact_media(o) != 1)
        return fail(st, msg::processing, -1, "QEngWritePdf:  Error creating the page.");
    if (o.has_mask_part && set_mask_parts(o) != 1) return -1;
    // A transformation matrix that scales the unit square of the image to its size in points. A
    // window 2528 pixels wide at 300 per inch gives 2528 / (300 / 72) = 606.72 points. The size is
    // that of the window, so a cut-out keeps its scale and moves to the corner of the page.
    const double placement[6] = {width / o.xres, 0, 0, height / o.yres, 0, 0};
    if (PDFAddPgContents(o.doc, o.page, placement, "Im1") != 1)
        return fail(st, msg::processing, -1, "QEngWritePdf:  Error writing the page contents.");
    if (o.has_quality && o.has_visual)
        return fail(st, msg::arguments, -1, "QEngWritePdf: Please specify only quality or visual.");
    if (o.has_mask) {
        const int r = attach_mask_file(o);
        if (r != 1) return r;
    }
    if (set_colour(o, windowed) != 1) return -1;
    if (set_compression(o) != 1) return -1;
    // Set last on purpose: write_pdf_end takes this pointer as the sign that init was completed
    // and scanlines were due.
    o.state.processPoint = append_process;
    return 1;
}

// Writes the document and frees the state. After a failure (at init, in a process call, an
// image that ended short of its scanlines, or the writing itself) no document is written:
// a new file is removed, and one appended to keeps what it held.
int write_pdf_end(QEngState* st) {
    if (st == nullptr) return 0;
    auto& op = record_of<WritePdf>(st);
    // The result speaks for the end call itself. A failure at init was reported by that call, so
    // cleaning up after it still returns 1.
    int rc = 1;
    // Only a page whose init completed waits for scanlines; one refused at init has its
    // reason given already.
    if (op.doc != nullptr && op.input != nullptr && !op.job && op.image != nullptr &&
        op.state.processPoint == append_process && op.lines_seen < op.lines_expected) {
        // Printed and not stored in the state, because the state is freed before this function
        // returns and nobody could fetch the message.
        print_error(msg::input_format,
                    "QEngWritePdf: Expected more input than was received (%llu of %llu scanlines).\n",
                    static_cast<unsigned long long>(op.lines_seen),
                    static_cast<unsigned long long>(op.lines_expected));
        rc = 0;
    }
    if (rc != 1) op.failed = true;
    if (op.doc != nullptr) {
        PDFDocument* doc = op.doc;
        // Cleared so that the destructor called further down does not free the same handle a
        // second time.
        op.doc = nullptr;
        // The failed flag is tested first, so that a broken document is never coded or written.
        // This call is where the queued streams pass through their filters, and errors of the
        // coders therefore show up here and not while rows are appended.
        if (!op.failed && doc->mode == 1 && PDFCloseWriteFile(doc) != 1) {
            op.failed = true;
            print_error(msg::io, "QEngWritePdf: Error writing the PDF file: %s (%s line %d).\n",
                        doc->error.message != nullptr ? doc->error.message : "no message",
                        doc->error.module != nullptr ? doc->error.module : "pdf", int(doc->error.line));
            rc = 0;
        }
        // Freed after the message above has been printed, since the error texts are read from the
        // document.
        PDFFreeHandle(doc);
    }
    // Comes after the document is closed. It concerns a new file only, as no other was registered
    // with out_file.
    if (op.failed) op.out_file.discard();
    // The members are destroyed by hand, then the engine releases the state. Nothing may touch op
    // after this line, which is why the result was kept in a local variable.
    op.~WritePdf();
    QEngFreeState(st);
    return rc;
}

}  // namespace

// A safety net for a record that is destroyed while it still holds its document. The handle is
// freed without the closing call, so this path does not write the document.
WritePdf::~WritePdf() {
    if (doc != nullptr) PDFFreeHandle(doc);
}

namespace pdfwrite {

// A name for a unit of length and the number of points, at 72 to the inch, that one such unit has.
struct Unit {
    const char* name;
    double points;
};
// The metric factors follow from 25.4 mm to the inch, so 1 mm is 72 / 25.4 = 2.835 points. The
// larger ones build on the foot of 12 * 72 = 864 points: a yard is 3 * 864 = 2592 and a rod 16.5 *
// 864 = 14256.
constexpr Unit units_table[] = {
    {"pt", 1},           {"point", 1},
    {"u", 72 / 25400.0}, {"micron", 72 / 25400.0}, {"mikron", 72 / 25400.0},
    {"mm", 72 / 25.4},   {"millimeter", 72 / 25.4},
    {"cm", 72 / 2.54},   {"centimeter", 72 / 2.54},
    {"dm", 72 / 0.254},  {"decimeter", 72 / 0.254},
    {"m", 72 / 0.0254},  {"meter", 72 / 0.0254},
    {"in", 72},          {"inch", 72},
    {"ft", 864},         {"foot", 864},
    {"yard", 2592},      {"rod", 14256},
};

// Width and height in points. The A sizes are converted from millimetres and keep their fractions:
// a4 is 210 * 72 / 25.4 = 595.28 wide.
constexpr Media media_table[] = {
    {"letter", 612, 792},
    {"legal", 612, 1008},
    {"11x17", 792, 1224},
    {"17x11", 1224, 792},
    {"a0", 2383.9370078740158, 3370.3937007874015},
    {"a1", 1683.7795275590552, 2383.9370078740158},
    {"a2", 1190.5511811023623, 1683.7795275590552},
    {"a3", 841.8897637795276, 1190.5511811023623},
    {"a4", 595.2755905511812, 841.8897637795276},
    {"a5", 419.5275590551181, 595.2755905511812},
};

// Letter case does not matter. A null or unknown name gives 0, which no real unit has, so callers
// can test for it: write_pdf_init refuses it, while header_pixels_per_point falls back to inches.
double unit_points(const char* name) {
    if (name == nullptr) return 0;
    for (const Unit& u : units_table)
        if (strcasecmp(u.name, name) == 0) return u.points;
    return 0;
}

// Returns a pointer into the static table, which the caller must not free, or null for an unknown
// name. The name itself must not be null.
const Media* find_media(const char* name) {
    for (const Media& m : media_table)
        if (strcasecmp(m.name, name) == 0) return &m;
    return nullptr;
}

std::pair<double, double> header_pixels_per_point(QEngHeaderStruct* h) {
    QEHdr* rest = h->rest;
    double res = 0;
    int count = 1;
    // A header value counts only if it was read, is above 0 and is finite, since it ends up as a
    // divisor in the placement of the image.
    if (QEHdrGetHeaderDoubles(rest, "Origin", "resolution", &res, &count) == 1 && count >= 1 &&
        res > 0 && std::isfinite(res)) {
        double x = res, y = res;
        double aspect = 0;
        // Set again before the second lookup, because the first one was given the address of the
        // same variable.
        count = 1;
        if (QEHdrGetHeaderDoubles(rest, "Origin", "aspect", &aspect, &count) == 1 && count >= 1 &&
            aspect > 0 && std::isfinite(aspect))
            y /= aspect;
        // The header's resolution is in pixels per its own unit, and a missing or unknown unit is
        // taken as the inch. A resolution of 300 with an aspect of 2 and no unit gives 300 / 72 =
        // 4.17 across and 150 / 72 = 2.08 down, so the image is drawn twice as tall.
        double unit = unit_points(QEHdrGetHeaderParam(rest, "Origin", "units"));
        if (unit == 0) unit = 72;
        return {x / unit, y / unit};
    }
    // No usable resolution (absent, or 0 and below, which cannot place the image): 300
    // pixels per inch.
    return {300.0 / 72.0, 300.0 / 72.0};
}

// The colour of a colormap's entries: its model's grey, CMYK or RGB space.
QEngColor palette_colour(const char* model) {
    // A map that names no model is taken as linear RGB, which is also the answer for any name the
    // switch does not list.
    if (model == nullptr) return QENG_COLOR_RGB_LINEAR;
    const QEngColor c = QEngStr2Clr(model);
    switch (c) {
        case QENG_COLOR_GRAY_LINEAR:
        case QENG_COLOR_DEVICE_GRAY:
            return QENG_COLOR_GRAY_LINEAR;
        // A generic model's entries keep it: the page gets a profile of its values.
        case QENG_COLOR_GEN_GRAY:
        case QENG_COLOR_GEN_RGB:
            return c;
        case QENG_COLOR_CMYK_LINEAR:
        case QENG_COLOR_DEVICE_CMYK:
            return QENG_COLOR_CMYK_LINEAR;
        case QENG_COLOR_SRGB:
            return QENG_COLOR_SRGB;
        default:
            return QENG_COLOR_RGB_LINEAR;
    }
}

// Meant for the colours that palette_colour returns. That function folds device grey and device
// CMYK into their linear counterparts first; passed in directly they would fall to the default and
// count as 3.
unsigned components_of(QEngColor c) {
    switch (c) {
        case QENG_COLOR_GRAY_LINEAR:
        case QENG_COLOR_GEN_GRAY: return 1;
        case QENG_COLOR_CMYK_LINEAR: return 4;
        default: return 3;
    }
}

// Chooses the PDF space in which an image without a profile is written. Generic colours end in
// none, because set_colour gives them a profile before this is asked.
Space space_of(QEngColor c) {
    switch (c) {
        case QENG_COLOR_GRAY_LINEAR:
        case QENG_COLOR_SLUM: return Space::cal_gray;
        case QENG_COLOR_RGB_LINEAR:
        case QENG_COLOR_SRGB: return Space::cal_rgb;
        case QENG_COLOR_CIELAB: return Space::lab;
        case QENG_COLOR_CMYK_LINEAR:
        case QENG_COLOR_DEVICE_CMYK: return Space::device_cmyk;
        // The readers label what a file does not calibrate as device colour; PDF has the
        // same three device spaces, so the numbers go out as they stand.
        case QENG_COLOR_DEVICE_GRAY: return Space::device_gray;
        case QENG_COLOR_DEVICE_RGB: return Space::device_rgb;
        default: return Space::none;
    }
}

// The numbers are those that PDFSetImageColorSpace takes, where set_colour passes 6 for a space
// with a profile. The -1 for none is not meant to reach the library: set_plain_space refuses that
// case beforehand.
int space_code(Space s) {
    switch (s) {
        case Space::cal_gray: return 3;
        case Space::cal_rgb: return 4;
        case Space::lab: return 5;
        case Space::device_cmyk: return 2;
        case Space::device_gray: return 0;
        case Space::device_rgb: return 1;
        case Space::none: break;
    }
    return -1;
}

// Adds the white point, matrix, gamma or range that a calibrated space needs. Device spaces carry
// no such data and succeed at once. The space must have been set on the image before, as
// set_plain_space does.
bool calibrate(PDFDocument* doc, PDFObject* image, QEngColor c) {
    const Space s = space_of(c);
    if (s == Space::device_cmyk || s == Space::device_gray || s == Space::device_rgb) return true;
    if (s == Space::none) return false;
    // The white point is allocated by the engine and freed by the holder on every way out.
    engine_ptr<QEngWhitePoint> wp{QEngAssignWhitePoint(c, nullptr)};
    if (!wp) return false;
    if (PDFSetImageWhitePoint(doc, image, wp->X, wp->Y, wp->Z) != 1) return false;
    // The nine numbers are the X, Y and Z of red, then of green, then of blue. The three Y values
    // add up to 1 (0.252939 + 0.684458 + 0.062603), so full red, green and blue together give
    // white. No gamma is set, which in CalRGB means linear samples.
    if (c == QENG_COLOR_RGB_LINEAR)
        return PDFSetImageMatrix(doc, image, 0.46868, 0.252939, 0.022318, 0.356609, 0.684458,
                                 0.109283, 0.138621, 0.062603, 0.693104) == 1;
    if (c == QENG_COLOR_SRGB)
        return PDFSetImageMatrix(doc, image, 0.41238, 0.21262, 0.01934, 0.35757, 0.71514,
                                 0.11921, 0.18045, 0.07215, 0.95051) == 1 &&
               PDFSetImageGamma(doc, image, 2.4, 2.4, 2.4) == 1;
    if (c == QENG_COLOR_CIELAB) return PDFSetImageRange(doc, image, -127, 127, -127, 127) == 1;
    // A scanner's grey is gamma-encoded as sRGB is; CalGray without /Gamma would take it
    // for linear light and show every mid tone far too light.
    if (c == QENG_COLOR_SLUM) return PDFSetGrayImageGamma(doc, image, 2.2) == 1;
    // What is left is linear grey, for which the white point is enough: CalGray without a gamma is
    // linear.
    return true;
}

// Gives the component family behind a profile as 0 for grey, 1 for RGB and 2 for CMYK. CIELAB and
// the generic colours give -1; for the latter set_colour replaces it by a value taken from the
// component count.
int icc_alternate(QEngColor c) {
    switch (c) {
        case QENG_COLOR_GRAY_LINEAR:
        case QENG_COLOR_SLUM:
        case QENG_COLOR_DEVICE_GRAY: return 0;
        case QENG_COLOR_RGB_LINEAR:
        case QENG_COLOR_SRGB:
        case QENG_COLOR_DEVICE_RGB: return 1;
        case QENG_COLOR_CMYK_LINEAR:
        case QENG_COLOR_DEVICE_CMYK: return 2;
        default: return -1;
    }
}

namespace {

// A matrix-and-curve profile (grey: a curve) of a power-law gamma, the white point and
// the primaries (x, y pairs), made by Little CMS, written as ICC version 2.1 for every
// PDF reader.
bool lcms_profile(bool grey, double gamma, const double white[2], const double prim[6],
                  std::vector<unsigned char>& bytes) {
    // A context of its own keeps the settings and memory of this call apart from other users of
    // the library. It is deleted last, after the profile and the curve that were made in it.
    cmsContext ctx = cmsCreateContext(nullptr, nullptr);
    if (ctx == nullptr) return false;
    cmsToneCurve* curve = cmsBuildGamma(ctx, gamma);
    const cmsCIExyY wp = {white[0], white[1], 1.0};
    cmsHPROFILE profile = nullptr;
    if (curve != nullptr) {
        if (grey) {
            profile = cmsCreateGrayProfileTHR(ctx, &wp, curve);
        } else {
            const cmsCIExyYTRIPLE p = {{prim[0], prim[1], 1.0}, {prim[2], prim[3], 1.0}, {prim[4], prim[5], 1.0}};
            // All three channels share one curve, so it is freed once at the end and not per
            // channel.
            cmsToneCurve* curves[3] = {curve, curve, curve};
            profile = cmsCreateRGBProfileTHR(ctx, &wp, &p, curves);
        }
    }
    bool ok = false;
    cmsUInt32Number length = 0;
    if (profile != nullptr) {
        cmsSetProfileVersion(profile, 2.1);
        // The first call has no buffer and only reports the length. The second one writes the
        // profile into the vector, which has been sized to fit.
        if (cmsSaveProfileToMem(profile, nullptr, &length) && length > 0) {
            bytes.resize(length);
            ok = cmsSaveProfileToMem(profile, bytes.data(), &length) != 0;
        }
        cmsCloseProfile(profile);
    }
    if (curve != nullptr) cmsFreeToneCurve(curve);
    cmsDeleteContext(ctx);
    return ok;
}

}  // namespace

bool header_profile(QEngHeaderStruct* h, unsigned components, std::vector<unsigned char>& bytes) {
    const unsigned char* data = nullptr;
    int length = 0;
    // An ICC profile opens with a header of 128 bytes followed by a tag count of 4 bytes. Anything
    // under 132 bytes cannot be one, and the check also covers the read at offset 16 below.
    if (h == nullptr || QEHdrGetHeaderData(h->rest, "Photometry", "iccprofile", &data, &length) != 1 ||
        data == nullptr || length < 132)
        return false;
    // The profile's data colour space (header bytes 16-19) must be the samples' own.
    const std::string space(reinterpret_cast<const char*>(data) + 16, 4);
    // Signatures are four characters long, so "RGB" carries a trailing space. A space not listed
    // gives 0, which does not equal the component count of an image that has colour parts.
    const unsigned n = space == "GRAY" ? 1 : space == "RGB " ? 3 : space == "CMYK" ? 4 : 0;
    if (n != components) return false;
    // A profile no viewer can convert from would leave it to guess: the space's own
    // stands. Usable is a transform from it to sRGB.
    cmsHPROFILE profile = cmsOpenProfileFromMem(data, cmsUInt32Number(length));
    // Each step is tried only if the one before gave a handle, and what was made is released in
    // reverse order. The transform is never run; that it could be created is the whole test. The
    // pointer is kept for the comparison after it has been deleted.
    cmsHPROFILE srgb = profile != nullptr ? cmsCreate_sRGBProfile() : nullptr;
    const cmsUInt32Number format = n == 1 ? TYPE_GRAY_8 : n == 3 ? TYPE_RGB_8 : TYPE_CMYK_8;
    cmsHTRANSFORM t = srgb != nullptr ? cmsCreateTransform(profile, format, srgb, TYPE_RGB_8, INTENT_PERCEPTUAL, 0)
                                      : nullptr;
    if (t != nullptr) cmsDeleteTransform(t);
    if (srgb != nullptr) cmsCloseProfile(srgb);
    if (profile != nullptr) cmsCloseProfile(profile);
    if (t == nullptr) return false;
    // The caller gets a copy, so the profile does not depend on the header's memory while the
    // document is built.
    bytes.assign(data, data + length);
    return true;
}

bool generic_profile(QEngHeaderStruct* h, QEngColor c, std::vector<unsigned char>& bytes) {
    // The defaults are a gamma of 2.2 with the D65 white point and the primaries of sRGB. Each is
    // replaced only if the header has a complete entry for it, while an entry that is complete but
    // impossible makes the function fail instead of falling back.
    double gamma = 2.2;
    double white[2] = {0.3127, 0.3290};
    double prim[6] = {0.64, 0.33, 0.30, 0.60, 0.15, 0.06};
    int n = 1;
    if (h != nullptr && QEHdrGetHeaderDoubles(h->rest, "Photometry", "Gamma", &gamma, &n) == 1 && n == 1 &&
        !(gamma > 0 && gamma < 100))
        return false;
    n = 2;
    // Read into a separate pair, so that an incomplete entry cannot spoil the default.
    double w[2] = {0, 0};
    if (h != nullptr && QEHdrGetHeaderDoubles(h->rest, "Photometry", "WhitePoint", w, &n) == 1 && n == 2) {
        // Chromaticities are shares of a whole, so x + y may not exceed 1; the default has 0.3127
        // + 0.3290 = 0.6417. The y must be above 0 because the conversion to XYZ divides by it.
        if (!(w[0] > 0 && w[1] > 0 && w[0] + w[1] <= 1)) return false;
        white[0] = w[0];
        white[1] = w[1];
    }
    n = 6;
    double p[6] = {};
    // Grey has no primaries, so the entry is looked up for RGB only. The six numbers are the x and
    // y of red, green and blue, and each pair is held to the same limits as the white point,
    // except that x may be 0.
    if (c == QENG_COLOR_GEN_RGB && h != nullptr &&
        QEHdrGetHeaderDoubles(h->rest, "Photometry", "Primaries", p, &n) == 1 && n == 6) {
        for (int k = 0; k < 6; k += 2)
            if (!(p[k] >= 0 && p[k + 1] > 0 && p[k] + p[k + 1] <= 1)) return false;
        std::copy(p, p + 6, prim);
    }
    return lcms_profile(c == QENG_COLOR_GEN_GRAY, gamma, white, prim, bytes);
}

int read_profile(QEngState* st, const std::string& path, std::vector<unsigned char>& bytes) {
    // The stream object closes the file on each way out of the function.
    Stream in(QEngIO_FileName(path.c_str(), "rb"), true);
    if (!in) return fail(st, msg::file_open, -1, "QEngWritePdf:  Error opening the ICC profile.");
    bytes.clear();
    unsigned char block[16384];
    // Reads blocks until one brings no bytes. The length of the file need not be known beforehand,
    // and the last block may be shorter than the others.
    for (;;) {
        const int n = QEngIOReadBytes(in.get(), block, int(sizeof block));
        if (n <= 0) break;
        bytes.insert(bytes.end(), block, block + n);
    }
    // An empty file would give a profile stream without content, so it is refused here.
    if (bytes.empty()) return fail(st, msg::io, -1, "QEngWritePdf:  Error reading the ICC profile.");
    return 1;
}

int set_plain_space(QEngState* st, PDFDocument* doc, std::int32_t page, PDFObject* image, QEngColor colour) {
    const Space space = space_of(colour);
    if (space == Space::none)
        return fail(st, msg::input_format, -1, "QEngWritePdf: Image must be sRGB or rgblinear or have an ICCProfile.");
    // The space is chosen before it is calibrated, and the second step is skipped if the first
    // fails.
    if (PDFSetImageColorSpace(doc, page, image, space_code(space)) != 1 || !calibrate(doc, image, colour))
        return fail(st, msg::processing, -1, "QEngWritePdf:  Error writing the colour space.");
    return 1;
}

int load_palette(QEngState* st, QEngHeaderStruct* h, ColormapPtr& held) {
    constexpr const char* text = "QEngWritePdf:  Error loading the colormap.";
    QEngColormap* cm = nullptr;
    const int loaded = colour::load_colormap(h, &cm);
    // The map is handed to its holder before the result is looked at, so one that was created by a
    // load that then failed is freed too.
    held.reset(cm);
    // A negative result is reported as an allocation error, any other failure as a fault of the
    // input. Callers get -1 in both cases.
    if (loaded < 0) return fail(st, msg::allocation, -1, "%s", text);
    if (loaded != 1 || cm == nullptr) return fail(st, msg::input_format, -1, "%s", text);
    return 1;
}

// Ends the reading operation if nobody has closed it. The result is dropped, so code that cares
// about it calls close itself.
IntReader::~IntReader() { close(); }

bool IntReader::open(const std::string& path) {
    // An argument list in the engine's form: the name with its type, the value, then the end mark.
    // The path is passed by address and must outlive the init call, which the caller's string
    // does.
    const QEngWord argv[] = {reinterpret_cast<QEngWord>("filename:s"),
                             reinterpret_cast<QEngWord>(path.c_str()), 0, QENG_ARGV_END};
    QEngState* st = nullptr;
    const int rc = QEngCallInitByName("readint", const_cast<QEngWord*>(argv), &st);
    // Stored before the result is tested, so that close can end a state that a failed init left
    // behind.
    st_ = st;
    if (rc != 1 || st == nullptr || header() == nullptr) {
        const char* m = st != nullptr ? QEngGetErrorMsg(st) : nullptr;
        // The text is copied before close, because it comes from the state that close is about to
        // end.
        message_ = m != nullptr ? m : "";
        close();
        return false;
    }
    return true;
}

// The first output header, or null while the reader is not open or has produced no header. The
// pointer belongs to the reader's state and must not be used after close.
const QEngHeaderStruct* IntReader::header() const {
    if (st_ == nullptr || st_->outHeaders == nullptr) return nullptr;
    return st_->outHeaders[0];
}

// Pulls chunks from the reading operation and appends their rows to the stream until the height
// given in the header is reached. It needs a successful open, since the header is used without a
// test. On failure it returns 0 with the reason in message_, and rows appended by then stay in the
// stream.
int IntReader::read_into(PDFDocument* doc, PDFObject* stream) {
    const QEngHeaderStruct& h = *header();
    const std::uint64_t wanted = h.dims[1];
    const std::uint64_t line = pixel_line_bytes(h);
    const bool swap = h.bitsPerSample[0] == 16 && h.byteOrder != 1 && little_endian_host();
    std::vector<unsigned char> row;
    std::uint64_t seen = 0;
    while (seen < wanted) {
        if (QEngCallProcess(st_) != 1) {
            message_ = msg_text(msg::processing, "QEngWritePdf:  Error reading mask.");
            return 0;
        }
        void* data = nullptr;
        int bytes = 0, lines = 0;
        if (QEngGetChunk(st_->outChunks, 0, &data, &bytes, &lines) != 1) {
            message_ = msg_text(msg::chunks, "QEngWritePdf:  Error getting input mask chunk.");
            return 0;
        }
        const int flags = st_->outChunks[0]->flags;
        if (lines <= 0 || bytes <= 0 || data == nullptr) {
            // A cut file: nothing more will come.
            message_ = msg_text(msg::processing, "QEngWritePdf:  Error reading mask.");
            return 0;
        }
        // Rows beyond the height in the header are cut off. With 100 wanted, 96 seen and a chunk
        // of 8 lines, 4 are taken.
        const std::uint64_t n = std::min<std::uint64_t>(std::uint64_t(lines), wanted - seen);
        // A line length of 0 is pixel_line_bytes refusing the layout. The other test keeps the
        // append within the chunk.
        if (line == 0 || n * line > std::uint64_t(bytes)) {
            message_ = msg_text(msg::chunks, "QEngWritePdf:  Error getting input mask chunk.");
            return 0;
        }
        // The swap works on a copy, so the reader's own buffer stays unchanged. From here on data
        // points to that copy, which lives until the next round.
        if (swap) {
            row.assign(static_cast<unsigned char*>(data), static_cast<unsigned char*>(data) + n * line);
            swap16_row(row.data(), row.size());
            data = row.data();
        }
        if (PDFAppendImageData(doc, stream, data, static_cast<intptr_t>(n * line)) != 1) {
            message_ = msg_text(msg::allocation, "QEngWritePdf:  Error appending image data.");
            return 0;
        }
        seen += n;
        // A last chunk that leaves rows missing ends the loop here with an error, so the reader is
        // not called again after it has announced its end.
        if (seen < wanted && (flags & QENG_CHUNK_LAST) != 0) {
            message_ = msg_text(msg::processing, "QEngWritePdf:  Error reading mask.");
            return 0;
        }
    }
    return 1;
}

// The state is forgotten before it is ended, so a second call, such as the one from the
// destructor, finds nothing to do and returns true. False means that ending the operation failed.
bool IntReader::close() {
    QEngState* st = st_;
    st_ = nullptr;
    return st == nullptr || QEngCallEnd(st) == 1;
}

// Gives the bytes of one line that holds all parts of its pixels. Several parts in another
// interleave give 0, which read_into treats as an error.
std::uint64_t pixel_line_bytes(const QEngHeaderStruct& h) {
    const std::uint64_t parts = std::uint64_t(h.imageParts) + h.maskParts + h.extraParts;
    if (parts > 1 && h.interleave != QENG_INTERLEAVE_PIXEL) return 0;
    return h.bytesPerLine[0];
}

void swap16_row(unsigned char* row, std::uint64_t bytes) {
    // Swaps the two bytes of each sample, so 12 34 becomes 34 12. The bound i + 1 < bytes leaves a
    // single odd byte at the end alone and makes an empty row harmless.
    for (std::uint64_t i = 0; i + 1 < bytes; i += 2) std::swap(row[i], row[i + 1]);
}

// Looks at the first byte in memory of the number 1, which is 1 only if the low byte is stored
// first.
bool little_endian_host() {
    const std::uint16_t one = 1;
    unsigned char first = 0;
    std::memcpy(&first, &one, 1);
    return first == 1;
}

}  // namespace pdfwrite

extern "C" IMGFORGE_API int QEngWritePdf(QEngArgv argv, QEngState** state) {
    // write_pdf_init runs inside run_init, so the init point itself only deals with the result.
    const int r = opkit::run_init(state, [&](QEngState** made) { return write_pdf_init(argv, made); });
    // Marks a refused job as failed, so that write_pdf_end writes no document for it. The
    // comparison of endPoint makes sure that the state really is a WritePdf record before it is
    // treated as one, as the state may be missing or not set up that far.
    if (r != 1 && state != nullptr && *state != nullptr && (*state)->endPoint == write_pdf_end)
        record_of<WritePdf>(*state).failed = true;
    return r;
}

namespace {
const char* const writepdf_spaces[] = {"srgb",          "rgblinear",  "cmyk",       "graylinear",
                                       "cielab",        "devicegray", "devicergb",  "devicecmyk",
                                       "buildmap.rgblinear", "buildmap.srgb", nullptr};
const int writepdf_depths[] = {1, 8, -1};
const char* const writepdf_categories[] = {"writers", nullptr};
}  // namespace

// The word extern is needed because a constant at namespace scope would otherwise be visible in
// this file only. The argument list is the same array the parser uses, so the two cannot drift
// apart.
extern const QEngFuncDesc writepdf_descriptor = opkit::Describe("writepdf", "QEngWritePdf", QEngWritePdf)
                                             .args(writepdf_args)
                                             .color_spaces(writepdf_spaces)
                                             .bit_depths(writepdf_depths)
                                             .inputs(-1)
                                             .outputs(0)
                                             .synchronous(false)
                                             .interleaves(2)
                                             .about("writes pdf file", nullptr)
                                             .categories(writepdf_categories);

}  // namespace imgforge::io
