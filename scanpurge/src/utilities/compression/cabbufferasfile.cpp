// The cabinet library's files: open-file instances, the abstract file, the disk file over
// descriptors and the memory file over a buffer or a block.
#include "cabbufferasfile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <random>

#include "briskplat.h"
#include "orvelexception.h"
#include "orvelutilities.h"

using OrvelUtilities::formatString;

namespace {

// ---- open-file instances -------------------------------------------------------------------

bool ansi_into(const CYString& text, char* buffer, unsigned size) {
    // Empty text counts as success even with no buffer at all; when there is room, the buffer gets
    // just a terminator, so the caller still has a valid string.
    if (text.IsEmpty()) {
        if (buffer && size) buffer[0] = 0;
        return true;
    }
    if (buffer == nullptr || size == 0) return false;
    const std::vector<char> ansi = text.GetAsMultiByte();
    // The size compared includes the terminator, so a five-character ANSI name needs a buffer of
    // 6. A name that doesn't fit is refused whole and the buffer stays as it was, never cut short.
    if (ansi.empty() || ansi.size() > size) return false;  // ansi holds the terminator
    std::memcpy(buffer, ansi.data(), ansi.size());
    return true;
}

// The run time's open flags and permissions as the host's.
int host_flags(int oflag) {
    // Close-on-exec keeps the descriptor from being inherited by a program started while the file
    // is open.
    int f = O_CLOEXEC;
    // The low two bits choose the access mode, and both 0 and 3 end as read-only. For example,
    // 0x301 becomes write-only, create and truncate. Bits not tested here, such as 0x8000, are
    // dropped silently.
    switch (oflag & 3) {
        case 1: f |= O_WRONLY; break;
        case 2: f |= O_RDWR; break;
        default: f |= O_RDONLY; break;
    }
    if (oflag & 0x8) f |= O_APPEND;
    if (oflag & 0x100) f |= O_CREAT;
    if (oflag & 0x200) f |= O_TRUNC;
    if (oflag & 0x400) f |= O_EXCL;
    return f;
}
// The 0x80 bit asks for a writable file. The host applies the result only when open creates the
// file, and the process umask still clears bits from it.
mode_t host_mode(int pmode) { return (pmode & 0x80) ? 0666 : 0444; }

// The posix form of a (backslashed) ANSI name, or empty.
std::string posix_name(const CYString& name) {
    // A failed conversion comes back as an empty string, so callers must test for empty before
    // they use the path. They report that case as ENOENT.
    std::vector<char> path(4096);
    if (!BpPosixPath(static_cast<const WCHAR*>(name), path.data(), path.size())) return std::string();
    return path.data();
}

CYString system_text(int error) { return CYString(std::strerror(error)); }

}  // namespace

CabAbstractOpenFileInstance::~CabAbstractOpenFileInstance() = default;

// The copy wraps the same descriptor number without duplicating the descriptor, so closing it
// through either copy ends it for both.
std::unique_ptr<CabAbstractOpenFileInstance> CabOpenFileInstance::Clone() const {
    return std::make_unique<CabOpenFileInstance>(GetFileHandle());
}

// The type test comes first, so an instance of an unrelated kind that happens to carry the same
// handle number doesn't compare equal.
bool CabOpenFileInstance::IsEqual(const CabAbstractOpenFileInstance& other) const {
    return dynamic_cast<const CabOpenFileInstance*>(&other) != nullptr && other.GetFileHandle() == GetFileHandle();
}

CabOpenBufferAsFileInstance& CabOpenBufferAsFileInstance::operator=(const CabOpenBufferAsFileInstance& other) {
    CabAbstractOpenFileInstance::operator=(other);
    m_position = other.m_position;
    return *this;
}

std::unique_ptr<CabAbstractOpenFileInstance> CabOpenBufferAsFileInstance::Clone() const {
    return std::make_unique<CabOpenBufferAsFileInstance>(*this);
}

// The position is part of the identity: two copies with one handle stop being equal as soon as one
// of them reads, writes or seeks to another place.
bool CabOpenBufferAsFileInstance::operator==(const CabOpenBufferAsFileInstance& other) const {
    return GetFileHandle() == other.GetFileHandle() && m_position == other.m_position;
}

