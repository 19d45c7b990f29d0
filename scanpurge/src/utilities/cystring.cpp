// CYString: blocks, copy on write, search, extraction, editing and formatting.
#include "cystring.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "bpui.h"
#include "format.h"

namespace {

// The block every empty string points at: never counted, never freed, never written.
struct EmptyBlock {
    CYStringData header;
    // The text of a block starts right after its header, so this is the terminator an empty string
    // shows.
    WCHAR zero[2];
};
// The count of -1 also marks locked blocks and passes the tests for an unshared block. Code about
// to write therefore compares the address with this header, or relies on the capacity of 0 to get
// a new block.
EmptyBlock empty_block = {{{-1}, 0, 0}, {0, 0}};

// Capacities in units, without the terminator. They must stay in ascending order, since
// capacity_for takes the first that fits.
constexpr int capacity_classes[] = {6, 12, 16, 20, 24, 32, 64, 128, 256, 512};

// Rounding up leaves room for later appends: 7 gives 12 and 300 gives 512, while 600 is beyond the
// table and is used as it is.
int capacity_for(int n) {
    for (int c : capacity_classes)
        if (n <= c) return c;
    return n;
}

// White space as the runtime library's iswspace has it.
bool is_space(WCHAR c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
           c == 0x3000;
}

// The set ends at its first zero, so a zero unit is never found in it.
bool in_set(const WCHAR* set, WCHAR c) {
    for (; *set != 0; ++set)
        if (*set == c) return true;
    return false;
}

const WCHAR* find_unit(const WCHAR* s, WCHAR c) {
    for (; *s != 0; ++s)
        if (*s == c) return s;
    return nullptr;
}

const WCHAR* find_text(const WCHAR* s, const WCHAR* sub, int sub_len) {
    if (sub_len == 0) return s;
    // Unit by unit: the text may end before sub would, and its terminator (which sub lacks)
    // stops the comparison there instead of reading past it.
    for (; *s != 0; ++s) {
        int i = 0;
        while (i < sub_len && s[i] == sub[i]) ++i;
        if (i == sub_len) return s;
    }
    return nullptr;
}

void copy_units(WCHAR* dst, const WCHAR* src, int n) {
    // With a count of zero src may be null, which memcpy does not allow even for no bytes.
    if (n > 0) std::memcpy(dst, src, size_t(n) * sizeof(WCHAR));
}

}  // namespace

// ---- Blocks --------------------------------------------------------------------------

void CYString::Init() { m_pchData = empty_block.header.data(); }

int CYString::SafeStrlen(const WCHAR* text) { return text == nullptr ? 0 : int(BpWcsLen(text)); }

// Overwrites m_pchData without releasing the old block, so the string must hold the empty block or
// none. The length and terminator are set, but the units before the terminator are uninitialized
// until the caller fills them.
void CYString::AllocBuffer(int length) {
    if (length <= 0) {
        Init();
        return;
    }
    const int alloc = capacity_for(length);
    // The extra unit is for the terminator: a length of 10 gets capacity 12 and storage for 13
    // units.
    void* raw = ::operator new(sizeof(CYStringData) + sizeof(WCHAR) * (size_t(alloc) + 1));
    auto* d = new (raw) CYStringData;
    d->nRefs.store(1, std::memory_order_relaxed);
    d->nDataLength = length;
    d->nAllocLength = alloc;
    d->data()[length] = 0;
    m_pchData = d->data();
}

void CYString::FreeData(CYStringData* data) {
    // The header was built by placement new in raw memory, so it is destroyed by hand before the
    // memory is given back.
    data->~CYStringData();
    ::operator delete(static_cast<void*>(data));
}

// fetch_sub returns the count before the decrement, so 1 or less means this was the last holder.
// The acquire-release order makes other threads' earlier use of the block complete before it is
// freed.
void CYString::Release(CYStringData* data) {
    if (data == &empty_block.header) return;
    // A locked block (-1) has one owner: its release frees it.
    if (data->nRefs.load(std::memory_order_relaxed) < 0 || data->nRefs.fetch_sub(1, std::memory_order_acq_rel) <= 1)
        FreeData(data);
}

void CYString::Release() {
    Release(GetData());
    Init();
}

// Makes the block writable but does not keep the text: when a new block is needed, the old
// contents are gone. CopyBeforeWrite is the one that preserves them.
void CYString::AllocBeforeWrite(int length) {
    CYStringData* d = GetData();
    if (d->nRefs.load(std::memory_order_acquire) > 1 || length > d->nAllocLength) {
        Release();
        AllocBuffer(length);
    }
}

