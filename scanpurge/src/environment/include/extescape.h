// CExtEscape: raw bytes and text sent straight to a printer through its device context,
// past the driver's rendering, gathered in one buffer and handed over in pass-through
// escapes (Escape PASSTHROUGH), each a 16-bit little-endian count and at most 65,533
// bytes. A full buffer goes at once; the rest at FlushBuffer or destruction.
#ifndef EXTESCAPE_H
#define EXTESCAPE_H

#include <vector>

#include "bpspool.h"
#include "cystring.h"

class SCANPURGE_UTIL_API CExtEscape {
public:
    explicit CExtEscape(HDC dc);
    virtual ~CExtEscape();
    CExtEscape(const CExtEscape&) = delete;
    CExtEscape& operator=(const CExtEscape&) = delete;

    void SetHDC(HDC dc) { m_dc = dc; }
    bool SendBlockToBuffer(const unsigned char* bytes, unsigned int count);
    bool SendString(const char* text);
    // printf-style; the whole formatted text, however long.
    void SendFormattedString(const char* format, ...);
    void FlushBuffer();

private:
    static constexpr unsigned short kEmpty = 0xFFFD;  // data bytes a buffer holds

    HDC m_dc;
    unsigned short m_free;
    bool m_pending;
    size_t m_write;  // offset of the next byte in the buffer
    std::vector<unsigned char> m_buffer;
};

#endif
