// The PDF files of pdf_images.py, made once per test program into a folder that lives
// until the program ends.
#pragma once

#include <memory>
#include <string>

#include "testsupport.h"

namespace iotest {

struct PdfFiles {
    testsupport::TempDir dir;
    bool made = false;
    std::string at(const std::string& name) const { return (dir / name).string(); }
};

// The judges the files need and their maker; null when a judge is missing or the maker
// failed (the caller fails its test).
inline const PdfFiles* pdf_files() {
    static const std::unique_ptr<PdfFiles> files = [] {
        auto f = std::make_unique<PdfFiles>();
        for (const char* tool : {"img2pdf", "pdfimages", "djpeg", "convert", "qpdf"})
            if (!testsupport::have_tool(tool)) return f;
        f->made = testsupport::run(testsupport::python() + " " +
                                   (testsupport::source_dir() / "tests/imgforge/io/pdf_images.py").string() +
                                   " make " + f->dir.path().string()) == 0;
        return f;
    }();
    return files->made ? files.get() : nullptr;
}

}  // namespace iotest
