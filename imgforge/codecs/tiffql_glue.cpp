// The layered TIFF glue (qeng_tiffql.h): the TIFF IFD toolkit's two I/O back ends, opening
// and closing layered files, the Global Parameters record, and ImageInfo with its header
// structure.
//
// Both back ends keep classic TIFF's 32-bit positions: a seek or write that would pass
// 2^32 - 1 fails rather than wrap, and a seek that lands anywhere but where it was asked
// fails too, so no offset is patched at a wrong place.
#include "qeng_tiffql.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

#include "codecs/tiffql_photometric.h"
#include "core/memory.h"
#include "qeng_colormap.h"
#include "qeng_compdata.h"
#include "qeng_hdr.h"
#include "qeng_io.h"
#include "qeng_layout.h"
#include "qeng_memory.h"

namespace imgforge::tiffql {
namespace {

// Connects the TIFF toolkit to the engine. An open call makes a TIFFFileIO table of callbacks,
// lends it to the toolkit, and hands it over with the file once the directories have been read;
// __CloseTIFQL later frees both. Pages are described by ImageInfo records that start out zeroed,
// are filled by the initializers, and are released by __FreeImageInfo or, as chains, by
// __FreeIIList. __CreateHdrStructFromII turns such a record into an engine header. The callbacks
// return 0 or -1, while most of the exported functions that return a status give 1 or -1.
constexpr std::int64_t max_position = 0xffffffffLL;

// Gives the -1 that callers pass straight on, so that a failed check can report and return in one
// statement.
int invalid(const char* text) {
    std::fputs(text, stderr);
    return -1;
}

// ---- C run-time descriptors ----

int crt_open(TIFFFileIO* io, const char* path, const char* mode) {
    int flags = 0;
    // Only the first letter of mode counts. Mode 'a' does not set O_APPEND, so a write lands where
    // the last seek put it, and bytes already in the file can be patched.
    switch (mode != nullptr ? mode[0] : '\0') {
    case 'a': flags = O_RDWR | O_CREAT; break;
    case 'b': flags = O_RDWR | O_CREAT | O_TRUNC; break;
    case 'r': flags = O_RDONLY; break;
    case 'w': flags = O_WRONLY | O_CREAT | O_TRUNC; break;
    default: return invalid("File open error: unrecognized mode\n");
    }
    // A new file is readable and writable by its owner only, and the descriptor is not inherited
    // by programs started through exec.
    const int fd = path != nullptr ? ::open(path, flags | O_CLOEXEC, 0600) : -1;
    if (fd < 0) {
        TIFF7Debug("Can't open file %s", path != nullptr ? path : "");
        return -1;
    }
    io->handle = fd;
    return 0;
}

// Turns every origin into an absolute position first, so one range check covers them all. An
// origin other than 1 or 2 counts from the start of the file.
int crt_seek(TIFFFileIO* io, std::int64_t offset, int origin, std::uint32_t* pos) {
    if (io->handle < 0) return invalid("Invalid file handle");
    const int whence = origin == 1 ? SEEK_CUR : origin == 2 ? SEEK_END : SEEK_SET;
    const off_t here = ::lseek(io->handle, 0, SEEK_CUR);
    // Finding the end moves the file position, which is why the refusal below puts it back to
    // here.
    const off_t end = whence == SEEK_END ? ::lseek(io->handle, 0, SEEK_END) : 0;
    const std::int64_t base = whence == SEEK_SET ? 0 : whence == SEEK_CUR ? here : end;
    // For a file of 1000 bytes, offset -8 from the end gives 992.
    const std::int64_t want = base + offset;
    if (here < 0 || end < 0 || want < 0 || want > max_position) {
        if (here >= 0) ::lseek(io->handle, here, SEEK_SET);
        return invalid("tiff_file_seek: null *pos\n");
    }
    const off_t got = ::lseek(io->handle, off_t(want), SEEK_SET);
    if (got != off_t(want)) {
        std::fputs("File seek error\n", stderr);
        return -1;
    }
    // pos is optional here, unlike in crt_tell. The range check on want makes the narrowing to 32
    // bits lossless.
    if (pos != nullptr) *pos = std::uint32_t(got);
    return 0;
}

int crt_tell(TIFFFileIO* io, std::uint32_t* pos) {
    if (io->handle < 0) return invalid("invalid file handle");
    const off_t at = ::lseek(io->handle, 0, SEEK_CUR);
    // A write may end exactly at 2^32, and the position after it no longer fits in pos, so asking
    // for it fails.
    if (at < 0 || at > max_position || pos == nullptr) return invalid("tiff_file_tell: null *pos\n");
    *pos = std::uint32_t(at);
    return 0;
}

// A short read still returns 0. The caller has to compare the count it gets back with the one it
// asked for.
int crt_read(TIFFFileIO* io, void* buffer, std::int32_t* count) {
    if (io->handle < 0) return invalid("Invalid file handle");
    if (count == nullptr || *count < 0) return -1;
    std::int32_t got = 0;
    // read may deliver less than requested, so it is repeated until the request is met or it
    // returns zero or an error.
    while (got < *count) {
        const ssize_t n = ::read(io->handle, static_cast<char*>(buffer) + got, std::size_t(*count - got));
        if (n <= 0) break;
        got += std::int32_t(n);
    }
    if (got < *count) TIFF7Debug("Need %d bytes, only got %d bytes\n", int(*count), int(got));
    *count = got;
    return 0;
}

int crt_write(TIFFFileIO* io, const void* buffer, std::int32_t count) {
    if (io->handle < 0) return invalid("Invalid file handle");
    const off_t at = ::lseek(io->handle, 0, SEEK_CUR);
    // The limit is on the last byte written, hence the + 1: at position 0xfffffff0, 16 bytes fit
    // exactly and 17 are refused.
    if (count < 0 || at < 0 || std::int64_t(at) + count > max_position + 1) return -1;
    std::int32_t done = 0;
    while (done < count) {
        const ssize_t n = ::write(io->handle, static_cast<const char*>(buffer) + done, std::size_t(count - done));
        // A write without progress counts as a failure, which also keeps the loop from running
        // forever. Bytes written before it stay in the file.
        if (n <= 0) return -1;
        done += std::int32_t(n);
    }
    return 0;
}

int crt_close(TIFFFileIO* io) {
    if (io->handle >= 0) ::close(io->handle);
    // The handle is reset so that a second close does nothing and later calls see a closed table.
    io->handle = -1;
    return 0;
}

// ---- the engine's handle streams ----

QEngIO* stream_of(TIFFFileIO* io) {
    // A table that holds a descriptor but no stream gets one at its first use. After win_open the
    // stream is already set, so its marker handle 0 is never wrapped as a descriptor.
    if (io->stream == nullptr && io->handle >= 0) io->stream = QEngIO_HANDLE(io->handle);
    return static_cast<QEngIO*>(io->stream);
}

int win_open(TIFFFileIO* io, const char* path, const char* mode) {
    const char m = mode != nullptr ? mode[0] : '\0';
    QEngIO* s = nullptr;
    switch (m) {
    case 'r': s = QEngIO_FileName(path, "r"); break;
    case 'w': s = QEngIO_FileName(path, "w"); break;
    case 'b': s = QEngIO_FileName(path, "w+"); break;  // an older file's bytes must not stay
    // r+ keeps the contents of an existing file, which appending needs; w+ creates the file when
    // r+ cannot open it.
    case 'a':
        s = QEngIO_FileName(path, "r+");
        if (s == nullptr) s = QEngIO_FileName(path, "w+");
        break;
    default: return -1;
    }
    if (s == nullptr) {
        TIFF7Debug("Can't open file %s", path != nullptr ? path : "");
        return -1;
    }
    io->stream = s;
    // The stream owns its descriptor; the handle only marks the table open.
    io->handle = 0;
    return 0;
}

// Works like crt_seek: the base is asked from the stream, the target is worked out in 64 bits and
// checked, and the final seek is absolute.
int win_seek(TIFFFileIO* io, std::int64_t offset, int origin, std::uint32_t* pos) {
    QEngIO* s = io->handle >= 0 ? stream_of(io) : nullptr;
    if (s == nullptr) return invalid("Invalid file handle");
    const int o = origin == 1 ? QENG_SEEK_CUR : origin == 2 ? QENG_SEEK_END : QENG_SEEK_SET;
    std::int64_t want = offset;
    if (o != QENG_SEEK_SET) {
        const intptr_t base = s->seek(s, 0, o);
        if (base < 0) return invalid("tiff_file_seek: null *pos\n");
        want = std::int64_t(base) + offset;
    }
    if (want < 0 || want > max_position) return invalid("tiff_file_seek: null *pos\n");
    const intptr_t got = s->seek(s, intptr_t(want), QENG_SEEK_SET);
    if (got != intptr_t(want)) {
        std::fputs("File seek error\n", stderr);
        return -1;
    }
    if (pos != nullptr) *pos = std::uint32_t(got);
    return 0;
}

int win_tell(TIFFFileIO* io, std::uint32_t* pos) {
    QEngIO* s = io->handle >= 0 ? stream_of(io) : nullptr;
    if (s == nullptr) return invalid("invalid file handle");
    const intptr_t at = s->seek(s, 0, QENG_SEEK_CUR);
    if (at < 0 || at > max_position || pos == nullptr) return invalid("tiff_file_tell: null *pos\n");
    *pos = std::uint32_t(at);
    return 0;
}

// Follows the contract of crt_read: too few bytes are reported through count, not as an error.
int win_read(TIFFFileIO* io, void* buffer, std::int32_t* count) {
    QEngIO* s = io->handle >= 0 ? stream_of(io) : nullptr;
    if (s == nullptr) return invalid(" tiff_win_file_read: Invalid file handle\n");
    if (count == nullptr || *count < 0) return -1;
    const int got = QEngIOReadBytes(s, buffer, *count);
    if (got < *count) TIFF7Debug("Need %d bytes, only got %d bytes\n", int(*count), got);
    *count = got;
    return 0;
}

int win_write(TIFFFileIO* io, const void* buffer, std::int32_t count) {
    QEngIO* s = io->handle >= 0 ? stream_of(io) : nullptr;
    if (s == nullptr) return invalid("Invalid file handle");
    const intptr_t at = s->seek(s, 0, QENG_SEEK_CUR);
    // The same bound as in crt_write, so both back ends refuse a write at the same point.
    if (count < 0 || at < 0 || std::int64_t(at) + count > max_position + 1) return -1;
    return QEngIOWriteBytes(s, buffer, count) == count ? 0 : -1;
}

// May be called on a table that was never opened or is already closed; it then just sets the
// handle to -1.
int win_close(TIFFFileIO* io) {
    if (io->stream != nullptr) {
        auto* s = static_cast<QEngIO*>(io->stream);
        s->close(s);
        io->stream = nullptr;
    }
    io->handle = -1;
    return 0;
}

// Releases the memory of the table only. A stream still open in it has to be closed first, through
// win_close or TIFF7Close.
struct IoFree {
    void operator()(TIFFFileIO* io) const noexcept { qeng_internal_free(io); }
};
using IoPtr = std::unique_ptr<TIFFFileIO, IoFree>;

IoPtr new_table() {
    IoPtr io{static_cast<TIFFFileIO*>(qeng_internal_calloc(1, sizeof(TIFFFileIO)))};
    if (io) {
        InitDefaultWinIO(io.get());
        // The callbacks take any handle of 0 or more as open, so the zero left by calloc would
        // make a fresh table look open.
        io->handle = -1;
    }
    return io;
}

// Covers the same eleven texts that band_copy in the banding code duplicates. A text added to
// ImageInfo has to be added in both places, or it is leaked or freed twice.
void free_texts(ImageInfo* ii) {
    for (char** t : {&ii->iccName, &ii->docName, &ii->description, &ii->dateTime, &ii->artist, &ii->copyright,
                     &ii->hints, &ii->host, &ii->make, &ii->model, &ii->target}) {
        qeng_internal_free(*t);
        *t = nullptr;
    }
}

}  // namespace
}  // namespace imgforge::tiffql

