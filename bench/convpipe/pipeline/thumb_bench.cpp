// Thumbnails of 70 x 90: cpThumbMaker of a corpus G4 page (feyn.tif, 2528 x 3300) and of an
// A4 300 dpi colour JPEG (the corpus colour scan brought to 2480 x 3508), each from opening
// the file to the closed bitmap, beside ImageMagick's `convert <file> -thumbnail 70x90
// out.bmp` of the same files. Goal: at most ImageMagick's time for each.
//
// The G4 page is also timed through the same chain into a sink that keeps nothing: the
// figure of everything but the 70 x 90 bitmap's writing.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <string>

#include "pipeline/cpchain.h"
#include "pipeline/cprecords.h"
#include "pipeline/sio_formats.h"
#include "qeng_engine.h"
#include "testsupport.h"
#include "rows.h"

namespace {

namespace fs = std::filesystem;

struct Files {
    testsupport::TempDir dir;
    fs::path g4, jpeg;
    bool ok = false;
    Files() {
        const fs::path corpus = testsupport::corpus_dir();
        if (corpus.empty()) return;
        g4 = corpus / "feyn.tif";
        jpeg = dir.path() / "a4.jpg";
        ok = testsupport::run("convert " + (corpus / "1555.007.jpg").string() +
                              " -resize '2480x3508!' -density 300 -units PixelsPerInch -quality 85 " + jpeg.string()) == 0;
    }
};

const Files& files() {
    static const Files f;
    return f;
}

struct Pipeline {
    bool engine = QEngineInit() == 1;
    cpState* state = nullptr;
    Pipeline() {
        if (engine && cpInitialize(&state) != 0) state = nullptr;
    }
    ~Pipeline() {
        cpShutdown(state);
        QEngineAbsoluteEnd();
    }
};

Pipeline& pipeline() {
    static Pipeline p;
    return p;
}

// One thumbnail from a fresh stack: the file opened, the page decoded, scaled and written.
CpResult thumbnail(const fs::path& file, const fs::path& out) {
    stackKey* stack = nullptr;
    if (CpResult rc = cpStartInputStack(pipeline().state, nullptr, &stack)) return rc;
    dpageKey* page = nullptr;
    int32_t info = 0;
    CpResult rc = cpGetPage(stack, file.c_str(), 0, &page, &info);
    if (rc == 0 && info == 0) rc = cpThumbMaker(page, out.c_str(), 70, 90, nullptr);
    cpAbortStack(stack);
    return rc != 0 ? rc : info;
}

void ours(benchmark::State& state, const fs::path& (*file)()) {
    if (!files().ok || pipeline().state == nullptr) {
        state.SkipWithError("the corpus or the pipeline is missing");
        return;
    }
    const fs::path out = files().dir.path() / "ours.bmp";
    if (CpResult rc = thumbnail(file(), out)) {
        state.SkipWithError(("cpThumbMaker failed: " + std::to_string(rc)).c_str());
        return;
    }
    for (auto _ : state) thumbnail(file(), out);
}

// A sink that takes the page and keeps nothing.
struct NullSink {
    convpipe::sio::FormatHead head{this, 0x4e554c4c, convpipe::sio::Direction::sink};
    static int32_t write(void*, SioPage*, const SioAttributes*) { return SIO_OK; }
    static int32_t close(void*) { return SIO_OK; }
};

void ours_chain_g4(benchmark::State& state) {
    if (!files().ok || pipeline().state == nullptr) {
        state.SkipWithError("the corpus or the pipeline is missing");
        return;
    }
    SioAttributes a{};
    SioResetAttributes(&a);
    a.documentType = 5;
    a.subtype = 6;
    a.layer = 1;
    a.pageFileMode = 1;
    convpipe::chain::Parameters p;
    p.width = 70;
    p.height = 90;
    NullSink keep;
    const SioSinkOps ops{NullSink::write, NullSink::close};
    SioState* st = pipeline().state->sio;
    auto once = [&] {
        SioSource* src = nullptr;
        SioPage* page = nullptr;
        SioSink* sink = nullptr;
        int32_t rc = InitSioFile(st, files().g4.c_str(), &src);
        if (rc == SIO_OK) rc = InitSioPage(src, 1, &page);
        if (rc == SIO_OK) rc = InitSioSinkWith(st, "null", &a, 1, &ops, &keep, &sink);
        if (rc == SIO_OK) rc = convpipe::chain::convert_into(page, sink, p);
        FreeSioDocument(&sink);
        ReleaseSioPage(&page);
        CloseSioFile(&src);
        return rc;
    };
    if (once() != SIO_OK) {
        state.SkipWithError("the chain failed");
        return;
    }
    for (auto _ : state) once();
}

void imagemagick(benchmark::State& state, const fs::path& (*file)()) {
    if (!files().ok) {
        state.SkipWithError("the corpus is missing");
        return;
    }
    const std::string cmd = "convert " + file().string() + " -thumbnail 70x90 " + (files().dir.path() / "im.bmp").string();
    if (testsupport::run(cmd) != 0) {
        state.SkipWithError("convert failed");
        return;
    }
    for (auto _ : state) testsupport::run(cmd);
}

const fs::path& g4() { return files().g4; }
const fs::path& jpeg() { return files().jpeg; }

BENCHMARK_CAPTURE(ours, g4, g4)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(ours_chain_g4)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(imagemagick, g4, g4)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(ours, a4_jpeg, jpeg)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(imagemagick, a4_jpeg, jpeg)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHROWS(benchrows::at_most("ours/g4", "imagemagick/g4", 1.0), benchrows::at_most("ours/a4_jpeg", "imagemagick/a4_jpeg", 1.0),
          benchrows::info("ours_chain_g4", "ours/g4"));

BENCHROWS_MAIN();
