// The frame of the TIFF and TIFF-FX library: the library record, the handle check, the
// guarded default allocator, the byte stream over the caller's callbacks, and the release
// of a file. Exports tfxCreateLibrary, tfxSetIPWState, tfxGetIPWState, tfxGuardedAlloc,
// tfxGuardedFree, tfxFree and tfxClose.
//
// The guarded allocator frames each block with its rounded size and a key word before it
// and the key again after it, so a free can tell a block overrun at either end and refuse
// it: a damaged block leaks rather than corrupting the heap.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/byteorder.h"
#include "tfx_internal.h"

namespace convpipe::tfx {

// Builds the library record with its allocator and counters, checks handles, and takes an open
// file from its state test through completion to release. Calls given a handle run check_head
// before using the record and pass on its code when it isn't TFX_OK. The library must outlive its
// files, since their memory returns through its release hook.
TfxResult trace_failure(TfxResult code, const char*, int) noexcept { return code; }

TfxResult check_head(const void* handle) noexcept {
    if (!handle) return TFX_FAIL(TFX_BAD_PARAMETER);
    // The head is copied before its fields are tested, so a non-null handle must point to at least
    // sizeof(TfxHandleHead) readable bytes.
    TfxHandleHead head;
    std::memcpy(&head, handle, sizeof head);
    if (head.self != handle) return TFX_FAIL(TFX_BAD_PARAMETER);
    if (head.magic != std::uint32_t(TfxHandleMagic)) return TFX_FAIL(TFX_WARN_TOLERATED);
    return TFX_OK;
}

TfxResult Stream::seek(std::uint64_t offset) {
    // A larger offset would turn negative in the int64_t cast. The callback must return the new
    // position; any value but the offset counts as a failed seek.
    if (offset > std::uint64_t(INT64_MAX) || cb.seek(user, std::int64_t(offset)) != std::int64_t(offset))
        return TFX_FAIL(TFX_SEEK_FAILED);
    return TFX_OK;
}

TfxResult Stream::read(void* buffer, std::size_t count) {
    if (count == 0) return TFX_OK;
    if (cb.read(user, buffer, count) != count) return TFX_FAIL(TFX_SHORT_READ);
    return TFX_OK;
}

TfxResult Stream::read_at(std::uint64_t offset, void* buffer, std::size_t count) {
    if (!inside(offset, count)) return TFX_FAIL(TFX_MALFORMED);
    if (TfxResult r = seek(offset)) return r;
    return read(buffer, count);
}

std::uint16_t Stream::u16(const unsigned char* p) const {
    return swap ? imgforge::load_be16(p) : imgforge::load_le16(p);
}
std::uint32_t Stream::u32(const unsigned char* p) const {
    return swap ? imgforge::load_be32(p) : imgforge::load_le32(p);
}

namespace {

constexpr std::uint32_t guard_key = 0x75C38A19;
constexpr std::uint32_t library_version = 0x123ABC02;

void release_file(TfxFileRec* f) noexcept {
    // lib and s are kept in locals because both are reached through f, which is freed before the
    // stream. Pages go while f is still intact.
    TfxLibrary* lib = lib_of(f);
    for (Page* p : f->pages) destroy_page(lib, p);
    f->pages.clear();
    for (SharedTable* t : f->shared) lib_delete(lib, t);
    f->shared.clear();
    destroy_write_file(lib, *f);
    Stream* s = f->stream;
    f->state = 0;
    f->head.self = nullptr;  // a stale handle fails the check rather than being reused
    lib_delete(lib, f);
    lib_delete(lib, s);
}

}  // namespace
}  // namespace convpipe::tfx

using namespace convpipe::tfx;