using namespace imgforge;
using namespace imgforge::tiffql;

extern "C" {

// Sets only the six callbacks. Handle, stream and byte order keep what the caller put there, so a
// table from raw memory needs those set as well.
IMGFORGE_API int InitDefaultIO(TIFFFileIO* io) {
    if (io == nullptr) return -1;
    io->open = crt_open;
    io->seek = crt_seek;
    io->tell = crt_tell;
    io->read = crt_read;
    io->write = crt_write;
    io->close = crt_close;
    return 0;
}

// The set that new_table installs, and so the one behind both open functions below.
IMGFORGE_API int InitDefaultWinIO(TIFFFileIO* io) {
    if (io == nullptr) return -1;
    io->open = win_open;
    io->seek = win_seek;
    io->tell = win_tell;
    io->read = win_read;
    io->write = win_write;
    io->close = win_close;
    return 0;
}

IMGFORGE_API int __Open2ReadTIFQL(const char* path, int handle, TIFF7File** file) {
    // A handle of -1 stands for none. When both are given, path wins and handle is not used.
    if (path == nullptr && handle == -1) return invalid("ERROR: No filename for TIFF-FX open\n");
    if (file == nullptr) return invalid("ERROR: No pointer to TIFF Handle\n");
    *file = nullptr;
    // io owns the table until release, so the early returns below free it without further code.
    IoPtr io = new_table();
    if (!io) return invalid("ERROR: Can't allocate TIFFFileIO struct\n");
    TIFF7File* f = path != nullptr ? TIFF7Open(path, "r", io.get()) : TIFF7OpenFID(handle, "r", io.get());
    if (f == nullptr) {
        if (path != nullptr) std::fprintf(stderr, "ERROR: Unable to open or invalid TIFF file: %s", path);
        else std::fprintf(stderr, "ERROR: Unable to open or invalid TIFF file descriptor: %d.\n", handle);
        // A caller's handle stays open: only the stream record made over it is freed.
        win_close(io.get());
        return -1;
    }
    if (TIFF7Read(f) != 0) {
        // The file is closed while its table still exists; the table itself is freed when io goes
        // out of scope.
        TIFF7Close(f);
        std::fprintf(stderr, "ERROR:Unable to open or invalid TIFF file: %s", path != nullptr ? path : "");
        return -1;
    }
    io.release();  // the file's table from here on, freed by __CloseTIFQL
    *file = f;
    return 1;
}

IMGFORGE_API int __Open2WriteTIFQL(const char* path, TIFF7File** file, int byteOrder, int append) {
    if (path == nullptr || file == nullptr) return -1;
    *file = nullptr;
    IoPtr io = new_table();
    if (!io) return -1;
    // Set before TIFF7Open, so the choice is already in the table when the toolkit first sees it.
    io->byteOrder = byteOrder;
    TIFF7File* f = TIFF7Open(path, append ? "a" : "b", io.get());
    if (f == nullptr) return -1;
    // Only an append has directories to load; mode "b" starts from an emptied file.
    if (append && TIFF7Read(f) != 0) {
        TIFF7Close(f);
        std::fprintf(stderr, "ERROR:Unable to open or invalid TIFF file: %s", path);
        return -1;
    }
    io.release();
    *file = f;
    return 1;
}

IMGFORGE_API int __CloseTIFQL(TIFF7File* file) {
    if (file == nullptr) return -1;
    // Taken out first, because file must not be read after TIFF7Close. The table goes last, as
    // closing may still call through it.
    TIFFFileIO* io = file->io;
    TIFF7Close(file);
    qeng_internal_free(io);
    return 1;
}

// Copies the wanted tags out of a temporary directory, which is destroyed on both ways out after
// it was read. The record returned belongs to the caller.
IMGFORGE_API int __ParseGPIFD(GPIfdInfo** info, TIFF7File* file) {
    if (file == nullptr) return invalid("ERROR: Invalid TIFF-FX handle\n");
    if (info == nullptr) return invalid("ERROR: No Global Parameters IFD to return\n");
    *info = nullptr;
    TIFF7GPIfd* gp = nullptr;
    if (TIFF7ReadGPIFD(file, &gp) != 0) return -1;
    auto* g = static_cast<GPIfdInfo*>(qeng_internal_calloc(1, sizeof(GPIfdInfo)));
    if (g == nullptr) {
        TIFF7DestroyGPIfd(gp);
        return invalid("Unable to allocate GPIFD structure\n");
    }
    std::uint32_t v = 0;
    // A lookup that does not return 0 is no error: the matching has flag stays 0, and that is how
    // a caller tells an absent tag from a zero value.
    if (TIFF7GetLongValueByTag(file, gp, 401, &v) == 0) {
        g->hasProfileType = 1;
        g->profileType = v;
    }
    if (TIFF7GetLongValueByTag(file, gp, 403, &v) == 0) {
        g->hasCodingMethods = 1;
        g->codingMethods = v;
    }
    std::uint32_t n = 0;
    std::uint8_t* b = nullptr;
    if (TIFF7GetByteValuesByTag(file, gp, 402, &n, &b) == 0) {
        g->hasFaxProfile = n > 0;
        g->faxProfile = b[0];
        std::free(b);
    }
    if (TIFF7GetByteValuesByTag(file, gp, 404, &n, &b) == 0) {
        g->hasVersionYear = 1;
        // At most four bytes are taken. A shorter value leaves the rest zero, as the record came
        // from calloc.
        std::memcpy(g->versionYear, b, std::min<std::uint32_t>(n, 4));
        std::free(b);
    }
    if (TIFF7GetByteValuesByTag(file, gp, 405, &n, &b) == 0) {
        g->hasModeNumber = n > 0;
        g->modeNumber = b[0];
        std::free(b);
    }
    TIFF7DestroyGPIfd(gp);
    *info = g;
    return 1;
}

// The zero fill matters: null pointers and zero counts are what let __FreeImageInfo take a record
// that was only partly filled.
IMGFORGE_API ImageInfo* __AllocImageInfo(void) {
    return static_cast<ImageInfo*>(qeng_internal_calloc(1, sizeof(ImageInfo)));
}

namespace {
// On false some tables may already be attached to ii. The callers then pass ii to __FreeImageInfo,
// which frees those that exist.
bool one_strip(ImageInfo* ii, std::uint32_t bytes, int rows) {
    ii->stripCount = 1;
    ii->strips = static_cast<QEngSB**>(qeng_internal_calloc(1, sizeof(QEngSB*)));
    ii->rowCounts = static_cast<std::int32_t*>(qeng_internal_calloc(1, sizeof(std::int32_t)));
    ii->byteCounts = static_cast<std::uint32_t*>(qeng_internal_calloc(1, sizeof(std::uint32_t)));
    ii->offsets = static_cast<std::uint32_t*>(qeng_internal_calloc(1, sizeof(std::uint32_t)));
    if (ii->strips == nullptr || ii->rowCounts == nullptr || ii->byteCounts == nullptr || ii->offsets == nullptr)
        return false;
    ii->rowCounts[0] = rows;
    ii->byteCounts[0] = bytes;
    return true;
}
}  // namespace

// Describes an uncompressed 8-bit image in a single strip, without allocating pixel data. When
// values is given, it must hold one number per sample of the colour space.
IMGFORGE_API int __stdInitializeII(ImageInfo** out, int width, int height, int photometric, const double* values) {
    if (out == nullptr) return -1;
    *out = nullptr;
    ImageInfo* ii = __AllocImageInfo();
    if (ii == nullptr) return -1;
    ii->coding = QL_CODING_NONE;
    ii->width = width;
    ii->height = height;
    ii->bitsPerSample = 8;
    ii->samplesPerPixel = __GetColorSpaceSamples(photometric);
    ii->photometric = photometric;
    // Worked out in 64 bits, with negative sizes taken as 0. An RGB image of 1000 by 500 gives
    // 1500000; one of 40000 by 40000 would need 4800000000 and is stored as 0xffffffff.
    const std::uint64_t bytes = std::uint64_t(std::max(width, 0)) * std::uint64_t(std::max(height, 0)) *
                                std::uint64_t(ii->samplesPerPixel);
    if (!one_strip(ii, bytes > 0xffffffffu ? 0xffffffffu : std::uint32_t(bytes), height)) {
        __FreeImageInfo(ii);
        return -1;
    }
    ii->baseSamples = ii->samplesPerPixel;
    ii->baseSpace = photometric;
    if (values != nullptr)
        for (int i = 0; i < ii->samplesPerPixel && i < 4; ++i) ii->base[i] = values[i];
    *out = ii;
    return 1;
}

// Describes an area with a base colour and no image data: its one strip covers the full height
// with a byte count of 0, and samplesPerPixel stays 0.
IMGFORGE_API ImageInfo* __InitializeBlankII(int width, int height, int baseSpace, const double* values) {
    ImageInfo* ii = __AllocImageInfo();
    if (ii == nullptr) return nullptr;
    ii->width = width;
    ii->height = height;
    if (!one_strip(ii, 0, height)) {
        __FreeImageInfo(ii);
        return nullptr;
    }
    ii->baseSpace = baseSpace;
    ii->baseSamples = __GetColorSpaceSamples(baseSpace);
    if (values != nullptr)
        for (int i = 0; i < ii->baseSamples && i < 4; ++i) ii->base[i] = values[i];
    ii->blank = 1;
    return ii;
}

// Frees what the record owns but follows neither next nor source, so a linked record must be
// unlinked by the caller or freed through __FreeIIList.
IMGFORGE_API void __FreeImageInfo(ImageInfo* ii) {
    if (ii == nullptr) return;
    if (ii->header != nullptr && ii->header->free != nullptr) ii->header->free(ii->header);
    qeng_internal_free(ii->colormap);
    // Slots can be null here, for example after __StripsCollapse moved a strip out or in a band
    // copy that never had data.
    if (ii->strips != nullptr)
        for (std::int32_t i = 0; i < ii->stripCount; ++i) QEngSBFree(ii->strips[i]);
    qeng_internal_free(ii->strips);
    qeng_internal_free(ii->rowCounts);
    qeng_internal_free(ii->byteCounts);
    qeng_internal_free(ii->offsets);
    free_texts(ii);
    QEngSBFree(ii->data);
    // Only the array is freed. The states it points to are shared with other records and are left
    // alone.
    qeng_internal_free(ii->stripSources);
    __FreeIIList(ii->hintsImage);
    qeng_internal_free(ii);
}

IMGFORGE_API int __FreeIIList(ImageInfo* list) {
    while (list != nullptr) {
        // Read before the record is freed, since next lives inside it.
        ImageInfo* n = list->next;
        __FreeImageInfo(list);
        list = n;
    }
    return 1;
}

// Codes not listed, unknown ones included, count as one sample, so callers get a usable number and
// no error value.
IMGFORGE_API int __GetColorSpaceSamples(int photometric) {
    switch (photometric) {
    case QL_PHOTO_RGB:
    case QL_PHOTO_SEPARATED3:
    case QL_PHOTO_CIELAB:
    case QL_PHOTO_ITULAB: return 3;
    case QL_PHOTO_CMYK: return 4;
    default: return 1;
    }
}

IMGFORGE_API int __ConvertSPPhotoToFXPhoto(QEngColor color) {
    return photometric_of_colour(color, PhotometricUse::file_of_colour);
}

// The messages are only warnings; the conversion goes on and its result is returned in those cases
// too.
IMGFORGE_API QEngColor __ConvertFXPhotoToSPPhoto(int photometric) {
    if (photometric == QL_PHOTO_ITUL)
        std::fputs("ReadTifFX: The QEngine World does not currently support the ITU L colorspace.\n", stderr);
    else if (photometric == QL_PHOTO_CIEL)
        std::fputs("ReadTifFX: The QEngine World does not currently support the CIE L colorspace.\n", stderr);
    return colour_of_photometric(photometric, PhotometricUse::colour_of_file);
}

// The table is built at the first call and kept in *table, so later calls reuse it; it belongs to
// the caller. With bytes null the call only builds the table.
IMGFORGE_API int __BitReverse(unsigned char** table, unsigned char* bytes, intptr_t length) {
    if (table == nullptr) return -1;
    if (*table == nullptr) {
        auto* t = static_cast<unsigned char*>(qeng_internal_malloc(256));
        if (t == nullptr) return -1;
        // Bit b of the index becomes bit 7 - b of the entry: 0x01 maps to 0x80, and 0x0D to 0xB0.
        for (unsigned i = 0; i < 256; ++i) {
            unsigned r = 0;
            for (unsigned b = 0; b < 8; ++b)
                if (i & (1u << b)) r |= 0x80u >> b;
            t[i] = static_cast<unsigned char>(r);
        }
        *table = t;
    }
    const unsigned char* t = *table;
    for (intptr_t i = 0; bytes != nullptr && i < length; ++i) bytes[i] = t[bytes[i]];
    return 1;
}

// Checks what can be refused first, then allocates the header and adds colormap, compression and
// text fields. ii is only read, and the new header is returned to the caller, not attached to ii.
// Any failure gives null, with the partly built header released.
IMGFORGE_API QEngHeaderStruct* __CreateHdrStructFromII(ImageInfo* ii) {
    if (ii == nullptr) return nullptr;
    try {
        const QEngColor photometry = colour_of_photometric(ii->photometric, PhotometricUse::header);
        if (photometry == QENG_COLOR_BUILD_MAP && ii->bitsPerSample != 8 && ii->bitsPerSample != 4) {
            std::fputs("QEngReadTifQL: Only 8bit and 4bit colormapped images are supported.", stderr);
            return nullptr;
        }
        if (ii->photometric == QL_PHOTO_CIEL) {
            std::fputs("ReadTifQL: The QEngine World does not currently support the CIE L colorspace.\n", stderr);
            return nullptr;
        }
        if (photometry == QENG_COLOR_UNKNOWN) {
            std::fputs("ReadTifQL: Error, Unknown colorspace.\n", stderr);
            return nullptr;
        }
        int compression = QENG_COMP_UNCOMPRESSED;
        switch (ii->coding) {
        case QL_CODING_NONE: break;
        case QL_CODING_T4_1D: compression = QENG_COMP_CCITT_G3; break;
        case QL_CODING_T4_2D: compression = QENG_COMP_CCITT_G3_2D; break;
        case QL_CODING_T6: compression = QENG_COMP_CCITT_G4; break;
        case QL_CODING_JPEG: compression = QENG_COMP_JPEG; break;
        case QL_CODING_DEFLATE: compression = QENG_COMP_DEFLATE; break;
        case QL_CODING_JBIG:
        case QL_CODING_JBIG2: std::fputs("ReadTifQL: Cannot handle JBIG compression.\n", stderr); return nullptr;
        case 14: std::fputs("ReadTifQL: Cannot handle JPEG 2000 compression.\n", stderr); return nullptr;
        default: std::fputs("ReadTifQL: Unknown compression.\n", stderr); return nullptr;
        }
        const int bits = ii->bitsPerSample, samples = ii->samplesPerPixel;
        // The upper limit on samples keeps the loop that fills bitsPerSample inside its array. A
        // height of 0 is accepted, a width of 0 is not.
        if (ii->width <= 0 || ii->height < 0 || bits <= 0 || bits > 32 || samples <= 0 || samples > QENG_HDR_MAX_PARTS)
            return nullptr;
        engine_ptr<QEngGenericHeader> made{engine_calloc<QEngGenericHeader>()};
        if (!made) return nullptr;
        auto* h = reinterpret_cast<QEngHeaderStruct*>(made.get());
        QEngInitGenericHeader(h);
        h->type = QENG_HDR_TYPE_INTERNAL;
        h->dimCount = 2;
        h->dims[0] = std::uint32_t(ii->width);
        h->dims[1] = std::uint32_t(ii->height);
        h->bitsPerSample[0] = std::uint32_t(bits);
        for (int i = 1; i < samples; ++i) h->bitsPerSample[i] = std::uint32_t(bits);
        h->interleave = QENG_INTERLEAVE_PIXEL;
        // A record with a hints text is treated as a hints image, so its samples are counted as
        // extra parts and not as image parts.
        const bool hints_image = ii->hints != nullptr;
        if (hints_image) h->extraParts = std::uint32_t(samples);
        else h->imageParts = std::uint32_t(samples);
        // Pixel-interleaved rows pack every sample of a pixel together, as TIFF stores them.
        const std::uint64_t line = (std::uint64_t(bits) * std::uint64_t(samples) * std::uint64_t(ii->width) + 7) / 8;
        // Rows are rounded up to whole bytes: 1001 pixels of one 1-bit sample take (1001 + 7) / 8
        // = 126. The sum is made in 64 bits, so an oversized row is refused here and not cut off
        // by the casts below.
        if (line > 0x7fffffffu) return nullptr;
        h->bytesPerLine[0] = std::uint32_t(line);
        h->minimumChunk = std::uint32_t(line);
        // Asks for 32 rows at a time, capped at the largest signed 32-bit value.
        h->preferredChunk = std::uint32_t(std::min<std::uint64_t>(line * 32, 0x7fffffffu));
        h->photometry = photometry;
        // From here the header owns its rest: the generic free releases both.
        QEngHeaderStruct* header = reinterpret_cast<QEngHeaderStruct*>(made.release());
        // Covers each early return and exception from here on. Success clears its pointer just
        // before the return.
        struct Drop {
            QEngHeaderStruct* h;
            ~Drop() {
                if (h != nullptr) QEngGenericHeaderFree(h);
            }
        } drop{header};
        if (photometry == QENG_COLOR_BUILD_MAP) {
            QEngColormap* cm = QEngAllocColormap();
            if (cm == nullptr) return nullptr;
            // Releases cm on every way out of this block, including after it has been saved in the
            // header.
            struct CmFree {
                QEngColormap* p;
                ~CmFree() { p->free(p); }
            } cm_owner{cm};
            // bits is 4 or 8 at this point, as other depths were refused at the top, so there are
            // 16 or 256 entries.
            const int entries = 1 << bits;
            // The page's own table is passed on as three-channel FAXLAB values; without one the
            // map is filled by name.
            if (ii->colormap != nullptr) {
                if (QEngSetColormapData(cm, entries, 3, nullptr, QEngClr2Str(QENG_COLOR_FAXLAB), ii->colormap, 1) != 1)
                    return nullptr;
            } else if (QEngCreateColormapValues(cm, "884.cmap", bits) < 0) {
                return nullptr;
            }
            if (QEngSaveColormap(header, cm) != 1) return nullptr;
        }
        if (compression != QENG_COMP_UNCOMPRESSED) {
            QEngCompressionData* comp = nullptr;
            if (QEngCreateCompressionData(&comp) != 1) return nullptr;
            // JPEG colour data in TIFF are YCbCr unless the image says otherwise; the jpeg
            // operation converts them back when its parameters say so.
            const bool ycc = compression == QENG_COMP_JPEG && (samples == 3 || samples == 4) &&
                             (photometry == QENG_COLOR_RGB_LINEAR || photometry == QENG_COLOR_CMYK_LINEAR);
            const int pushed = QEngPushCompressionData(comp, compression, ycc ? "ycc_transform" : nullptr);
            // Saving is skipped when the push failed. comp is freed either way, before the result
            // is judged, so neither failure leaks it.
            const int saved = pushed == 1 ? QEngSaveCompressionData(header, comp) : 0;
            comp->free(comp);
            if (saved != 1) return nullptr;
            header->compression = compression;
        }
        // Absent texts add no field. The list returned by each call replaces header->rest, so
        // later calls and the final cleanup work on the current one.
        auto set = [&](const char* section, const char* field, const char* text) {
            if (text != nullptr) header->rest = QEHdrSetHeaderParam(header->rest, section, field, text);
        };
        char num[96];
        // One number is written when both directions agree or yres is missing: 300 by 300 gives
        // "300.000000", while 204 by 196 gives "204.000000 196.000000".
        if (ii->xres > 0) {
            if (ii->yres > 0 && ii->yres != ii->xres)
                std::snprintf(num, sizeof num, "%f %f", double(ii->xres), double(ii->yres));
            else
                std::snprintf(num, sizeof num, "%f", double(ii->xres));
            set("Origin", "resolution", num);
        }
        // Positive units other than 2 and 3 are recorded as unknown; zero or less leaves the field
        // out.
        if (ii->resUnit > 0) set("Origin", "units", ii->resUnit == 2 ? "inch" : ii->resUnit == 3 ? "cm" : "unknown");
        set("Comment", "artist", ii->artist);
        set("Comment", "docname", ii->docName);
        // Indexed directly by orientation, so entry 0 is only a filler: 3 gives "RLBT" and 6 gives
        // "TBRL". Values outside 1 to 8 fall back to "LRTB", except 0, which writes no field.
        static const char* const dirs[] = {"LRTB", "LRTB", "RLTB", "RLBT", "LRBT", "TBLR", "TBRL", "BTRL", "BTLR"};
        if (ii->orientation != 0)
            set("Raster", "scanDir", ii->orientation >= 1 && ii->orientation <= 8 ? dirs[ii->orientation] : "LRTB");
        set("Comment", "imagedesc", ii->description);
        if (ii->dateTime != nullptr) {
            std::string d = ii->dateTime;
            // Replaces the colons by spaces, so that a time of 12:30:45 is stored as "12 30 45".
            std::replace(d.begin(), d.end(), ':', ' ');
            set("Origin", "datetime", d.c_str());
        }
        set("Origin", "copyright", ii->copyright);
        set("Origin", "host", ii->host);
        set("Origin", "scannerMake", ii->make);
        set("Origin", "model", ii->model);
        set("Origin", "target", ii->target);
        // The record's own hints text comes first; failing that, the one of its hints image is
        // used, and with neither no dictionary is written.
        const char* dict = ii->hints != nullptr ? ii->hints : ii->hintsImage != nullptr ? ii->hintsImage->hints : nullptr;
        set("QLBHints", "dictionary", dict);
        // Disarms the guard; without this the header would be freed on the way out and the caller
        // left with a dangling pointer.
        drop.h = nullptr;
        return header;
    } catch (...) {
        // Exceptions, such as a failed string allocation, end here as null, because they must not
        // pass through the C interface.
        return nullptr;
    }
}

}  // extern "C"
