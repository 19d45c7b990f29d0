// What the TIFF and JPEG writer operations share: their records on the operation kit's
// plain state, the JPEG compressor they own, whole files read through the engine's streams
// (profiles, Exif blocks), the test that a block is an ICC profile, the software text both
// put in their files, and the header's resolution.
#pragma once

#include <cstdint>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "core/opkit.h"
#include "qeng_jpeg.h"
#include "qeng_types.h"

namespace imgforge::io {

// A writer's record behind its state: it starts with the kit's opkit::ChunkOp c.
template <class Op>
Op& writer_of(QEngState* st) {
    return *std::launder(reinterpret_cast<Op*>(st));
}

// A writer's record in a new state (opkit::new_chunk_op): no output chunk or header, so
// the stream ends here; end runs instead of the kit's end and finishes with
// opkit::end_chunk_op<Op>. Null when memory runs out.
template <class Op>
Op* new_writer(QEngState** state, QEngStateCallback process, QEngStateCallback end) {
    Op* op = opkit::new_chunk_op<Op>(state, process);
    if (op == nullptr) return nullptr;
    op->c.state.outChunks = nullptr;
    op->c.state.outHeaders = nullptr;
    op->c.state.endPoint = end;
    return op;
}

// A JPEG compressor in engine memory, destroyed (libjpeg's memory with it) and freed by
// its owner. Destroying one never created, or one the glue already destroyed after an
// error, frees nothing more: libjpeg's destroy does nothing without a memory manager.
struct CompressorFree {
    void operator()(QEngJpegCompress* c) const noexcept;
};
using CompressorPtr = opkit::Owned<QEngJpegCompress, CompressorFree>;
// A zeroed compressor, not yet created; null when memory runs out.
CompressorPtr new_compressor();

// The one header of an "input:h" list, or null with the writer's refusal recorded (none
// given, or another count).
QEngHeaderStruct* one_input(QEngState* st, const char* who, int has_input, void* input);

// The whole content of a file (engine stream, mode "rb"); nullopt when it cannot be opened
// or read. Throws std::bad_alloc when memory runs out, the stream's record included.
std::optional<std::vector<unsigned char>> read_whole_file(const char* name);

// True when the bytes are an ICC profile: a 128-byte header whose size field equals the
// length and whose signature at offset 36 is "acsp".
bool is_icc_profile(const unsigned char* data, std::size_t length);

// "OrvelQEngV4.1nov07C<code>" with the photometry's colour code.
std::string software_text(int photometry);

// The header's "Origin" "resolution" and "aspect" (0 when absent or unreadable) and its
// "units" text (empty when absent).
struct HeaderResolution {
    double resolution = 0;
    double aspect = 0;
    std::string units;
};
HeaderResolution header_resolution(QEngHeaderStruct* h);

}  // namespace imgforge::io