// src may point into this string. Its length then fits the present capacity, so an unshared block
// is kept and memmove handles the overlap.
void CYString::AssignCopy(int length, const WCHAR* src) {
    AllocBeforeWrite(length);
    if (length <= 0) {
        // A real block is kept for reuse with length zero. The shared empty block is already in
        // that state and must not be written.
        if (GetData() != &empty_block.header) {
            GetData()->nDataLength = 0;
            m_pchData[0] = 0;
        }
        return;
    }
    std::memmove(m_pchData, src, size_t(length) * sizeof(WCHAR));
    GetData()->nDataLength = length;
    m_pchData[length] = 0;
}

// dest must not own a block, because its pointer is overwritten. The extra units are counted in
// the length but left unfilled.
void CYString::AllocCopy(CYString& dest, int count, int index, int extra) const {
    const int n = count + extra;
    if (n == 0) {
        dest.Init();
        return;
    }
    dest.AllocBuffer(n);
    copy_units(dest.m_pchData, m_pchData + index, count);
}

// Meant for a string that holds no block of its own, since AllocBuffer drops the old pointer. When
// both counts are zero the string stays as it was.
void CYString::ConcatCopy(int count1, const WCHAR* text1, int count2, const WCHAR* text2) {
    const int n = count1 + count2;
    if (n == 0) return;
    AllocBuffer(n);
    copy_units(m_pchData, text1, count1);
    copy_units(m_pchData + count1, text2, count2);
}

void CYString::ConcatInPlace(int count, const WCHAR* src) {
    if (count == 0) return;
    CYStringData* d = GetData();
    // Appends in place when nobody shares the block and the result fits. With 10 units in a block
    // of 12, two more fit; a third makes 13 and moves the text to a block of 16.
    if (d->nRefs.load(std::memory_order_acquire) <= 1 && d != &empty_block.header &&
        d->nDataLength + count <= d->nAllocLength) {
        std::memmove(m_pchData + d->nDataLength, src, size_t(count) * sizeof(WCHAR));
        d->nDataLength += count;
        m_pchData[d->nDataLength] = 0;
        return;
    }
    // src may lie inside this string: the old block stays alive until the copy is made.
    CYString grown;
    grown.ConcatCopy(d->nDataLength, m_pchData, count, src);
    // After the swap grown holds the old block, and its destructor releases it.
    std::swap(m_pchData, grown.m_pchData);
}

// Gives this string a block of its own with the same text. Counts of 1 and -1 both pass as
// unshared, and so does the empty block, so callers must still not store text there.
void CYString::CopyBeforeWrite() {
    CYStringData* d = GetData();
    if (d->nRefs.load(std::memory_order_acquire) <= 1) return;
    const int n = d->nDataLength;
    CYString own;
    own.AllocBuffer(n);
    copy_units(own.m_pchData, m_pchData, n);
    std::swap(m_pchData, own.m_pchData);
}

// ---- Construction and assignment -----------------------------------------------------

CYString::CYString() { Init(); }

CYString::CYString(const CYString& src) {
    CYStringData* d = src.GetData();
    // A locked block is being written through a raw pointer, so its text is copied instead of
    // shared. The empty block has the same count and ends up here too, which leaves the new string
    // at the empty block.
    if (d->nRefs.load(std::memory_order_acquire) < 0) {
        Init();
        AssignCopy(d->nDataLength, src.m_pchData);
    } else {
        d->nRefs.fetch_add(1, std::memory_order_relaxed);
        m_pchData = src.m_pchData;
    }
}

CYString::CYString(const WCHAR* text) {
    Init();
    AssignCopy(SafeStrlen(text), text);
}

// Takes exactly count units, zeros included, so the text must really be that long.
CYString::CYString(const WCHAR* text, int count) {
    Init();
    if (text != nullptr && count > 0) AssignCopy(count, text);
}

CYString::CYString(WCHAR ch, int count) {
    Init();
    if (count <= 0) return;
    AllocBuffer(count);
    std::fill(m_pchData, m_pchData + count, ch);
}

CYString::CYString(const char* ansi) {
    // The assignment reads the header of the present block, so m_pchData must be valid beforehand.
    Init();
    *this = ansi;
}

