// The cabinet library binding and the compression and decompression contexts with their
// callbacks.
#include "cabcontext.h"

#include <cstring>
#include <new>

#include "orvelexception.h"
#include "orvelutilities.h"

using OrvelUtilities::formatString;

namespace {

// Gives every CAB_FAIL site one place to throw from. The macro turns the exception type into its
// own name text and supplies the file and line of the caller, so a throw reports where the step
// failed and not this helper. The noreturn mark lets callers use it as a last statement without a
// value to return.
template <class Leaf>
[[noreturn]] void fail(const char* leaf_name, const WCHAR* method, const char* file, int line) {
    orvel_throw<Leaf>(leaf_name, CYString(), file, line, CYString(method), DebugMessageCategories(u"errors"));
}
#define CAB_FAIL(Leaf, method) fail<Leaf>(#Leaf, method, __FILE__, __LINE__)

// The platform's calls are C: an exception a file object raises in a callback is kept here
// and thrown again once the call is back.
thread_local std::exception_ptr callback_exception;

// Runs a callback's body and turns an exception into the failure value that this kind of callback
// uses: -1 for the handle and count calls, 0 for the BOOL ones. The C code between the callback
// and our own caller has no way to unwind, so nothing may leave through it.
template <class Result, class Body>
Result guarded(Result failure, Body&& body) {
    try {
        return body();
    } catch (...) {
        // The first exception wins. After a failure the library may still call back to close or
        // delete files, and an error raised there is a consequence, not the cause.
        if (!callback_exception) callback_exception = std::current_exception();
        return failure;
    }
}

// Has to run straight after a library call and on the same thread, because the slot is
// thread-local. Left unread, an exception from one step would surface after a later, unrelated
// one.
void rethrow_callback_exception() {
    if (!callback_exception) return;
    std::exception_ptr e = callback_exception;
    // Emptied before the throw, so that the next library call on this thread starts with no
    // exception pending.
    callback_exception = nullptr;
    std::rethrow_exception(e);
}

// The nothrow form answers null when memory runs out, which the library reports through its own
// error codes; a bad_alloc thrown here would have to cross C frames. cab_free must stay its
// counterpart, since the library hands these blocks back to it.
void* cab_alloc(ULONG bytes) { return ::operator new(bytes, std::nothrow); }
void cab_free(void* memory) { ::operator delete(memory); }

// One export to look up and the function that puts its address into the matching static pointer.
// The lambdas in the table capture nothing, which is what lets them convert to this plain function
// pointer.
struct Binding {
    void (*store)(void*);
    char name[64];
};

// GetProcAddress yields an untyped address, and T, deduced from the field, gives it the signature
// back. Nothing checks that the two agree, so a name paired with the wrong field in the table
// below would compile and then be called with the wrong arguments.
template <class T>
void store_into(std::atomic<T>& field, void* address) {
    field.store(reinterpret_cast<T>(address));
}

using Lib = MicrosoftCabinetLibrary;
const Binding bindings[9] = {
    {[](void* p) { store_into(Lib::m_spfnFCICreate, p); }, "FCICreate"},
    {[](void* p) { store_into(Lib::m_spfnFCIAddFile, p); }, "FCIAddFile"},
    {[](void* p) { store_into(Lib::m_spfnFCIFlushCabinet, p); }, "FCIFlushCabinet"},
    {[](void* p) { store_into(Lib::m_spfnFCIFlushFolder, p); }, "FCIFlushFolder"},
    {[](void* p) { store_into(Lib::m_spfnFCIDestroy, p); }, "FCIDestroy"},
    {[](void* p) { store_into(Lib::m_spfnFDICreate, p); }, "FDICreate"},
    {[](void* p) { store_into(Lib::m_spfnFDIIsCabinet, p); }, "FDIIsCabinet"},
    {[](void* p) { store_into(Lib::m_spfnFDICopy, p); }, "FDICopy"},
    {[](void* p) { store_into(Lib::m_spfnFDIDestroy, p); }, "FDIDestroy"},
};

// ---- compression callbacks ---------------------------------------------------------------

CabCompressionContext& fci(void* pv) { return *static_cast<CabCompressionContext*>(pv); }

// In this group pv is the context that OpenCabinetContext passed as the last argument of
// FCICreate. It is cast back unchecked, so that argument must remain a CabCompressionContext
// pointer.
int fci_file_placed(PCCAB ccab, char* name, long bytes, BOOL continuation, void* pv) {
    return guarded(-1, [&] { return fci(pv).DoFciFilePlaced(ccab, name, bytes, continuation); });
}
INT_PTR fci_open(char* name, int oflag, int pmode, int* err, void* pv) {
    return guarded(INT_PTR(-1), [&] { return INT_PTR(fci(pv).DoFciOpen(name, oflag, pmode, err)); });
}
// UINT(-1), that is 4294967295, is the failure count the library expects from read and write; 0
// from a read would mean the end of the file. Handles travel as INT_PTR but start as the int that
// DoFciOpen returned, so narrowing them back loses nothing.
UINT fci_read(INT_PTR hf, void* buffer, UINT count, int* err, void* pv) {
    return guarded(UINT(-1), [&] { return UINT(fci(pv).DoFciRead(int(hf), buffer, count, err)); });
}
UINT fci_write(INT_PTR hf, void* buffer, UINT count, int* err, void* pv) {
    return guarded(UINT(-1), [&] { return UINT(fci(pv).DoFciWrite(int(hf), buffer, count, err)); });
}
int fci_close(INT_PTR hf, int* err, void* pv) {
    return guarded(-1, [&] { return fci(pv).DoFciClose(int(hf), err); });
}
long fci_seek(INT_PTR hf, long offset, int origin, int* err, void* pv) {
    return guarded(-1L, [&] { return fci(pv).DoFciSeek(int(hf), offset, origin, err); });
}
int fci_delete(char* name, int* err, void* pv) {
    return guarded(-1, [&] { return fci(pv).DoFciDelete(name, err); });
}
// Here failure is 0, not -1: the library takes any nonzero BOOL as success, so -1 would pass for a
// temporary file that was made.
BOOL fci_get_temp_file(char* buffer, int size, void* pv) {
    return guarded(BOOL(0), [&] { return fci(pv).DoFciGetTempFile(buffer, size); });
}
BOOL fci_get_next_cabinet(PCCAB ccab, ULONG previous, void* pv) {
    return guarded(BOOL(0), [&] { return fci(pv).DoFciGetNextCabinet(ccab, previous); });
}
// Stands in for the open call on the source file: FCIAddFile takes from it a handle to read from,
// along with the date, time and attributes to store.
INT_PTR fci_get_open_info(char* name, USHORT* date, USHORT* time, USHORT* attribs, int* err, void* pv) {
    return guarded(INT_PTR(-1), [&] { return INT_PTR(fci(pv).DoFciGetOpenInfo(name, date, time, attribs, err)); });
}
// A status of -1 tells the library to abort, so an exception while reporting progress ends the
// compression.
long fci_status(UINT type, ULONG cb1, ULONG cb2, void* pv) {
    return guarded(-1L, [&] { return fci(pv).DoFciGetStatus(type, cb1, cb2); });
}

// ---- decompression callbacks: no context, so through the class-wide registry -------------

INT_PTR fdi_open(char* name, int oflag, int pmode) {
    // FDI passes no user pointer to its file callbacks, so the name is all there is to find the
    // file object by. The object must have been registered beforehand, which the CabContext
    // constructor does for input and output.
    return guarded(INT_PTR(-1), [&] {
        CabFileObjectManager registry;
        auto agent = registry.GetCabAbstractFile(name, nullptr);
        int err = 0;
        return INT_PTR(agent->GetCabAbstractFile()->OpenCabFile(oflag, pmode, err));
    });
}
// The handle is the key here: the registry finds the file object that it belongs to, and that
// object does the reading. The err value is dropped because this callback has no parameter to pass
// it on.
UINT fdi_read(INT_PTR hf, void* buffer, UINT count) {
    return guarded(UINT(-1), [&] {
        CabFileObjectManager registry;
        int handle = int(hf), err = 0;
        return UINT(registry.GetCabAbstractFile(handle, nullptr)->GetCabAbstractFile()->ReadCabFile(handle, buffer, count, err));
    });
}
UINT fdi_write(INT_PTR hf, void* buffer, UINT count) {
    return guarded(UINT(-1), [&] {
        CabFileObjectManager registry;
        int handle = int(hf), err = 0;
        return UINT(registry.GetCabAbstractFile(handle, nullptr)->GetCabAbstractFile()->WriteCabFile(handle, buffer, count, err));
    });
}
int fdi_close(INT_PTR hf) {
    // A handle of -1 comes from an open that failed and belongs to no file, so it is answered
    // before the registry is asked.
    if (hf == -1) return -1;
    return guarded(-1, [&] {
        CabFileObjectManager registry;
        int handle = int(hf), err = 0;
        return registry.GetCabAbstractFile(handle, nullptr)->GetCabAbstractFile()->CloseCabFile(handle, err);
    });
}
long fdi_seek(INT_PTR hf, long offset, int origin) {
    return guarded(-1L, [&] {
        CabFileObjectManager registry;
        int handle = int(hf), err = 0;
        return registry.GetCabAbstractFile(handle, nullptr)->GetCabAbstractFile()->SeekCabFile(handle, offset, origin, err);
    });
}
// Unlike the other decompression callbacks, this one has a context: pv is the last argument that
// DecompressCabinetFile gives to FDICopy, and it must be a CabDecompressionContext pointer.
INT_PTR fdi_notify(FDINOTIFICATIONTYPE type, PFDINOTIFICATION n) {
    return guarded(INT_PTR(-1),
                   [&] { return static_cast<CabDecompressionContext*>(n->pv)->DoFdiNotify(type, n); });
}

}  // namespace

