// The TWAIN source's transfers of the corpus pages beside ImageMagick's decode of the same
// files to BMP (convert FILE BMP3:-, its output read whole through a pipe), one run on one
// core: the native transfer (the page's bitmap in one block) and the memory transfer (1 MiB
// pieces of rows) through ItemTransfers, the still-image client and the installed devlink;
// and the memory transfer of a page whose rows are held decoded (every piece after the
// first) beside memcpy of the same bytes in the same pieces, from a page kept in the caches
// and from one just made. Both sides are checked once before timing: our bitmap's size and
// ImageMagick's BMP size.
#define STICLIENT_BUILD STICLIENT_TWAINSRC
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "briskplat.h"
#include "dialogs.h"
#include "itemxfer.h"
#include "rows.h"
#include "sti_machine.h"
#include "testsupport.h"

namespace fs = std::filesystem;
using namespace twainsrc;

namespace {

const char* const pages[] = {"feyn.tif", "witten.tif", "lucasta.047.jpg", "1555.007.jpg"};

struct Bench {
    fs::path docs;
    bool ok = false;
    std::unique_ptr<CSTIScanner> scanner;
    std::unique_ptr<ItemTransfers> x;
    std::vector<uint32_t> index;  // the items of pages[], by position
    Bench() {
        const fs::path corpus = testsupport::corpus_dir();
        if (corpus.empty()) return;
        const fs::path dir = fs::path(IMGF_BINARY_DIR) / "bench-work" / "twain";
        const fs::path filing = dir / "filing";
        benchsupport::lay_out_sti_machine(dir, DEVLINK_PATH, PIPEFRONT_PATH,
                                          {{"0001", "Orvel Copperline/Pro TWAIN Scanner", "R", filing}});
        if (!benchsupport::enter_sti_machine(dir)) return;
        docs = filing / "alice_OrvelPC" / "Documents" / "job.qsm";
        fs::create_directories(docs);
        for (const char* n : pages) {
            fs::copy_file(corpus / n, docs / n);
            if (testsupport::run("setfattr -n user.briskplat.sd -v 'O:S-1-5-21-7-8-9-1001' '" + (docs / n).string() + "'") != 0)
                return;
        }
        scanner = std::make_unique<CSTIScanner>();
        if (scanner->InitializeSTI() != S_OK || scanner->SelectDevice() != S_OK || scanner->CreateUser() != S_OK) return;
        uint32_t count = 0;
        if (scanner->GetItemList(&count) != S_OK) return;
        for (const char* n : pages)
            for (uint32_t i = 0; i < count; ++i) {
                auto* item = static_cast<StoredItem*>(scanner->item_list()->items[i]);
                char name[256] = {};
                BpWideToUtf8(item->bstrItemName, name, sizeof name);
                if (std::strcmp(name, n) == 0) index.push_back(i);
            }
        if (index.size() != std::size(pages)) return;
        x = std::make_unique<ItemTransfers>(*scanner);
        x->set_has_window(true);
        TransferProgress::Instance(true);
        ok = true;
    }
};

Bench& bench() {
    static Bench b;
    return b;
}

// One page's native transfer: its bitmap's bytes, 0 on a failure.
size_t native_page(size_t page) {
    Bench& b = bench();
    if (b.x->SelectItems(&b.index[page], 1) != S_OK) return 0;
    void* data = nullptr;
    uint32_t size = 0;
    const int rc = b.x->TransferItem(&data, &size, TWSX_NATIVE, 0, 0, 0, 0, 0);
    GlobalFree(data);
    b.x->ResetPendingPages();
    return rc == xfer_done ? size : 0;
}

// One page's memory transfer in 1 MiB pieces: its bytes.
size_t memory_page(size_t page) {
    Bench& b = bench();
    if (b.x->SelectItems(&b.index[page], 1) != S_OK) return 0;
    size_t total = 0;
    for (int rc = xfer_more; rc == xfer_more;) {
        void* data = nullptr;
        uint32_t size = 1 << 20;
        rc = b.x->TransferItem(&data, &size, TWSX_MEMORY, 0, 0, 0, 0, 0);
        if (rc != xfer_more && rc != xfer_done) return 0;
        total += size;
        b.x->GiveBackBlock(data, 1 << 20);  // as the source does once it has copied the rows out
    }
    b.x->ResetPendingPages();
    return total;
}

size_t imagemagick_page(size_t page, std::vector<char>& buffer) {
    const std::string cmd = "convert '" + (bench().docs / pages[page]).string() + "' BMP3:-";
    FILE* p = popen(cmd.c_str(), "r");
    if (p == nullptr) return 0;
    size_t total = 0;
    for (size_t n; (n = std::fread(buffer.data(), 1, buffer.size(), p)) > 0;) total += n;
    return pclose(p) == 0 ? total : 0;
}

void ours_native(benchmark::State& state) {
    if (!bench().ok) return state.SkipWithError("the sample scans, setfattr or the device are missing");
    for (size_t p = 0; p < std::size(pages); ++p)
        if (native_page(p) == 0) return state.SkipWithError("a native transfer failed");
    double bytes = 0;
    for (auto _ : state)
        for (size_t p = 0; p < std::size(pages); ++p) bytes += double(native_page(p));
    state.SetBytesProcessed(int64_t(bytes));
}

void ours_memory(benchmark::State& state) {
    if (!bench().ok) return state.SkipWithError("the sample scans, setfattr or the device are missing");
    double bytes = 0;
    for (auto _ : state)
        for (size_t p = 0; p < std::size(pages); ++p) bytes += double(memory_page(p));
    state.SetBytesProcessed(int64_t(bytes));
}

void imagemagick_bmp(benchmark::State& state) {
    if (!bench().ok) return state.SkipWithError("the sample scans, setfattr or the device are missing");
    std::vector<char> buffer(1 << 20);
    for (size_t p = 0; p < std::size(pages); ++p)
        if (imagemagick_page(p, buffer) < 54) return state.SkipWithError("convert gave no BMP");
    double bytes = 0;
    for (auto _ : state)
        for (size_t p = 0; p < std::size(pages); ++p) bytes += double(imagemagick_page(p, buffer));
    state.SetBytesProcessed(int64_t(bytes));
}

// The colour page's rows held decoded: the pieces after the first, each TransferItem call
// and the block's return timed alone (the page's selection, its first piece, which
// decodes it, and its end are not: pausing the timer around them cost more than a piece).
void ours_memory_held(benchmark::State& state) {
    Bench& b = bench();
    if (!b.ok) return state.SkipWithError("the sample scans, setfattr or the device are missing");
    double bytes = 0;
    for (auto _ : state) {
        if (b.x->SelectItems(&b.index[3], 1) != S_OK) return state.SkipWithError("no selection");
        std::chrono::duration<double> timed{0};
        for (int rc = xfer_more, n = 0; rc == xfer_more; ++n) {
            void* data = nullptr;
            uint32_t size = 1 << 20;
            const auto t0 = std::chrono::steady_clock::now();
            rc = b.x->TransferItem(&data, &size, TWSX_MEMORY, 0, 0, 0, 0, 0);
            b.x->GiveBackBlock(data, 1 << 20);
            if (n > 0) timed += std::chrono::steady_clock::now() - t0;
            if (rc != xfer_more && rc != xfer_done) return state.SkipWithError("a memory transfer failed");
            if (n > 0) bytes += size;
        }
        b.x->ResetPendingPages();
        state.SetIterationTime(timed.count());
    }
    state.SetBytesProcessed(int64_t(bytes));
}

// memcpy of the same bytes in the same pieces, its page kept in the caches between runs:
// the best memcpy can do, and the goal's peer.
void memcpy_pieces(benchmark::State& state) {
    const size_t page = size_t(944 * 3 + 3) / 4 * 4 * 1472, piece = 1 << 20;
    std::vector<uint8_t> from(page, 7), to(piece);
    for (auto _ : state)
        for (size_t at = piece; at < page; at += piece) {  // the first piece is not counted above either
            std::memcpy(to.data(), from.data() + at, std::min(piece, page - at));
            benchmark::DoNotOptimize(to.data());
        }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(page - piece));
}