CYString::CYString(const char* ansi, int count) {
    Init();
    if (ansi == nullptr || count <= 0) return;
    // Each byte gives at most one unit in the code pages there are (UTF-8, 932).
    AllocBuffer(count);
    // The length was set to the byte count and is corrected afterwards. Three UTF-8 bytes forming
    // one character reserve 3 units, and ReleaseBuffer then sets the length to 1.
    const int units = MultiByteToWideChar(CP_ACP, 0, ansi, count, m_pchData, count);
    if (units <= 0) Release();
    else ReleaseBuffer(units);
}

CYString::~CYString() { Release(GetData()); }

CYString& CYString::operator=(const CYString& src) {
    // Covers self-assignment and two strings that already share a block.
    if (m_pchData == src.m_pchData) return *this;
    CYStringData* mine = GetData();
    CYStringData* theirs = src.GetData();
    // A locked destination takes a copy so that its buffer can stay in place when the text fits. A
    // locked or empty source is copied because its block must not be counted.
    if ((mine->nRefs.load(std::memory_order_relaxed) < 0 && mine != &empty_block.header) ||
        theirs->nRefs.load(std::memory_order_acquire) < 0) {
        AssignCopy(theirs->nDataLength, src.m_pchData);
    } else {
        // The new block is counted before the old one is let go, so it cannot be freed in between.
        theirs->nRefs.fetch_add(1, std::memory_order_relaxed);
        Release();
        m_pchData = src.m_pchData;
    }
    return *this;
}

CYString& CYString::operator=(const WCHAR* text) {
    AssignCopy(SafeStrlen(text), text);
    return *this;
}

CYString& CYString::operator=(const char* ansi) {
    const int bytes = ansi == nullptr ? 0 : int(std::strlen(ansi));
    if (bytes == 0) {
        Empty();
        return *this;
    }
    // Each byte gives at most one unit in the code pages there are (UTF-8, 932).
    AllocBeforeWrite(bytes);
    const int units = MultiByteToWideChar(CP_ACP, 0, ansi, bytes, m_pchData, GetData()->nAllocLength);
    // A failed conversion returns 0 and leaves an empty string, since the old text is already
    // given up.
    ReleaseBuffer(std::max(units, 0));
    return *this;
}

CYString& CYString::operator=(WCHAR ch) {
    AssignCopy(1, &ch);
    return *this;
}

CYString& CYString::operator+=(const WCHAR* text) {
    ConcatInPlace(SafeStrlen(text), text);
    return *this;
}

CYString& CYString::operator+=(WCHAR ch) {
    ConcatInPlace(1, &ch);
    return *this;
}

// Appending a string to itself works: ConcatInPlace either moves within the block or keeps the old
// block until the copy is finished.
CYString& CYString::operator+=(const CYString& text) {
    ConcatInPlace(text.GetLength(), text.m_pchData);
    return *this;
}

// r starts at the empty block, as ConcatCopy needs, and stays there when both operands are empty.
CYString operator+(const CYString& a, const CYString& b) {
    CYString r;
    r.ConcatCopy(a.GetLength(), a.m_pchData, b.GetLength(), b.m_pchData);
    return r;
}

CYString operator+(const CYString& a, const WCHAR* b) {
    CYString r;
    r.ConcatCopy(a.GetLength(), a.m_pchData, CYString::SafeStrlen(b), b);
    return r;
}

CYString operator+(const WCHAR* a, const CYString& b) {
    CYString r;
    r.ConcatCopy(CYString::SafeStrlen(a), a, b.GetLength(), b.m_pchData);
    return r;
}

CYString operator+(const CYString& a, WCHAR b) {
    CYString r;
    r.ConcatCopy(a.GetLength(), a.m_pchData, 1, &b);
    return r;
}

CYString operator+(WCHAR a, const CYString& b) {
    CYString r;
    r.ConcatCopy(1, &a, b.GetLength(), b.m_pchData);
    return r;
}

// ---- Access and comparison -----------------------------------------------------------

void CYString::Empty() {
    CYStringData* d = GetData();
    if (d->nDataLength == 0) return;
    // A locked block is kept and just shortened, so that the pointer given out by LockBuffer stays
    // valid. An ordinary block is released.
    if (d->nRefs.load(std::memory_order_relaxed) < 0) {
        d->nDataLength = 0;
        m_pchData[0] = 0;
        return;
    }
    Release();
}

// A write through the reference must not show through the copies sharing the block.
WCHAR& CYString::operator[](int index) {
    CopyBeforeWrite();
    return m_pchData[index];
}

