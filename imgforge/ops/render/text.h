// The FreeType layer of the engine: libraries whose memory is the C run-time allocator,
// and file streams opened by UTF-8 path names (FreeType's reads become pread calls).
#pragma once

#include <ft2build.h>
#include FT_FREETYPE_H

namespace imgforge::render {

// A library with the default modules over our own memory object, ended with it: the
// library first, then the memory object through its own free function.
class FtLibrary {
public:
    FtLibrary() = default;
    FtLibrary(const FtLibrary&) = delete;
    FtLibrary& operator=(const FtLibrary&) = delete;
    ~FtLibrary();
    // False when memory runs out.
    bool open();
    FT_Library get() const { return library_; }

private:
    FT_Memory memory_ = nullptr;
    FT_Library library_ = nullptr;
};
// A file stream: its FreeType record (what FT_Open_Face and FT_Attach_Stream take) and the
// file behind it, read through pread into a small cache of blocks.
struct StreamFile;
// Opens path into file: 0; FT_Err_Invalid_Stream_Handle (40) for a null file,
// FT_Err_Cannot_Open_Resource (1) when path is not UTF-8 or names no regular file. FreeType
// closes the file; the record stays the caller's.
int imgf_ft_stream_open(StreamFile* file, const char* path);

}  // namespace imgforge::render
