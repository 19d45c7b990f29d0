// CYString: the copy-on-write UTF-16 string of scanpurge and its utility library.
//
// The object holds one pointer, to the characters of a shared block laid out as
// {reference count, length, capacity (signed 32-bit each), capacity + 1 code units}. The
// count is -1 for a locked block and for the one shared empty block that every empty
// string points at; such blocks are never shared by copies. Capacities come in classes
// (6, 12, 16, 20, 24, 32, 64, 128, 256, 512, then exact) so short strings grow in place.
// Counts change atomically: copies of one string may live on different threads, while one
// object is not safe for concurrent mutation.
//
// Lengths, counts and indices count code units. Methods returning "(bool)" give non-zero
// for true. FormatV is printf-style with the Windows meanings: "%s" a wide text, "%S" and
// "%hs" an ANSI text (code page CP_ACP), "%ls" wide, "%I64d" 64-bit, "%ld" and "%d" 32-bit,
// '*' width and precision; the buffer is sized by an estimate first and output beyond it
// is cut, never overrun. Arguments must not point into the target string itself.
#ifndef CYSTRING_H
#define CYSTRING_H

#include <atomic>
#include <cstdarg>
#include <cstdint>
#include <vector>

#include "scanpurgeutil.h"

struct CYStringData {
    std::atomic<int32_t> nRefs;  // -1: locked or the shared empty block
    int32_t nDataLength;         // units in use, terminator not counted
    int32_t nAllocLength;        // capacity, terminator not counted
    WCHAR* data() { return reinterpret_cast<WCHAR*>(this + 1); }
};
static_assert(sizeof(CYStringData) == 12, "the block header is three 32-bit fields");

class SCANPURGE_UTIL_API CYString {
public:
    CYString();
    CYString(const CYString& src);
    CYString(const WCHAR* text);
    CYString(const WCHAR* text, int count);
    CYString(WCHAR ch, int count);
    CYString(const char* ansi);
    CYString(const char* ansi, int count);
    ~CYString();

    CYString& operator=(const CYString& src);
    CYString& operator=(const WCHAR* text);
    CYString& operator=(const char* ansi);
    CYString& operator=(WCHAR ch);
    CYString& operator+=(const WCHAR* text);
    CYString& operator+=(WCHAR ch);
    CYString& operator+=(const CYString& text);

    int GetLength() const { return GetData()->nDataLength; }
    int GetAllocLength() const { return GetData()->nAllocLength; }
    int IsEmpty() const { return GetData()->nDataLength == 0; }
    void Empty();
    // The index must lie in 0 .. length-1 (not checked).
    WCHAR GetAt(int index) const { return m_pchData[index]; }
    // Unshares first, so a write through the reference stays in this string.
    WCHAR& operator[](int index);
    WCHAR operator[](int index) const { return m_pchData[index]; }
    void SetAt(int index, WCHAR ch);
    // Always terminated, never null.
    operator const WCHAR*() const { return m_pchData; }

    // Ordinal by code unit: this unit minus the other's at the first difference (0: equal).
    int Compare(const WCHAR* other) const;
    int compare(const WCHAR* other) const { return Compare(other); }
    int CompareNoCase(const WCHAR* other) const;

    int Find(WCHAR ch) const;
    int Find(WCHAR ch, int start) const;
    int Find(const WCHAR* sub) const;
    int Find(const WCHAR* sub, int start) const;
    int ReverseFind(WCHAR ch) const;
    int IsContainNumericCharsOnly() const;
    int IsBlank() const;

    CYString Mid(int first, int count) const;
    CYString Mid(int first) const;
    CYString Left(int count) const;
    CYString Right(int count) const;
    CYString SpanIncluding(const WCHAR* set) const;
    CYString SpanExcluding(const WCHAR* set) const;

    void MakeUpper();
    void MakeLower();
    void MakeReverse();
    void TrimRight();
    void TrimRight(WCHAR ch);
    void TrimRight(const WCHAR* set);
    void TrimLeft();
    void TrimLeft(WCHAR ch);
    void TrimLeft(const WCHAR* set);
    int Insert(int index, WCHAR ch);
    int Insert(int index, const WCHAR* text);
    // Removes up to count units at index (cut to the units left); returns the old length.
    int Delete(int index, int count = 1);
    int Remove(WCHAR ch);
    int Replace(WCHAR old_ch, WCHAR new_ch);
    int Replace(const WCHAR* old_text, const WCHAR* new_text);