// The index is not checked and must lie inside the text. The length does not change, even when ch
// is zero.
void CYString::SetAt(int index, WCHAR ch) {
    CopyBeforeWrite();
    m_pchData[index] = ch;
}

// Orders by the numeric value of the units, up to the first zero. "ab" against "abc" gives 0 - 99
// = -99. Null compares as an empty text.
int CYString::Compare(const WCHAR* other) const {
    static const WCHAR none[1] = {0};
    if (other == nullptr) other = none;
    const WCHAR* a = m_pchData;
    // Testing other for its end is enough, because both units are equal at that point.
    while (*a == *other && *other != 0) {
        ++a;
        ++other;
    }
    return int(*a) - int(*other);
}

int CYString::CompareNoCase(const WCHAR* other) const { return BpWcsICmp(m_pchData, other); }

bool operator==(const CYString& a, const WCHAR* b) { return a.Compare(b) == 0; }
bool operator<(const CYString& a, const CYString& b) { return a.Compare(b) < 0; }

// ---- Search --------------------------------------------------------------------------

int CYString::Find(WCHAR ch) const { return Find(ch, 0); }

int CYString::Find(WCHAR ch, int start) const {
    // A start equal to the length finds nothing here, while the search for a text accepts it.
    if (start < 0 || start >= GetLength()) return -1;
    const WCHAR* p = find_unit(m_pchData + start, ch);
    return p == nullptr ? -1 : int(p - m_pchData);
}

int CYString::Find(const WCHAR* sub) const { return Find(sub, 0); }

// An empty sub is found at start itself, even at the very end: in "abc" a start of 3 returns 3. A
// null sub returns -1.
int CYString::Find(const WCHAR* sub, int start) const {
    if (sub == nullptr || start < 0 || start > GetLength()) return -1;
    const WCHAR* p = find_text(m_pchData + start, sub, SafeStrlen(sub));
    return p == nullptr ? -1 : int(p - m_pchData);
}

int CYString::ReverseFind(WCHAR ch) const {
    for (int i = GetLength() - 1; i >= 0; --i)
        if (m_pchData[i] == ch) return i;
    return -1;
}

// Accepts the ASCII digits alone, so a sign or a decimal point makes it fail. An empty string
// counts as not numeric.
int CYString::IsContainNumericCharsOnly() const {
    if (IsEmpty()) return 0;
    return std::all_of(m_pchData, m_pchData + GetLength(), [](WCHAR c) { return c >= u'0' && c <= u'9'; });
}

// Tests for U+0020 alone, so a tab is not blank here although TrimRight would remove it. An empty
// string counts as blank.
int CYString::IsBlank() const {
    return std::all_of(m_pchData, m_pchData + GetLength(), [](WCHAR c) { return c == u' '; });
}

// ---- Extraction ----------------------------------------------------------------------

CYString CYString::Mid(int first) const { return Mid(first, GetLength() - first); }

// Out-of-range arguments are clamped rather than refused: Mid(3, 10) of "hello" cuts the count to
// 2 and returns "lo".
CYString CYString::Mid(int first, int count) const {
    first = std::max(first, 0);
    count = std::max(count, 0);
    const int len = GetLength();
    if (first > len) return CYString();
    // Subtracting avoids the sum first + count, which could overflow for a very large count.
    if (count > len - first) count = len - first;
    // The whole text is returned as a copy of this string, which shares the block when it can.
    if (first == 0 && count == len) return *this;
    CYString r;
    AllocCopy(r, count, first, 0);
    return r;
}

CYString CYString::Left(int count) const {
    count = std::max(count, 0);
    if (count >= GetLength()) return *this;
    CYString r;
    AllocCopy(r, count, 0, 0);
    return r;
}

CYString CYString::Right(int count) const {
    count = std::max(count, 0);
    if (count >= GetLength()) return *this;
    CYString r;
    // Starts count units before the end: Right(2) of "hello" copies from index 3.
    AllocCopy(r, count, GetLength() - count, 0);
    return r;
}

// A null set matches nothing and gives an empty string; in SpanExcluding it excludes nothing and
// gives the whole string.
CYString CYString::SpanIncluding(const WCHAR* set) const {
    int n = 0;
    if (set != nullptr)
        while (n < GetLength() && in_set(set, m_pchData[n])) ++n;
    return Left(n);
}

