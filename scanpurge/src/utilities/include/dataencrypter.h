// DataEncrypter protects bytes and strings for the current user with the platform's data
// protection, binding a fixed entropy of this library so that only it unprotects what it
// protected. The entropy is public (it is in the library for all to read): it separates
// this library's blobs from other programs', it is no key; the user's key is the
// platform's. DataObscurer is a reversible scramble that keeps text from being read at a
// glance and protects nothing: no secret is stored with it.
#ifndef DATAENCRYPTER_H
#define DATAENCRYPTER_H

#include "bytebuffer.h"
#include "cystring.h"
#include "sti.h"

class SCANPURGE_UTIL_API DataEncrypter {
public:
    // The entropy is a constant of the class: the static operations need no live object
    // and never read one that is gone.
    DataEncrypter();
    virtual ~DataEncrypter();

    // The protected form of plain (CryptProtectData: description "MWA", the entropy, user
    // scope). Throws ExceptionDataEncrypterFailure when the platform refuses.
    static ByteBuffer EncryptBytes(const ByteBuffer& plain);
    // The plain bytes (CryptUnprotectData with CRYPTPROTECT_UI_FORBIDDEN). Bytes protected
    // by another user, on another machine, with another entropy or altered throw
    // ExceptionDataEncrypterFailure.
    static ByteBuffer DecryptBytes(const ByteBuffer& protectedBytes);
    // EncryptBytes of the string's UTF-16LE units without terminator.
    static ByteBuffer EncryptString(const CYString& text);
    // DecryptBytes read as UTF-16LE, one trailing zero unit dropped.
    static CYString DecryptString(const ByteBuffer& protectedBytes);

    // The entropy both platform calls are given.
    static const DATA_BLOB m_dbEntropy;

private:
    ByteBuffer m_entropy;  // a copy of the constant, as the object has always carried it
};

// Each operation is its own inverse for one position: applying it twice gives the input.
// 0 and '"' are never produced from anything else and are returned unchanged, so a
// scrambled text is never cut short and its quotes stay where they were.
class SCANPURGE_UTIL_API DataObscurer {
public:
    virtual ~DataObscurer();
    static char ObscureUnobscureChar(char c, int position);
    static unsigned short ObscureUnobscureWchar(unsigned short c, int position);
    // Each unit scrambled with its index as position; the length stays.
    static CYString ObscureUnobscureCYString(CYString text);
};

#endif