// ---- the library -----------------------------------------------------------------------------

std::atomic<decltype(&FCICreate)> MicrosoftCabinetLibrary::m_spfnFCICreate{nullptr};
// These pointers are shared by the whole class and stay null until a MicrosoftCabinetLibrary has
// been constructed. They are atomic because another instance may be constructed, and store them
// again, while a different thread reads them.
std::atomic<decltype(&FCIAddFile)> MicrosoftCabinetLibrary::m_spfnFCIAddFile{nullptr};
std::atomic<decltype(&FCIFlushCabinet)> MicrosoftCabinetLibrary::m_spfnFCIFlushCabinet{nullptr};
std::atomic<decltype(&FCIFlushFolder)> MicrosoftCabinetLibrary::m_spfnFCIFlushFolder{nullptr};
std::atomic<decltype(&FCIDestroy)> MicrosoftCabinetLibrary::m_spfnFCIDestroy{nullptr};
std::atomic<decltype(&FDICreate)> MicrosoftCabinetLibrary::m_spfnFDICreate{nullptr};
std::atomic<decltype(&FDIIsCabinet)> MicrosoftCabinetLibrary::m_spfnFDIIsCabinet{nullptr};
std::atomic<decltype(&FDICopy)> MicrosoftCabinetLibrary::m_spfnFDICopy{nullptr};
std::atomic<decltype(&FDIDestroy)> MicrosoftCabinetLibrary::m_spfnFDIDestroy{nullptr};