// The pointer form of the cast gives null for another kind of instance, which makes the answer
// false instead of throwing.
bool CabOpenBufferAsFileInstance::IsEqual(const CabAbstractOpenFileInstance& other) const {
    const auto* o = dynamic_cast<const CabOpenBufferAsFileInstance*>(&other);
    return o != nullptr && *this == *o;
}

// ---- the abstract file ---------------------------------------------------------------------

CabAbstractFile::CabAbstractFile(CYString* detailsLocation, bool closeOnDestroy)
    : m_closeOnDestroy(closeOnDestroy), m_detailsLocation(detailsLocation) {}

// A null name is stored as an empty one. CabFile then refuses to open it with ENOENT.
CabAbstractFile::CabAbstractFile(const char* pathAndName, CYString* detailsLocation, bool closeOnDestroy)
    : m_name(pathAndName ? CYString(pathAndName) : CYString()),
      m_closeOnDestroy(closeOnDestroy),
      m_detailsLocation(detailsLocation) {}

CabAbstractFile::CabAbstractFile(const CabAbstractOpenFileInstance& openInstance, CYString* detailsLocation,
                                 bool closeOnDestroy)
    : m_closeOnDestroy(closeOnDestroy), m_detailsLocation(detailsLocation) {
    // A handle of -1 stands for "nothing open" and is not stored. The instance is cloned because
    // the caller may pass a temporary, as the CabFile descriptor constructor does.
    if (openInstance.GetFileHandle() != -1) m_openInstances.push_back(openInstance.Clone());
}

// Handles are not closed here: by now the derived part is gone, and with it the DoCloseCabFile
// override that knows how. Derived destructors call DoCommonDestroy for that.
CabAbstractFile::~CabAbstractFile() = default;

void CabAbstractFile::Dump() const {
    for (const auto& i : m_openInstances) i->Dump();
}

CYString CabAbstractFile::GetFileNameWithoutPath() const { return OrvelUtilities::getFileNameFromFullPath(m_name); }
CYString CabAbstractFile::GetFilePath() const { return OrvelUtilities::getPathFromFileName(m_name); }

// The char buffer overloads share the rules of ansi_into: false when the name doesn't fit, true
// with an empty string when there is no name.
bool CabAbstractFile::GetPathAndFileName(char* buffer, unsigned size) const { return ansi_into(m_name, buffer, size); }
bool CabAbstractFile::GetFileNameWithoutPath(char* buffer, unsigned size) const {
    return ansi_into(GetFileNameWithoutPath(), buffer, size);
}
bool CabAbstractFile::GetFilePath(char* buffer, unsigned size) const { return ansi_into(GetFilePath(), buffer, size); }

// The name is fixed while a handle is open, so that the open handles and the name keep referring
// to the same file. The caller must check the result.
bool CabAbstractFile::SetPathAndFileName(const CYString& name) {
    if (IsOpen()) return false;
    m_name = name;
    return true;
}
bool CabAbstractFile::SetPathAndFileName(const char* name) {
    return SetPathAndFileName(name ? CYString(name) : CYString());
}

// The list keeps ownership of the instance returned. The pointer is good until CloseCabFile
// removes that handle, so don't hold it across a close.
CabAbstractOpenFileInstance* CabAbstractFile::FindOpenInstance(int handle) const {
    for (const auto& i : m_openInstances)
        if (i->GetFileHandle() == handle) return i.get();
    return nullptr;
}

// True as soon as one handle is open in both files. It compares handle numbers and not names, so
// two objects for the same path, each with its own handle, don't match.
bool CabAbstractFile::ContainsMatchingFileHandle(const CabAbstractFile& other) const {
    for (const auto& i : m_openInstances)
        if (other.IsOpenFileInstance(i->GetFileHandle())) return true;
    return false;
}

CYString CabAbstractFile::CreateFileHandlesDebugDisplayString() const {
    if (m_openInstances.empty()) return CYString(u"none");
    CYString out;
    for (const auto& i : m_openInstances) {
        if (!out.IsEmpty()) out += u" ";
        // The int is widened to pointer size before the cast, as %p expects a full pointer.
        out += formatString(u"0x%p", reinterpret_cast<void*>(intptr_t(i->GetFileHandle())));
    }
    return out;
}

