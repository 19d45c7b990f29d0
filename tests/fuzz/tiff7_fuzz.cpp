// Fuzzes the TIFF IFD toolkit: the first byte picks the I/O back end (bit 0: the engine's
// handle streams, else C run-time descriptors), the rest is a TIFF file in a memory file.
// The tree is read, then every entry's value, the GP IFD, and the strips and tiles of every
// directory reached. Nothing may crash, loop or allocate more than the file can hold.
// Seeds: make_tiff7_seeds.py.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "qeng_tiff7.h"
#include "qeng_tiffql.h"

#include "fuzz_reach.h"

namespace {

int budget;

void visit(TIFF7File* f, TIFF7Ifd* chain, int depth) {
    for (TIFF7Ifd* ifd = chain; ifd != nullptr; ifd = ifd->next) {
        if (--budget < 0 || depth > TIFF7_MAX_DEPTH + 1) __builtin_trap();
        for (const TIFF7IfdEntry* e = ifd->list.first; e != nullptr; e = e->next) std::free(TIFF7ReadIfdEntryValue(f, e));
        if (TIFF7StripReader* r = TIFF7StartReadStripData(f, ifd, ifd->offset & 1)) {
            std::uint8_t* buf = nullptr;
            std::uint32_t n = 0, rows = 0;
            for (std::uint32_t i = 0; i <= r->stripCount; ++i) {
                buf = nullptr;
                if (TIFF7ReadNextStripData(r, &buf, 0, &n, &rows) != 0) break;
            }
            TIFF7EndReadStripData(r);
        }
        std::uint32_t w = 0, l = 0;
        if (TIFF7GetImageSize(f, ifd, &w, &l) == 0) {
            if (TIFF7TileReader* t = TIFF7StartReadTileData(f, ifd, w, l)) {
                std::uint8_t* buf = nullptr;
                std::uint32_t n = 0;
                for (std::uint32_t i = 0; i < t->tileCount && TIFF7ReadNextTileData(t, &buf, &n) == 0; ++i) {
                }
                TIFF7EndReadTileData(t);
            }
        }
        for (std::int32_t s = 0; s < ifd->subIfdCount; ++s) visit(f, ifd->subIfds[s], depth + 1);
        visit(f, ifd->hints, depth + 1);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1 || size > (1u << 18)) return 0;
    const int fd = memfd_create("tiff7_fuzz", 0);
    if (fd < 0) return 0;
    if (size > 1 && write(fd, data + 1, size - 1) != ssize_t(size - 1)) {
        close(fd);
        return 0;
    }
    lseek(fd, 0, SEEK_SET);
    TIFF7File* f = nullptr;
    TIFFFileIO crt{};
    if (data[0] & 1) {
        if (__Open2ReadTIFQL(nullptr, fd, &f) != 1) f = nullptr;
    } else {
        InitDefaultIO(&crt);
        f = TIFF7OpenFID(fd, "r", &crt);
        if (f != nullptr) TIFF7Read(f);
    }
    if (f != nullptr) {
        fuzzreach::mark();
        budget = TIFF7_MAX_IFDS;
        visit(f, f->firstIfd, 0);
        TIFF7GPIfd* gp = nullptr;
        if (TIFF7ReadGPIFD(f, &gp) == 0) TIFF7DestroyGPIfd(gp);
        if (data[0] & 1) __CloseTIFQL(f);
        else TIFF7Close(f);  // closes fd through the table
        if (data[0] & 1) close(fd);
    } else {
        close(fd);
    }
    return 0;
}