// Succeeds only with the library loaded and all nine exports found; otherwise it throws, and no
// object exists.
MicrosoftCabinetLibrary::MicrosoftCabinetLibrary() : m_module(nullptr) {
    // The system folder's built-in, by its full name: a bare name would let the search
    // order pick another library.
    WCHAR path[MAX_PATH];
    const DWORD n = GetSystemDirectoryW(path, MAX_PATH);
    static const WCHAR file[] = u"\\cabinet.dll";
    // GetSystemDirectoryW returns 0 on failure, and the size it needs when the buffer is too
    // small; both are turned away here. The file name takes 13 units with its terminator, so a
    // folder of up to 247 units fits into 260. For C:\Windows\system32, n is 19 and the full path
    // fills 32 units.
    if (n > 0 && n + sizeof file / sizeof file[0] <= MAX_PATH) {
        // Starts on the folder's terminator and brings its own along, since sizeof counts bytes
        // and includes the closing null.
        std::memcpy(path + n, file, sizeof file);
        m_module = LoadLibraryW(path);
    }
    if (m_module == nullptr)
        CAB_FAIL(ExceptionCabinetLibraryConstructionFailure, u"MicrosoftCabinetLibrary::MicrosoftCabinetLibrary");
    for (const Binding& b : bindings) {
        void* address = GetProcAddress(m_module, b.name);
        if (address == nullptr) {
            // A constructor that throws gets no destructor call, so the module has to be freed by
            // hand here.
            FreeLibrary(m_module);
            m_module = nullptr;
            CAB_FAIL(ExceptionCabinetLibraryConstructionFailure, u"MicrosoftCabinetLibrary::MicrosoftCabinetLibrary");
        }
        b.store(address);
    }
}

