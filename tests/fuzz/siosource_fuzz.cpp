// The PDF source's layers and the JPEG source's density and resolution guess on arbitrary
// files: every page's layered image is read (filters, placements, colours, the merge that
// sizes the page) without decoding a pixel, and a JPEG is measured; no failure may crash
// or leak. Files that begin with "%PDF" go to the PDF source, all others to the JPEG rules.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "pipeline/qip.h"
#include "pipeline/sio.h"
#include "pipeline/sio_formats.h"
#include "qeng_engine.h"
#include "qeng_library.h"

#include "fuzz_engine.h"
#include "fuzz_reach.h"

namespace {

// The input as a file: both sources open paths.
struct TempFile {
    std::string path;
    TempFile(const std::uint8_t* data, std::size_t size) {
        char name[] = "/tmp/siosource-XXXXXX";
        const int fd = mkstemp(name);
        if (fd < 0) return;
        path = name;
        FILE* f = fdopen(fd, "wb");
        if (f == nullptr) return;
        std::fwrite(data, 1, size, f);
        std::fclose(f);
    }
    ~TempFile() {
        if (!path.empty()) unlink(path.c_str());
    }
};

void pdf_pages(SioState* st, const char* path) {
    SioSource* src = nullptr;
    if (convpipe::sio::make_pdf_source(st, path, SIO_INPUT_PDF, &src) != SIO_OK) return;
    int32_t count = 0;
    if (SioFilePageCount(src, &count) == SIO_OK) {
        for (int32_t n = 1; n <= count && n <= 4; ++n) {
            SioPage* page = nullptr;
            if (InitSioPage(src, n, &page) != SIO_OK) continue;
            void* native = nullptr;
            if (page->ops.getNativeImage(page->pageState, &native) == SIO_OK) {
                fuzzreach::mark();
                const auto* image = static_cast<const QipImage*>(native);
                for (const QipLayer* l = image->layers; l != nullptr; l = l->next)
                    if (l->desc == nullptr || (l->dataSize > 0 && l->data == nullptr)) std::abort();
                SioAttributes a{};
                SioRasterInfo info{};
                getSioPageAttr(page, &a);
                getSioRasterInfo(page, &info);
            }
            ReleaseSioPage(&page);
        }
    }
    CloseSioFile(&src);
}

void jpeg_file(SioState* st, const std::uint8_t* data, std::size_t size, const char* path) {
    double x = 0, y = 0;
    convpipe::sio::jfif_density(data, size, x, y);
    if (size >= 4) {
        const int32_t w = int32_t(data[0] << 8 | data[1]), h = int32_t(data[2] << 8 | data[3]);
        const int32_t dpi = convpipe::sio::guess_resolution(w, h);
        if (dpi != 0 && dpi != 100 && dpi != 200 && dpi != 300 && dpi != 400 && dpi != 600) std::abort();
    }
    SioSource* src = nullptr;
    if (convpipe::sio::make_jpeg_source(st, path, SIO_INPUT_JPEG, &src) != SIO_OK) return;
    int32_t count = 0;
    if (SioFilePageCount(src, &count) == SIO_OK) {
        fuzzreach::mark();
        SioPage* page = nullptr;
        SioRasterInfo info{};
        if (InitSioPage(src, 1, &page) == SIO_OK && getSioRasterInfo(page, &info) == SIO_OK &&
            (info.xResolution <= 0 || info.yResolution <= 0))
            std::abort();
        ReleaseSioPage(&page);
    }
    CloseSioFile(&src);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0 || size > 65536) return 0;
    if (!fuzzengine::ready()) return 0;
    // The sources are made directly: the engine's format table is not needed.
    SioState* st = nullptr;
    const int32_t made = InitSioState(&st);
    if (made != SIO_OK && made != SIO_NO_FORMAT_TABLE) return 0;
    const TempFile file(data, size);
    if (!file.path.empty()) {
        if (size >= 4 && data[0] == '%' && data[1] == 'P' && data[2] == 'D' && data[3] == 'F')
            pdf_pages(st, file.path.c_str());
        else
            jpeg_file(st, data, size, file.path.c_str());
    }
    FreeSioState(&st);
    return 0;
}
