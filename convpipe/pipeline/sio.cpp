// The SIO object layer: state, sources, pages and sinks, their checks, and the glue every
// format's constructor shares.
#include "sio.h"

#include <dlfcn.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "pcconv.h"
#include "pipeline/sio_formats.h"
#include "qeng_fileformat.h"
#include "pixr_blank.h"

namespace {

constexpr const char* settings_file_name = "zizazuZEjpgSettings.cfg";

// calloc zeroes everything after the head, and later code counts on it: an ops slot that was never
// filled is null, and haveInfo, haveAttributes and pageCount start at 0, meaning not yet asked. No
// constructor runs, so T has to be a plain record.
template <class T>
T* new_object(uint32_t kind) {
    auto* o = static_cast<T*>(std::calloc(1, sizeof(T)));
    if (!o) return nullptr;
    o->head.tag = SIO_TAG;
    o->head.self = o;
    o->head.kind = kind;
    return o;
}

// The handle check behind the public calls. The self pointer has to equal the object's own
// address, so a record copied byte for byte elsewhere is refused, and the kind stops a page from
// being passed as a source or a sink.
template <class T>
bool valid(const T* o, uint32_t kind) {
    return o && o->head.tag == SIO_TAG && o->head.self == o && o->head.kind == kind;
}

// Releases the record alone. A path, format state or page state hanging from it has to be released
// first, as the close functions below do.
template <class T>
void free_object(T* o) {
    o->head.kind = 0;
    std::free(o);
}

// The copy comes from malloc, so it is released with std::free; null means no memory. The text
// itself must not be null.
char* copy_text(const char* text) {
    const std::size_t n = std::strlen(text) + 1;
    auto* c = static_cast<char*>(std::malloc(n));
    if (c) std::memcpy(c, text, n);
    return c;
}

// A source or sink: the object, its copy of the path and the format's slots and state.
template <class T, class Ops>
T* new_endpoint(uint32_t kind, SioState* state, const char* path, int32_t native_kind,
                const Ops& ops, void* format_state) {
    // The ops are copied by value, so the caller's table may be a temporary. The path is copied
    // too, while state is borrowed and must outlive the object. On failure the format state is
    // left untouched and still belongs to the caller.
    auto* o = new_object<T>(kind);
    if (!o) return nullptr;
    o->path = copy_text(path);
    if (!o->path) {
        free_object(o);
        return nullptr;
    }
    o->state = state;
    o->nativeKind = native_kind;
    o->formatState = format_state;
    o->ops = ops;
    return o;
}

struct FileClose {
    void operator()(FILE* f) const noexcept { std::fclose(f); }
};

// Adds a slash only where none is there: "/opt/app" and "bin" give "/opt/app/bin", and "/opt/app/"
// gives the same. An empty folder leaves the bare name.
std::string join(const std::string& folder, const std::string& name) {
    if (folder.empty()) return name;
    const char last = folder.back();
    return last == '/' || last == '\\' ? folder + name : folder + "/" + name;
}

using convpipe::sio::SinkMaker;
using convpipe::sio::SourceMaker;

// Null stands for a type with no reader, which InitSioFile turns into SIO_UNSUPPORTED. Several
// types share one maker, which is why the maker is also handed the type.
SourceMaker source_maker(int32_t type) {
    switch (type) {
    case SIO_INPUT_TIFF: case 2: case 6: return convpipe::sio::make_tiff_source;
    case SIO_INPUT_PDF: return convpipe::sio::make_pdf_source;
    case SIO_INPUT_JPEG: return convpipe::sio::make_jpeg_source;
    case SIO_INPUT_BMP: case SIO_INPUT_GIF: case SIO_INPUT_PNG: return convpipe::sio::make_engine_reader_source;
    default: return nullptr;
    }
}

// Keyed by the documentType of the target attributes, a numbering separate from the input types
// above. Null becomes SIO_UNSUPPORTED in InitSioDocument.
SinkMaker sink_maker(int32_t type) {
    switch (type) {
    case 1: case 2: return convpipe::sio::make_tiff_sink;
    case 3: return convpipe::sio::make_pdf_sink;
    case 4: return convpipe::sio::make_jpeg_sink;
    case 5: return convpipe::sio::make_bmp_sink;
    case 6: return convpipe::sio::make_engine_tiff_sink;
    default: return nullptr;
    }
}

// Rows are padded to whole 32-bit words. A 1-bit row 100 pixels wide takes (100 + 31) / 32 = 4
// words, or 16 bytes, and ten such rows take 160. The 64-bit arguments keep the product from
// overflowing at 32 bits.
std::int64_t bitmap_bytes(std::int64_t bits, std::int64_t width, std::int64_t height) {
    return (bits * width + 31) / 32 * 4 * height;
}

}  // namespace