// Windows counts the loads of a module, so this gives back one reference; the library stays mapped
// while another instance holds its own.
MicrosoftCabinetLibrary::~MicrosoftCabinetLibrary() {
    if (m_module) FreeLibrary(m_module);
}

// ---- the base context ------------------------------------------------------------------------

CabContext::CabContext(CabAbstractFile& input, CabAbstractFile& output) : m_input(input), m_output(output) {
    // Both files write their diagnostics into the context's one text, so a failure on either side
    // is read from the same place.
    input.SetErrorDetailsLocation(&m_details);
    output.SetErrorDetailsLocation(&m_details);
    // Registration is what makes the callbacks work: the library knows files by name or handle,
    // and the registry turns these back into objects. The files are passed by reference and remain
    // the caller's.
    m_registry.AddCabAbstractFile(input);
    m_registry.AddCabAbstractFile(output);
}

CabContext::~CabContext() {
    // The files outlive the context, so the registry lets them go now, whoever else uses
    // it; their diagnostics go back to their own texts.
    m_registry.ReleaseCabAbstractFile(m_input);
    m_registry.ReleaseCabAbstractFile(m_output);
    m_input.SetErrorDetailsLocation(nullptr);
    m_output.SetErrorDetailsLocation(nullptr);
}

void CabContext::Dump() {
    m_input.Dump();
    m_output.Dump();
    m_registry.Dump();
    (void)CreateDisplayStringFromCurrentCabinetErrors();
}

// Gives "None" while no error is flagged. The number alone is ambiguous, so its text comes from
// the table of the direction in use: operation error 3 reads FCIERR_ALLOC_FAIL when compressing
// but FDIERROR_UNKNOWN_CABINET_VERSION when decompressing.
CYString CabContext::CreateDisplayStringFromCurrentCabinetErrors() {
    if (!m_erf.fError) return CYString(u"None");
    CYString out = formatString(u"%ld: ", long(m_erf.erfOper));
    out += CreateDisplayStringFromOperationError(m_erf.erfOper);
    out += formatString(u" (err type=%ld)", long(m_erf.erfType));
    return out;
}

void CabContext::GetNameWithoutPathFromFileObject(const CabAbstractFile& file, char* buffer, unsigned size,
                                                  const CYString&) {
    // A name that can't be delivered ends the operation here, so callers may use the buffer
    // without a check of their own. The same holds for the two methods below.
    if (!file.GetFileNameWithoutPath(buffer, size))
        CAB_FAIL(ExceptionFileOperationCompression, u"CabContext::GetNameWithoutPathFromFileObject");
}

void CabContext::GetPathFromFileObject(const CabAbstractFile& file, char* buffer, unsigned size, const CYString&) {
    if (!file.GetFilePath(buffer, size)) CAB_FAIL(ExceptionFileOperationCompression, u"CabContext::GetPathFromFileObject");
}

void CabContext::GetPathAndNameFromFileObject(const CabAbstractFile& file, char* buffer, unsigned size,
                                              const CYString&) {
    if (!file.GetPathAndFileName(buffer, size))
        CAB_FAIL(ExceptionFileOperationCompression, u"CabContext::GetPathAndNameFromFileObject");
}

// ---- compression ---------------------------------------------------------------------------

CabCompressionContext::~CabCompressionContext() {
    // Null means that the context was never opened or was already closed, as after a complete
    // CompressSourceFile. A handle is still here when a step in between threw.
    if (m_hfci == nullptr) return;
    // An exception that left a destructor would end the process, above all while another one is
    // already unwinding; hence the failure is displayed and dropped.
    try {
        CloseCabinetContext();
    } catch (const std::exception& e) {
        OrvelUtilities::debugDisplayExceptionMessage(nullptr, &e, "CabCompressionContext::~CabCompressionContext()",
                                                     "Exception thrown while trying to close the compression context.");
    } catch (...) {
        OrvelUtilities::debugDisplayExceptionMessage(nullptr, nullptr, "CabCompressionContext::~CabCompressionContext()",
                                                     "Exception thrown while trying to close the compression context.");
    }
}

void CabCompressionContext::Dump() { CabContext::Dump(); }