// The same with its page made afresh before each run, untimed, as the held page is (a
// bitmap written, then the rows from it): both copy out of a page just made.
void memcpy_pieces_fresh(benchmark::State& state) {
    const size_t page = size_t(944 * 3 + 3) / 4 * 4 * 1472, piece = 1 << 20;
    std::vector<uint8_t> bitmap(page), from(page), to(piece);
    uint8_t fill = 0;
    for (auto _ : state) {
        state.PauseTiming();
        std::memset(bitmap.data(), ++fill, page);
        std::memcpy(from.data(), bitmap.data(), page);
        benchmark::DoNotOptimize(from.data());
        state.ResumeTiming();
        for (size_t at = piece; at < page; at += piece) {
            std::memcpy(to.data(), from.data() + at, std::min(piece, page - at));
            benchmark::DoNotOptimize(to.data());
        }
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(page - piece));
}

}  // namespace

BENCHMARK(ours_native)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(ours_memory)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(imagemagick_bmp)->Unit(benchmark::kMillisecond)->UseRealTime();
// A fixed count: each run also decodes the page, untimed, which a time goal would multiply.
BENCHMARK(ours_memory_held)->Unit(benchmark::kMicrosecond)->UseManualTime()->Iterations(300);
BENCHMARK(memcpy_pieces)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(memcpy_pieces_fresh)->Unit(benchmark::kMicrosecond)->UseRealTime();
// No goal is set in figures: each transfer beside its peer, for information.
BENCHROWS(benchrows::info("ours_native", "imagemagick_bmp"),
          benchrows::info("ours_memory", "imagemagick_bmp"),
          benchrows::info("ours_memory_held", "memcpy_pieces"),
          benchrows::info("ours_memory_held", "memcpy_pieces_fresh"));

BENCHROWS_MAIN();
