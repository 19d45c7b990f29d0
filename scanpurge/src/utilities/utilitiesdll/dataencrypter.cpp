// DataEncrypter over the platform's per-user data protection, and DataObscurer's
// scramble.
//
// The scramble: a character c outside {0, '"'} becomes g(c) = swap(c) ^ mask(position),
// where swap exchanges the two nibbles of each byte and every mask byte has two equal
// nibbles, so swap(mask) = mask and g(g(c)) = c. When g(c) would be 0 or '"', c stays as it
// is; the function stays its own inverse because g(c) outside the set maps back to c, which
// is outside it too.
#include "dataencrypter.h"

#include "orvelexception.h"

namespace {

const char source_file[] = "src/utilities/utilitiesdll/dataencrypter";

// Three text pieces with a single byte between the first and second and the second and
// third. Fixed for every build, since each must read what another protected.
unsigned char entropy_bytes[] = {'O', 'r', 'v', 'e', 'l', 0x1F, 'D', 'a', 't', 'a', 0xA5,
                                 'P', 'r', 'o', 't', 'e', 'c', 't'};

[[noreturn]] void protection_failure(const WCHAR* method, int line = __builtin_LINE()) {
    orvel_throw<ExceptionDataEncrypterFailure>("ExceptionDataEncrypterFailure", CYString(), source_file, line,
                                               CYString(method), DebugMessageCategories(u"errors"));
}

// The platform's result as a buffer of ours; its block goes back to the platform.
ByteBuffer take_blob(DATA_BLOB& out) {
    ByteBuffer bytes(out.pbData, out.cbData);
    LocalFree(out.pbData);
    out.pbData = nullptr;
    return bytes;
}

DATA_BLOB blob_of(const ByteBuffer& bytes) {
    // An empty buffer is passed as zero bytes at a valid address.
    static unsigned char no_bytes[1];
    return DATA_BLOB{DWORD(bytes.size()), bytes.empty() ? no_bytes : const_cast<unsigned char*>(bytes.data())};
}

unsigned mask_nibble(int position, unsigned multiplier, unsigned offset) {
    return (unsigned(position) * multiplier + offset) & 0xFu;
}

}  // namespace

const DATA_BLOB DataEncrypter::m_dbEntropy = {DWORD(sizeof entropy_bytes), entropy_bytes};

DataEncrypter::DataEncrypter() : m_entropy(entropy_bytes, DWORD(sizeof entropy_bytes)) {}

DataEncrypter::~DataEncrypter() = default;

ByteBuffer DataEncrypter::EncryptBytes(const ByteBuffer& plain) {
    const DATA_BLOB in = blob_of(plain);
    DATA_BLOB out{0, nullptr};
    if (!CryptProtectData(&in, u"MWA", &m_dbEntropy, nullptr, nullptr, 0, &out))
        protection_failure(u"DataEncrypter::EncryptBytes");
    return take_blob(out);
}

ByteBuffer DataEncrypter::DecryptBytes(const ByteBuffer& protectedBytes) {
    const DATA_BLOB in = blob_of(protectedBytes);
    DATA_BLOB out{0, nullptr};
    if (!CryptUnprotectData(&in, nullptr, &m_dbEntropy, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &out))
        protection_failure(u"DataEncrypter::DecryptBytes");
    return take_blob(out);
}

ByteBuffer DataEncrypter::EncryptString(const CYString& text) { return EncryptBytes(ByteBuffer(text)); }

CYString DataEncrypter::DecryptString(const ByteBuffer& protectedBytes) {
    return DecryptBytes(protectedBytes).getAsStringValue();
}

DataObscurer::~DataObscurer() = default;

char DataObscurer::ObscureUnobscureChar(char c, int position) {
    const unsigned in = static_cast<unsigned char>(c);
    if (in == 0 || in == '"') return c;
    const unsigned mask = mask_nibble(position, 7, 3) * 0x11u;
    const unsigned out = (((in << 4) | (in >> 4)) & 0xFFu) ^ mask;
    if (out == 0 || out == '"') return c;
    return static_cast<char>(static_cast<unsigned char>(out));
}

unsigned short DataObscurer::ObscureUnobscureWchar(unsigned short c, int position) {
    if (c == 0 || c == '"') return c;
    const unsigned mask = mask_nibble(position, 5, 9) * 0x1100u | mask_nibble(position, 7, 3) * 0x11u;
    const unsigned swapped = ((c & 0x0F0Fu) << 4) | ((c & 0xF0F0u) >> 4);
    const unsigned out = (swapped ^ mask) & 0xFFFFu;
    if (out == 0 || out == '"') return c;
    return static_cast<unsigned short>(out);
}

CYString DataObscurer::ObscureUnobscureCYString(CYString text) {
    const int length = text.GetLength();
    WCHAR* units = OrvelUtilities::getCharPtr(text);
    for (int i = 0; i < length; ++i) units[i] = WCHAR(ObscureUnobscureWchar(units[i], i));
    return text;
}