CYString CabCompressionContext::CreateDisplayStringFromOperationError(int code) {
    switch (code) {
        case 0: return CYString(u"FCIERR_NONE (No error)");
        case 1: return CYString(u"FCIERR_OPEN_SRC (Failure opening file to be stored in cabinet)");
        case 2: return CYString(u"FCIERR_READ_SRC (Failure reading file to be stored in cabinet)");
        case 3: return CYString(u"FCIERR_ALLOC_FAIL (Out of memory in FCI)");
        case 4: return CYString(u"FCIERR_TEMP_FILE (Could not create a temporary file)");
        case 5: return CYString(u"FCIERR_BAD_COMPR_TYPE (Unknown compression type)");
        case 6: return CYString(u"FCIERR_CAB_FILE (Could not create cabinet file)");
        case 7: return CYString(u"FCIERR_USER_ABORT (Client requested abort)");
        case 8: return CYString(u"FCIERR_MCI_FAIL (Failure compressing data)");
        default: return CYString(u"Unknown FCIERR_XXX value");
    }
}

// The order is fixed by the library: the file goes into a folder, the folder is completed, then
// the cabinet is written out, and the handle is destroyed last. A step that fails throws, the rest
// are skipped, and the destructor closes what is open.
void CabCompressionContext::CompressSourceFile() {
    OpenCabinetContext();
    AddFile();
    FlushFolder();
    FlushCabinet();
    CloseCabinetContext();
}

void CabCompressionContext::OpenCabinetContext() {
    CCAB ccab{};
    // 2147483647 is the largest signed 32-bit value. As the limit for both cabinet and folder it
    // keeps the output from being split by size.
    ccab.cb = 2147483647;
    ccab.cbFolderThresh = 2147483647;
    ccab.iCab = 1;
    ccab.iDisk = 0;
    ccab.fFailOnIncompressible = 0;
    ccab.setID = 12345;
    const CYString where(u" while initializing CCAB structure in CabCompressionContext::OpenCabinetContext()");
    // The library joins szCabPath and szCab into the name it passes to fci_open, and the registry
    // must recognise that name as the output file.
    GetNameWithoutPathFromFileObject(GetOutputFile(), ccab.szCab, sizeof ccab.szCab, where);
    GetPathFromFileObject(GetOutputFile(), ccab.szCabPath, sizeof ccab.szCabPath, where);
    // The error structure and this context are kept by the library until FCIDestroy, so neither
    // may move or go away while m_hfci is set.
    m_hfci = GetMicrosoftCabinetLibrary().GetFciCreatePfn()(
        &GetErrorInfo(), fci_file_placed, cab_alloc, cab_free, fci_open, fci_read, fci_write, fci_close, fci_seek,
        fci_delete, fci_get_temp_file, &ccab, this);
    // Looked at before the result: the file object's own exception says more than the general
    // failure below. The handle is already stored by then, so the destructor can release it even
    // if this throws.
    rethrow_callback_exception();
    if (m_hfci == nullptr) CAB_FAIL(ExceptionCompression, u"CabCompressionContext::OpenCabinetContext");
    // A step that succeeded drops the diagnostics gathered on its way, so they don't turn up in
    // the report of a later failure.
    GetErrorDetailsRef() = CYString();
}

void CabCompressionContext::AddFile() {
    char stored[256], source[256];
    const CYString where(u" while preparing to call FCIAddFile in CabCompressionContext::AddFile()");
    // Two names for one file: the bare name is what the cabinet records, the one with the path is
    // what the library passes back to fci_get_open_info to find the source.
    GetNameWithoutPathFromFileObject(GetInputFile(), stored, sizeof stored, where);
    GetPathAndNameFromFileObject(GetInputFile(), source, sizeof source, where);
    const BOOL ok = GetMicrosoftCabinetLibrary().GetFciAddFilePfn()(m_hfci, source, stored, 0, fci_get_next_cabinet,
                                                                     fci_status, fci_get_open_info, tcompTYPE_MSZIP);
    rethrow_callback_exception();
    if (!ok) CAB_FAIL(ExceptionCompression, u"CabCompressionContext::AddFile");
    GetErrorDetailsRef() = CYString();
}

void CabCompressionContext::FlushFolder() {
    // Completes the current folder, so data still pending is compressed and goes through the
    // callbacks now; a read or write error may therefore show up here and not in AddFile.
    const BOOL ok = GetMicrosoftCabinetLibrary().GetFciFlushFolderPfn()(m_hfci, fci_get_next_cabinet, fci_status);
    rethrow_callback_exception();
    if (!ok) CAB_FAIL(ExceptionCompression, u"CabCompressionContext::FlushFolder");
    GetErrorDetailsRef() = CYString();
}