CYString CYString::SpanExcluding(const WCHAR* set) const {
    int n = 0;
    while (n < GetLength() && (set == nullptr || !in_set(set, m_pchData[n]))) ++n;
    return Left(n);
}

// ---- Modification --------------------------------------------------------------------

// Case mapping of the runtime library's "C" locale: the ASCII letters.
void CYString::MakeUpper() {
    // Unshares the block first, or the change would appear in the other strings that use it.
    CopyBeforeWrite();
    for (int i = 0; i < GetLength(); ++i)
        if (m_pchData[i] >= u'a' && m_pchData[i] <= u'z') m_pchData[i] = WCHAR(m_pchData[i] - 32);
}

void CYString::MakeLower() {
    CopyBeforeWrite();
    for (int i = 0; i < GetLength(); ++i)
        if (m_pchData[i] >= u'A' && m_pchData[i] <= u'Z') m_pchData[i] = WCHAR(m_pchData[i] + 32);
}

void CYString::MakeReverse() {
    CopyBeforeWrite();
    std::reverse(m_pchData, m_pchData + GetLength());
}

namespace {

// Returns the length to keep, not the number of units to drop: "ab" followed by two spaces gives
// 2.
template <class Trim>
int trailing_cut(const WCHAR* s, int len, Trim trimmable) {
    int cut = len;
    while (cut > 0 && trimmable(s[cut - 1])) --cut;
    return cut;
}

template <class Trim>
int leading_run(const WCHAR* s, int len, Trim trimmable) {
    int n = 0;
    while (n < len && trimmable(s[n])) ++n;
    return n;
}

}  // namespace

void CYString::TrimRight() {
    CopyBeforeWrite();
    // ReleaseBuffer sets the shorter length and writes the terminator; the capacity stays.
    ReleaseBuffer(trailing_cut(m_pchData, GetLength(), is_space));
}

void CYString::TrimRight(WCHAR ch) {
    CopyBeforeWrite();
    ReleaseBuffer(trailing_cut(m_pchData, GetLength(), [ch](WCHAR c) { return c == ch; }));
}

void CYString::TrimRight(const WCHAR* set) {
    if (set == nullptr || *set == 0) return;
    CopyBeforeWrite();
    ReleaseBuffer(trailing_cut(m_pchData, GetLength(), [set](WCHAR c) { return in_set(set, c); }));
}

// With nothing to trim the count is 0 and Delete leaves the string alone, so a shared block stays
// shared.
void CYString::TrimLeft() { Delete(0, leading_run(m_pchData, GetLength(), is_space)); }

void CYString::TrimLeft(WCHAR ch) { Delete(0, leading_run(m_pchData, GetLength(), [ch](WCHAR c) { return c == ch; })); }

void CYString::TrimLeft(const WCHAR* set) {
    if (set == nullptr || *set == 0) return;
    Delete(0, leading_run(m_pchData, GetLength(), [set](WCHAR c) { return in_set(set, c); }));
}

int CYString::Insert(int index, WCHAR ch) {
    CopyBeforeWrite();
    const int len = GetLength();
    // A position outside the text means its nearer end, so a large index appends.
    index = std::clamp(index, 0, len);
    if (len + 1 > GetAllocLength() || GetData() == &empty_block.header) {
        CYString grown;
        grown.AllocBuffer(len + 1);
        copy_units(grown.m_pchData, m_pchData, len + 1);  // with the terminator the move below takes
        std::swap(m_pchData, grown.m_pchData);
    }
    // Moves the tail together with its terminator: inserting at 1 in "abc" moves three units, "bc"
    // and the zero.
    std::memmove(m_pchData + index + 1, m_pchData + index, size_t(len - index + 1) * sizeof(WCHAR));
    m_pchData[index] = ch;
    GetData()->nDataLength = len + 1;
    return len + 1;
}

int CYString::Insert(int index, const WCHAR* text) {
    const int n = SafeStrlen(text);
    const int len = GetLength();
    if (n == 0) return len;
    index = std::clamp(index, 0, len);
    // text may lie inside this string: build the result in a new block when it does.
    const bool inside = text >= m_pchData && text <= m_pchData + len;
    // Whether text lies inside had to be decided before this call, which may point m_pchData at
    // another block.
    CopyBeforeWrite();
    if (inside || len + n > GetAllocLength()) {
        CYString grown;
        grown.AllocBuffer(len + n);
        copy_units(grown.m_pchData, m_pchData, index);
        copy_units(grown.m_pchData + index, text, n);
        copy_units(grown.m_pchData + index + n, m_pchData + index, len - index);
        std::swap(m_pchData, grown.m_pchData);
        return len + n;
    }
    // The tail moves up with its terminator before text is written into the gap; the other order
    // would overwrite units still needed.
    std::memmove(m_pchData + index + n, m_pchData + index, size_t(len - index + 1) * sizeof(WCHAR));
    copy_units(m_pchData + index, text, n);
    GetData()->nDataLength = len + n;
    return len + n;
}

