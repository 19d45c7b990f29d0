// The exception family of the utility library. Every failure it raises is a leaf of
// OrvelException that carries a fixed type code ("065:003"), the throw site's source file,
// line and method, and a free message. Users see a failure as its identifier, the code and
// the line ("065:003:0142"); a foreign exception shows as "000:000:000". what() gives the
// multi-line description in the ANSI code page, cut at a character boundary to fit its
// 2048-byte buffer.
//
// Throw convention: ORVEL_THROW(Leaf, message, method, categories) asks the hook
// AllowForExceptionDebug with "*Throwing* <Leaf>: <message>", then throws the leaf by
// value with the site's file and line.
#ifndef ORVELEXCEPTION_H
#define ORVELEXCEPTION_H

#include <exception>
#include <memory>

#include "cystring.h"
#include "debugcategories.h"
#include "orvelutilities.h"

class SCANPURGE_UTIL_API OrvelException : public std::exception {
public:
    OrvelException(const CYString& message, const CYString& sourceFile, int line, const CYString& method);
    // Copies the four fields; the copy makes its own what() buffer when asked.
    OrvelException(const OrvelException& other);
    OrvelException& operator=(const OrvelException& other);
    ~OrvelException() override;

    // The description in the ANSI code page, in a 2048-byte buffer of this object made at
    // the first call and reused by later ones; always terminated.
    const char* what() const noexcept override;
    virtual void Dump() const;
    virtual CYString GetExceptionTypeByNumericCode() const = 0;

    CYString GetExceptionMesage() const { return m_message; }
    CYString GetExceptionLocationFileName() const { return m_sourceFile; }
    unsigned int GetExceptionLocationLineNumber() const { return unsigned(m_line); }
    CYString GetExceptionLocationFunctionName() const { return m_method; }
    // The dynamic class's name as "class ExceptionReadFile".
    CYString GetExceptionType() const;
    // The type code, ':' and the line in at least four digits: "065:003:0142".
    CYString GetExceptionIdentifierForUserDisplay() const;

    static bool IsOrvelException(const std::exception& e);
    // The member form for an OrvelException, else "000:000:000".
    static CYString GetExceptionIdentifierForUserDisplay(const std::exception& e);
    // "Object of class X", then where an OrvelException was thrown from, or the foreign
    // exception's what() text; never throws from formatting a foreign exception.
    static CYString GetExceptionDescription(const std::exception& e);
    // Asked before every throw; false: the throw goes ahead without a debugger break.
    static bool AllowForExceptionDebug(const CYString& typeName, const CYString& throwingText,
                                       const CYString& sourceFile, int line, const CYString& method,
                                       const DebugMessageCategories& categories);
    static bool ProcessFailedAssertion(const CYString& expression, const CYString& text1, const CYString& text2,
                                       const CYString& sourceFile, int line, const CYString& method,
                                       const DebugMessageCategories& categories);

protected:
    // "Path:", "File:", "Method:" and "Line:" lines, then "Details:" and the message when
    // there is one.
    static CYString GetLocationAndMessageDescription(const CYString& message, const CYString& sourceFile, int line,
                                                     const CYString& method);

private:
    CYString m_sourceFile;
    int32_t m_line;
    CYString m_method;
    CYString m_message;
    mutable std::unique_ptr<char[]> m_narrow;
};

// A leaf: the two constructors and its fixed type code.
#define ORVEL_EXCEPTION_LEAF(name, base)                                                             \
    class SCANPURGE_UTIL_API name : public base {                                                   \
    public:                                                                                         \
        name(const CYString& message, const CYString& sourceFile, int line, const CYString& method); \
        name(const name& other);                                                                    \
        CYString GetExceptionTypeByNumericCode() const override;                                    \
    };