// DoOpenCabFile does the kind-specific work and this method keeps the list. An instance with
// handle -1 is dropped and -1 returned, with err set by the derived class. A handle already listed
// isn't added again, so a lookup by handle finds a single entry.
int CabAbstractFile::OpenCabFile(int oflag, int pmode, int& err) {
    std::unique_ptr<CabAbstractOpenFileInstance> instance = DoOpenCabFile(oflag, pmode, err);
    const int handle = instance ? instance->GetFileHandle() : -1;
    if (handle != -1 && FindOpenInstance(handle) == nullptr) m_openInstances.push_back(std::move(instance));
    return handle;
}

// The instance leaves the list whether or not the close succeeded. CloseAllFileHandles depends on
// this: its loop ends because each pass removes the front entry.
int CabAbstractFile::CloseCabFile(int handle, int& err) {
    const int result = DoCloseCabFile(handle, err);
    m_openInstances.erase(std::remove_if(m_openInstances.begin(), m_openInstances.end(),
                                         [&](const auto& i) { return i->GetFileHandle() == handle; }),
                          m_openInstances.end());
    return result;
}

// One failed close doesn't stop the rest. The result becomes -1 if at least one failed, while the
// single error codes are discarded.
void CabAbstractFile::CloseAllFileHandles(int& result) {
    result = 0;
    while (!m_openInstances.empty()) {
        int err = 0;
        if (CloseCabFile(m_openInstances.front()->GetFileHandle(), err) == -1) result = -1;
    }
}

// Meant to be called from the destructor of each concrete class. Nothing may escape it, because an
// exception leaving a destructor ends the process, so failures are just displayed. With
// closeOnDestroy false the handles stay open and the caller has to close them.
void CabAbstractFile::DoCommonDestroy() {
    if (!m_closeOnDestroy) return;
    try {
        int result = 0;
        CloseAllFileHandles(result);
    } catch (const std::exception& e) {
        OrvelUtilities::debugDisplayExceptionMessage(nullptr, &e, "CabAbstractFile::DoCommonDestroy()",
                                                     "Exception thrown while trying to close all the open file handles.");
    } catch (...) {
        OrvelUtilities::debugDisplayExceptionMessage(nullptr, nullptr, "CabAbstractFile::DoCommonDestroy()",
                                                     "Exception thrown while trying to close all the open file handles.");
    }
}

// ---- the disk file -------------------------------------------------------------------------

CabFile::CabFile(int descriptor, CYString* detailsLocation, bool closeOnDestroy)
    : CabAbstractFile(CabOpenFileInstance(descriptor), detailsLocation, closeOnDestroy) {}

// The call has to sit at this level, while virtual calls still reach CabFile::DoCloseCabFile.
CabFile::~CabFile() { DoCommonDestroy(); }

std::unique_ptr<CabAbstractOpenFileInstance> CabFile::DoOpenCabFile(int oflag, int pmode, int& err) {
    const std::string path = GetPathAndFileName().IsEmpty() ? std::string() : posix_name(GetPathAndFileName());
    if (path.empty()) {
        err = ENOENT;
        GetErrorDetailsRef() += formatString(u"CabFile::DoOpenCabFile(0x%x, 0x%x): The filename hasn't been specified, yet! ",
                                             oflag, pmode);
        // Failure is an instance holding -1, not a null pointer; OpenCabFile accepts both and
        // stores neither.
        return std::make_unique<CabOpenFileInstance>(-1);
    }
    const int fd = ::open(path.c_str(), host_flags(oflag), host_mode(pmode));
    if (fd == -1) {
        // errno is saved at once, since building the message makes library calls that may change
        // it. The other methods of this class follow the same order.
        err = errno;
        GetErrorDetailsRef() += formatString(
            u"CabFile::DoOpenCabFile(0x%x, 0x%x): _open returned -1 for the file '%S'! errno=%ld %s ", oflag, pmode,
            path.c_str(), long(err), static_cast<const WCHAR*>(system_text(err)));
    }
    return std::make_unique<CabOpenFileInstance>(fd);
}

