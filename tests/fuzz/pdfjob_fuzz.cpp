// Fuzzes the PDF job writer (writepdf with "xmljob:"). The input is the job file; every
// "@" in it is replaced by a scratch folder holding small internal image files made at the
// first call (g.int grey 8 x 4, b.int bilevel 16 x 4, c.int sRGB 4 x 4, k.int CMYK 4 x 4,
// cut.int a grey file cut short) and p.icc, a profile. Inputs above 16 KiB are skipped so
// that a job names at most a few thousand pages. Every job must end, its document written.
// Seeds: seeds/pdfjob (job files like those of tests/imgforge/io/pdfjob_test.cpp).
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "qeng_argv.h"
#include "qeng_color.h"
#include "qeng_colorenc.h"
#include "qeng_engine.h"
#include "qeng_hdrmgr.h"
#include "qeng_library.h"
#include "qeng_state.h"

#include "fuzz_engine.h"
#include "fuzz_reach.h"

namespace {

QEngWord w(const void* p) { return reinterpret_cast<QEngWord>(p); }

bool write_int(const std::string& path, unsigned bits, unsigned parts, unsigned width, unsigned height,
               int colour, long keep) {
    QEngGenericHeader h{};
    auto* hs = reinterpret_cast<QEngHeaderStruct*>(&h);
    QEngInitGenericHeader(hs);
    h.type = QENG_HDR_TYPE_INTERNAL;
    h.imageParts = parts;
    for (unsigned i = 0; i < parts; ++i) h.bitsPerSample[i] = bits;
    h.dimCount = 2;
    h.dims[0] = width;
    h.dims[1] = height;
    h.interleave = parts > 1 ? QENG_INTERLEAVE_PIXEL : QENG_INTERLEAVE_SCANLINE;
    h.photometry = colour;
    if (QEngHeaderFillInBytes(hs) < 0) return false;
    std::vector<unsigned char> data(std::size_t(h.bytesPerLine[0]) * height);
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<unsigned char>(i * 29 + 7);
    QEngHeaderStruct* list[2] = {hs, nullptr};
    QEngWord argv[] = {w("filename:s"), w(path.c_str()), 0, w("input:h"), w(list), 0, QENG_ARGV_END};
    QEngState* st = nullptr;
    bool ok = QEngCallInitByName("writeint", argv, &st) == 1 &&
              QEngProcessSI(st, data.data(), int(data.size()), int(height)) == 1;
    if (st != nullptr) ok = QEngCallEnd(st) == 1 && ok;
    if (ok && keep >= 0) std::filesystem::resize_file(path, std::uintmax_t(keep));
    return ok;
}

std::string make_folder() {
    char tmpl[] = "/tmp/pdfjob_fuzz_XXXXXX";
    const char* made = mkdtemp(tmpl);
    if (made == nullptr) return {};
    const std::string f = made;
    const unsigned char* icc = nullptr;
    int icc_len = 0;
    if (!write_int(f + "/g.int", 8, 1, 8, 4, QENG_COLOR_GRAY_LINEAR, -1) ||
        !write_int(f + "/b.int", 1, 1, 16, 4, QENG_COLOR_GRAY_LINEAR, -1) ||
        !write_int(f + "/c.int", 8, 3, 4, 4, QENG_COLOR_SRGB, -1) ||
        !write_int(f + "/k.int", 8, 4, 4, 4, QENG_COLOR_CMYK_LINEAR, -1) ||
        !write_int(f + "/cut.int", 8, 1, 8, 4, QENG_COLOR_GRAY_LINEAR, 200) ||
        QEngColorGetICCProfile(QENG_COLOR_SRGB, &icc, &icc_len) != 1)
        return {};
    if (FILE* p = std::fopen((f + "/p.icc").c_str(), "wb")) {
        std::fwrite(icc, 1, std::size_t(icc_len), p);
        std::fclose(p);
    }
    return f;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > (1u << 14)) return 0;
    if (!fuzzengine::ready()) return 0;
    static const std::string folder = make_folder();
    if (folder.empty()) return 0;
    std::string job;
    for (std::size_t i = 0; i < size; ++i) {
        if (data[i] == '@')
            job += folder;
        else
            job += char(data[i]);
    }
    const std::string job_file = folder + "/job.xml", pdf = folder + "/out.pdf";
    if (FILE* f = std::fopen(job_file.c_str(), "wb")) {
        std::fwrite(job.data(), 1, job.size(), f);
        std::fclose(f);
    } else {
        return 0;
    }
    QEngWord argv[] = {w("filename:s"), w(pdf.c_str()), 0, w("xmljob:s"), w(job_file.c_str()), 0,
                       QENG_ARGV_END};
    QEngState* st = nullptr;
    const int r = QEngCallInitByName("writepdf", argv, &st);
    if (r == 1) fuzzreach::mark();
    if (r == 1 && QEngCallProcess(st) != 1) __builtin_trap();
    if (st != nullptr) QEngCallEnd(st);
    return 0;
}
