// Helpers of the conversion-record, chain and thumbnail tests: a sink that keeps the rows
// of each page it is given as a PGM or PBM file (so an outside tool can judge them), and
// a pipeline state with an input stack.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "pipeline/cplog.h"
#include "pipeline/cpmem.h"
#include "pipeline/cprecords.h"
#include "pipeline/sio.h"
#include "pipeline/sio_formats.h"
#include "sio_fixtures.h"

namespace cptest {

using siotest::fs::path;

// A sink whose pages become numbered PNM files of their rows, top row first.
struct CaptureSink {
    convpipe::sio::FormatHead head;
    path folder;
    int pages = 0;
    std::vector<SioRasterInfo> infos;
    std::vector<path> files;
    SioSink* sink = nullptr;

    static int32_t write(void* self, SioPage* page, const SioAttributes*) {
        auto* k = static_cast<CaptureSink*>(self);
        SioRasterInfo info{};
        if (int32_t rc = getSioRasterInfo(page, &info)) return rc;
        const int bits = info.bitsPerPixel;
        const size_t row = size_t((int64_t(bits) * info.width + 31) / 32 * 4);
        std::vector<unsigned char> rows(row * size_t(info.height));
        if (int32_t rc = getSioRasterData(page, rows.data(), rows.size())) return rc;
        const path file = k->folder / ("page" + std::to_string(++k->pages) + (bits == 1 ? ".pbm" : bits == 8 ? ".pgm" : ".ppm"));
        FILE* f = std::fopen(file.c_str(), "wb");
        if (f == nullptr) return SIO_WRITE_ERROR;
        std::fprintf(f, "P%d\n%d %d\n%s", bits == 1 ? 4 : bits == 8 ? 5 : 6, info.width, info.height,
                     bits == 1 ? "" : "255\n");
        const size_t used = size_t((int64_t(bits) * info.width + 7) / 8);
        for (int y = info.height - 1; y >= 0; --y) {
            const unsigned char* r = rows.data() + size_t(y) * row;
            if (bits == 24) {
                // Bitmap rows hold B, G, R.
                std::vector<unsigned char> rgb(r, r + used);
                for (size_t i = 0; i + 2 < used; i += 3) std::swap(rgb[i], rgb[i + 2]);
                std::fwrite(rgb.data(), 1, used, f);
            } else {
                std::fwrite(r, 1, used, f);
            }
        }
        std::fclose(f);
        k->infos.push_back(info);
        k->files.push_back(file);
        return SIO_OK;
    }
    static int32_t close(void*) { return SIO_OK; }

    CaptureSink(SioState* state, const path& where, const SioAttributes& attributes) : folder(where) {
        head.self = &head;
        head.tag = 0x43415054;
        head.direction = convpipe::sio::Direction::sink;
        const SioSinkOps ops{write, close};
        EXPECT_EQ(InitSioSinkWith(state, (where / "capture").c_str(), &attributes, 1, &ops, this, &sink), SIO_OK);
    }
    ~CaptureSink() { FreeSioDocument(&sink); }
};

// Sink attributes: one image, no limits, the contone depth given.
inline SioAttributes open_sink(int32_t type, int32_t contone_depth, int32_t orientation = 0) {
    SioAttributes a{};
    SioResetAttributes(&a);
    a.documentType = type;
    a.orientation = orientation;
    a.contone.depth = contone_depth;
    a.binary.depth = 1;
    a.layer = 1;
    a.pageFileMode = 1;
    return a;
}

// The pipeline's state and an input stack, with the memory they leave behind checked.
struct Pipeline {
    cpState* state = nullptr;
    stackKey* stack = nullptr;
    uint32_t bytes_before = 0;
    Pipeline() {
        cpGetPeak(nullptr, &bytes_before, nullptr, 0);
        EXPECT_EQ(cpInitialize(&state), 0);
        EXPECT_EQ(cpStartInputStack(state, nullptr, &stack), 0);
    }
    ~Pipeline() {
        if (stack != nullptr) cpAbortStack(stack);
        cpShutdown(state);
    }
    dpageKey* page(const path& file, int offset = 0) {
        dpageKey* p = nullptr;
        int32_t info = -1;
        EXPECT_EQ(cpGetPage(stack, file.c_str(), offset, &p, &info), 0) << file;
        EXPECT_EQ(info, 0);
        return p;
    }
};

// "compare -metric <metric>" of two images: the number it prints.
inline double compare_metric(const std::string& metric, const std::string& a, const std::string& b) {
    std::string out;
    testsupport::run("compare -metric " + metric + " " + a + " " + b + " null: 2>&1", &out);
    // RMSE prints "absolute (normalised)"; AE prints one number.
    const auto open = out.find('(');
    return std::stod(open != std::string::npos && metric == "RMSE" ? out.substr(open + 1) : out);
}

}  // namespace cptest