int CYString::Delete(int index, int count) {
    const int len = GetLength();
    index = std::max(index, 0);
    if (count > 0 && index < len) {
        // Limits the count to what follows index, so a huge count removes the rest of the text.
        count = std::min(count, len - index);
        CopyBeforeWrite();
        // Closes the gap, terminator included: deleting 2 units at 1 in "abcd" moves two units,
        // "d" and the zero.
        std::memmove(m_pchData + index, m_pchData + index + count, size_t(len - index - count + 1) * sizeof(WCHAR));
        GetData()->nDataLength = len - count;
    }
    return len;
}

int CYString::Remove(WCHAR ch) {
    CopyBeforeWrite();
    const int len = GetLength();
    // std::remove packs the kept units at the front and returns their end. The length is not
    // changed until ReleaseBuffer sets it.
    WCHAR* end = std::remove(m_pchData, m_pchData + len, ch);
    const int removed = int(m_pchData + len - end);
    if (removed > 0) ReleaseBuffer(len - removed);
    return removed;
}

int CYString::Replace(WCHAR old_ch, WCHAR new_ch) {
    if (old_ch == new_ch) return 0;
    int count = 0;
    for (int i = 0; i < GetLength(); ++i) {
        if (m_pchData[i] != old_ch) continue;
        // The copy waits for the first match, so a string without old_ch keeps sharing its block.
        // Indexes stay valid because the copy has the same text.
        if (count++ == 0) CopyBeforeWrite();
        m_pchData[i] = new_ch;
    }
    return count;
}

int CYString::Replace(const WCHAR* old_text, const WCHAR* new_text) {
    const int old_len = SafeStrlen(old_text);
    if (old_len == 0) return 0;
    const int new_len = SafeStrlen(new_text);
    const int len = GetLength();
    // Occurrences left to right, never overlapping; a zero unit inside the length ends a
    // segment and the search goes on after it.
    std::vector<int> at;
    // The matches are collected first, so the exact size is known and one allocation is enough.
    for (int i = 0; i < len;) {
        const WCHAR* p = find_text(m_pchData + i, old_text, old_len);
        if (p == nullptr) {
            // find_text stops at a zero unit, so this steps over the rest of the segment and the
            // zero itself.
            i += SafeStrlen(m_pchData + i) + 1;
            continue;
        }
        at.push_back(int(p - m_pchData));
        i = at.back() + old_len;
    }
    if (at.empty()) return 0;
    // Computed in 64 bits, since many matches of a growing text can exceed an int. Replacing "l"
    // by "LL" in "hello" gives 5 + 1 * 2 = 7.
    const int64_t grown = int64_t(len) + int64_t(new_len - old_len) * int64_t(at.size());
    if (grown > INT32_MAX) throw std::bad_alloc();
    const int new_total = int(grown);
    // Built in a new block: new_text may lie inside this string.
    CYString r;
    r.AllocBuffer(new_total);
    WCHAR* out = r.m_pchData;
    int from = 0;
    for (int pos : at) {
        // Copies the stretch between the previous match and this one, then the replacement. What
        // follows the last match is copied after the loop.
        copy_units(out, m_pchData + from, pos - from);
        out += pos - from;
        copy_units(out, new_text, new_len);
        out += new_len;
        from = pos + old_len;
    }
    copy_units(out, m_pchData + from, len - from);
    if (new_total == 0) r.Init();
    std::swap(m_pchData, r.m_pchData);
    return int(at.size());
}

// ---- Buffer access -------------------------------------------------------------------