// The handle goes straight to the host without a lookup in the open list, and the host keeps the
// position. The count may be smaller than asked for, and 0 means end of file.
unsigned CabFile::ReadCabFile(int handle, void* buffer, unsigned count, int& err) {
    const ssize_t n = ::read(handle, buffer, count);
    if (n < 0) {
        err = errno;
        GetErrorDetailsRef() += formatString(u"CabFile::ReadCabFile(0x%p, 0x%p, %ld bytes): _read returned -1! errno=%ld %s ",
                                             reinterpret_cast<void*>(intptr_t(handle)), buffer, long(count), long(err),
                                             static_cast<const WCHAR*>(system_text(err)));
        // The error value is 0xFFFFFFFF, as the return type is unsigned. Callers must compare with
        // that and not test for a negative number.
        return unsigned(-1);
    }
    return unsigned(n);
}

// A partial write is returned as its byte count and not as an error, so the caller has to compare
// the result with count.
unsigned CabFile::WriteCabFile(int handle, void* buffer, unsigned count, int& err) {
    const ssize_t n = ::write(handle, buffer, count);
    if (n < 0) {
        err = errno;
        GetErrorDetailsRef() += formatString(u"CabFile::WriteCabFile(0x%p, 0x%p, %ld bytes): _write returned -1! errno=%ld %s ",
                                             reinterpret_cast<void*>(intptr_t(handle)), buffer, long(count), long(err),
                                             static_cast<const WCHAR*>(system_text(err)));
        return unsigned(-1);
    }
    return unsigned(n);
}

long CabFile::SeekCabFile(int handle, long offset, int origin, int& err) {
    const int whence = origin == 1 ? SEEK_CUR : origin == 2 ? SEEK_END : SEEK_SET;
    // An unknown origin never reaches lseek. The -1 put in its place leads into the shared error
    // branch below.
    const off_t at = (origin < 0 || origin > 2) ? off_t(-1) : ::lseek(handle, offset, whence);
    if (at < 0 || at > 0x7FFFFFFF) {
        // Three causes are told apart: a bad origin gives EINVAL, a failed lseek gives its errno,
        // and a position above 0x7FFFFFFF gives EOVERFLOW. That limit keeps positions within
        // signed 32 bits.
        err = at < 0 ? (origin < 0 || origin > 2 ? EINVAL : errno) : EOVERFLOW;
        GetErrorDetailsRef() += formatString(u"CabFile::SeekCabFile(0x%p, %ld, 0x%x): _lseek -1! errno=%ld %s ",
                                             reinterpret_cast<void*>(intptr_t(handle)), offset, origin, long(err),
                                             static_cast<const WCHAR*>(system_text(err)));
        return -1;
    }
    return long(at);
}

// Closes the descriptor only. Go through CloseCabFile, which also takes the handle off the open
// list.
int CabFile::DoCloseCabFile(int handle, int& err) {
    if (::close(handle) == 0) return 0;
    err = errno;
    GetErrorDetailsRef() += formatString(u"CabFile::DoCloseCabFile(0x%p): _close returned -1! errno=%ld %s ",
                                         reinterpret_cast<void*>(intptr_t(handle)), long(err),
                                         static_cast<const WCHAR*>(system_text(err)));
    return -1;
}

int CabFile::DeleteCabFile(int& err) {
    const std::string path = GetPathAndFileName().IsEmpty() ? std::string() : posix_name(GetPathAndFileName());
    if (path.empty()) {
        err = ENOENT;
        GetErrorDetailsRef() += CYString(u"CabFile::DeleteCabFile(): The filename hasn't been specified, yet! ");
        return -1;
    }
    // Handles are closed before the removal, whatever closeOnDestroy says, because the host keeps
    // an unlinked file's storage until its last descriptor closes. Close failures are ignored; the
    // result depends on the removal alone.
    if (IsOpen()) {
        int ignored = 0;
        CloseAllFileHandles(ignored);
    }
    if (std::remove(path.c_str()) == 0) return 0;
    err = errno;
    GetErrorDetailsRef() += formatString(u"CabFile::DeleteCabFile(%S): remove -1! errno=%ld %s ", path.c_str(), long(err),
                                         static_cast<const WCHAR*>(system_text(err)));
    return -1;
}