void CabCompressionContext::FlushCabinet() {
    // The 0 tells the library that no further cabinet has to follow this one.
    const BOOL ok = GetMicrosoftCabinetLibrary().GetFciFlushCabinetPfn()(m_hfci, 0, fci_get_next_cabinet, fci_status);
    rethrow_callback_exception();
    if (!ok) CAB_FAIL(ExceptionCompression, u"CabCompressionContext::FlushCabinet");
    GetErrorDetailsRef() = CYString();
}

void CabCompressionContext::CloseCabinetContext() {
    HFCI h = m_hfci;
    // Cleared before the call: if destroying fails and throws, the destructor finds null and
    // doesn't destroy the same handle twice.
    m_hfci = nullptr;
    const BOOL ok = GetMicrosoftCabinetLibrary().GetFciDestroyPfn()(h);
    rethrow_callback_exception();
    if (!ok) CAB_FAIL(ExceptionCompression, u"CabCompressionContext::CloseCabinetContext");
    GetErrorDetailsRef() = CYString();
}

// The name may be that of the input, the output or a temporary file from DoFciGetTempFile; the
// registry decides which object opens. Its error goes out through err, as the library expects.
int CabCompressionContext::DoFciOpen(char* name, int oflag, int pmode, int* err) {
    auto agent = GetCabFileObjectManager().GetCabAbstractFile(name, &GetErrorDetailsRef());
    return agent->GetCabAbstractFile()->OpenCabFile(oflag, pmode, *err);
}

unsigned CabCompressionContext::DoFciRead(int handle, void* buffer, unsigned count, int* err) {
    auto agent = GetCabFileObjectManager().GetCabAbstractFile(handle, &GetErrorDetailsRef());
    return agent->GetCabAbstractFile()->ReadCabFile(handle, buffer, count, *err);
}

unsigned CabCompressionContext::DoFciWrite(int handle, void* buffer, unsigned count, int* err) {
    auto agent = GetCabFileObjectManager().GetCabAbstractFile(handle, &GetErrorDetailsRef());
    return agent->GetCabAbstractFile()->WriteCabFile(handle, buffer, count, *err);
}

int CabCompressionContext::DoFciClose(int handle, int* err) {
    if (handle == -1) return -1;
    auto agent = GetCabFileObjectManager().GetCabAbstractFile(handle, &GetErrorDetailsRef());
    return agent->GetCabAbstractFile()->CloseCabFile(handle, *err);
}

long CabCompressionContext::DoFciSeek(int handle, long offset, int origin, int* err) {
    auto agent = GetCabFileObjectManager().GetCabAbstractFile(handle, &GetErrorDetailsRef());
    return agent->GetCabAbstractFile()->SeekCabFile(handle, offset, origin, *err);
}

int CabCompressionContext::DoFciDelete(char* name, int* err) {
    // The inner block ends the agent's life before the release below, so nothing here still holds
    // the file when its registration goes.
    int result;
    {
        auto agent = GetCabFileObjectManager().GetCabAbstractFile(name, &GetErrorDetailsRef());
        result = agent->GetCabAbstractFile()->DeleteCabFile(*err);
    }
    // Released whatever the deletion answered; the library is finished with the name, and the
    // result still tells it about a failure.
    GetCabFileObjectManager().ReleaseCabAbstractFile(name);
    return result;
}

BOOL CabCompressionContext::DoFciGetTempFile(char* buffer, int size) {
    // Serves only as a way to reach GetTempCabFile and is gone when this method returns; the
    // temporary file is an object of its own.
    CabBufferAsFile dummy(CYString(u"dummyfile"), 0, &GetErrorDetailsRef(), false);
    std::unique_ptr<CabAbstractFile> temp = dummy.GetTempCabFile(buffer, size);
    if (!temp) return 0;
    // Ownership passes to the registry, which must know the file before this returns: the
    // library's next step is to open it by the name left in buffer. DoFciDelete is where it is
    // released.
    GetCabFileObjectManager().AddCabAbstractFile(std::move(temp));
    return 1;
}

int CabCompressionContext::DoFciGetOpenInfo(char* name, unsigned short* date, unsigned short* time,
                                            unsigned short* attribs, int* err) {
    auto agent = GetCabFileObjectManager().GetCabAbstractFile(name, &GetErrorDetailsRef());
    return agent->GetCabAbstractFile()->GetOpenInfo(*date, *time, *attribs, *err);
}