// The leaves, their bases and type codes: one table, so declarations and codes agree.
#define ORVEL_EXCEPTION_LEAVES(X)                                                     \
    X(ExceptionRegistryRequest, OrvelException, "001:000")                            \
    X(ExceptionIndexOutOfBounds, OrvelException, "002:000")                           \
    X(ExceptionNotEnoughBytesForDesiredDataType, OrvelException, "003:000")           \
    X(ExceptionNodeAccessOutOfBounds, OrvelException, "004:000")                      \
    X(ExceptionTabCreationFailure, OrvelException, "005:000")                         \
    X(ExceptionOperatingSystemFailure, OrvelException, "006:000")                     \
    X(ExceptionSpoolerFailure, OrvelException, "007:000")                             \
    X(ExceptionPrintJobFailure, OrvelException, "008:000")                            \
    X(ExceptionProcessSpawnFailure, OrvelException, "009:000")                        \
    X(ExceptionProcessWaitFailure, OrvelException, "010:000")                         \
    X(ExceptionProcessFailure, OrvelException, "011:000")                             \
    X(ExceptionPrintDriverFailure, OrvelException, "012:000")                         \
    X(ExceptionPrinterFailure, OrvelException, "013:000")                             \
    X(ExceptionUserFailure, OrvelException, "014:000")                                \
    X(ExceptionApplicationFailure, OrvelException, "015:000")                         \
    X(ExceptionUnknownKeyRequest, OrvelException, "016:000")                          \
    X(ExceptionDuplicateDictionaryIndexEntry, OrvelException, "017:000")              \
    X(ExceptionDelayLoadDllLoadFailure, OrvelException, "018:000")                    \
    X(ExceptionFeatureNotFound, OrvelException, "019:000")                            \
    X(ExceptionFeatureIsOfADifferentType, OrvelException, "020:000")                  \
    X(ExceptionWatermarkFailure, OrvelException, "021:000")                           \
    X(ExceptionIteratorOutOfBounds, OrvelException, "022:000")                        \
    X(ExceptionInvalidHandle, OrvelException, "023:000")                              \
    X(ExceptionCommunicationsFailure, OrvelException, "024:000")                      \
    X(ExceptionAutoDiscovery, ExceptionCommunicationsFailure, "024:001")              \
    X(ExceptionBEACON, ExceptionCommunicationsFailure, "024:002")                     \
    X(ExceptionDLP, ExceptionCommunicationsFailure, "024:003")                        \
    X(ExceptionHTTP, ExceptionCommunicationsFailure, "024:004")                       \
    X(ExceptionIPP, ExceptionCommunicationsFailure, "024:005")                        \
    X(ExceptionNETBIOS, ExceptionCommunicationsFailure, "024:006")                    \
    X(ExceptionSNMP, ExceptionCommunicationsFailure, "024:007")                       \
    X(ExceptionSOCKET, ExceptionCommunicationsFailure, "024:008")                     \
    X(ExceptionUSB, ExceptionCommunicationsFailure, "024:009")                        \
    X(ExceptionWSD, ExceptionCommunicationsFailure, "024:010")                        \
    X(ExceptionAttributeValueTypeMismatch, OrvelException, "025:000")                 \
    X(ExceptionUnhandledSyntax, OrvelException, "026:000")                            \
    X(ExceptionInappropriateAttributeId, OrvelException, "027:000")                   \
    X(ExceptionDuplicateAttributeId, OrvelException, "028:000")                       \
    X(ExceptionInvalidAttributeOperationParamter, OrvelException, "029:000")          \
    X(ExceptionInvalidArgumentNullPointer, OrvelException, "030:000")                 \
    X(ExceptionMissingOrBadPersistentAttributesFormat, OrvelException, "031:000")     \
    X(ExceptionIncompatibleCompressionFormat, OrvelException, "032:000")              \
    X(ExceptionMissingOrBadCompressedBufferFooter, OrvelException, "033:000")         \
    X(ExceptionCompression, OrvelException, "034:000")                                \
    X(ExceptionFileOperationCompression, OrvelException, "035:000")                   \
    X(ExceptionCabinetLibraryConstructionFailure, OrvelException, "036:000")          \
    X(ExceptionMissingOrBadAttributeBytesFormat, OrvelException, "037:000")           \
    X(ExceptionCpsuiOptitemNotFound, OrvelException, "038:000")                       \
    X(ExceptionCpsuiDrvUpdateUISettingFailed, OrvelException, "039:000")              \
    X(ExceptionMicrosoftFeatureNotFound, OrvelException, "040:000")                   \
    X(ExceptionMicrosoftDevmodeValueMappingFailed, OrvelException, "041:000")         \
    X(ExceptionMicrosoftPrivateDevmodeNotSafeForReverseEngineering, OrvelException, "042:000") \
    X(ExceptionMicrosoftPrivateDevmodeOffsetOutOfBounds, OrvelException, "043:000")   \
    X(ExceptionIPrintCoreHelperReadFailure, OrvelException, "044:000")                \
    X(ExceptionIPrintCoreHelperWriteFailure, OrvelException, "045:000")               \
    X(ExceptionIPrintCoreHelperEnumerationFailure, OrvelException, "046:000")         \
    X(ExceptionInvalidPaperSizeData, OrvelException, "047:000")                       \
    X(ExceptionAccessPriorToInitialization, OrvelException, "048:000")                \
    X(ExceptionMicrosoftBugInVistaPreRelease, OrvelException, "049:000")              \
    X(ExceptionFailedLockResource, OrvelException, "050:000")                         \
    X(ExceptionUnsupportedFeatureRequest, OrvelException, "051:000")                  \
    X(ExceptionDataCacheFailure, OrvelException, "052:000")                           \
    X(ExceptionOemDataNotFoundInDevmode, OrvelException, "053:000")                   \
    X(ExceptionDataEncrypterFailure, OrvelException, "054:000")                       \
    X(ExceptionAutoPtrNull, OrvelException, "055:000")                                \
    X(ExceptionClientJobDataFailure, OrvelException, "056:000")                       \
    X(ExceptionInvalidFormName, OrvelException, "057:000")                            \
    X(ExceptionNotAOrvCustomSize, OrvelException, "058:000")                          \
    X(ExceptionCustomSizeByTheSameNameExists, OrvelException, "059:000")              \
    X(ExceptionFromGreaterThanToRange, OrvelException, "060:000")                     \
    X(ExceptionInvalidPrinterHandle, OrvelException, "061:000")                       \
    X(ExceptionPagesFormat, OrvelException, "062:000")                                \
    X(ExceptionPageNumberTooLarge, OrvelException, "063:000")                         \
    X(ExceptionPageNumberTooSmall, OrvelException, "064:000")                         \
    X(ExceptionCreateFileForReading, ExceptionFile, "065:001")                        \
    X(ExceptionCreateFileForWriting, ExceptionFile, "065:002")                        \
    X(ExceptionReadFile, ExceptionFile, "065:003")                                    \
    X(ExceptionWriteFile, ExceptionFile, "065:004")                                   \
    X(ExceptionGroupMembershipFailure, OrvelException, "066:000")                     \
    X(ExceptionMapInfModelNameToIniModelIdStringFailure, OrvelException, "067:000")   \
    X(ExceptionPrinterModelIdQueriedBeforeInitialized, OrvelException, "068:000")     \
    X(ExceptionRecursionDetectedInDevmodeHandler, OrvelException, "069:000")          \
    X(ExceptionMaximumSpecialPageItemsExceeded, OrvelException, "070:000")            \
    X(ExceptionOutOfMemory, OrvelException, "072:000")

