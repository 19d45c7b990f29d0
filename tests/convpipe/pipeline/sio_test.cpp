// The SIO objects: their checks, input types, pages over a source's slots, raster data,
// settings lookup, numbered names and the blank-page test.
#include <gtest/gtest.h>
#include <tiffio.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "ipw_state.h"
#include "pcconv.h"
#include "pipeline/sio.h"
#include "testsupport.h"

namespace fs = std::filesystem;

namespace {

// Exercises the SIO objects mostly without real documents: a fake format behind a table of
// function pointers stands in for a reader, so page numbering, raster copies and the blank-page
// test can be driven with rasters made here. State holds one SioState for a scope, creating it at
// the start and freeing it at the end. Sources are opened on that state and pages on the source,
// and the tests release them in the reverse order. Input types, settings lookup and output names
// are checked on real files or plain strings.
struct State {
    SioState* s = nullptr;
    State() { EXPECT_EQ(InitSioState(&s), 0); }
    ~State() { FreeSioState(&s); }
};

// A format source with page_count pages, each page state the page's raster.
struct FakeFormat {
    int32_t page_count = 3;
    Pixr* raster = nullptr;
    Pixr* binary = nullptr;
    // Raised when a page is opened and lowered when one is freed, so 0 at the end means that the
    // two calls balanced.
    int pages_open = 0;
    bool closed = false;
};
int32_t fake_count(void* f, int32_t* n) {
    *n = static_cast<FakeFormat*>(f)->page_count;
    return 0;
}
// The page number is ignored, so a refused number has to come from the SIO layer. The page state
// is the FakeFormat itself, which is why the per-page functions below can cast their argument to
// it.
int32_t fake_page(void* f, int32_t, void** page) {
    ++static_cast<FakeFormat*>(f)->pages_open;
    *page = f;
    return 0;
}
int32_t fake_close(void* f) {
    static_cast<FakeFormat*>(f)->closed = true;
    return 0;
}
int32_t fake_info(void* f, SioRasterInfo* info) {
    const PixrBody& b = static_cast<FakeFormat*>(f)->raster->u.body;
    info->width = b.width;
    info->height = b.height;
    info->bitsPerPixel = b.depth;
    return 0;
}
// Sets a single field on purpose; whatever else the caller finds in the structure was put there
// before this function ran.
int32_t fake_attributes(void*, SioAttributes* a) {
    a->documentType = 1;
    return 0;
}
int32_t fake_free(void* f) {
    --static_cast<FakeFormat*>(f)->pages_open;
    return 0;
}
int32_t fake_pixr(void* f, Pixr** r) {
    *r = static_cast<FakeFormat*>(f)->raster;
    return 0;
}
int32_t fake_binary(void* f, Pixr** r) {
    *r = static_cast<FakeFormat*>(f)->binary;
    return 0;
}
// Filled by position, so the order must follow the declaration of SioSourceOps. The eighth slot is
// null: the fake offers no function for it.
const SioSourceOps fake_ops = {fake_count, fake_page,  fake_close, fake_info, fake_attributes,
                               fake_free,  fake_pixr, nullptr,     fake_binary};

TEST(SioObjects, BadTagSelfOrKindGives2) {
    State st;
    ASSERT_NE(st.s, nullptr);
    SioState copy = *st.s;  // its self pointer is not its own address
    int32_t type = 0;
    EXPECT_EQ(SioFileInputType(&copy, "x", &type), 2);
    SioState* s = st.s;
    // Flipping the lowest bit spoils the tag and flipping it again restores it, so the next check
    // fails on the kind alone.
    s->head.tag ^= 1;
    EXPECT_EQ(SioFileInputType(s, "x", &type), 2);
    s->head.tag ^= 1;
    s->head.kind = 72;
    EXPECT_EQ(SioFileInputType(s, "x", &type), 2) << "a source's kind";
    // The kind is put back so that the calls below are refused for their null arguments and not
    // for the head.
    s->head.kind = SIO_KIND_STATE;
    EXPECT_EQ(SioFileInputType(nullptr, "x", &type), 2);
    EXPECT_EQ(SioFileInputType(s, nullptr, &type), 2);
    SioSource* src = nullptr;
    EXPECT_EQ(InitSioFile(s, nullptr, &src), 2);
    EXPECT_EQ(CloseSioFile(&src), 2) << "null source";
    // The head must be whole again here, because st's destructor passes this same object to
    // FreeSioState.
    EXPECT_EQ(s->head.kind, 28u);
}

TEST(SioInputTypes, ReaderNames) {
    // The PNM reader is a known name but has no input type; it gives 0, the same as an empty name.
    const struct {
        const char* reader;
        int32_t type;
    } cases[] = {{"readpdf", 3}, {"readtif", 1}, {"readjpg", 4}, {"readbmp", 5},
                 {"readpng", 8}, {"readgif", 7}, {"readpnm", 0}, {"", 0}};
    for (const auto& c : cases) EXPECT_EQ(SioInputTypeOfReader(c.reader), c.type) << c.reader;
}

// Real files, made by ImageMagick, through the engine's format table.
TEST(SioInputTypes, FilesByTheEngineTable) {
    IMGF_REQUIRE_JUDGE("convert");
    State st;
    testsupport::TempDir dir;
    // A PGM file is expected to give both an error and type 0, unlike the other formats, which
    // give 0 and their type.
    const struct {
        const char* ext;
        int32_t rc, type;
    } cases[] = {{"pdf", 0, 3}, {"tif", 0, 1}, {"jpg", 0, 4}, {"bmp", 0, 5},
                 {"png", 0, 8}, {"gif", 0, 7}, {"pgm", 6, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.ext);
        const std::string file = (dir / (std::string("page.") + c.ext)).string();
        if (std::string(c.ext) == "pdf")  // ImageMagick's policy may refuse to write PDF
            std::ofstream(file) << "%PDF-1.4\n%%EOF\n";
        else
            ASSERT_EQ(testsupport::run("convert -size 8x8 xc:gray " + file + " 2>&1"), 0);
        // Starts at -1 so that the 0 expected for the PGM file shows that the call sets the type
        // even when it returns 6.
        int32_t type = -1;
        EXPECT_EQ(SioFileInputType(st.s, file.c_str(), &type), c.rc);
        EXPECT_EQ(type, c.type);
    }
    SioSource* src = nullptr;
    EXPECT_EQ(InitSioFile(st.s, (dir / "page.pgm").c_str(), &src), 6) << "readpnm is refused";
    EXPECT_EQ(InitSioFile(st.s, (dir / "none.tif").c_str(), &src), 6) << "no such file";
    // Neither refusal may leave a source behind, since nothing here would close it.
    EXPECT_EQ(src, nullptr);
}

TEST(SioPages, NumbersAndCaches) {
    State st;
    testsupport::IpwState ipw;
    FakeFormat f;
    // A width of 33 is one pixel more than a 32-bit word holds, so each 1-bit row is padded to two
    // words, 8 bytes. Four rows make the 32 bytes of the buffer below.
    ASSERT_EQ(pixrCreateSimple(ipw.st, 33, 4, 1, 0, 0, 32, &f.raster), 0);
    SioSource* src = nullptr;
    ASSERT_EQ(InitSioSourceWith(st.s, "in.tif", 1, 1, &fake_ops, &f, &src), 0);
    int32_t n = 0;
    ASSERT_EQ(SioFilePageCount(src, &n), 0);
    EXPECT_EQ(n, 3);
    SioPage* page = nullptr;
    EXPECT_EQ(InitSioPage(src, 0, &page), 2);
    EXPECT_EQ(InitSioPage(src, 4, &page), 2) << "count + 1";
    ASSERT_EQ(InitSioPage(src, 3, &page), 0);
    EXPECT_EQ(page->head.kind, 84u);
    SioRasterInfo info{};
    ASSERT_EQ(getSioRasterInfo(page, &info), 0);
    EXPECT_EQ(info.width, 33);
    SioAttributes a{};
    ASSERT_EQ(getSioPageAttr(page, &a), 0);
    EXPECT_EQ(a.documentType, 1);
    EXPECT_EQ(a.binary.xResolution, 65000) << "reset before the source fills it";

    // The raster data: the buffer must hold every padded row.
    std::vector<unsigned char> buf(4 * 8, 0xEE);
    // One byte short, 31 for 32, is enough for a refusal; the copy is not cut down to fit.
    EXPECT_EQ(getSioRasterData(page, buf.data(), buf.size() - 1), 2);
    EXPECT_EQ(getSioRasterData(page, nullptr, 64), 2);
    EXPECT_EQ(buf[0], 0xEE) << "nothing written";
    ASSERT_EQ(getSioRasterData(page, buf.data(), buf.size()), 0);
    EXPECT_EQ(buf[0], 0);
    EXPECT_EQ(SioTestForm(page), 6);
    EXPECT_EQ(SioReleaseForm(page), 0);

    SioPage* derived = nullptr;
    // A page built on a raster instead of a page number: its number is 0, yet it still answers for
    // raster info, attributes and raster data like the page it came from.
    ASSERT_EQ(InitSioDerivedPage(page, f.raster, &derived), 0);
    EXPECT_EQ(derived->number, 0);
    ASSERT_EQ(getSioRasterInfo(derived, &info), 0);
    EXPECT_EQ(info.width, 33);
    ASSERT_EQ(getSioPageAttr(derived, &a), 0);
    EXPECT_EQ(a.documentType, 1);
    EXPECT_EQ(getSioRasterData(derived, buf.data(), buf.size()), 0);
    EXPECT_EQ(ReleaseSioPage(&derived), 0);

    EXPECT_EQ(ReleaseSioPage(&page), 0);
    EXPECT_EQ(page, nullptr);
    // The two refused numbers and the derived page must leave no page state open or freed twice.
    EXPECT_EQ(f.pages_open, 0);
    EXPECT_EQ(CloseSioFile(&src), 0);
    EXPECT_TRUE(f.closed);
    // The raster is destroyed last and by the test that made it; the pages and the source only
    // borrowed it.
    pixrDestroy(ipw.st, &f.raster);
}

TEST(SioNames, NumberedOutputNames) {
    // The number goes before the dot, and a given extension is used only when no such dot exists:
    // scan with tif gives scan-3.tif. A dot in a folder name counts too, so /out.d/scan becomes
    // /out-3.d/scan and tif is not added. A dot at the very start does not count, so .scan with
    // pdf gives .scan-3.pdf.
    const struct {
        const char* path;
        const char* ext;
        const char* want;
    } cases[] = {
        {"c:\\out\\scan.tif", nullptr, "c:\\out\\scan-3.tif"},
        {"scan", "tif", "scan-3.tif"},
        {"c:\\out.d\\scan", nullptr, "c:\\out-3.d\\scan"},
        {"/out/scan.tif", nullptr, "/out/scan-3.tif"},
        {"/out.d/scan", "tif", "/out-3.d/scan"},
        {".scan", "pdf", ".scan-3.pdf"},
        {"scan", nullptr, "scan-3"},
    };
    for (const auto& c : cases) {
        char* out = nullptr;
        ASSERT_EQ(SioNumberedName(c.path, 3, c.ext, &out), 0);
        EXPECT_STREQ(out, c.want) << c.path;
        // The name is allocated for the caller, who releases it with free.
        std::free(out);
    }
    char* out = nullptr;
    EXPECT_EQ(SioNumberedName(nullptr, 3, "tif", &out), 2);
}

void write_settings(const fs::path& file, int quality) {
    auto bytes = testsupport::read_file(testsupport::source_dir() /
                                        "tests/convpipe/pipeline/fixtures/zizazuZEjpgSettings.cfg");
    std::string text(bytes.begin(), bytes.end());
    const std::string from = "<JPQuality><I>75</I></JPQuality>";
    // The fixture must contain the quality element exactly as spelled above. If it does not, find
    // returns npos and replace throws, so a changed fixture cannot pass unnoticed.
    text.replace(text.find(from), from.size(),
                 "<JPQuality><I>" + std::to_string(quality) + "</I></JPQuality>");
    std::ofstream(file) << text;
}

TEST(SioSettings, InstallationFolderAndBinOnly) {
    testsupport::TempDir install, cwd;
    fs::create_directory(install / "bin");
    write_settings(install / "bin" / "zizazuZEjpgSettings.cfg", 11);
    // A decoy: 99 would show up as the quality if the current folder were ever searched.
    write_settings(cwd / "zizazuZEjpgSettings.cfg", 99);
    const fs::path old = fs::current_path();
    fs::current_path(cwd.path());
    {
        State st;
        ASSERT_EQ(SioSetExeFolder(st.s, install.path().c_str()), 0);
        // The second call succeeds but changes nothing. Had it taken effect, the quality below
        // would be 99 and not 11.
        ASSERT_EQ(SioSetExeFolder(st.s, cwd.path().c_str()), 0) << "ignored";
        SState* ss = nullptr;
        ASSERT_EQ(SioGetSettings(st.s, &ss), 0);
        EXPECT_EQ(ss->settings.JPQuality, 11) << "found in bin/";
        // Written after the settings were loaded, so the same pointer must come back; the file
        // takes effect only for the new state in the next block, where it wins over the 11 in bin.
        write_settings(install / "zizazuZEjpgSettings.cfg", 12);
        SState* again = nullptr;
        ASSERT_EQ(SioGetSettings(st.s, &again), 0);
        EXPECT_EQ(again, ss) << "kept from the first use";
    }
    {
        State st;
        ASSERT_EQ(SioSetExeFolder(st.s, install.path().c_str()), 0);
        SState* ss = nullptr;
        ASSERT_EQ(SioGetSettings(st.s, &ss), 0);
        EXPECT_EQ(ss->settings.JPQuality, 12) << "the folder itself comes first";
    }
    {
        testsupport::TempDir empty;
        State st;
        ASSERT_EQ(SioSetExeFolder(st.s, empty.path().c_str()), 0);
        SState* ss = nullptr;
        ASSERT_EQ(SioGetSettings(st.s, &ss), 0);
        // With no settings file found the call still succeeds, and the quality is 25.
        EXPECT_EQ(ss->settings.JPQuality, 25) << "the current folder is never searched";
    }
    {
        // The inner element is never closed. A file that is found but cannot be parsed is an
        // error, not a reason to fall back to the values used when no file exists.
        std::ofstream(install / "zizazuZEjpgSettings.cfg") << "<r><NLAY></r>";
        State st;
        ASSERT_EQ(SioSetExeFolder(st.s, install.path().c_str()), 0);
        SState* ss = nullptr;
        EXPECT_EQ(SioGetSettings(st.s, &ss), 12);
        EXPECT_EQ(ss, nullptr);
    }
    {
        State st;  // no exe folder: the folder of the code itself
        char* folder = SioInstallationFolder(st.s);
        ASSERT_NE(folder, nullptr);
        EXPECT_TRUE(fs::is_directory(folder)) << folder;
        std::free(folder);
    }
    // Restored before the temporary folders go out of scope, so the process is not left standing
    // in a removed folder.
    fs::current_path(old);
}

// ---- The blank-page test, through the page's 1-bit raster ----

void set_bit(Pixr* r, int x, int y) {
    // Rows start at frame + y strides from the origin, with the pixels 4 bytes further in. Bits
    // run from the top of each 32-bit word: x = 33 is word 1, mask 0x40000000. Coordinates are not
    // checked, so callers must stay inside the raster.
    PixrBody& b = r->u.body;
    auto* w = reinterpret_cast<uint32_t*>(b.framedOrigin + (b.frame + y) * b.stride + 4) + x / 32;
    *w |= 0x80000000u >> (x % 32);
}

// Copies a 1-bit TIFF into a new raster that the caller must destroy. Returns null when the file
// cannot be opened.
Pixr* corpus_page(IPWState* ipw, const fs::path& file) {
    TIFF* t = TIFFOpen(file.c_str(), "r");
    if (!t) return nullptr;
    uint32_t w = 0, h = 0;
    uint16_t photometric = 0;
    // TIFFGetField leaves its target alone when a tag is absent, so files without a resolution are
    // taken as 300 dpi.
    float xres = 300, yres = 300;
    TIFFGetField(t, TIFFTAG_IMAGEWIDTH, &w);
    TIFFGetField(t, TIFFTAG_IMAGELENGTH, &h);
    TIFFGetField(t, TIFFTAG_PHOTOMETRIC, &photometric);
    TIFFGetField(t, TIFFTAG_XRESOLUTION, &xres);
    TIFFGetField(t, TIFFTAG_YRESOLUTION, &yres);
    Pixr* r = nullptr;
    // Resolutions are passed in 16.16 fixed point: 300 becomes 19660800, the same as 300 << 16 in
    // the test below.
    pixrCreateSimple(ipw, int32_t(w), int32_t(h), 1, int32_t(xres * 65536), int32_t(yres * 65536),
                     32, &r);
    std::vector<unsigned char> row(TIFFScanlineSize(t));
    for (uint32_t y = 0; y < h; ++y) {
        if (TIFFReadScanline(t, row.data(), y) < 0) break;
        for (uint32_t x = 0; x < w; ++x) {
            // TIFF rows are read here from the highest bit of each byte: x = 10 is byte 1, shifted
            // right by 5.
            bool bit = (row[x / 8] >> (7 - x % 8)) & 1;
            // Set bits in the raster mean black. With min-is-white a 1 is already black; otherwise
            // the bit is inverted.
            if (photometric == PHOTOMETRIC_MINISWHITE ? bit : !bit) set_bit(r, int(x), int(y));
        }
    }
    TIFFClose(t);
    return r;
}

struct BlankCase {
    const char* what;
    Pixr* page;
    int32_t blank;
};

TEST(SioBlankPage, CorpusPagesAndGeneratedPages) {
    State st;
    testsupport::IpwState ipw;
    std::vector<BlankCase> cases;
    const fs::path corpus = testsupport::corpus_dir();
    IMGF_REQUIRE_CORPUS();
    for (const char* name : {"feyn.tif", "pageseg1.tif", "witten.tif", "scots-frag.tif"}) {
        Pixr* p = corpus_page(ipw.st, corpus / name);
        ASSERT_NE(p, nullptr) << name;
        cases.push_back({name, p, 0});
    }
    // A page of 8.5 by 11 inches at 300 dpi, where the 0.3 inch margin is 90 pixels.
    const int w = 2550, h = 3300, dpi = 300 << 16;
    Pixr* edges = nullptr;
    pixrCreateSimple(ipw.st, w, h, 1, dpi, dpi, 32, &edges);
    for (int y = 0; y < h; ++y)
        // Dark scanner edges inside the 0.3 inch margin, fewer than the 2 % that is never blank.
        for (int x = 0; x < 20; ++x) {
            // Twenty columns on each side are 40 of 2550, about 1.6 per cent of the page.
            set_bit(edges, x, y);
            set_bit(edges, w - 1 - x, y);
        }
    cases.push_back({"dark edges", edges, 1});
    Pixr* noise = nullptr;
    pixrCreateSimple(ipw.st, w, h, 1, dpi, dpi, 32, &noise);
    // Spreads 400 pixels over x from 100 to 2399 and y from 100 to 3199, clear of the 90-pixel
    // margin, so they must be passed over as noise and not as margin. As 37 and 2300 share no
    // factor, no two of them fall in the same column.
    for (int i = 0; i < 400; ++i) set_bit(noise, 100 + (i * 37) % 2300, 100 + (i * 101) % 3100);
    cases.push_back({"lone noise pixels", noise, 1});

    FakeFormat f;
    SioSource* src = nullptr;
    ASSERT_EQ(InitSioSourceWith(st.s, "in.tif", 1, 1, &fake_ops, &f, &src), 0);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // One source serves every case: the fake reads these pointers when called, so they are
        // changed before the next page is opened.
        f.raster = f.binary = c.page;
        SioPage* page = nullptr;
        ASSERT_EQ(InitSioPage(src, 1, &page), 0);
        int32_t blank = -1;
        EXPECT_EQ(SioTestBlankPage(page, &blank), 0);
        EXPECT_EQ(blank, c.blank);
        EXPECT_EQ(SioTestBlankPage(page, nullptr), 2);
        // The page goes before its raster, since it may still refer to it. The pointer is copied
        // below because the case is const and pixrDestroy takes its address.
        ReleaseSioPage(&page);
        Pixr* p = c.page;
        pixrDestroy(ipw.st, &p);
    }
    CloseSioFile(&src);
}

}  // namespace
