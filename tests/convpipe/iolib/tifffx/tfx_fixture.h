// An opened file of the TIFF library over a memory file, for the tests.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <sstream>
#include <string>

#include "pixr.h"
#include "testsupport.h"
#include "tfx_memfile.h"

namespace tfxtest {

// The library record comes from the run-time heap and the library never frees it.
struct LibraryFree {
    void operator()(TfxLibrary* l) const noexcept { std::free(l); }
};
using LibraryPtr = std::unique_ptr<TfxLibrary, LibraryFree>;

// A raster of the raster core, destroyed with the state it was made with.
struct PixrFree {
    IPWState* st;
    void operator()(Pixr* p) const noexcept { pixrDestroy(st, &p); }
};
using PixrPtr = std::unique_ptr<Pixr, PixrFree>;

inline LibraryPtr make_library() {
    TfxLibrary* l = nullptr;
    EXPECT_EQ(tfxCreateLibrary(nullptr, &l), 0);
    return LibraryPtr(l);
}

struct Opened {
    LibraryPtr lib = make_library();
    MemFile mem;
    TfxReadFile* file = nullptr;
    TfxResult open_result = -1;
    explicit Opened(std::vector<unsigned char> bytes) {
        mem.bytes = std::move(bytes);
        open_result = mem.open(lib.get(), &file);
    }
    ~Opened() {
        if (file) tfxClose(file);
        EXPECT_EQ(lib->counters.bytesInUse, 0u) << "blocks left after close";
    }
    TfxResult doc(uint16_t* pages = nullptr) {
        uint8_t g, s;
        uint16_t n;
        TfxResult r = tfxReadGetDocInfo(file, &g, &s, &n);
        if (pages) *pages = n;
        return r;
    }
    TfxResult page(int32_t index, TfxPage** p, const uint32_t** layers = nullptr, uint32_t* count = nullptr) {
        uint32_t c = 0;
        uint16_t a = 0;
        TfxResult r = tfxReadGetPage(file, index, layers, &c, &a, p);
        if (count) *count = c;
        return r;
    }
};

struct Info {
    int32_t x = 0, y = 0;
    uint32_t xres = 0, yres = 0, width = 0, height = 0, rps = 0, compression = 0, type = 0;
    TfxImage* image = nullptr;
    TfxResult result = -1;
};
inline Info image_info(TfxPage* p, uint32_t layer, uint32_t seq, uint8_t* cmap = nullptr) {
    Info i;
    i.result = tfxReadGetImageInfo(p, layer, seq, &i.x, &i.y, &i.xres, &i.yres, &i.width, &i.height,
                                   &i.rps, &i.compression, &i.type, cmap, &i.image);
    return i;
}

struct Attached {
    int32_t x = 0, y = 0;
    uint32_t xres = 0, yres = 0, width = 0, height = 0, rps = 0, compression = 0;
    TfxImage* image = nullptr;
    TfxResult result = -1;
};
inline Attached attached_info(TfxImage* im, uint32_t seq) {
    Attached a;
    a.result = tfxReadGetAttachedInfo(im, seq, &a.x, &a.y, &a.xres, &a.yres, &a.width, &a.height, &a.rps,
                                      &a.compression, &a.image);
    return a;
}

// A file whose directories (made by make, given the offset where data will start) are
// followed by data: the layout does not depend on the values, so a first build sizes it.
template <class Make>
std::vector<unsigned char> file_with_data(Make make, const std::vector<unsigned char>& data) {
    TiffBuilder probe;
    make(probe, 0u);
    const uint32_t base = uint32_t(probe.build().size());
    TiffBuilder b;
    make(b, base);
    auto file = b.build();
    file.insert(file.end(), data.begin(), data.end());
    return file;
}

// A one-strip bilevel image directory of width x height with the strip at strip_offset.
inline int bilevel_dir(TiffBuilder& b, uint32_t width, uint32_t height, uint32_t strip_offset,
                       uint32_t strip_bytes) {
    const int d = b.dir();
    b.longs(d, 256, {width});
    b.longs(d, 257, {height});
    b.shorts(d, 258, {1});
    b.shorts(d, 259, {1});
    b.shorts(d, 262, {0});
    b.longs(d, 273, {strip_offset});
    b.longs(d, 278, {height});
    b.longs(d, 279, {strip_bytes});
    return d;
}

// The verdict of tfx_lab_model.py (its arguments after the script): pixels off the
// fixed-point model, and the largest and 99th-percentile CIE76 distances from the source
// over the colours judged.
struct LabVerdict {
    long differing = -1, judged = 0;
    double delta_e = 99, p99 = 99;
    std::string said;
};
inline LabVerdict lab_model(const std::string& args) {
    LabVerdict v;
    const auto script = testsupport::source_dir() / "tests/convpipe/iolib/tifffx/tfx_lab_model.py";
    EXPECT_EQ(testsupport::run(testsupport::python() + " " + script.string() + " " + args, &v.said), 0) << v.said;
    std::istringstream in(v.said);
    std::string word;
    in >> word >> v.differing >> word >> v.delta_e >> v.p99 >> v.judged;
    return v;
}

}  // namespace tfxtest