// Collects the timestamp and attributes by path, then opens the file for reading and returns the
// handle, which the caller must close. The three outputs are zeroed first, so they are defined
// when stat fails.
int CabFile::GetOpenInfo(unsigned short& date, unsigned short& time, unsigned short& attributes, int& err) {
    date = time = attributes = 0;
    const std::string path = posix_name(GetPathAndFileName());
    struct stat st {};
    if (path.empty() || ::stat(path.c_str(), &st) != 0) {
        err = path.empty() ? ENOENT : errno;
        GetErrorDetailsRef() += formatString(u"CabFile::GetOpenInfo(): Failed to open the file, '%s', with CreateFile()! %s ",
                                             static_cast<const WCHAR*>(GetPathAndFileName()),
                                             static_cast<const WCHAR*>(system_text(err)));
        return -1;
    }
    std::tm local{};
    const time_t written = st.st_mtime;
    // The packed date counts years from 1980 in local time. An older file keeps date and time at
    // 0, because its year would go negative.
    if (localtime_r(&written, &local) != nullptr && local.tm_year >= 80) {
        // Year, month and day take 7, 4 and 5 bits. For 15 March 2024 this is 44<<9 | 3<<5 | 15,
        // or 0x586F.
        date = static_cast<unsigned short>(((local.tm_year - 80) << 9) | ((local.tm_mon + 1) << 5) | local.tm_mday);
        // Seconds are halved to fit five bits, so odd seconds are lost. 13:45:30 gives 13<<11 |
        // 45<<5 | 15, or 0x6DAF.
        time = static_cast<unsigned short>((local.tm_hour << 11) | (local.tm_min << 5) | (local.tm_sec / 2));
    }
    if (::access(path.c_str(), W_OK) != 0) attributes |= 0x01;  // read-only
    // 0x8000 sets none of the bits host_flags looks at, so this is a plain read-only open that
    // neither creates nor truncates.
    return OpenCabFile(0x8000, 0x180, err);
}

std::unique_ptr<CabAbstractFile> CabFile::GetTempCabFile(char* nameBuffer, int size) {
    WCHAR folder[MAX_PATH];
    const DWORD n = GetTempPathW(MAX_PATH, folder);
    // A return of MAX_PATH or more means the folder didn't fit and the array holds no usable path.
    // The caller's buffer is checked here too, before anything is created on disk.
    if (n == 0 || n >= MAX_PATH || nameBuffer == nullptr || size <= 0) {
        GetErrorDetailsRef() += formatString(
            u"CabFile::GetTempCabFile(): Failed to get a temporary path in the buffer of size %ld! GetTempPathA returned %ld. %s ",
            long(size), long(n), u"");
        return nullptr;
    }
    if (GetFileAttributesW(folder) == INVALID_FILE_ATTRIBUTES && !CreateDirectoryW(folder, nullptr)) {
        GetErrorDetailsRef() += formatString(u"CabFile::GetTempCabFile(): Failed to create the '%s' directory! %s ", folder, u"");
        return nullptr;
    }
    WCHAR name[MAX_PATH];
    // With 0 as the unique number, the call picks a free name and also creates an empty file under
    // it. That is why the file is deleted again below.
    if (GetTempFileNameW(folder, u"FCI", 0, name) == 0) {
        GetErrorDetailsRef() += formatString(
            u"CabFile::GetTempCabFile(): Failed to get a temporary filename in the '%s' directory! %s ", folder, u"");
        return nullptr;
    }
    if (!DeleteFileW(name)) {
        GetErrorDetailsRef() += formatString(
            u"CabFile::GetTempCabFile(): Failed to remove the temporary file, '%s', after getting the name! %s ", name, u"");
        return nullptr;
    }
    if (!ansi_into(CYString(name), nameBuffer, unsigned(size))) return nullptr;
    // The new object reports errors into the same details string as this one, so that string must
    // outlive it. closeOnDestroy is false, so its handles have to be closed explicitly.
    return std::make_unique<CabFile>(nameBuffer, GetErrorDetailsLocation(), false);
}

// ---- the memory file -----------------------------------------------------------------------

std::atomic<int> CabBufferAsFile::m_lUniqueFileHandle{1 << 30};

// Works directly on the caller's buffer, which must outlive this object. Existing bytes are
// readable at once. Sizes are capped at 0x7FFFFFFF, the highest position a seek accepts.
CabBufferAsFile::CabBufferAsFile(const CYString& name, ByteBuffer& buffer, CYString* detailsLocation,
                                 bool closeOnDestroy)
    : CabAbstractFile(detailsLocation, closeOnDestroy),
      m_growable(true),
      m_buffer(&buffer),
      m_block(nullptr),
      m_size(long(std::min<size_t>(buffer.size(), 0x7FFFFFFF))),
      m_readable(m_size) {
    SetPathAndFileName(name);
}