// The file family: abstract, with no code of its own.
class SCANPURGE_UTIL_API ExceptionFile : public OrvelException {
public:
    ExceptionFile(const CYString& message, const CYString& sourceFile, int line, const CYString& method);
    ExceptionFile(const ExceptionFile& other);
    CYString GetExceptionTypeByNumericCode() const override = 0;
};

#define ORVEL_DECLARE_LEAF(name, base, code) ORVEL_EXCEPTION_LEAF(name, base)
ORVEL_EXCEPTION_LEAVES(ORVEL_DECLARE_LEAF)
#undef ORVEL_DECLARE_LEAF

// A failed COM call; type code 072:000.
class SCANPURGE_UTIL_API OrvelComException : public OrvelException {
public:
    OrvelComException(const CYString& message, const CYString& sourceFile, int line, const CYString& method,
                      LONG hresult);
    OrvelComException(const OrvelComException& other);
    LONG GetHresult() const { return m_hresult; }
    // "COM Error HRESULT = 0x%x (%s)." with the system's text for the code.
    static CYString GetAdditionalExceptionDescription(const OrvelComException* e);

private:
    CYString GetExceptionTypeByNumericCode() const override;
    int32_t m_hresult;
};

// A job-ticket parse failure; its type code is "001:" and the parse code in three digits.
class SCANPURGE_UTIL_API QpifParseException : public OrvelException {
public:
    QpifParseException(const CYString& message, const CYString& sourceFile, int line, const CYString& method,
                       uint16_t parseCode);
    QpifParseException(const QpifParseException& other);
    uint16_t GetParseCode() const { return m_parseCode; }
    uint16_t GetCode() const { return m_parseCode; }
    // The code's name ("ERROR_REPORTED_DURING_PARSE"); "<Unknown code!!!>" beyond 26.
    CYString GetCodeString() const;
    CYString GetExceptionTypeByNumericCode() const override;

private:
    uint16_t m_parseCode;
};

// The location record that debug messages carry.
class SCANPURGE_UTIL_API OrvelDebugMessage {
public:
    OrvelDebugMessage();
    OrvelDebugMessage(const CYString& message, const CYString& pathAndFileName, unsigned int line,
                      const CYString& method);
    OrvelDebugMessage(const OrvelDebugMessage& other);
    OrvelDebugMessage& operator=(const OrvelDebugMessage& other);
    CYString GetMessageText() const { return m_message; }
    CYString GetPathAndFileName() const { return m_pathAndFileName; }
    // The part after the last '\'.
    CYString GetFileName() const;
    unsigned int GetLineNumber() const { return m_line; }
    CYString GetMethodName() const { return m_method; }

private:
    CYString m_message;
    CYString m_pathAndFileName;
    uint32_t m_line;
    CYString m_method;
};

// The throw convention: the hook first (its answer is always false: no debugger break),
// then the leaf by value.
template <class Leaf>
[[noreturn]] void orvel_throw(const char* leaf_name, const CYString& message, const char* source_file, int line,
                              const CYString& method, const DebugMessageCategories& categories) {
    CYString file(source_file);
    file.Replace(u'/', u'\\');  // a backslash path, as every path of the library
    const CYString leaf(leaf_name);
    OrvelException::AllowForExceptionDebug(
        leaf, OrvelUtilities::formatString(u"*Throwing* %s: %s", static_cast<const WCHAR*>(leaf),
                                           static_cast<const WCHAR*>(message)),
        file, line, method, categories);
    throw Leaf(message, file, line, method);
}

#define ORVEL_THROW(Leaf, message, method, categories) \
    orvel_throw<Leaf>(#Leaf, message, __FILE__, __LINE__, method, categories)

#endif