// The answer means different things by type. For files and folders 0 lets the work go on; for a
// finished cabinet it is the size to assume, so cb2 is handed back unchanged: 5000 in, 5000 out.
long CabCompressionContext::DoFciGetStatus(unsigned type, unsigned long, unsigned long cb2) {
    if (type == statusFile || type == statusFolder) return 0;
    if (type == statusCabinet) return long(cb2);
    // Appended, not assigned, so diagnostics already gathered during this step are kept.
    GetErrorDetailsRef() += formatString(u"CabCompressionContext::DoFciGetStatus(): Unrecognized type status %ld! Ignoring it. ",
                                         long(type));
    return 0;
}

// ---- decompression -------------------------------------------------------------------------

CabDecompressionContext::~CabDecompressionContext() {
    // Works as in the compression context: a handle is left here only if a step after the opening
    // failed, and the catch blocks keep its closing from throwing out of the destructor.
    if (m_hfdi == nullptr) return;
    try {
        CloseCabinetContext();
    } catch (const std::exception& e) {
        OrvelUtilities::debugDisplayExceptionMessage(nullptr, &e, "CabDecompressionContext::~CabDecompressionContext()",
                                                     "Exception thrown while trying to close the compression context.");
    } catch (...) {
        OrvelUtilities::debugDisplayExceptionMessage(nullptr, nullptr, "CabDecompressionContext::~CabDecompressionContext()",
                                                     "Exception thrown while trying to close the compression context.");
    }
}

void CabDecompressionContext::Dump() { CabContext::Dump(); }

CYString CabDecompressionContext::CreateDisplayStringFromOperationError(int code) {
    switch (code) {
        case 0: return CYString(u"FDIERROR_NONE (No error)");
        case 1: return CYString(u"FDIERROR_CABINET_NOT_FOUND (Cabinet not found)");
        case 2: return CYString(u"FDIERROR_NOT_A_CABINET (Cabinet file does not have the correct format)");
        case 3: return CYString(u"FDIERROR_UNKNOWN_CABINET_VERSION (Cabinet file has an unknown version number)");
        case 4: return CYString(u"FDIERROR_CORRUPT_CABINET (Cabinet file is corrupt)");
        case 5: return CYString(u"FDIERROR_ALLOC_FAIL (Could not allocate enough memory)");
        case 6: return CYString(u"FDIERROR_BAD_COMPR_TYPE (Unknown compression type in a cabinet folder)");
        case 7: return CYString(u"FDIERROR_MDI_FAIL (Failure decompressing data from a cabinet file)");
        case 8: return CYString(u"FDIERROR_TARGET_FILE (Failure writing to target file)");
        case 9: return CYString(u"FDIERROR_RESERVE_MISMATCH (Cabinets in a set do not have the same RESERVE sizes)");
        case 10: return CYString(u"FDIERROR_WRONG_CABINET (Cabinet returned on fdintNEXT_CABINET is incorrect)");
        case 11: return CYString(u"FDIERROR_USER_ABORT (FDI aborted)");
        default: return CYString(u"Unknown FDIERROR_XXX value");
    }
}

// The check runs before the copy, so input that isn't a cabinet is refused before the output file
// is opened.
void CabDecompressionContext::DecompressSourceFile() {
    OpenCabinetContext();
    ValidateCabinet();
    DecompressCabinetFile();
    CloseCabinetContext();
}

void CabDecompressionContext::OpenCabinetContext() {
    // There is no user pointer in this call, which is why the file callbacks go through the
    // registry. The context itself enters later, with FDICopy.
    m_hfdi = GetMicrosoftCabinetLibrary().GetFdiCreatePfn()(cab_alloc, cab_free, fdi_open, fdi_read, fdi_write,
                                                            fdi_close, fdi_seek, cpu80386, &GetErrorInfo());
    rethrow_callback_exception();
    if (m_hfdi == nullptr) CAB_FAIL(ExceptionCompression, u"CabDecompressionContext::OpenCabinetContext");
    GetErrorDetailsRef() = CYString();
}

