// Fixtures and helpers of the source and sink tests: the engine started once for the
// program, files made by img2pdf, ImageMagick and pdf_fixtures.py (pikepdf), sources and
// pages held for a test, and the judges' answers (pdfimages, pikepdf).
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "pipeline/qip.h"
#include "pipeline/sio.h"
#include "qeng_desc.h"
#include "qeng_engine.h"
#include "testsupport.h"

namespace siotest {

namespace fs = std::filesystem;

// The engine runs for the whole program: the sources bind operations by name.
struct EngineRun : ::testing::Environment {
    void SetUp() override { ASSERT_EQ(QEngineInit(), 1); }
    void TearDown() override { QEngineAbsoluteEnd(); }
};
inline ::testing::Environment* const engine_run = ::testing::AddGlobalTestEnvironment(new EngineRun);

inline fs::path source_folder() { return testsupport::source_dir() / "tests/convpipe/pipeline"; }

// The fixture files, made once per program.
inline const fs::path& fixtures() {
    static testsupport::TempDir dir;
    static bool made = false;
    if (!made) {
        made = true;
        const std::string d = dir.path().string();
        const std::string sh =
            "cd " + d + " && " + testsupport::python() + " " + (source_folder() / "pdf_fixtures.py").string() + " " + d +
            " && convert -size 200x150 gradient:red-blue -quality 90 photo.jpg"
            " && convert -size 300x200 pattern:checkerboard -monochrome -compress Group4 page.tif"
            " && convert -size 120x90 gradient:black-white -depth 8 grey.png"
            // Noise codes to about 100 KB: a stream longer than the sink's append piece.
            " && convert -seed 7 -size 400x300 xc:gray +noise Random -quality 95 noise.jpg"
            " && img2pdf -o img2pdf_jpeg.pdf photo.jpg && img2pdf -o img2pdf_g4.pdf page.tif"
            " && img2pdf -o img2pdf_png.pdf grey.png && img2pdf -o img2pdf_noise.pdf noise.jpg"
            " && img2pdf -o img2pdf_pages.pdf photo.jpg page.tif grey.png";
        std::string out;
        if (testsupport::run(sh + " 2>&1", &out) != 0) ADD_FAILURE() << "fixtures: " << out;
    }
    return dir.path();
}

inline bool have_operation(const char* name) {
    QEngInitPoint init = nullptr;
    return QEngLoadInitPointByName(name, &init) == 1 && init != nullptr;
}

struct State {
    SioState* s = nullptr;
    State() {
        const int32_t rc = InitSioState(&s);
        EXPECT_TRUE(rc == SIO_OK) << rc;
    }
    ~State() { FreeSioState(&s); }
};

struct Source {
    State st;
    SioSource* src = nullptr;
    int32_t rc = 0;
    explicit Source(const fs::path& file) { rc = InitSioFile(st.s, file.c_str(), &src); }
    ~Source() { CloseSioFile(&src); }
    bool ok() const { return rc == SIO_OK && src != nullptr; }
};

struct Page {
    SioPage* page = nullptr;
    Page(Source& s, int n) {
        if (s.src != nullptr) {
            EXPECT_EQ(InitSioPage(s.src, n, &page), SIO_OK);
        }
    }
    ~Page() { ReleaseSioPage(&page); }
    QipImage* image() const {
        void* native = nullptr;
        if (page == nullptr || page->ops.getNativeImage(page->pageState, &native) != SIO_OK) return nullptr;
        return static_cast<QipImage*>(native);
    }
};

struct PdfimagesRow {
    int width = 0, height = 0, bits = 0, x_ppi = 0, y_ppi = 0;
    std::string enc;
};

inline std::vector<PdfimagesRow> pdfimages_list(const fs::path& pdf) {
    std::string out;
    testsupport::run("pdfimages -list " + pdf.string(), &out);
    std::istringstream in(out);
    std::string line;
    std::vector<PdfimagesRow> rows;
    for (int n = 0; std::getline(in, line); ++n) {
        if (n < 2) continue;
        std::istringstream f(line);
        std::string page, num, type, color, comp, interp, object, id, size, ratio;
        PdfimagesRow r;
        f >> page >> num >> type >> r.width >> r.height >> color >> comp >> r.bits >> r.enc >> interp >> object >> id >>
            r.x_ppi >> r.y_ppi;
        rows.push_back(r);
    }
    return rows;
}

// pdfimages' name of a layer compression code.
inline std::string encoding_of(int code) {
    switch (code) {
    case 1: case 10: return "jpeg";
    case 2: case 3: case 4: case 11: case 12: case 13: return "ccitt";
    case 7: return "jbig2";
    default: return "image";
    }
}

// What pdfimages -all writes, file by file in name order.
inline std::vector<std::vector<unsigned char>> extracted_streams(const fs::path& pdf) {
    testsupport::TempDir out;
    testsupport::run("pdfimages -all " + pdf.string() + " " + (out / "i").string());
    std::vector<fs::path> names;
    for (const auto& e : fs::directory_iterator(out.path())) names.push_back(e.path());
    std::sort(names.begin(), names.end());
    std::vector<std::vector<unsigned char>> files;
    for (const fs::path& n : names) files.push_back(testsupport::read_file(n));
    return files;
}

// Pages of a PDF per /JBIG2Globals stream, in page order (consecutive pages that share one).
inline std::vector<int> globals_per_page(const fs::path& pdf) {
    std::string out;
    testsupport::run(testsupport::python() +
                         " -c \"import pikepdf,sys\n"
                         "p=pikepdf.open(sys.argv[1])\n"
                         "for pg in p.pages:\n"
                         "  x=list(pg.images.values())[0]; d=x.get('/DecodeParms')\n"
                         "  g=d.get('/JBIG2Globals') if d is not None else None\n"
                         "  print(g.objgen[0] if g is not None else 0)\" " +
                         pdf.string(),
                     &out);
    std::vector<int> runs;
    std::istringstream in(out);
    int last = -1, v = 0;
    while (in >> v) {
        if (v == last && !runs.empty()) ++runs.back();
        else runs.push_back(1);
        last = v;
    }
    return runs;
}

// A source of one layered image, whose pages the sinks take as layered images.
struct ImageSource {
    static int32_t count(void*, int32_t* n) {
        *n = 1;
        return SIO_OK;
    }
    static int32_t get(void* s, int32_t, void** page) {
        *page = s;
        return SIO_OK;
    }
    static int32_t none(void*) { return SIO_OK; }
    static int32_t info(void* p, SioRasterInfo* i) {
        convpipe::qip::raster_info_of(static_cast<QipImage*>(p), *i);
        return SIO_OK;
    }
    static int32_t attributes(void* p, SioAttributes* a) {
        convpipe::qip::attributes_of(static_cast<QipImage*>(p), *a);
        return SIO_OK;
    }
    static int32_t native(void* p, void** out) {
        *out = p;
        return SIO_OK;
    }
};

inline int32_t write_layered(SioSink* sink, QipImage* image, int, int) {
    State st;
    const SioSourceOps ops{ImageSource::count, ImageSource::get, ImageSource::none, ImageSource::info,
                           ImageSource::attributes, ImageSource::none, nullptr, ImageSource::native, nullptr};
    SioSource* src = nullptr;
    if (int32_t rc = InitSioSourceWith(st.s, "layered", 10, 2, &ops, image, &src)) return rc;
    SioPage* page = nullptr;
    int32_t rc = InitSioPage(src, 1, &page);
    if (rc == SIO_OK) rc = SioWritePage(sink, page, nullptr, nullptr, nullptr);
    ReleaseSioPage(&page);
    CloseSioFile(&src);
    return rc;
}

// A 96 x 64 1-bit page of bars that differ a little from page to page.
inline QipImage* text_page(int p) {
    QipImage* im = convpipe::qip::create_image("text", 96, 64, 300, 300);
    convpipe::qip::LayerSpec s;
    s.kind = 7;
    s.width = 96;
    s.height = 64;
    s.bits = 1;
    s.row_bytes = 12;
    s.colour = 21;
    s.x_res = s.y_res = 300;
    auto* bits = static_cast<uint8_t*>(std::calloc(64, 12));
    for (int y = 8; y < 56; ++y)
        for (int x = 8 + p % 5; x < 88; ++x)
            if ((x / 6) % 2 == 0 && (y / 8) % 2 == 0) bits[y * 12 + x / 8] |= uint8_t(0x80 >> (x % 8));
    convpipe::qip::add_layer(im, s, bits, 64 * 12);
    convpipe::qip::name_layer(im->layers, 1);
    return im;
}

// A sink's attributes: reset, then the document type, page-file mode and part codings.
inline SioAttributes target_of(int32_t type, int32_t mode, int32_t binary = 1, int32_t contone = 0,
                               int32_t quality = 100) {
    SioAttributes a{};
    SioResetAttributes(&a);
    a.documentType = type;
    a.pageFileMode = mode;
    a.binary.compression = binary;
    a.contone.compression = contone;
    a.contone.quality = quality;
    return a;
}

// Pages (1-based) of a file written to a new sink for target at out.
inline int32_t write_pages(const fs::path& in, const fs::path& out, const SioAttributes& target,
                           std::vector<int> pages = {1}) {
    Source src(in);
    if (!src.ok()) return src.rc;
    SioSink* sink = nullptr;
    if (int32_t rc = InitSioDocument(src.st.s, out.c_str(), &target, &sink)) return rc;
    int32_t rc = SIO_OK;
    for (int n : pages) {
        Page page(src, n);
        if (rc == SIO_OK) rc = SioWritePage(sink, page.page, nullptr, nullptr, nullptr);
    }
    const int32_t closed = FreeSioDocument(&sink);
    return rc != SIO_OK ? rc : closed;
}

// Every page of a PDF through the PDF source into a PDF sink whose parts take each page
// as it comes, or whose binary part codes as binary_flag.
inline int32_t pass_through(const fs::path& in, const fs::path& out, int32_t binary_flag = SIO_COMP_AS_IT_COMES) {
    Source src(in);
    if (!src.ok()) return src.rc;
    SioAttributes target{};
    SioResetAttributes(&target);
    target.documentType = 3;
    target.binary.compression = binary_flag;
    target.contone.compression = SIO_COMP_AS_IT_COMES;
    SioSink* sink = nullptr;
    if (int32_t rc = InitSioDocument(src.st.s, out.c_str(), &target, &sink)) return rc;
    int32_t count = 0, rc = SioFilePageCount(src.src, &count);
    for (int32_t n = 1; rc == SIO_OK && n <= count; ++n) {
        Page p(src, n);
        rc = SioWritePage(sink, p.page, nullptr, nullptr, nullptr);
    }
    const int32_t closed = FreeSioDocument(&sink);
    return rc != SIO_OK ? rc : closed;
}

}  // namespace siotest