// The block is borrowed and can't grow. m_size is its capacity and m_readable the part that holds
// data, never more than the capacity: size 100 with readableLength 300 gives 100 readable.
CabBufferAsFile::CabBufferAsFile(const char* name, unsigned char* block, unsigned long size,
                                 unsigned long readableLength, CYString* detailsLocation, bool closeOnDestroy)
    : CabAbstractFile(name, detailsLocation, closeOnDestroy),
      m_growable(false),
      m_buffer(nullptr),
      m_block(block),
      m_size(long(std::min<unsigned long>(size, 0x7FFFFFFF))),
      m_readable(long(std::min<unsigned long>(std::min(readableLength, size), 0x7FFFFFFF))) {}

CabBufferAsFile::CabBufferAsFile(const CYString& name, unsigned long reserve, CYString* detailsLocation,
                                 bool closeOnDestroy)
    : CabAbstractFile(detailsLocation, closeOnDestroy),
      m_growable(true),
      m_buffer(&m_ownBuffer),
      m_block(nullptr),
      m_size(0),
      m_readable(0) {
    // Reserving only sets memory aside; the file still starts empty, with m_size 0.
    if (reserve > 0) m_ownBuffer.reserve(reserve);
    SetPathAndFileName(name);
}

CabBufferAsFile::~CabBufferAsFile() { DoCommonDestroy(); }

// Ask for this pointer again after each change of the buffer's size, since growing a vector may
// move its bytes.
unsigned char* CabBufferAsFile::Bytes() const { return m_buffer ? m_buffer->data() : m_block; }

// An unknown or already closed handle throws here, so the read, write and seek methods below throw
// for it instead of returning an error value.
CabOpenBufferAsFileInstance& CabBufferAsFile::GetOpenBufferAsFileInstance(int handle) const {
    if (auto* i = dynamic_cast<CabOpenBufferAsFileInstance*>(FindOpenInstance(handle))) return *i;
    orvel_throw<ExceptionFileOperationCompression>("ExceptionFileOperationCompression", CYString(), __FILE__, __LINE__,
                                                   CYString(u"CabBufferAsFile::GetOpenBufferAsFileInstance"),
                                                   DebugMessageCategories(u"errors"));
}

std::unique_ptr<CabAbstractOpenFileInstance> CabBufferAsFile::DoOpenCabFile(int oflag, int, int& err) {
    if (m_buffer == nullptr && m_block == nullptr) {
        err = ENOENT;
        GetErrorDetailsRef() += CYString(
            u"CabBufferAsFile::DoOpenCabFile(): There's no buffer specified to serve as the pseudo-file (all possible buffer pointers are NULL)! ");
        return std::make_unique<CabOpenBufferAsFileInstance>(-1);
    }
    // A growable file opened to be written from scratch loses its old bytes, so no tail of
    // them survives a shorter write.
    if ((oflag & 0x200) && m_growable) {
        m_buffer->clear();
        m_size = m_readable = 0;
    }
    // The handle comes from one process-wide counter that starts at 1<<30, so the first is
    // 1073741825. Memory files thus don't share handles with each other, and the numbers lie far
    // above ordinary descriptors.
    return std::make_unique<CabOpenBufferAsFileInstance>(++m_lUniqueFileHandle);
}

unsigned CabBufferAsFile::ReadCabFile(int handle, void* buffer, unsigned count, int&) {
    CabOpenBufferAsFileInstance& file = GetOpenBufferAsFileInstance(handle);
    const long p = file.GetSeekPosition();
    // A seek may leave the position beyond the data. Reading there is end of file, not an error,
    // and this test also keeps the subtraction below positive.
    if (p >= m_readable) return 0;
    // The read stops at the end of the data: with 100 readable bytes, position 90 and count 32, it
    // returns 10.
    const unsigned n = unsigned(std::min<long>(long(count), m_readable - p));
    if (n > 0) std::memcpy(buffer, Bytes() + p, n);
    file.SetSeekPosition(p + long(n));
    return n;
}

