// The main job: turns a scan into a PDF, one page per page of the scan, each page the size
// of its scanned page. The scan is read by the smart reader ("readimage", linear photo
// type), so any file the readers take will do; bilevel pages are CCITT Group 4 coded,
// 8-bit ones Flate coded. Usage:
//
//   scan2pdf SCAN OUT.pdf
//
// Prints the pages, the PDF's bytes, the seconds taken and the PDF's path, one per line
// ("pages 1", "bytes 52100", "seconds 0.084", "pdf build/out/feyn.pdf"). Exit status 0 on
// success, 1 on a failure (the reason on standard error).
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "qeng.h"
#include "qeng_pdf.h"
#include "qeng_pdffile.h"

namespace {

struct Engine {
    bool ok = QEngineInit() == 1;
    ~Engine() { QEngineAbsoluteEnd(); }
};

// An operation's state, ended when it goes.
class Op {
public:
    Op() = default;
    Op(const Op&) = delete;
    Op& operator=(const Op&) = delete;
    ~Op() { end(); }
    bool start(const char* name, std::vector<QEngWord> argv) {
        argv.push_back(QENG_ARGV_END);
        const int rc = QEngCallInitByName(name, argv.data(), &st_);
        if (rc != 1) {
            const char* m = st_ != nullptr ? QEngGetErrorMsg(st_) : nullptr;
            why_ = std::string(name) + ": " + (m != nullptr ? m : "cannot start");
            return false;
        }
        return true;
    }
    // The end's result: 1 when the operation finished its work.
    int end() {
        QEngState* st = st_;
        st_ = nullptr;
        return st != nullptr ? QEngCallEnd(st) : 1;
    }
    QEngState* state() const { return st_; }
    const std::string& why() const { return why_; }
    std::string message(const char* name) const {
        const char* m = QEngGetErrorMsg(st_);
        return std::string(name) + ": " + (m != nullptr ? m : "failed");
    }

private:
    QEngState* st_ = nullptr;
    std::string why_;
};

QEngWord w(const void* p) { return reinterpret_cast<QEngWord>(p); }

// Pixels per inch of a reader's header: "Origin" "resolution", "aspect" and "units";
// 300 when the scan does not say.
void scan_resolution(QEngHeaderStruct* h, double& x, double& y) {
    x = y = 300;
    double res = 0, aspect = 0;
    int n = 1;
    if (QEHdrGetHeaderDoubles(h->rest, "Origin", "resolution", &res, &n) != 1 || n < 1 || !(res > 0))
        return;
    x = y = res;
    n = 1;
    if (QEHdrGetHeaderDoubles(h->rest, "Origin", "aspect", &aspect, &n) == 1 && n >= 1 && aspect > 0)
        y = res / aspect;
    const char* units = QEHdrGetHeaderParam(h->rest, "Origin", "units");
    if (units != nullptr && std::strcmp(units, "cm") == 0) {
        x *= 2.54;
        y *= 2.54;
    }
}

// Writes page `page` (from 1) of the scan into the PDF, appending for pages after the
// first. Sets pages to the scan's page count when it tells it.
bool convert_page(const char* scan, const char* pdf, int page, int& pages) {
    Op reader;
    std::vector<QEngWord> rargs = {w("filename:s"), w(scan), 0, w("phototype:s"), w("linear"), 0};
    if (page > 1) rargs.insert(rargs.end(), {w("dirnum:i"), w(&page), 0});
    if (!reader.start("readimage", rargs)) {
        std::fprintf(stderr, "scan2pdf: %s: %s\n", scan, reader.why().c_str());
        return false;
    }
    QEngHeaderStruct** headers = reader.state()->outHeaders;
    if (headers == nullptr || headers[0] == nullptr) {
        std::fprintf(stderr, "scan2pdf: %s: the reader gave no image header\n", scan);
        return false;
    }
    QEngHeaderStruct* h = headers[0];
    int counts[2] = {0, 0};
    int n = 2;
    if (QEHdrGetHeaderInts(h->rest, "Origin", "page", counts, &n) == 1 && n == 2 && counts[1] > 0)
        pages = counts[1];

    double xres = 300, yres = 300;
    scan_resolution(h, xres, yres);
    // The page is the scan's size, rounded up to whole points so no pixel is cut off.
    double media[2] = {std::ceil(h->dims[0] / xres * 72 - 1e-6) / 72,
                       std::ceil(h->dims[1] / yres * 72 - 1e-6) / 72};
    double res[2] = {xres, yres};
    std::vector<QEngWord> wargs = {w("filename:s"), w(pdf), 0,
                                   w("input:h"), w(headers), 0,
                                   w("aresolution:ff"), w(&res[0]), w(&res[1]), 0,
                                   w("mediasize:ff"), w(&media[0]), w(&media[1]), 0,
                                   w("units:s"), w("inch"), 0};
    const bool bilevel = h->bitsPerSample[0] == 1 && h->imageParts + h->maskParts == 1;
    static int group4 = 4;
    if (bilevel) wargs.insert(wargs.end(), {w("ccitt:i"), w(&group4), 0});
    else if (h->bitsPerSample[0] == 8) wargs.insert(wargs.end(), {w("flate:"), 0});
    if (page > 1) wargs.insert(wargs.end(), {w("append:"), 0});
    Op writer;
    if (!writer.start("writepdf", wargs)) {
        std::fprintf(stderr, "scan2pdf: %s: %s\n", pdf, writer.why().c_str());
        return false;
    }
    for (;;) {
        if (QEngCallProcess(reader.state()) != 1) {
            std::fprintf(stderr, "scan2pdf: %s: %s\n", scan, reader.message("readimage").c_str());
            return false;
        }
        const QEngChunk chunk = *reader.state()->outChunks[0];
        *writer.state()->inChunks[0] = chunk;
        if (QEngCallProcess(writer.state()) != 1) {
            std::fprintf(stderr, "scan2pdf: %s: %s\n", pdf, writer.message("writepdf").c_str());
            return false;
        }
        if (chunk.flags & QENG_CHUNK_LAST) break;
    }
    if (writer.end() != 1) {
        std::fprintf(stderr, "scan2pdf: %s: the PDF could not be written completely\n", pdf);
        return false;
    }
    return reader.end() == 1;
}

// The page count of the written file, as the PDF library reads it back; -1 when it
// cannot be read.
int count_pages(const char* pdf) {
    PDFDocument* doc = PDFOpenFilename(pdf, 'r');
    if (doc == nullptr) return -1;
    int count = -1;
    PDFObject* root = PDFLoadObject(doc, doc->catalog);
    PDFObject* pages = root != nullptr ? PDFGetDictEntry(doc, root, "Pages") : nullptr;
    PDFObject* n = pages != nullptr ? PDFGetDictEntry(doc, pages, "Count") : nullptr;
    if (n != nullptr && n->type == PDF_OBJ_INTEGER) count = n->u.integer;
    PDFCloseFile(doc);
    return count;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: scan2pdf SCAN OUT.pdf\n");
        return 1;
    }
    const char* scan = argv[1];
    const char* pdf = argv[2];
    Engine engine;
    if (!engine.ok) {
        std::fprintf(stderr, "scan2pdf: the engine does not start\n");
        return 1;
    }
    const auto start = std::chrono::steady_clock::now();
    int pages = 1;
    for (int page = 1; page <= pages; ++page)
        if (!convert_page(scan, pdf, page, pages)) return 1;
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const int written = count_pages(pdf);
    std::FILE* f = std::fopen(pdf, "rb");
    long bytes = -1;
    if (f != nullptr && std::fseek(f, 0, SEEK_END) == 0) bytes = std::ftell(f);
    if (f != nullptr) std::fclose(f);
    if (written < 1 || bytes <= 0) {
        std::fprintf(stderr, "scan2pdf: %s cannot be read back\n", pdf);
        return 1;
    }
    std::printf("pages %d\nbytes %ld\nseconds %.3f\npdf %s\n", written, bytes, seconds, pdf);
    return 0;
}