WCHAR* CYString::GetBuffer(int min_length) {
    CYStringData* d = GetData();
    // The returned pointer may be written to, so a shared block is replaced as well as one that is
    // too small. The caller reports the new length through ReleaseBuffer afterwards.
    if (d->nRefs.load(std::memory_order_acquire) > 1 || min_length > d->nAllocLength) {
        const int len = d->nDataLength;
        CYString grown;
        // The larger of the two, so that a request below the present length does not cut the text.
        grown.AllocBuffer(std::max(min_length, len));
        copy_units(grown.m_pchData, m_pchData, len + 1);
        // AllocBuffer recorded the requested size as the length, so the real text length is put
        // back.
        if (grown.GetData() != &empty_block.header) grown.GetData()->nDataLength = len;
        std::swap(m_pchData, grown.m_pchData);
    }
    return m_pchData;
}

void CYString::ReleaseBuffer(int new_length) {
    CopyBeforeWrite();
    if (GetData() == &empty_block.header) return;
    // -1 asks for the length up to the first zero, so the buffer must be terminated by then. Other
    // values are clamped to the capacity.
    if (new_length == -1) new_length = SafeStrlen(m_pchData);
    new_length = std::clamp(new_length, 0, GetAllocLength());
    GetData()->nDataLength = new_length;
    m_pchData[new_length] = 0;
}

// When the string grows, the units after the old text are not filled in; the caller has to write
// them.
WCHAR* CYString::GetBufferSetLength(int new_length) {
    GetBuffer(new_length);
    ReleaseBuffer(new_length);
    return m_pchData;
}

void CYString::FreeExtra() {
    const int len = GetLength();
    if (len == 0) {
        // A locked empty string keeps its block, because the pointer from LockBuffer may still be
        // in use.
        if (GetData()->nRefs.load(std::memory_order_relaxed) >= 0) Release();
        return;
    }
    // Skips the work when a new block would have the same capacity. A length of 10 stays in a
    // block of 12, but moves there from a block of 64.
    if (len == GetAllocLength() || capacity_for(len) == GetAllocLength()) return;
    CYString tight;
    AllocCopy(tight, len, 0, 0);
    std::swap(m_pchData, tight.m_pchData);
}

// GetBuffer(0) first gives the string a block of its own. The count of -1 then makes copying and
// assignment duplicate the text instead of sharing a block that may change.
WCHAR* CYString::LockBuffer() {
    WCHAR* p = GetBuffer(0);
    if (GetData() != &empty_block.header) GetData()->nRefs.store(-1, std::memory_order_release);
    return p;
}

void CYString::UnlockBuffer() {
    // The count can go straight to 1, since a locked block is not shared with another string.
    if (GetData() != &empty_block.header) GetData()->nRefs.store(1, std::memory_order_release);
}

// ---- Formatting and conversions ------------------------------------------------------

void CYString::Format(const WCHAR* format, ...) {
    va_list args;
    va_start(args, format);
    FormatV(format, args);
    va_end(args);
}

// Runs in two passes: one estimates the units and fills lengths, the other writes into the buffer.
// No argument may point into this string, because its buffer is replaced or overwritten while the
// arguments are read.
void CYString::FormatV(const WCHAR* format, va_list args) {
    scanpurge::format::TextLengths lengths;
    const int total = scanpurge::format::estimate_units(format, args, &lengths);
    if (total == 0) {
        Empty();
        return;
    }
    WCHAR* buffer = GetBuffer(total);
    size_t units = 0;
    const size_t needed =
        scanpurge::format::format_into(buffer, size_t(GetAllocLength()) + 1, format, args, &lengths, &units);
    // The estimate gives a double with a long precision fewer units than its exponent
    // takes ("%.200e"): formatted again at the size needed rather than cut.
    if (needed > size_t(GetAllocLength()) && needed < size_t(INT32_MAX)) {
        // The first result needs no saving: the text is formatted anew from the start.
        buffer = GetBuffer(int(needed));
        scanpurge::format::format_into(buffer, size_t(GetAllocLength()) + 1, format, args, &lengths, &units);
    }
    // The text ends at its first zero, as a scan of the buffer would find it.
    ReleaseBuffer(int(units));
}

void CYString::FormatMessageW(const WCHAR* format, ...) {
    std::u16string text;
    va_list args;
    va_start(args, format);
    const bool ok = scanpurge::format::format_message(format, args, &text);
    va_end(args);
    // Throws a string literal, which a handler for std::exception does not catch. An empty result
    // counts as failure too. The message is built apart from this string, which therefore keeps
    // its old text when this throws.
    if (!ok || text.empty()) throw "CYString::FormatMessage(LPCTSTR...): Failed call to FormatMessage() API!\r\n";
    AssignCopy(int(text.size()), text.data());
}

