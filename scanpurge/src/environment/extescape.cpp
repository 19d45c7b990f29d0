// Pass-through escapes to a printer's device context.
#include "extescape.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <new>

CExtEscape::CExtEscape(HDC dc) : m_dc(dc), m_free(kEmpty), m_pending(false), m_write(2) {
    try {
        // 0xFFFF bytes are the two count bytes plus the kEmpty (0xFFFD) data bytes, which is why
        // m_write starts at 2.
        m_buffer.assign(0xFFFF, 0);
    } catch (const std::bad_alloc&) {
        m_buffer.clear();  // nothing can be sent
    }
}

CExtEscape::~CExtEscape() { FlushBuffer(); }

// Fills the free space and flushes whenever it reaches zero. With an empty buffer, 70,000 bytes go
// as one full block of 65,533, and the other 4,467 wait for a later flush.
bool CExtEscape::SendBlockToBuffer(const unsigned char* bytes, unsigned int count) {
    if (bytes == nullptr || m_dc == nullptr || m_buffer.empty()) return false;
    while (count > 0) {
        const unsigned int chunk = std::min<unsigned int>(count, m_free);
        std::memcpy(m_buffer.data() + m_write, bytes, chunk);
        m_write += chunk;
        m_free = (unsigned short)(m_free - chunk);
        m_pending = true;
        bytes += chunk;
        count -= chunk;
        if (m_free == 0) FlushBuffer();
    }
    return true;
}

bool CExtEscape::SendString(const char* text) {
    if (text == nullptr) return false;
    return SendBlockToBuffer(reinterpret_cast<const unsigned char*>(text), (unsigned int)std::strlen(text));
}

void CExtEscape::SendFormattedString(const char* format, ...) {
    if (format == nullptr) return;
    std::vector<char> text(2 * std::strlen(format) + 2);
    // The arguments are restarted on each pass because vsnprintf consumes them. For "%s" the
    // buffer starts at 6 bytes; a 10-character text does not fit, so it doubles to 12 and the next
    // pass succeeds.
    for (;;) {
        va_list args;
        va_start(args, format);
        const int written = std::vsnprintf(text.data(), text.size(), format, args);
        va_end(args);
        if (written < 0) return;  // a conversion the library cannot format
        if (size_t(written) < text.size()) break;
        text.assign(text.size() * 2, 0);
    }
    SendString(text.data());
}

void CExtEscape::FlushBuffer() {
    if (m_dc == nullptr || m_buffer.empty() || m_free == kEmpty) return;
    // The count leaves out its own two bytes. With 300 bytes gathered m_free is 65,233, and the
    // block starts with 0x2C, 0x01.
    const unsigned short count = (unsigned short)(kEmpty - m_free);
    m_buffer[0] = (unsigned char)(count & 0xFF);
    m_buffer[1] = (unsigned char)(count >> 8);
    Escape(m_dc, PASSTHROUGH, 0, reinterpret_cast<const char*>(m_buffer.data()), nullptr);
    m_write = 2;
    m_free = kEmpty;
    m_pending = false;
}
