// What the analysis operations share to write their report as text: the stream they own,
// opened from "file:s" (which wins) or "ascii:".
#pragma once

#include <cstdio>

#include "core/messages.h"
#include "core/opkit.h"
#include "qeng_io.h"

namespace imgforge::toolkit::analysis {

inline void close_text_stream(QEngIO* io) noexcept { io->close(io); }
using TextStream = opkit::Handle<QEngIO, close_text_stream>;

// Opens the report: the named file for binary writing when has_file and file are set,
// else the standard output stream when ascii, else nothing (the operation then reports
// as info entries). 1; a file that cannot be opened is refused (-1, QE-05 error_text),
// a standard stream that cannot be had is out of memory (0, QE-06 error_text).
inline int open_text_report(QEngState* st, int has_file, const opkit::Text& file, int ascii, TextStream& text,
                            const char* error_text) {
    if (has_file && file) {
        text.reset(QEngIO_FileName(file.get(), "wb"));
        if (!text) return opkit::refuse(st, msg::file_open, error_text);
    } else if (ascii) {
        text.reset(QEngIO_FP(stdout));
        if (!text) return fail(st, msg::allocation, 0, "%s", error_text);
    }
    return 1;
}

}  // namespace imgforge::toolkit::analysis
