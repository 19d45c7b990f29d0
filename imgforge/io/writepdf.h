// The PDF writer's record and the pieces its direct mode (writepdf.cpp) and its job mode
// (pdfjob.cpp) share: colour spaces, profile files and the internal-file reading loop.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "io/rw_pattern.h"
#include "qeng_color.h"
#include "qeng_colormap.h"
#include "qeng_pdf.h"
#include "qeng_pdffile.h"

namespace imgforge::io {

struct ColormapFree {
    void operator()(QEngColormap* cm) const noexcept;
};
using ColormapPtr = std::unique_ptr<QEngColormap, ColormapFree>;

// The writer's state. The document is written and freed when the operation ends.
struct WritePdf : OpRecord {
    // Arguments.
    int has_filename = 0, append = 0, has_icc = 0, chromakey = 0, has_mask = 0;
    int has_maskcomp = 0, maskcomp = 0, has_job = 0, useicc = 0, has_fd = 0, fd = -1;
    int has_ccitt = 0, ccitt = 0, bytealign = 0, twod = 0, jpeg = 0, has_quality = 0;
    int quality = 0, has_visual = 0, visual = 0, flate = 0, has_win = 0, has_fwin = 0;
    int has_input = 0, has_res = 0, has_ares = 0, has_mediasize = 0, has_media = 0;
    int has_units = 0, predictor = 0;
    QEngWin win{};
    QEngFWin fwin{};
    void* input_list = nullptr;
    double res = 0, ares[2] = {0, 0}, mediasize[2] = {0, 0};
    std::string filename, job_file, icc_file, mask_file, media, units;

    PDFDocument* doc = nullptr;
    PDFObject* image = nullptr;       // "Im1"
    PDFObject* mask_image = nullptr;  // "Im1mask"
    std::int32_t page = -1;
    QEngHeaderStruct* input = nullptr;  // the upstream operation's
    ColormapPtr colormap;
    std::vector<unsigned char> icc;
    bool has_mask_part = false;
    bool job = false;
    // Set by a failed init or process: the end then writes nothing and removes the file
    // it created.
    bool failed = false;
    CreatedFile out_file;

    RowLayout rows;
    unsigned image_parts = 0;  // samples per pixel that are colour
    unsigned bits = 0;
    std::uint64_t image_row_bytes = 0;
    std::uint64_t mask_row_bytes = 0;
    std::vector<unsigned char> cropped, image_row, mask_row, unpacked;
    bool swap16 = false;
    bool invert_rows = false;  // Group 4 image rows go to the coder inverted
    std::uint64_t lines_expected = 0;
    std::uint64_t lines_seen = 0;

    double units_factor = 72;  // points per unit
    double xres = 0, yres = 0; // pixels per point
    double page_w = 612, page_h = 792;

    ~WritePdf();
};

// Builds the document of the job file op.job_file in op.doc. 1, or -1 with the message
// on op's state.
int WritePDFJob(WritePdf& op);

namespace pdfwrite {

// The page units and media of "units:" and "media:" (the PostScript writer takes the same).
// Points per unit of a name of the units table (any case); 0 for a name it lacks.
double unit_points(const char* name);
struct Media {
    const char* name;
    double width, height;  // points
};
// The media of a name (any case); null for a name the table lacks.
const Media* find_media(const char* name);
// Pixels per point, x and y, from the header's "Origin" "resolution", "aspect" and "units";
// 300 pixels per inch when it gives none above 0.
std::pair<double, double> header_pixels_per_point(QEngHeaderStruct* h);

// The engine colour a PDF colour space is chosen for.
enum class Space { cal_gray, cal_rgb, lab, device_cmyk, device_gray, device_rgb, none };
// CalGray for grey, CalRGB for rgbLinear and sRGB, Lab for cielab, DeviceCMYK for
// cmykLinear and DeviceCMYK, DeviceGray and DeviceRGB for themselves; none for other
// colours.
Space space_of(QEngColor c);
// The colour of a colormap's entries by its model: grey, CMYK, sRGB, else (and without
// a model) rgbLinear.
QEngColor palette_colour(const char* model);
// Components of the colours palette_colour gives.
unsigned components_of(QEngColor c);
// The PDFSetImageColorSpace code of a space.
int space_code(Space s);
// The /WhitePoint, /Matrix, /Gamma and /Range of the calibrated space made for c.
bool calibrate(PDFDocument* doc, PDFObject* image, QEngColor c);
// The alternate of an ICCBased space for colour c: 0 DeviceGray, 1 DeviceRGB, 2
// DeviceCMYK, -1 for colours that a profile cannot stand for here.
int icc_alternate(QEngColor c);

// The profile the header carries ("Photometry" "iccprofile", as the readers keep a scan's
// own) when it describes colours of `components` components; false when there is none
// that fits.
bool header_profile(QEngHeaderStruct* h, unsigned components, std::vector<unsigned char>& bytes);

// A profile made for a generic colour (GenRGB, GenGRAY, or a colormap of such a model)
// from the header's "Photometry" "Gamma", "WhitePoint" and "Primaries" (sRGB's gamma,
// white and primaries for those it lacks); false when no profile can be made of them.
bool generic_profile(QEngHeaderStruct* h, QEngColor c, std::vector<unsigned char>& bytes);

// Reads a profile file whole; the messages of a failure go to st and -1 comes back.
int read_profile(QEngState* st, const std::string& path, std::vector<unsigned char>& bytes);

// The calibrated or device colour space of colour on the image: 1, else -1 with the message
// on st (a colour without one, or the document refusing it).
int set_plain_space(QEngState* st, PDFDocument* doc, std::int32_t page, PDFObject* image, QEngColor colour);

// The colormap of a mapped header into held: 1, else -1 with the message on st, under
// QE-06 when memory ran out (as the writer's other allocation failures) and QE-04 else.
int load_palette(QEngState* st, QEngHeaderStruct* h, ColormapPtr& held);

// A started "readint" over one internal file.
class IntReader {
public:
    IntReader() = default;
    IntReader(const IntReader&) = delete;
    IntReader& operator=(const IntReader&) = delete;
    ~IntReader();
    // Starts the reader; false when it cannot start (its message is kept).
    bool open(const std::string& path);
    const QEngHeaderStruct* header() const;
    // Appends every scanline to stream (16-bit samples made big-endian) until the
    // header's scanlines arrived. A chunk that fails, an empty chunk or a last chunk
    // before that ends with 0 and the reason in message().
    int read_into(PDFDocument* doc, PDFObject* stream);
    // Ends the reader; false when its end failed.
    bool close();
    const std::string& message() const { return message_; }

private:
    QEngState* st_ = nullptr;
    std::string message_;
};

// Bytes of one scanline of a pixel-interleaved header, or 0 when it has more than one
// part entry (scanline interleave of several parts).
std::uint64_t pixel_line_bytes(const QEngHeaderStruct& h);

// Swaps each 16-bit sample of a row in place (the engine's rows are in host order; PDF
// samples are big-endian).
void swap16_row(unsigned char* row, std::uint64_t bytes);

// True when the host stores 16-bit words least significant byte first.
bool little_endian_host();

}  // namespace pdfwrite
}  // namespace imgforge::io
