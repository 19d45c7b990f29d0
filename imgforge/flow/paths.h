// The data-path operations of the flow folder: the line arithmetic they share.
#pragma once

#include <cstdint>

#include "core/opkit.h"
#include "qeng_desc.h"
#include "qeng_hdrmgr.h"

namespace imgforge::flow_paths {

// Bytes of one unit of the stream as the shapes hand it over: a line of a raster, or 1 for
// coded data and rasters without line bytes.
std::uint64_t stream_unit_bytes(const QEngHeaderStruct& h);

// A preferred chunk of whole lines: the lines that preferred bytes hold, 32 when none,
// within 32 bits; 0 for a line of no bytes or one past 32 bits.
std::uint32_t preferred_chunk_bytes(std::uint32_t preferred, std::uint64_t line_bytes);

// Whether st is a devnull's state: a sink whose calls only let go of what they are given.
bool is_devnull(const QEngState* st);

// The devnull operation, for the graph tests that drain a stream into it.
extern const QEngFuncDesc devnull_descriptor;

}  // namespace imgforge::flow_paths