void CYString::Format(HMODULE module, unsigned int id, ...) {
    CYString format;
    format.LoadStringW(module, id);
    va_list args;
    va_start(args, id);
    FormatV(format, args);
    va_end(args);
}

void CYString::FormatMessageW(HMODULE module, unsigned int id, ...) {
    CYString format;
    format.LoadStringW(module, id);
    // The text is built in a local and assigned at the end, so a failure leaves this string
    // unchanged.
    std::u16string text;
    va_list args;
    va_start(args, id);
    const bool ok = scanpurge::format::format_message(format, args, &text);
    va_end(args);
    if (!ok || text.empty()) throw "CYString::FormatMessage(HINSTANCE,UINT,...): Failed call to FormatMessage() API!\r\n";
    AssignCopy(int(text.size()), text.data());
}

bool CYString::LoadStringW(HMODULE module, unsigned int id) {
    // A text that fills the stack buffer may have been cut: load again into ever larger
    // buffers until one has room to spare.
    WCHAR local[256];
    int length = ::LoadStringW(module, id, local, 256);
    if (length < 0) length = 0;
    // A buffer of 256 units holds at most 255 and a terminator, so 255 may mean a cut text and
    // anything less is complete.
    if (length < 255) {
        AssignCopy(length, local);
        return length > 0;
    }
    for (int size = 512;; size += 256) {
        // The capacity excludes the terminator, so size - 1 provides the size units passed to the
        // call.
        WCHAR* buffer = GetBuffer(size - 1);
        length = ::LoadStringW(module, id, buffer, size);
        // Going on until a unit is spare proves the text was not cut: at size 512 a length of 510
        // is accepted, while 511 leads to 768. The upper bound keeps the loop finite.
        if (length <= size - 2 || size > (1 << 20)) break;
    }
    ReleaseBuffer(-1);
    return GetLength() > 0;
}

int CYString::GetWindowTextW(HWND window) {
    const int units = GetWindowTextLengthW(window);
    WCHAR* buffer = GetBuffer(units < 0 ? 0 : units);
    buffer[0] = 0;  // a window that is gone writes nothing
    // The count passed includes the terminator, for which GetBuffer has reserved a unit beyond
    // units.
    const int got = ::GetWindowTextW(window, buffer, units + 1);
    // The length is measured from the buffer, so a title that became shorter between the two calls
    // is still recorded correctly.
    ReleaseBuffer(-1);
    return got;
}

BOOL CYString::SetWindowTextW(HWND window) const { return ::SetWindowTextW(window, m_pchData); }

unsigned int CYString::GetAsMultiByte(char* buffer, unsigned int size) const {
    if (buffer == nullptr || size == 0) return 0;
    // The length includes the terminator, so the result counts it as well: "abc" returns 4. When
    // the buffer is too small the call fails, giving an empty text and 0 rather than a cut one.
    const int n = WideCharToMultiByte(CP_ACP, 0, m_pchData, GetLength() + 1, buffer, int(std::min<unsigned>(size, INT32_MAX)),
                                      nullptr, nullptr);
    if (n <= 0) {
        buffer[0] = 0;
        return 0;
    }
    buffer[n - 1] = 0;
    return unsigned(n);
}

std::vector<char> CYString::GetAsMultiByte() const {
    // A size of 0 asks for the number of bytes needed, terminator included.
    const int n = WideCharToMultiByte(CP_ACP, 0, m_pchData, GetLength() + 1, nullptr, 0, nullptr, nullptr);
    // At least one byte, so that the result is a terminated text even when the conversion fails.
    std::vector<char> out(size_t(std::max(n, 1)), '\0');
    if (n > 0) GetAsMultiByte(out.data(), unsigned(n));
    return out;
}

// Gives one piece more than there are separators and keeps empty ones: "a,,b" yields "a", "" and
// "b", and an empty string yields one empty piece. The scan ends at the first zero.
std::vector<CYString> CYString::Tokenize(WCHAR separator) const {
    std::vector<CYString> pieces;
    const WCHAR* start = m_pchData;
    for (const WCHAR* p = m_pchData;; ++p) {
        // A separator of zero never splits, because zero is the end of the text; the whole text is
        // then one piece.
        if (*p == separator && separator != 0) {
            pieces.emplace_back(start, int(p - start));
            start = p + 1;
        } else if (*p == 0) {
            pieces.emplace_back(start, int(p - start));
            break;
        }
    }
    return pieces;
}
