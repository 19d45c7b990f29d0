// DriverVersion: the four-part version of the printer-driver family, in 16-bit parts (part
// 0 = major x 1000 + minor; parts 1 and 2 two decimal digit pairs each; part 3 shown by its
// hundreds), two 32-bit halves, the 8-byte wire form (the parts in order, each a
// little-endian 16-bit word) and two display texts. The attribute name spaces write the
// current build's version in front of their state.
//
// Beside it, the activation context of a module's manifest resource. This system has no
// activation contexts: the platform's CreateActCtxW answers INVALID_HANDLE_VALUE, and the
// caller's context stays at that value.
#ifndef DRIVERVERSION_H
#define DRIVERVERSION_H

#include "bytebuffer.h"
#include "cystring.h"

class SCANPURGE_UTIL_API DriverVersion {
public:
    DriverVersion() = default;
    // constexpr, so the build's version below is set before any other object's start-up.
    constexpr DriverVersion(unsigned short p0, unsigned short p1, unsigned short p2, unsigned short p3)
        : m_parts{p0, p1, p2, p3} {}
    // Parts 0 and 1 are the high and low halves of high, parts 2 and 3 those of low.
    DriverVersion(LONG high, LONG low);
    DriverVersion(const DriverVersion&) = default;
    DriverVersion& operator=(const DriverVersion&) = default;
    ~DriverVersion() = default;

    bool operator==(const DriverVersion& other) const;
    void GetWordComponents(unsigned short& p0, unsigned short& p1, unsigned short& p2, unsigned short& p3) const;
    // high = part 0 << 16 | part 1, low = part 2 << 16 | part 3.
    void GetLongComponents(LONG& high, LONG& low) const;
    // Seven numbers: "5.43.6.0.0.0.0" for (5043, 600, 0, 0); part 3 by its hundreds only.
    CYString GetVersionDisplayString() const;
    // The display string, then the four parts in decimal and hexadecimal.
    CYString GetDumpDisplayString() const;
    // The 8-byte wire form.
    ByteBuffer GetVersionAsByteBuffer() const;
    // Reads the wire form at the cursor: fewer than 8 bytes left throw
    // ExceptionNotEnoughBytesForDesiredDataType with cursor and count untouched; else both
    // move past the 8 bytes.
    static DriverVersion WalkBufferToGetDriverVersion(unsigned char*& cursor, unsigned int& remaining);
    void Dump() const {}

private:
    unsigned short m_parts[4] = {0, 0, 0, 0};
};

// The version the current build writes: (5043, 600, 0, 0).
SCANPURGE_UTIL_API extern const DriverVersion gkoCurrentBuildDriverVersion;

// The activation context of the module's manifest resource resourceName, or
// INVALID_HANDLE_VALUE when the module cannot be named, CreateActCtxW is not found or it
// fails (here always, the platform having no activation contexts).
SCANPURGE_UTIL_API HANDLE CreateActivationContextFromResource(HMODULE module, const WCHAR* resourceName);
// 1 at once when *context is already valid; else *context becomes the context of the
// module's manifest resource 2 and the result says whether it is valid.
SCANPURGE_UTIL_API int CreateMyActivationContext(HMODULE module, HANDLE* context);
// CreateMyActivationContext, then *context.
SCANPURGE_UTIL_API HANDLE GetMyActivationContext(HMODULE module, HANDLE* context);

#endif
