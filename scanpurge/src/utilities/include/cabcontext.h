// Cabinet compression and expansion through the platform's cabinet library: the library
// binding and the two operation contexts, whose callbacks reach files only through the
// file registry (cabbufferasfile.h), so a file object may be a disk file or memory.
//
// The library is the platform's built-in "cabinet.dll", loaded by its full name in the
// system folder, never through a library search. Each step throws on failure, with an
// empty message: ExceptionCabinetLibraryConstructionFailure (no library, an entry point
// missing), ExceptionCompression (a platform call failed; the platform's ERF code is in
// CreateDisplayStringFromCurrentCabinetErrors()), ExceptionFileOperationCompression (a
// file name that does not fit 256 bytes, a cabinet that cannot be opened or closed). An
// exception a file object raises inside a callback leaves the step as it is.
//
// Expansion writes only into the context's output file: a stored name other than its name
// aborts the copy (ExceptionCompression), so a cabinet never names a disk file.
#ifndef CABCONTEXT_H
#define CABCONTEXT_H

#include <exception>

#include "bpcabinet.h"
#include "cabbufferasfile.h"

class SCANPURGE_UTIL_API MicrosoftCabinetLibrary {
public:
    MicrosoftCabinetLibrary();
    ~MicrosoftCabinetLibrary();
    MicrosoftCabinetLibrary(const MicrosoftCabinetLibrary&) = delete;
    MicrosoftCabinetLibrary& operator=(const MicrosoftCabinetLibrary&) = delete;

    decltype(&FCICreate) GetFciCreatePfn() const { return m_spfnFCICreate.load(); }
    decltype(&FCIAddFile) GetFciAddFilePfn() const { return m_spfnFCIAddFile.load(); }
    decltype(&FCIFlushCabinet) GetFciFlushCabinetPfn() const { return m_spfnFCIFlushCabinet.load(); }
    decltype(&FCIFlushFolder) GetFciFlushFolderPfn() const { return m_spfnFCIFlushFolder.load(); }
    decltype(&FCIDestroy) GetFciDestroyPfn() const { return m_spfnFCIDestroy.load(); }
    decltype(&FDICreate) GetFdiCreatePfn() const { return m_spfnFDICreate.load(); }
    decltype(&FDIIsCabinet) GetFdiIsCabinetPfn() const { return m_spfnFDIIsCabinet.load(); }
    decltype(&FDICopy) GetFdiCopyPfn() const { return m_spfnFDICopy.load(); }
    decltype(&FDIDestroy) GetFdiDestroyPfn() const { return m_spfnFDIDestroy.load(); }

    static std::atomic<decltype(&FCICreate)> m_spfnFCICreate;
    static std::atomic<decltype(&FCIAddFile)> m_spfnFCIAddFile;
    static std::atomic<decltype(&FCIFlushCabinet)> m_spfnFCIFlushCabinet;
    static std::atomic<decltype(&FCIFlushFolder)> m_spfnFCIFlushFolder;
    static std::atomic<decltype(&FCIDestroy)> m_spfnFCIDestroy;
    static std::atomic<decltype(&FDICreate)> m_spfnFDICreate;
    static std::atomic<decltype(&FDIIsCabinet)> m_spfnFDIIsCabinet;
    static std::atomic<decltype(&FDICopy)> m_spfnFDICopy;
    static std::atomic<decltype(&FDIDestroy)> m_spfnFDIDestroy;

private:
    HMODULE m_module;
};

class SCANPURGE_UTIL_API CabContext {
public:
    CabContext(CabAbstractFile& input, CabAbstractFile& output);
    virtual ~CabContext();
    CabContext(const CabContext&) = delete;
    CabContext& operator=(const CabContext&) = delete;
    virtual void Dump();
    virtual CYString CreateDisplayStringFromOperationError(int code) = 0;
    // "None", or "<erfOper>: <text> (err type=<erfType>)".
    CYString CreateDisplayStringFromCurrentCabinetErrors();
    const ERF& GetErrorInfo() const { return m_erf; }
    const CYString& GetErrorDetailsRef() const { return m_details; }

protected:
    CabAbstractFile& GetInputFile() { return m_input; }
    CabAbstractFile& GetOutputFile() { return m_output; }
    CabFileObjectManager& GetCabFileObjectManager() { return m_registry; }
    MicrosoftCabinetLibrary& GetMicrosoftCabinetLibrary() { return m_library; }
    ERF& GetErrorInfo() { return m_erf; }
    CYString& GetErrorDetailsRef() { return m_details; }
    void GetNameWithoutPathFromFileObject(const CabAbstractFile& file, char* buffer, unsigned size,
                                          const CYString& context);
    void GetPathFromFileObject(const CabAbstractFile& file, char* buffer, unsigned size, const CYString& context);
    void GetPathAndNameFromFileObject(const CabAbstractFile& file, char* buffer, unsigned size,
                                      const CYString& context);

private:
    CabAbstractFile& m_input;
    CabAbstractFile& m_output;
    CabFileObjectManager m_registry;
    MicrosoftCabinetLibrary m_library;
    ERF m_erf{};
    CYString m_details;
};

class SCANPURGE_UTIL_API CabCompressionContext : public CabContext {
public:
    CabCompressionContext(CabAbstractFile& input, CabAbstractFile& output) : CabContext(input, output) {}
    ~CabCompressionContext() override;
    // The input file as the one file of a new cabinet written to the output file.
    void CompressSourceFile();
    void Dump() override;
    CYString CreateDisplayStringFromOperationError(int code) override;

    virtual int DoFciFilePlaced(PCCAB, char*, long, BOOL) { return 0; }
    virtual int DoFciOpen(char* name, int oflag, int pmode, int* err);
    virtual unsigned DoFciRead(int handle, void* buffer, unsigned count, int* err);
    virtual unsigned DoFciWrite(int handle, void* buffer, unsigned count, int* err);
    virtual int DoFciClose(int handle, int* err);
    virtual long DoFciSeek(int handle, long offset, int origin, int* err);
    virtual int DoFciDelete(char* name, int* err);
    virtual BOOL DoFciGetTempFile(char* buffer, int size);
    virtual BOOL DoFciGetNextCabinet(PCCAB, unsigned long) { return 0; }
    virtual int DoFciGetOpenInfo(char* name, unsigned short* date, unsigned short* time, unsigned short* attribs,
                                 int* err);
    virtual long DoFciGetStatus(unsigned type, unsigned long cb1, unsigned long cb2);

private:
    void OpenCabinetContext();
    void AddFile();
    void FlushFolder();
    void FlushCabinet();
    void CloseCabinetContext();
    HFCI m_hfci = nullptr;
};

class SCANPURGE_UTIL_API CabDecompressionContext : public CabContext {
public:
    CabDecompressionContext(CabAbstractFile& input, CabAbstractFile& output) : CabContext(input, output) {}
    ~CabDecompressionContext() override;
    // The input file's cabinet expanded into the output file, whose name its file must have.
    void DecompressSourceFile();
    void Dump() override;
    CYString CreateDisplayStringFromOperationError(int code) override;
    virtual INT_PTR DoFdiNotify(FDINOTIFICATIONTYPE type, PFDINOTIFICATION notification);

private:
    void OpenCabinetContext();
    void ValidateCabinet();
    void DecompressCabinetFile();
    void CloseCabinetContext();
    HFDI m_hfdi = nullptr;
};

#endif
