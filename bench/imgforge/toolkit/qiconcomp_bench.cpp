// The toolkit's connected components (labelling and the component records) beside OpenCV's
// connectedComponentsWithStats (8-connected, 8-bit input) and Leptonica's pixConnCompBB
// (8-connected, 1-bit input), one core, on the bilevel sample scans as planes (1 for ink,
// 0 elsewhere; 255 for OpenCV). The component counts of all three are checked to agree
// once before timing. Throughput in pixels per second.
#include <benchmark/benchmark.h>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include <leptonica/allheaders.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "pages.h"
#include "qi_image.h"
#include "rows.h"

namespace {

struct PlaneDelete {
    void operator()(QiRealImage* p) const noexcept { QiRealImageDelete(p); }
};
// pixDestroy takes the address of the pointer and sets it to null, which works here because p is
// the deleter's own copy.
struct PixDelete {
    void operator()(PIX* p) const noexcept { pixDestroy(&p); }
};

// One page in the three forms the libraries read, all filled from the same bits. The owning
// pointers make a Scan movable but not copyable.
struct Scan {
    std::string name;
    std::unique_ptr<QiRealImage, PlaneDelete> plane;
    cv::Mat bytes;  // CV_8U, 255 for ink
    std::unique_ptr<PIX, PixDelete> pix;
    std::size_t pixels = 0;
};

// Holds the buffers for our labelling so that repeated runs reuse them and no allocation is timed.
// They fit only a plane of the size given to ours_for.
struct Ours {
    std::vector<std::uint32_t> labels, table;
    std::vector<QiConCompInfo> info;
    int run(const QiRealImage& p) {
        // The plane holds just 0 and 1, so 0.5 splits paper from ink. Records 0 to count are then
        // cleared because info still holds the previous run's values, and the second call fills
        // them from the labels and the table.
        const int count = QiConCompRealImage(&p, 0.5f, labels.data(), table.data());
        std::fill(info.begin(), info.begin() + count + 1, QiConCompInfo{});
        return QiConCompRealImageInfo(int(p.width), int(p.height), labels.data(), table.data(), info.data());
    }
};

Ours ours_for(const QiRealImage& p) {
    Ours o;
    o.labels.resize(std::size_t(p.width) * p.height);
    // Any two pixels of a 2 x 2 block touch under 8-connectivity, so a block can hold one
    // component at most. The table has an entry for each block, with odd sides rounded up, and two
    // more: a 5 x 3 plane gives 3 * 2 + 2 = 8. The records get the same length, which leaves room
    // for the count + 1 entries that run clears.
    o.table.resize(std::size_t((p.width + 1) / 2) * ((p.height + 1) / 2) + 2);
    o.info.resize(o.table.size());
    return o;
}

std::vector<Scan> make_scans() {
    std::vector<Scan> out;
    for (const auto& page : benchsupport::sample_scan_pages()) {
        Scan s;
        s.name = page.name;
        const int w = page.width, h = page.height;
        s.plane.reset(QiRealImageNew(std::uint32_t(w), std::uint32_t(h)));
        s.bytes = cv::Mat(h, w, CV_8U);
        // pixCreate gives an image with all bits clear, so the loop below has to set only the ink
        // pixels.
        s.pix.reset(pixCreate(w, h, 1));
        l_uint32* words = pixGetData(s.pix.get());
        const int wpl = pixGetWpl(s.pix.get());
        for (int y = 0; y < h; ++y) {
            const std::uint8_t* row = page.bits.data() + std::size_t(y) * page.bytes_per_row;
            for (int x = 0; x < w; ++x) {
                // The leftmost pixel is the top bit of its byte: x = 10 reads byte 1 shifted down
                // by 5.
                const bool ink = (row[x / 8] >> (7 - x % 8)) & 1;
                s.plane->rows[y][x] = ink ? 1.0f : 0.0f;
                s.bytes.at<std::uint8_t>(y, x) = ink ? 255 : 0;
                // The same order in 32-bit words: x = 35 sets bit 0x10000000 of word 1.
                if (ink) words[std::size_t(y) * wpl + std::size_t(x / 32)] |= 0x80000000u >> (x % 32);
            }
        }
        s.pixels = std::size_t(w) * h;
        // A fast wrong answer is no result: the three must count the same components.
        Ours o = ours_for(*s.plane);
        const int ours = o.run(*s.plane);
        cv::Mat labels, stats, centroids;
        // OpenCV counts the background as label 0, so one is taken off to compare with the other
        // two.
        const int opencv = cv::connectedComponentsWithStats(s.bytes, labels, stats, centroids, 8, CV_32S) - 1;
        BOXA* boxes = pixConnCompBB(s.pix.get(), 8);
        const int lept = boxaGetCount(boxes);
        boxaDestroy(&boxes);
        if (ours != opencv || ours != lept) {
            std::fprintf(stderr, "%s: components ours %d, OpenCV %d, Leptonica %d\n", s.name.c_str(), ours, opencv, lept);
            std::abort();
        }
        out.push_back(std::move(s));
    }
    // An empty list would register no benchmark at all, so the run stops here with a message
    // instead.
    if (out.empty()) {
        std::fprintf(stderr, "the bilevel sample scans are absent\n");
        std::abort();
    }
    return out;
}

// The scans are built and checked on the first call, which main makes while registering, so that
// work falls in no timed loop.
const std::vector<Scan>& scans() {
    static const std::vector<Scan> all = make_scans();
    return all;
}

void label_ours(benchmark::State& state, std::size_t i) {
    const Scan& s = scans()[i];
    Ours o = ours_for(*s.plane);
    int n = 0;
    for (auto _ : state) benchmark::DoNotOptimize(n = o.run(*s.plane));
    state.counters["components"] = n;
    state.SetItemsProcessed(std::int64_t(state.iterations()) * std::int64_t(s.pixels));
}

// The output matrices live outside the loop, so after the first pass OpenCV writes into memory it
// already has.
void label_opencv(benchmark::State& state, std::size_t i) {
    const Scan& s = scans()[i];
    cv::Mat labels, stats, centroids;
    int n = 0;
    for (auto _ : state)
        benchmark::DoNotOptimize(n = cv::connectedComponentsWithStats(s.bytes, labels, stats, centroids, 8, CV_32S));
    state.counters["components"] = n - 1;
    state.SetItemsProcessed(std::int64_t(state.iterations()) * std::int64_t(s.pixels));
}

void label_leptonica(benchmark::State& state, std::size_t i) {
    const Scan& s = scans()[i];
    int n = 0;
    // The box list is new on each pass, so its allocation and release are part of the time.
    for (auto _ : state) {
        BOXA* boxes = pixConnCompBB(s.pix.get(), 8);
        n = boxaGetCount(boxes);
        boxaDestroy(&boxes);
    }
    state.counters["components"] = n;
    state.SetItemsProcessed(std::int64_t(state.iterations()) * std::int64_t(s.pixels));
}

}  // namespace

int main(int argc, char** argv) {
    cv::setNumThreads(1);
    // The benchmarks are given an index and look the scan up again, since a Scan cannot be copied
    // into a registration.
    for (std::size_t i = 0; i < scans().size(); ++i) {
        const std::string n = scans()[i].name;
        benchmark::RegisterBenchmark(("concomp/ours/" + n).c_str(), label_ours, i)->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark(("concomp/opencv/" + n).c_str(), label_opencv, i)->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark(("concomp/leptonica/" + n).c_str(), label_leptonica, i)
            ->Unit(benchmark::kMillisecond);
        // No goal is set for these: each row shows ours beside its peer.
        benchrows::add({benchrows::info("concomp/ours/" + n, "concomp/opencv/" + n),
                        benchrows::info("concomp/ours/" + n, "concomp/leptonica/" + n)});
    }
    return benchrows::main(argc, argv);
}