extern "C" {

void* tfxGuardedAlloc(size_t size, intptr_t, void* counters) {
    // The largest size, 0xFFFFFFF0, is already a multiple of 4 and makes 0xFFFFFFFC with the 12
    // guard bytes, so nothing wraps in 32 bits.
    if (size == 0 || !counters || size > UINT32_MAX - 15) return nullptr;
    const std::uint32_t n = std::uint32_t((size + 3) & ~std::size_t(3));
    // For size 10, n is 12 and 24 bytes are taken: n at 0, key at 4, the caller's block at 8 to
    // 19, key at 20.
    auto* base = static_cast<unsigned char*>(std::malloc(std::size_t(n) + 12));
    if (!base) return nullptr;
    std::memcpy(base, &n, 4);
    std::memcpy(base + 4, &guard_key, 4);
    std::memcpy(base + 8 + n, &guard_key, 4);
    auto* c = static_cast<TfxAllocCounters*>(counters);
    c->bytesInUse += n;
    if (c->bytesInUse > c->peakBytesInUse) c->peakBytesInUse = c->bytesInUse;
    return base + 8;
}

void tfxGuardedFree(void* block, intptr_t, void* counters) {
    if (!counters || !block) return;
    if (reinterpret_cast<std::uintptr_t>(block) % 4 != 0) {
        std::fputs("Invalid memory free, buffer is not long aligned\n", stderr);
        return;
    }
    auto* p = static_cast<unsigned char*>(block);
    std::uint32_t n, before, after;
    std::memcpy(&n, p - 8, 4);
    std::memcpy(&before, p - 4, 4);
    // Stored sizes are at least 4. This and the front key are tested before n locates the rear
    // key, as a damaged n could send that read far outside the block.
    if (n < 4) {
        std::fputs("Memory corruption, memory before buffer invalid\n", stderr);
        return;
    }
    if (before != guard_key) {
        std::fputs("Memory key corrupted, memory before buffer invalid\n", stderr);
        return;
    }
    std::memcpy(&after, p + n, 4);
    if (after != guard_key) {
        std::fputs("Memory key corrupted, memory after buffer invalid\n", stderr);
        return;
    }
    // Takes off the rounded size that tfxGuardedAlloc added, which leaves out the guard bytes.
    static_cast<TfxAllocCounters*>(counters)->bytesInUse -= n;
    std::free(p - 8);
}

TfxResult tfxCreateLibrary(void* context, TfxLibrary** out) {
    if (!out) return TFX_FAIL(TFX_BAD_PARAMETER);
    *out = nullptr;
    // Zeroing leaves ipwState null, so tfxGetIPWState gives TFX_MISSING_DATA until a state is set.
    auto* lib = static_cast<TfxLibrary*>(std::calloc(1, sizeof(TfxLibrary)));
    if (!lib) return TFX_FAIL(TFX_NO_MEMORY);
    lib->head.self = lib;
    lib->head.magic = TfxHandleMagic;
    lib->version = library_version;
    lib->context = context;
    lib->allocate = tfxGuardedAlloc;
    lib->release = tfxGuardedFree;
    // Points into the record itself, so a TfxLibrary must stay at its address.
    lib->allocUserData = &lib->counters;
    *out = lib;
    return TFX_OK;
}

TfxResult tfxSetIPWState(TfxLibrary* library, struct IPWState* state) {
    if (TfxResult r = check_head(library)) return r;
    if (!state) return TFX_FAIL(TFX_BAD_PARAMETER);
    library->ipwState = state;
    library->stateCompanion = 0;
    return TFX_OK;
}

TfxResult tfxGetIPWState(TfxReadFile* file, struct IPWState** state) {
    if (!state) return TFX_FAIL(TFX_BAD_PARAMETER);
    *state = nullptr;
    if (TfxResult r = check_head(file)) return r;
    if (!lib_of(file)->ipwState) return TFX_FAIL(TFX_MISSING_DATA);
    *state = lib_of(file)->ipwState;
    return TFX_OK;
}

TfxResult tfxFree(TfxImage* image, void* block) {
    if (TfxResult r = check_head(image)) return r;
    if (block) {
        // The library is reached through the image's page, file and stream, so this must run
        // before that file is closed.
        TfxLibrary* lib = lib_of(file_of(image));
        lib->release(block, 0, lib->allocUserData);
    }
    return TFX_OK;
}

TfxResult tfxClose(TfxReadFile* file) {
    if (TfxResult r = check_head(file)) return r;
    TfxResult result = TFX_OK;
    // A file in neither mode, or already closing, is still released below; only a failed head
    // check leaves it alone.
    if (!(file->state & (file_reading | file_writing)) || (file->state & file_closing)) {
        result = TFX_FAIL(TFX_WRONG_SEQUENCE);
    } else if (file->state & file_writing) {
        file->state |= file_closing;
        // guard turns exceptions into codes, so release_file runs even when completion throws.
        result = guard([&] { return complete_write_file(*file); });
    }
    release_file(file);
    return result;
}

}  // extern "C"
