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
// Opens path for stream: 0; FT_Err_Invalid_Stream_Handle (40) for a null stream,
// FT_Err_Cannot_Open_Resource (1) when path is not UTF-8 or names no readable file.
int imgf_ft_stream_open(FT_Stream stream, const char* path);

}  // namespace imgforge::render