    WCHAR* GetBuffer(int min_length);
    void ReleaseBuffer(int new_length = -1);
    WCHAR* GetBufferSetLength(int new_length);
    void FreeExtra();
    WCHAR* LockBuffer();
    void UnlockBuffer();

    void Format(const WCHAR* format, ...);
    void FormatV(const WCHAR* format, va_list args);
    // Message formatting: "%1" to "%99" insert the arguments, in any order, each with an
    // optional printf conversion ("%2!d!"; a wide text without); "%0" ends the text, "%n"
    // is CR LF, "%t" a tab, "%%" '%'. A format the system would refuse, or an empty
    // result, throws the const char* text "CYString::FormatMessage(LPCTSTR...): Failed
    // call to FormatMessage() API!\r\n".
    void FormatMessageW(const WCHAR* format, ...);
    // The format text is the module's string resource id (LoadStringW); a missing id
    // formats the empty text. The second form's failure text names it: "CYString::
    // FormatMessage(HINSTANCE,UINT,...): Failed call to FormatMessage() API!\r\n".
    void Format(HMODULE module, unsigned int id, ...);
    void FormatMessageW(HMODULE module, unsigned int id, ...);
    // The module's string resource of that id, whatever its length; true for a non-empty
    // text. A missing id leaves the string empty.
    bool LoadStringW(HMODULE module, unsigned int id);
    // The window's text; the count the window reported.
    int GetWindowTextW(HWND window);
    BOOL SetWindowTextW(HWND window) const;

    // Into the caller's buffer (not null) in the ANSI code page, terminator included and
    // forced; the bytes written, 0 when size is 0 or the conversion fails.
    unsigned int GetAsMultiByte(char* buffer, unsigned int size) const;
    std::vector<char> GetAsMultiByte() const;
    // The pieces between separators, empty ones included; the scan ends at a zero unit.
    std::vector<CYString> Tokenize(WCHAR separator) const;

protected:
    WCHAR* m_pchData;

    CYStringData* GetData() const { return reinterpret_cast<CYStringData*>(m_pchData) - 1; }
    void Init();
    static int SafeStrlen(const WCHAR* text);
    void AllocBuffer(int length);
    void AllocBeforeWrite(int length);
    void AssignCopy(int length, const WCHAR* src);
    void AllocCopy(CYString& dest, int count, int index, int extra) const;
    void ConcatCopy(int count1, const WCHAR* text1, int count2, const WCHAR* text2);
    void ConcatInPlace(int count, const WCHAR* src);
    void CopyBeforeWrite();
    void Release();
    static void Release(CYStringData* data);
    static void FreeData(CYStringData* data);

    friend SCANPURGE_UTIL_API CYString operator+(const CYString&, const CYString&);
    friend SCANPURGE_UTIL_API CYString operator+(const CYString&, const WCHAR*);
    friend SCANPURGE_UTIL_API CYString operator+(const WCHAR*, const CYString&);
    friend SCANPURGE_UTIL_API CYString operator+(const CYString&, WCHAR);
    friend SCANPURGE_UTIL_API CYString operator+(WCHAR, const CYString&);
};

SCANPURGE_UTIL_API CYString operator+(const CYString& a, const CYString& b);
SCANPURGE_UTIL_API CYString operator+(const CYString& a, const WCHAR* b);
SCANPURGE_UTIL_API CYString operator+(const WCHAR* a, const CYString& b);
SCANPURGE_UTIL_API CYString operator+(const CYString& a, WCHAR b);
SCANPURGE_UTIL_API CYString operator+(WCHAR a, const CYString& b);
// Ordinal and case-sensitive: the key order of the library's tables keyed by CYString.
SCANPURGE_UTIL_API bool operator==(const CYString& a, const WCHAR* b);
SCANPURGE_UTIL_API bool operator<(const CYString& a, const CYString& b);

#endif