extern "C" {

int32_t InitSioState(SioState** out) {
    if (!out) return SIO_BAD_PARAMETER;
    *out = nullptr;
    auto* s = new_object<SioState>(SIO_KIND_STATE);
    if (!s) return SIO_NO_MEMORY;
    if (ipwCreateState(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                       nullptr, nullptr, nullptr, nullptr, 0, nullptr, nullptr, nullptr,
                       &s->ipw) != 0) {
        free_object(s);
        return SIO_UNSUPPORTED;
    }
    *out = s;
    // The state has already been handed out here, so after SIO_NO_FORMAT_TABLE the caller holds a
    // live state and has to pass it to FreeSioState. After the earlier failures *out is null and
    // there is nothing to free.
    if (QEngReadFileFormats(&s->formats) != 1 || !s->formats) return SIO_NO_FORMAT_TABLE;
    return SIO_OK;
}

// Sources, pages and sinks keep a plain pointer to the state and nothing here counts them, so they
// have to be closed first. The settings were created with this state, so they go while its other
// members still exist.
int32_t FreeSioState(SioState** state) {
    if (!state || !valid(*state, SIO_KIND_STATE)) return SIO_BAD_PARAMETER;
    SioState* s = *state;
    SState_Destroy(s->settings);
    std::free(s->exeFolder);
    // The table is released through the function it carries. It is null when InitSioState could
    // not read it, and the rest is still torn down.
    if (s->formats) s->formats->head.free(&s->formats->head);
    ipwDestroyState(&s->ipw);
    free_object(s);
    *state = nullptr;
    return SIO_OK;
}

// The first folder set stays: a later call returns SIO_OK and changes nothing. It has to come
// before the first SioGetSettings to affect where the settings are looked for, since that result
// is cached.
int32_t SioSetExeFolder(SioState* state, const char* folder) {
    if (!valid(state, SIO_KIND_STATE) || !folder) return SIO_BAD_PARAMETER;
    if (state->exeFolder) return SIO_OK;
    state->exeFolder = copy_text(folder);
    return state->exeFolder ? SIO_OK : SIO_NO_MEMORY;
}

// A folder set by SioSetExeFolder wins. Otherwise dladdr names the binary or shared library that
// holds this very function, and the part before its last slash is the answer: "/opt/app/bin/conv"
// gives "/opt/app/bin". The caller frees the result with std::free; null means the lookup or the
// allocation failed.
char* SioInstallationFolder(SioState* state) {
    if (valid(state, SIO_KIND_STATE) && state->exeFolder) return copy_text(state->exeFolder);
    Dl_info info{};
    if (!dladdr(reinterpret_cast<void*>(&SioInstallationFolder), &info) || !info.dli_fname)
        return nullptr;
    std::string path = info.dli_fname;
    // The main program is named as it was started; its own link names it wherever we are.
    if (path.empty() || path[0] != '/') {
        char exe[4096];
        const ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
        // readlink writes no terminating zero, so the length has to come from n. When it fails,
        // the relative path from dladdr stays in use.
        if (n > 0) path.assign(exe, std::size_t(n));
    }
    const auto slash = path.rfind('/');
    // A path without a slash lies in the current folder, hence ".".
    return copy_text(slash == std::string::npos ? "." : path.substr(0, slash).c_str());
}

// Loads the settings on the first call and returns the same object afterwards. It belongs to the
// state, which destroys it in FreeSioState, so callers must not. A failed load is not remembered,
// and the next call tries again.
int32_t SioGetSettings(SioState* state, SState** settings) {
    if (!valid(state, SIO_KIND_STATE) || !settings) return SIO_BAD_PARAMETER;
    *settings = nullptr;
    if (!state->settings) {
        std::unique_ptr<char, decltype(&std::free)> folder(SioInstallationFolder(state),
                                                           &std::free);
        std::unique_ptr<FILE, FileClose> file;
        // Only the installation folder and its bin: a file in whatever folder the host
        // happens to run in must not change how its documents are made.
        if (folder) {
            file.reset(std::fopen(join(folder.get(), settings_file_name).c_str(), "r"));
            if (!file)
                file.reset(std::fopen(
                    join(join(folder.get(), "bin"), settings_file_name).c_str(), "r"));
        }
        // file may be null here, when neither place has the file or no folder was found; the
        // settings are then still created, with no file to read. An open file is closed on leaving
        // this block, after the load.
        SState* ss = nullptr;
        const int32_t loaded = SState_CreateWithSettings(nullptr, nullptr, nullptr, nullptr,
                                                         nullptr, nullptr, state, file.get(),
                                                         &ss);
        if (loaded != 1) {
            // A failed load may still have set ss, so it is destroyed here and not cached.
            SState_Destroy(ss);
            return SIO_INTERNAL;
        }
        state->settings = ss;
    }
    *settings = state->settings;
    return SIO_OK;
}

// The reader name must match exactly, including case. Null and unlisted names give
// SIO_INPUT_UNKNOWN, which SioFileInputType reports as SIO_UNSUPPORTED.
int32_t SioInputTypeOfReader(const char* reader) {
    static const struct {
        const char* name;
        int32_t type;
    } readers[] = {{"readpdf", SIO_INPUT_PDF}, {"readtif", SIO_INPUT_TIFF},
                   {"readjpg", SIO_INPUT_JPEG}, {"readbmp", SIO_INPUT_BMP},
                   {"readpng", SIO_INPUT_PNG}, {"readgif", SIO_INPUT_GIF}};
    if (!reader) return SIO_INPUT_UNKNOWN;
    for (const auto& r : readers)
        if (std::strcmp(reader, r.name) == 0) return r.type;
    return SIO_INPUT_UNKNOWN;
}

int32_t SioFileInputType(SioState* state, const char* path, int32_t* type) {
    if (!valid(state, SIO_KIND_STATE) || !path || !type) return SIO_BAD_PARAMETER;
    *type = SIO_INPUT_UNKNOWN;
    QEngFileFormatInfo* info = QEngGetFileFormatInfo(path, state->formats);
    if (!info) return SIO_UNSUPPORTED;
    *type = SioInputTypeOfReader(info->reader);
    // The reader name belongs to info, so the type is worked out before info is released.
    info->head.free(&info->head);
    return *type == SIO_INPUT_UNKNOWN ? SIO_UNSUPPORTED : SIO_OK;
}

// Called with a format's slots and state to make the generic source. After SIO_OK the format state
// is released through closeSource; after an error nothing here has touched it and the caller still
// has to release it. Input type 0 is refused.
int32_t InitSioSourceWith(SioState* state, const char* path, int32_t inputType,
                          int32_t nativeKind, const SioSourceOps* ops, void* formatState,
                          SioSource** out) {
    if (!valid(state, SIO_KIND_STATE) || !path || !ops || !out || inputType == 0)
        return SIO_BAD_PARAMETER;
    *out = nullptr;
    auto* s = new_endpoint<SioSource>(SIO_KIND_SOURCE, state, path, nativeKind, *ops, formatState);
    if (!s) return SIO_NO_MEMORY;
    s->inputType = inputType;
    *out = s;
    return SIO_OK;
}

// Picks the reader by file type, lets it build the source, then asks for the page count at once. A
// document whose pages cannot be counted therefore fails on opening, and the caller gets no
// half-usable source.
int32_t InitSioFile(SioState* state, const char* path, SioSource** out) {
    if (!valid(state, SIO_KIND_STATE) || !path || !out) return SIO_BAD_PARAMETER;
    *out = nullptr;
    int32_t type = 0;
    if (int32_t rc = SioFileInputType(state, path, &type)) return rc;
    SourceMaker make = source_maker(type);
    if (!make) return SIO_UNSUPPORTED;
    SioSource* s = nullptr;
    if (int32_t rc = make(state, path, type, &s)) return rc;
    int32_t count = 0;
    if (int32_t rc = SioFilePageCount(s, &count)) {
        // The count's error is the one returned; the result of closing is dropped.
        CloseSioFile(&s);
        return rc;
    }
    *out = s;
    return SIO_OK;
}

int32_t SioFilePageCount(SioSource* source, int32_t* count) {
    if (!valid(source, SIO_KIND_SOURCE) || !count) return SIO_BAD_PARAMETER;
    // 0 means the count is not known yet, so a format that reports 0 pages is asked again on each
    // call. Any other count is asked for once and kept.
    if (source->pageCount == 0) {
        if (!source->ops.getPageCount) return SIO_INTERNAL;
        int32_t n = 0;
        if (int32_t rc = source->ops.getPageCount(source->formatState, &n)) return rc;
        source->pageCount = n;
    }
    *count = source->pageCount;
    return SIO_OK;
}

// The record and its path go even when closeSource fails, so the handle is dead whatever the
// result and closing must not be retried. Pages point back to their source and should be released
// before it.
int32_t CloseSioFile(SioSource** source) {
    if (!source || !valid(*source, SIO_KIND_SOURCE)) return SIO_BAD_PARAMETER;
    SioSource* s = *source;
    int32_t rc = s->ops.closeSource ? s->ops.closeSource(s->formatState) : SIO_OK;
    std::free(s->path);
    free_object(s);
    *source = nullptr;
    return rc;
}

int32_t InitSioPage(SioSource* source, int32_t number, SioPage** out) {
    if (!valid(source, SIO_KIND_SOURCE) || !out) return SIO_BAD_PARAMETER;
    *out = nullptr;
    int32_t count = 0;
    if (int32_t rc = SioFilePageCount(source, &count)) return rc;
    // Page numbers start at 1: with a count of 3, numbers 1 to 3 pass and 0 and 4 are refused.
    if (number < 1 || number > count || !source->ops.getPage) return SIO_BAD_PARAMETER;
    auto* p = new_object<SioPage>(SIO_KIND_PAGE);
    if (!p) return SIO_NO_MEMORY;
    if (int32_t rc = source->ops.getPage(source->formatState, number, &p->pageState)) {
        // Only the record is freed, without calling freePage, because getPage failed to deliver a
        // page state.
        free_object(p);
        return rc;
    }
    p->state = source->state;
    p->source = source;
    // The page carries its own copy of the slots, so later page calls go straight to the format
    // with pageState and do not look at the source.
    p->ops = source->ops;
    p->nativeKind = source->nativeKind;
    p->number = number;
    *out = p;
    return SIO_OK;
}

namespace {
// Needs no null check on the page, since InitSioDerivedPage refuses a null raster; node_raster
// below does check, because a node page may hold null.
int32_t raster_itself(void* page, Pixr** raster) {
    if (!raster) return SIO_BAD_PARAMETER;
    *raster = static_cast<Pixr*>(page);
    return SIO_OK;
}
// Used where the page only borrows its image, so releasing the page leaves the image alone.
int32_t nothing_to_free(void*) { return SIO_OK; }
}  // namespace

// Wraps a raster made from an input page as a page of its own. The raster is borrowed: it has to
// outlive the new page, and its owner still frees it. Attributes are copied, so the input page may
// be released afterwards. The binary raster slot stays null, and SioTestBlankPage answers
// SIO_INTERNAL for such a page.
int32_t InitSioDerivedPage(SioPage* input, Pixr* raster, SioPage** out) {
    if (!valid(input, SIO_KIND_PAGE) || !raster || !out) return SIO_BAD_PARAMETER;
    *out = nullptr;
    auto* p = new_object<SioPage>(SIO_KIND_PAGE);
    if (!p) return SIO_NO_MEMORY;
    // The input's slots expect the input's page state, not a raster: the derived page
    // describes its own raster and carries the input's attributes.
    if (int32_t rc = getSioPageAttr(input, &p->attributes)) {
        free_object(p);
        return rc;
    }
    p->haveAttributes = 1;
    // With several channels the sizes sit in the channel rasters, and the first one speaks for the
    // rest, so the channels have to agree in size, resolution and depth.
    const PixrBody& b = raster->channelCount == 1 ? raster->u.body : raster->u.channels[0]->u.body;
    p->info.width = b.width;
    p->info.height = b.height;
    p->info.xResolution = b.xResolution;
    p->info.yResolution = b.yResolution;
    // Three channels of 8 bits give 24 bits per pixel.
    p->info.bitsPerPixel = b.depth * raster->channelCount;
    p->info.colorModel = b.colorModel;
    // Marking the info as known keeps getSioRasterInfo from calling the getRasterInfo slot, which
    // is null on this page. haveAttributes does the same for the attributes.
    p->haveInfo = 1;
    p->state = input->state;
    p->ops.freePage = nothing_to_free;
    p->ops.getPixr = raster_itself;
    p->nativeKind = 1;
    p->pageState = raster;
    *out = p;
    return SIO_OK;
}

namespace {
int32_t native_itself(void* page, void** native) {
    if (!native) return SIO_BAD_PARAMETER;
    *native = page;
    return page ? SIO_OK : SIO_IPC;
}
int32_t node_raster(void* page, Pixr** raster) {
    if (!raster) return SIO_BAD_PARAMETER;
    *raster = static_cast<Pixr*>(page);
    return page ? SIO_OK : SIO_IPC;
}
}  // namespace

// Wraps an image of either native kind, borrowed as in InitSioDerivedPage. Size and resolution are
// copied from the input and not measured, so the image should match the input's geometry. A null
// image is accepted here, and SIO_IPC appears only when someone asks for it.
int32_t InitSioNodePage(SioPage* input, int32_t nativeKind, void* native, SioPage** out) {
    if (!valid(input, SIO_KIND_PAGE) || !out || (nativeKind != 1 && nativeKind != 2))
        return SIO_BAD_PARAMETER;
    *out = nullptr;
    auto* p = new_object<SioPage>(SIO_KIND_PAGE);
    if (!p) return SIO_NO_MEMORY;
    if (int32_t rc = getSioPageAttr(input, &p->attributes)) {
        free_object(p);
        return rc;
    }
    if (int32_t rc = getSioRasterInfo(input, &p->info)) {
        free_object(p);
        return rc;
    }
    p->haveAttributes = p->haveInfo = 1;
    p->state = input->state;
    p->ops.freePage = nothing_to_free;
    p->ops.getNativeImage = native_itself;
    // Only kind 1 is a raster. A kind 2 page has no getPixr slot, so getSioRasterData answers
    // SIO_INTERNAL for it.
    if (nativeKind == 1) p->ops.getPixr = node_raster;
    p->nativeKind = nativeKind;
    p->pageState = native;
    *out = p;
    return SIO_OK;
}

// The format is asked once and the answer is kept in the page, so later changes to the page's
// image do not show here.
int32_t getSioRasterInfo(SioPage* page, SioRasterInfo* info) {
    if (!valid(page, SIO_KIND_PAGE) || !info) return SIO_BAD_PARAMETER;
    *info = SioRasterInfo{};
    if (!page->haveInfo) {
        if (!page->ops.getRasterInfo) return SIO_INTERNAL;
        if (int32_t rc = page->ops.getRasterInfo(page->pageState, &page->info)) {
            // Clears whatever the format filled in before failing; haveInfo stays 0, so the next
            // call asks again.
            page->info = SioRasterInfo{};
            return rc;
        }
        page->haveInfo = 1;
    }
    *info = page->info;
    return SIO_OK;
}

int32_t getSioPageAttr(SioPage* page, SioAttributes* attributes) {
    if (!valid(page, SIO_KIND_PAGE) || !attributes) return SIO_BAD_PARAMETER;
    // The caller's record gets the defaults first, so it holds usable values even when a later
    // step fails.
    SioResetAttributes(attributes);
    if (!page->haveAttributes) {
        if (!page->ops.getAttributes) return SIO_INTERNAL;
        // The format starts from the defaults and needs to set only the fields it knows. Resetting
        // here also wipes what an earlier failed attempt left behind.
        SioResetAttributes(&page->attributes);
        if (int32_t rc = page->ops.getAttributes(page->pageState, &page->attributes)) return rc;
        page->haveAttributes = 1;
    }
    *attributes = page->attributes;
    return SIO_OK;
}

// Copies the page's pixels into the caller's buffer, one channel at its own depth or three
// channels as 24-bit RGB. Any other channel count gives SIO_IPC. Rows are padded to 4 bytes, so a
// buffer sized as width times bytes per pixel can be too small.
int32_t getSioRasterData(SioPage* page, void* buffer, size_t bufferBytes) {
    if (!valid(page, SIO_KIND_PAGE) || !buffer) return SIO_BAD_PARAMETER;
    SioRasterInfo info{};
    if (int32_t rc = getSioRasterInfo(page, &info)) return rc;
    if (!page->ops.getPixr) return SIO_INTERNAL;
    Pixr* raster = nullptr;
    if (int32_t rc = page->ops.getPixr(page->pageState, &raster)) return rc;
    if (!raster) return SIO_IPC;
    IPWState* ipw = page->state->ipw;
    // The caller's buffer must hold every padded row the copy writes.
    if (raster->channelCount == 1) {
        const PixrBody& b = raster->u.body;
        if (std::int64_t(bufferBytes) < bitmap_bytes(b.depth, b.width, b.height))
            return SIO_BAD_PARAMETER;
        return pcconvPixrToBuffer(ipw, raster, 0, 0, 0, buffer) ? SIO_IPC : SIO_OK;
    }
    if (raster->channelCount == 3) {
        const PixrBody& b = raster->u.channels[0]->u.body;
        // Three planes become one packed row: at 5 pixels wide, 120 bits round up to 4 words, or
        // 16 bytes, where the pixels alone need 15.
        if (std::int64_t(bufferBytes) < bitmap_bytes(24, b.width, b.height))
            return SIO_BAD_PARAMETER;
        return pcconvPlanesToRGBBuffer(ipw, raster, 0, 0, buffer) ? SIO_IPC : SIO_OK;
    }
    return SIO_IPC;
}

// Works on the page's 1-bit raster. *blank is set to 0 first, so a page that could not be tested
// reads as not blank.
int32_t SioTestBlankPage(SioPage* page, int32_t* blank) {
    if (!valid(page, SIO_KIND_PAGE) || !blank) return SIO_BAD_PARAMETER;
    *blank = 0;
    if (!page->ops.getBinaryPixr) return SIO_INTERNAL;
    Pixr* raster = nullptr;
    if (int32_t rc = page->ops.getBinaryPixr(page->pageState, &raster)) return rc;
    int16_t answer = 0;
    if (pixrIsBlankPage(page->state->ipw, raster, &answer) != 0) return SIO_IPC;
    *blank = answer;
    return SIO_OK;
}

// Forms are not handled: a valid page gets SIO_UNSUPPORTED, here and in SioProcessForm, while
// SioReleaseForm succeeds without looking at its argument.
int32_t SioTestForm(SioPage* page) {
    return valid(page, SIO_KIND_PAGE) ? SIO_UNSUPPORTED : SIO_BAD_PARAMETER;
}
int32_t SioProcessForm(SioPage* page) {
    return valid(page, SIO_KIND_PAGE) ? SIO_UNSUPPORTED : SIO_BAD_PARAMETER;
}
int32_t SioReleaseForm(SioPage*) { return SIO_OK; }

// As with sources, the record goes even when freePage fails, and that result is passed on. For
// derived and node pages the slot does nothing, so their image survives.
int32_t ReleaseSioPage(SioPage** page) {
    if (!page || !valid(*page, SIO_KIND_PAGE)) return SIO_BAD_PARAMETER;
    SioPage* p = *page;
    const int32_t rc = p->ops.freePage ? p->ops.freePage(p->pageState) : SIO_OK;
    free_object(p);
    *page = nullptr;
    return rc;
}

// Both parts start at 24 bits, quality 100 and 65000 for each resolution; the remaining fields
// take their empty values.
void SioResetAttributes(SioAttributes* a) {
    if (!a) return;
    *a = SioAttributes{};
    for (SioPart* part : {&a->contone, &a->binary}) {
        part->depth = 24;
        part->quality = 100;
        part->xResolution = part->yResolution = 65000;
    }
}

int32_t InitSioSinkWith(SioState* state, const char* path, const SioAttributes* attributes,
                        int32_t nativeKind, const SioSinkOps* ops, void* formatState,
                        SioSink** out) {
    if (!valid(state, SIO_KIND_STATE) || !path || !attributes || !ops || !out)
        return SIO_BAD_PARAMETER;
    *out = nullptr;
    auto* s = new_endpoint<SioSink>(SIO_KIND_SINK, state, path, nativeKind, *ops, formatState);
    if (!s) return SIO_NO_MEMORY;
    // The sink keeps its own copy of the target, which SioGetAttributes reads back and
    // SioWritePage changes for the length of one page.
    s->target = *attributes;
    *out = s;
    return SIO_OK;
}

int32_t InitSioDocument(SioState* state, const char* path, const SioAttributes* attributes,
                        SioSink** out) {
    if (!valid(state, SIO_KIND_STATE) || !path || !attributes || !out) return SIO_BAD_PARAMETER;
    *out = nullptr;
    SinkMaker make = sink_maker(attributes->documentType);
    if (!make) return SIO_UNSUPPORTED;
    // The maker sets *out and returns its own code.
    return make(state, path, attributes, out);
}

// A bad sink still leaves the defaults in the record, along with the error.
int32_t SioGetAttributes(SioSink* sink, SioAttributes* attributes) {
    if (!attributes) return SIO_BAD_PARAMETER;
    if (!valid(sink, SIO_KIND_SINK)) {
        SioResetAttributes(attributes);
        return SIO_BAD_PARAMETER;
    }
    *attributes = sink->target;
    return SIO_OK;
}

// Writes one page with the sink's target. A page's own binary or contone record replaces the
// target's part only if that part is set to SIO_COMP_AS_IT_COMES; otherwise the record is ignored.
// Either record may be null.
int32_t SioWritePage(SioSink* sink, SioPage* page, const SioPart* binary,
                     const SioPart* contone, int32_t* written) {
    if (!valid(sink, SIO_KIND_SINK) || !valid(page, SIO_KIND_PAGE) || !sink->ops.writePage)
        return SIO_BAD_PARAMETER;
    // A part that takes each page as it comes uses the page's record for this page only.
    const SioAttributes kept = sink->target;
    if (binary && kept.binary.compression == SIO_COMP_AS_IT_COMES) sink->target.binary = *binary;
    if (contone && kept.contone.compression == SIO_COMP_AS_IT_COMES)
        sink->target.contone = *contone;
    const int32_t rc = sink->ops.writePage(sink->formatState, page, &sink->target);
    // Restored whether or not the write succeeded; otherwise one page's compression would replace
    // SIO_COMP_AS_IT_COMES and apply to the pages after it. This also undoes any change the writer
    // made through the pointer.
    sink->target = kept;
    if (rc == SIO_OK) ++sink->pagesWritten;
    // Reported after a failure too, with the count unchanged: if the third page fails, *written is
    // 2.
    if (written) *written = sink->pagesWritten;
    return rc;
}

// The sink is gone after this call even when closeSink fails, so the returned code is the only
// sign that finishing the document went wrong.
int32_t FreeSioDocument(SioSink** sink) {
    if (!sink || !valid(*sink, SIO_KIND_SINK)) return SIO_BAD_PARAMETER;
    SioSink* s = *sink;
    const int32_t rc = s->ops.closeSink ? s->ops.closeSink(s->formatState) : SIO_OK;
    std::free(s->path);
    free_object(s);
    *sink = nullptr;
    return rc;
}

// fread may return less than asked, so it is repeated until the count is reached or nothing more
// comes. With 10 bytes asked and 4 left in the file, the result and *got are both 4. A stream
// error gives SIO_READ_ERROR instead, and *got still holds what was read before it.
size_t SioReadExact(FILE* file, void* buffer, size_t count, size_t* got) {
    size_t total = 0;
    auto* out = static_cast<unsigned char*>(buffer);
    while (total < count) {
        const size_t n = std::fread(out + total, 1, count - total, file);
        if (n == 0) break;
        total += n;
    }
    if (got) *got = total;
    if (total == count) return 0;
    if (std::ferror(file)) return SIO_READ_ERROR;
    return total;
}

// Puts the page number before the extension: "scan.tif" and 3 give "scan-3.tif". A name without a
// dot, such as "scan" with default extension "tif", also gives "scan-3.tif". The caller frees the
// result with std::free.
int32_t SioNumberedName(const char* path, int32_t number, const char* defaultExtension,
                        char** out) {
    if (!path || !out) return SIO_BAD_PARAMETER;
    *out = nullptr;
    std::string p = path;
    const std::string insert = "-" + std::to_string(number);
    const auto dot = p.rfind('.');
    // A dot in first place does not count as the start of an extension, so such a name takes the
    // number at its end.
    if (dot != std::string::npos && dot > 0) {
        p.insert(dot, insert);
    } else {
        p += insert;
        if (defaultExtension && *defaultExtension) p += std::string(".") + defaultExtension;
    }
    *out = copy_text(p.c_str());
    return *out ? SIO_OK : SIO_NO_MEMORY;
}

}  // extern "C"
