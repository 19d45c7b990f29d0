// DriverVersion and the activation context of a module's manifest.
#include "driverversion.h"

#include <vector>

#include "bpcom.h"
#include "orvelexception.h"
#include "orvelutilities.h"

const DriverVersion gkoCurrentBuildDriverVersion(5043, 600, 0, 0);

DriverVersion::DriverVersion(LONG high, LONG low)
    : m_parts{uint16_t(uint32_t(high) >> 16), uint16_t(uint32_t(high)), uint16_t(uint32_t(low) >> 16),
              uint16_t(uint32_t(low))} {}

bool DriverVersion::operator==(const DriverVersion& other) const {
    for (int i = 0; i < 4; ++i)
        if (m_parts[i] != other.m_parts[i]) return false;
    return true;
}

void DriverVersion::GetWordComponents(unsigned short& p0, unsigned short& p1, unsigned short& p2,
                                      unsigned short& p3) const {
    p0 = m_parts[0];
    p1 = m_parts[1];
    p2 = m_parts[2];
    p3 = m_parts[3];
}

void DriverVersion::GetLongComponents(LONG& high, LONG& low) const {
    high = LONG(uint32_t(m_parts[0]) << 16 | m_parts[1]);
    low = LONG(uint32_t(m_parts[2]) << 16 | m_parts[3]);
}

CYString DriverVersion::GetVersionDisplayString() const {
    // Seven numbers: part 3 shows only its hundreds.
    return OrvelUtilities::formatString("%ld.%ld.%ld.%ld.%ld.%ld.%ld", LONG(m_parts[0] / 1000), LONG(m_parts[0] % 1000),
                                        LONG(m_parts[1] / 100), LONG(m_parts[1] % 100), LONG(m_parts[2] / 100),
                                        LONG(m_parts[2] % 100), LONG(m_parts[3] / 100));
}

CYString DriverVersion::GetDumpDisplayString() const {
    const CYString display = GetVersionDisplayString();
    return OrvelUtilities::formatString("%s [%ld, %ld, %ld, %ld (0x%lx, 0x%lx, 0x%lx, 0x%lx)]",
                                        static_cast<const WCHAR*>(display), LONG(m_parts[0]), LONG(m_parts[1]),
                                        LONG(m_parts[2]), LONG(m_parts[3]), LONG(m_parts[0]), LONG(m_parts[1]),
                                        LONG(m_parts[2]), LONG(m_parts[3]));
}

ByteBuffer DriverVersion::GetVersionAsByteBuffer() const {
    ByteBuffer out;
    for (unsigned short part : m_parts) out.append(ByteBuffer::createFromWordValue(part));
    return out;
}

DriverVersion DriverVersion::WalkBufferToGetDriverVersion(unsigned char*& cursor, unsigned int& remaining) {
    // Checked whole first, so a short version moves nothing.
    if (remaining < 8)
        ORVEL_THROW(ExceptionNotEnoughBytesForDesiredDataType, CYString(),
                    CYString(u"DriverVersion::WalkBufferToGetDriverVersion"), DebugMessageCategories(u"errors"));
    DriverVersion v;
    for (unsigned short& part : v.m_parts) part = ByteBuffer::WalkBufferToGetWord(cursor, remaining);
    return v;
}

HANDLE CreateActivationContextFromResource(HMODULE module, const WCHAR* resourceName) {
    // The name may be longer than the first buffer: doubled while it fills it, ten reads
    // at most.
    std::vector<WCHAR> name;
    DWORD size = 260;
    bool named = false;
    for (int attempt = 0; attempt < 10 && !named; ++attempt, size *= 2) {
        name.assign(size, 0);
        const DWORD got = GetModuleFileNameW(module, name.data(), size);
        if (got == 0) return INVALID_HANDLE_VALUE;
        named = got < size;
    }
    if (!named) return INVALID_HANDLE_VALUE;
    ACTCTXW context{};
    context.cbSize = sizeof context;
    context.dwFlags = ACTCTX_FLAG_RESOURCE_NAME_VALID;
    context.lpSource = name.data();
    context.lpResourceName = resourceName;
    return CreateActCtxW(&context);
}

int CreateMyActivationContext(HMODULE module, HANDLE* context) {
    if (context == nullptr) return 0;
    if (*context != INVALID_HANDLE_VALUE) return 1;
    *context = CreateActivationContextFromResource(module, MAKEINTRESOURCEW(2));
    return *context != INVALID_HANDLE_VALUE ? 1 : 0;
}

HANDLE GetMyActivationContext(HMODULE module, HANDLE* context) {
    if (context == nullptr) return INVALID_HANDLE_VALUE;
    CreateMyActivationContext(module, context);
    return *context;
}