unsigned CabBufferAsFile::WriteCabFile(int handle, void* buffer, unsigned count, int& err) {
    CabOpenBufferAsFileInstance& file = GetOpenBufferAsFileInstance(handle);
    const long p = file.GetSeekPosition();
    // The sum is made in 64 bits, so a large count can't wrap round and slip past the limit check.
    const int64_t end = int64_t(p) + count;
    if (end > 0x7FFFFFFF) {
        err = EFBIG;
        return 0xFFFFFFFFu;
    }
    if (end > m_size) {
        // A fixed block refuses a write that passes its capacity as a whole; no part of it is
        // copied.
        if (!m_growable) return 0xFFFFFFFFu;
        m_size = long(end);
        if (size_t(p) == m_buffer->size()) {
            // Appending, the usual case: no zeros written first.
            const auto* bytes = static_cast<const unsigned char*>(buffer);
            m_buffer->insert(m_buffer->end(), bytes, bytes + count);
            // The bytes are already in place, so zeroing count skips the copy below. The return
            // value is worked out from end and p and isn't affected.
            count = 0;
        } else {
            // Reached when the write overlaps the end or starts beyond it. With 10 bytes held, 5
            // bytes at position 8 resize it to 13. A gap left by a seek past the end is filled
            // with zeros.
            m_buffer->resize(size_t(end));
        }
    }
    const unsigned written = unsigned(end - p);
    // Bytes() is called after the resize on purpose, because a pointer taken earlier could be
    // stale.
    if (count > 0) std::memcpy(Bytes() + p, buffer, count);
    file.SetSeekPosition(long(end));
    m_readable = long(end);
    if (m_growable && m_buffer->size() > size_t(m_size)) m_buffer->resize(size_t(m_size));
    return written;
}

long CabBufferAsFile::SeekCabFile(int handle, long offset, int origin, int& err) {
    CabOpenBufferAsFileInstance& file = GetOpenBufferAsFileInstance(handle);
    // Starting from -1 sends an unknown origin into the error branch.
    int64_t at = -1;
    if (origin == 0) at = offset;
    else if (origin == 1) at = int64_t(file.GetSeekPosition()) + offset;
    else if (origin == 2) at = int64_t(m_size) + offset;
    // A rejected seek leaves the old position in place. Positions past the end are accepted: reads
    // there return 0, and a growable file fills the gap at the next write.
    if (at < 0 || at > 0x7FFFFFFF || origin < 0 || origin > 2) {
        err = EBADF;
        GetErrorDetailsRef() += formatString(u"CabBufferAsFile::SeekCabFile(0x%p, %ld, 0x%x): illegal seek position results! ",
                                             reinterpret_cast<void*>(intptr_t(handle)), offset, origin);
        return -1;
    }
    file.SetSeekPosition(long(at));
    return long(at);
}

int CabBufferAsFile::GetOpenInfo(unsigned short& date, unsigned short& time, unsigned short& attributes, int& err) {
    date = time = attributes = 0;
    // Memory files have no timestamp or attributes, so those stay 0. Flags of 0 open the file
    // without clearing its contents.
    return OpenCabFile(0, 0, err);
}

std::unique_ptr<CabAbstractFile> CabBufferAsFile::GetTempCabFile(char* nameBuffer, int size) {
    // A locally unique identifier: a process-wide counter over a random start.
    static std::atomic<uint64_t> next{std::random_device{}() | (uint64_t(std::random_device{}()) << 32)};
    // The atomic step gives each caller a different number, even when several threads ask at once.
    const uint64_t id = ++next;
    // The low half is written first: id 0x100000002 becomes cbaf0x20x1.
    const CYString name = formatString(u"cbaf0x%x0x%x", unsigned(id & 0xFFFFFFFFu), unsigned(id >> 32));
    if (nameBuffer == nullptr || size <= 0 || !ansi_into(name, nameBuffer, unsigned(size))) {
        GetErrorDetailsRef() += formatString(
            u"CabBufferAsFile::GetTempCabFile(): Failed to copy the temporary file name ('%s', size=%ld) into the buffer (size=%ld)! %s ",
            static_cast<const WCHAR*>(name), long(name.GetLength()), long(size), u"");
        return nullptr;
    }
    // The new file owns a growable buffer that starts empty, so its contents last only as long as
    // the object.
    return std::make_unique<CabBufferAsFile>(name, 0, GetErrorDetailsLocation(), false);
}