void CabDecompressionContext::ValidateCabinet() {
    int err = 0;
    // Opened on the file object directly, but the library reads from the handle through fdi_read,
    // which finds the same object by way of the registry.
    const int handle = GetInputFile().OpenCabFile(0x8020, 0, err);
    if (handle == -1) CAB_FAIL(ExceptionFileOperationCompression, u"CabDecompressionContext::ValidateCabinet");
    FDICABINETINFO info{};
    const BOOL cabinet = GetMicrosoftCabinetLibrary().GetFdiIsCabinetPfn()(m_hfdi, handle, &info);
    // Closed before any result is looked at, so none of the throws below leaves the input open.
    // They are ordered by cause: a callback's exception, then a wrong format, then a failed close.
    const int closed = GetInputFile().CloseCabFile(handle, err);
    rethrow_callback_exception();
    if (!cabinet) CAB_FAIL(ExceptionCompression, u"CabDecompressionContext::ValidateCabinet");
    if (closed == -1) CAB_FAIL(ExceptionFileOperationCompression, u"CabDecompressionContext::ValidateCabinet");
    GetErrorDetailsRef() = CYString();
}

void CabDecompressionContext::DecompressCabinetFile() {
    char name[256], folder[256];
    const CYString where(u" while preparing to call FDICopy in CabDecompressionContext::DecompressCabinetFile()");
    GetNameWithoutPathFromFileObject(GetInputFile(), name, sizeof name, where);
    GetPathFromFileObject(GetInputFile(), folder, sizeof folder, where);
    // The library joins folder and name and opens the result through fdi_open. The last argument
    // comes back as pv in each notification and leads fdi_notify to this object.
    const BOOL ok = GetMicrosoftCabinetLibrary().GetFdiCopyPfn()(m_hfdi, name, folder, 0, fdi_notify, nullptr, this);
    rethrow_callback_exception();
    if (!ok) CAB_FAIL(ExceptionCompression, u"CabDecompressionContext::DecompressCabinetFile");
    GetErrorDetailsRef() = CYString();
}

void CabDecompressionContext::CloseCabinetContext() {
    HFDI h = m_hfdi;
    // Given up before the call, as in compression, so that a failure here can't lead to a second
    // FDIDestroy from the destructor.
    m_hfdi = nullptr;
    const BOOL ok = GetMicrosoftCabinetLibrary().GetFdiDestroyPfn()(h);
    rethrow_callback_exception();
    if (!ok) CAB_FAIL(ExceptionCompression, u"CabDecompressionContext::CloseCabinetContext");
    GetErrorDetailsRef() = CYString();
}

// What the library makes of the answer depends on the notice: for a file to copy it is the handle
// to write to, for a file to close it is TRUE for success, and -1 stops the copy.
INT_PTR CabDecompressionContext::DoFdiNotify(FDINOTIFICATIONTYPE type, PFDINOTIFICATION n) {
    int err = 0;
    switch (type) {
        case fdintCOPY_FILE: {
            // Only this context's output file receives data, when the stored name is its
            // name: a stored name is outside input, and never becomes a disk path nor
            // reaches another operation's file.
            CabAbstractFile* target = GetCabFileObjectManager().FindRegisteredCabAbstractFile(n->psz1);
            // The pointer comparison matters because the registry is class-wide: a name match
            // alone could yield the input or a file registered by another context.
            if (target == nullptr || target != &GetOutputFile()) {
                GetErrorDetailsRef() += formatString(
                    u"CabDecompressionContext::DoFdiNotify(): the cabinet's file '%S' is not a file to expand into! ",
                    n->psz1 ? n->psz1 : "");
                // Stops the whole copy, where 0 would merely skip this file. FDICopy then fails
                // and DecompressCabinetFile throws, so a cabinet with an unexpected member isn't
                // taken for a success.
                return -1;
            }
            // The handle returned is the one the library passes to fdi_write, and later to the
            // close notice. If opening fails, its -1 stops the copy too.
            return target->OpenCabFile(0x8321, 0x180, err);
        }
        case fdintCLOSE_FILE_INFO: {
            int handle = int(n->hf);
            auto agent = GetCabFileObjectManager().GetCabAbstractFile(handle, &GetErrorDetailsRef());
            // CloseCabFile answers 0 for success, the library wants 1, so the result is turned
            // round.
            return agent->GetCabAbstractFile()->CloseCabFile(handle, err) == 0 ? 1 : 0;
        }
        // Both notices belong to sets that span several cabinets. Only single cabinets are
        // expanded here, so either one ends the copy.
        case fdintPARTIAL_FILE:
        case fdintNEXT_CABINET:
            return -1;
        // The remaining notices are informative, such as the one that describes the cabinet at the
        // start; 0 lets the copy continue.
        default:
            return 0;
    }
}
