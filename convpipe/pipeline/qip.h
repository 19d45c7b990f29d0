// QIP layered images: the pipeline's mixed-raster page, a list of layers that keep their
// data compressed (JPEG, CCITT, Flate, JBIG2, ASCII85 armour) until pixels are needed.
// The decode chain turns one layer into an engine stream, the merge paints every layer
// into one stream, the layer writer turns a stream back into a layer, and rasters convert
// to and from one-layer images.
//
// Records, names, layer data and colour metadata are heap blocks (std::malloc); free an
// image with qip::free_image.
#ifndef CONVPIPE_QIP_H
#define CONVPIPE_QIP_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "pipeline/sio_engine.h"

extern "C" {

#define QIP_MAX_CHANNELS 8
#define QIP_META_VALUES 18

typedef struct QipLayerDesc {
    char *name; /* "QIPLAYER%d" */
    int32_t channels;
    int32_t bitsPerSample[QIP_MAX_CHANNELS];
    int32_t bytesPerRow[QIP_MAX_CHANNELS];
    int32_t width, height;
    int32_t interleave;  /* 0 scanline, 1 pixel */
    int32_t compression; /* the layer compression code */
    int32_t colour;      /* engine colour code */
    double xResolution, yResolution;
    /* genrgb and gengray layers: white point, three spare values, the 3 x 3 matrix row by
     * row, three gammas; else null */
    double *meta;
} QipLayerDesc;

typedef struct QipLayer {
    struct QipLayer *next;
    int32_t kind; /* 1 contone, 2 mask of the next layer, 3 stencil, 5 JBIG2 dictionary,
                   * 6 image, 7 1-bit */
    int32_t x, y; /* pixels at the image's resolution */
    int32_t width, height;
    uint8_t *data;
    size_t dataSize;
    QipLayerDesc *desc;
    int32_t fill[3];
    int32_t fillColour; /* 1 grey (one value), 18 RGB (three) */
    int32_t white[4];
    int32_t colour;
} QipLayer;

typedef struct QipImage {
    char *name;
    QipLayer *layers;
    int32_t layerCount;
    int32_t width, height;
    double xResolution, yResolution;
    int32_t geomX, geomY, geomWidth, geomHeight; /* points */
    int32_t rotation;                           /* 0, 90, 180 or 270 */
    QipLayer *dictionary;                       /* the kind-5 layer, or null */
} QipImage;

}  // extern "C"

namespace convpipe::qip {

// Layer compression codes.
enum Code {
    code_raw = 0, code_jpeg = 1, code_g3 = 2, code_g4 = 3, code_g32d = 4, code_flate = 6,
    code_jbig2 = 7, code_flate_jpeg = 10, code_a85_g3 = 11, code_a85_g4 = 12,
    code_a85_g32d = 13, code_a85_raw = 14, code_unusable = -1
};

QipImage* create_image(const char* name, int32_t width, int32_t height, double x_res, double y_res);
// Appends a layer; it takes the data block (also when it fails: null is returned and the
// block freed). Every channel has the same bits and bytes per row.
struct LayerSpec {
    int32_t kind = 1, x = 0, y = 0, width = 0, height = 0;
    int32_t fill_colour = 0, fill[3] = {0, 0, 0};
    int32_t channels = 1, bits = 8, row_bytes = 0, interleave = 0, compression = 0, colour = 1;
    double x_res = 0, y_res = 0;
};
QipLayer* add_layer(QipImage* image, const LayerSpec& spec, uint8_t* data, size_t size);
// Gives the layer its "QIPLAYER%d" name.
bool name_layer(QipLayer* layer, int number);
void free_image(QipImage* image);
struct ImageFree {
    void operator()(QipImage* i) const noexcept { free_image(i); }
};
using ImagePtr = std::unique_ptr<QipImage, ImageFree>;

int32_t count_layers(const QipImage* image);
bool drawn_kind(int32_t kind);
int32_t channels_of_colour(int32_t colour);
void white_of_colour(int32_t colour, int32_t white[4]);
int32_t raster_space_of_colour(int32_t colour);
int32_t flag_of_code(int32_t code);

void attributes_of(const QipImage* image, SioAttributes& a);
void raster_info_of(const QipImage* image, SioRasterInfo& info);

struct MergeOptions {
    int interleave = 1;  // wanted: 0 scanline, 1 pixel
    int rotate = 1;      // apply the image's rotation
    IPWState* ipw = nullptr;  // for rendering JBIG2 layers
};

class DecodeChain;

// All layers painted into one engine stream.
class Merge {
public:
    Merge();
    ~Merge();
    Merge(const Merge&) = delete;
    Merge& operator=(const Merge&) = delete;
    // 1 ready; 0 or -1 (the engine's result) when it cannot be built; 12 when a layer's
    // chain cannot be built.
    int start(const QipImage* image, const MergeOptions& options);
    QEngHeaderStruct* header() const;
    QEngHeaderStruct** headers() const;
    // The next chunk of the merged stream (borrowed until the next call): 1, or the
    // failing process result.
    int next(QEngChunk& chunk);
    void end();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// Render and convert: SIO codes (0 success).
int32_t render_to_raster(IPWState* ipw, const QipImage* image, Pixr** raster);
int32_t raster_to_image(IPWState* ipw, Pixr* raster, int interleave, QipImage** image);

// A new image ("sio_qip_decompress", owned by the caller) whose coded layers are decoded:
// 1-bit layers when decode_bits is set, deeper ones when decode_deeper is; 8-bit
// three-channel layers decoded to YCbCr when ycbcr is set; pixel (1) or scanline (0)
// interleave. The other layers are copied. 0; 12 when a layer cannot be decoded.
int32_t decompress(IPWState* ipw, const QipImage* image, bool decode_bits, bool decode_deeper, bool ycbcr,
                   int interleave, QipImage** out);
// A new image of one layer holding the merged page (pixel interleave, no rotation). 0; 12.
int32_t relayer(IPWState* ipw, const QipImage* image, QipImage** out);

// Collects an engine stream into a new one-layer image.
class LayerWriter {
public:
    LayerWriter() = default;
    ~LayerWriter();
    LayerWriter(const LayerWriter&) = delete;
    LayerWriter& operator=(const LayerWriter&) = delete;
    // 1 ready; -1 for a stream it cannot take (compressed, no lines) or no memory.
    int start(QEngHeaderStruct* header, double x_res, double y_res, int32_t x, int32_t y,
              int32_t width, int32_t height, int32_t rotation);
    // 1 taken; -1 for a chunk past the height or the buffer.
    int add(const QEngChunk& chunk);
    int32_t lines() const { return lines_; }
    int32_t height() const { return height_; }
    // The image (owned by the caller), or null when the layer cannot be made.
    QipImage* finish();

private:
    ImagePtr image_;
    sio::EngineOp paper_;
    std::vector<uint8_t> buffer_;
    std::size_t filled_ = 0, line_bytes_ = 0;
    int32_t lines_ = 0, height_ = 0, width_ = 0, kind_ = 1, channels_ = 1, bits_ = 8,
            colour_ = 1, interleave_ = 0, row_bytes_ = 0;
    double x_res_ = 0, y_res_ = 0;
};

}  // namespace convpipe::qip

#endif  // CONVPIPE_QIP_H
