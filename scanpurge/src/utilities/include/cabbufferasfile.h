// The files behind the cabinet library's callbacks: an abstract file with one open-file
// instance per handle, a disk file over the C run time's low-level descriptors, a memory
// file over a ByteBuffer or a caller's block, and the class-wide registry that maps names
// and handles to file objects, so that callbacks without a context still find memory
// files.
//
// Opening never truncates, except that _O_TRUNC empties a growable memory file.
// Handles are int. A memory file's handles come from one counter that starts at 2^30,
// above any descriptor a process can hold, and is incremented atomically before each use.
// The err arguments receive C run-time errno values (2 no such file, 9 bad handle). Open
// flags are the run time's: _O_RDONLY 0, _O_WRONLY 1, _O_RDWR 2, _O_APPEND 8, _O_CREAT
// 0x100, _O_TRUNC 0x200, _O_EXCL 0x400, _O_SEQUENTIAL 0x20, _O_BINARY 0x8000; pmode
// _S_IREAD 0x100, _S_IWRITE 0x80. Diagnostics are appended to the details in use (the
// location's text, or the file's own); nothing here throws for them.
#ifndef CABBUFFERASFILE_H
#define CABBUFFERASFILE_H

#include <atomic>
#include <memory>
#include <vector>

#include "bytebuffer.h"
#include "criticalresource.h"
#include "cystring.h"

class SCANPURGE_UTIL_API CabAbstractOpenFileInstance {
public:
    explicit CabAbstractOpenFileInstance(int handle = -1) : m_handle(handle) {}
    CabAbstractOpenFileInstance(const CabAbstractOpenFileInstance& other) = default;
    virtual ~CabAbstractOpenFileInstance();
    virtual std::unique_ptr<CabAbstractOpenFileInstance> Clone() const = 0;
    virtual bool IsEqual(const CabAbstractOpenFileInstance& other) const = 0;
    virtual void Dump() const {}
    int GetFileHandle() const { return m_handle; }

protected:
    bool operator==(const CabAbstractOpenFileInstance& other) const { return m_handle == other.m_handle; }
    CabAbstractOpenFileInstance& operator=(const CabAbstractOpenFileInstance& other) = default;

private:
    int m_handle;
};

class SCANPURGE_UTIL_API CabOpenFileInstance : public CabAbstractOpenFileInstance {
public:
    explicit CabOpenFileInstance(int handle) : CabAbstractOpenFileInstance(handle) {}
    std::unique_ptr<CabAbstractOpenFileInstance> Clone() const override;
    bool IsEqual(const CabAbstractOpenFileInstance& other) const override;
};

class SCANPURGE_UTIL_API CabOpenBufferAsFileInstance : public CabAbstractOpenFileInstance {
public:
    explicit CabOpenBufferAsFileInstance(int handle) : CabAbstractOpenFileInstance(handle) {}
    // The copy starts at position 0.
    CabOpenBufferAsFileInstance(const CabOpenBufferAsFileInstance& other) : CabAbstractOpenFileInstance(other) {}
    CabOpenBufferAsFileInstance& operator=(const CabOpenBufferAsFileInstance& other);
    std::unique_ptr<CabAbstractOpenFileInstance> Clone() const override;
    bool IsEqual(const CabAbstractOpenFileInstance& other) const override;
    bool operator==(const CabOpenBufferAsFileInstance& other) const;
    long GetSeekPosition() const { return m_position; }
    void SetSeekPosition(long position) { m_position = position; }

private:
    long m_position = 0;
};

class SCANPURGE_UTIL_API CabAbstractFile {
public:
    CabAbstractFile(CYString* detailsLocation, bool closeOnDestroy);
    CabAbstractFile(const char* pathAndName, CYString* detailsLocation, bool closeOnDestroy);
    CabAbstractFile(const CabAbstractOpenFileInstance& openInstance, CYString* detailsLocation, bool closeOnDestroy);
    CabAbstractFile(const CabAbstractFile&) = delete;
    CabAbstractFile& operator=(const CabAbstractFile&) = delete;
    // Destroys the open instances without closing them.
    virtual ~CabAbstractFile();

    // Return the bytes moved; a refused write returns 0xFFFFFFFF, a failed read (unsigned)-1.
    virtual unsigned ReadCabFile(int handle, void* buffer, unsigned count, int& err) = 0;
    virtual unsigned WriteCabFile(int handle, void* buffer, unsigned count, int& err) = 0;
    // The new position, or -1.
    virtual long SeekCabFile(int handle, long offset, int origin, int& err) = 0;
    virtual int DeleteCabFile(int& err) = 0;
    // A new file of a unique name, the name copied into nameBuffer; null when none.
    virtual std::unique_ptr<CabAbstractFile> GetTempCabFile(char* nameBuffer, int size) = 0;
    // Opens the file for reading and gives its DOS date, time and attributes; the handle or -1.
    virtual int GetOpenInfo(unsigned short& date, unsigned short& time, unsigned short& attributes, int& err) = 0;
    virtual void Dump() const;

    CYString GetPathAndFileName() const { return m_name; }
    // After the last backslash.
    CYString GetFileNameWithoutPath() const;
    // Up to and including the last backslash; empty without one.
    CYString GetFilePath() const;
    // As ANSI text into buffer: true when the text is empty or written whole.
    bool GetPathAndFileName(char* buffer, unsigned size) const;
    bool GetFileNameWithoutPath(char* buffer, unsigned size) const;
    bool GetFilePath(char* buffer, unsigned size) const;
    // False, and no change, while a handle is open.
    bool SetPathAndFileName(const CYString& name);
    bool SetPathAndFileName(const char* name);

    CYString GetErrorDetails() const { return GetErrorDetailsRef(); }
    void SetErrorDetailsLocation(CYString* location) { m_detailsLocation = location; }
    void ResetErrorDetails() { GetErrorDetailsRef() = CYString(); }

    bool IsOpen() const { return !m_openInstances.empty(); }
    bool IsOpenFileInstance(int handle) const { return FindOpenInstance(handle) != nullptr; }
    bool ContainsMatchingFileHandle(const CabAbstractFile& other) const;
    CYString CreateFileHandlesDebugDisplayString() const;

    // The handle, or -1.
    int OpenCabFile(int oflag, int pmode, int& err);
    int CloseCabFile(int handle, int& err);
    // Closes every open handle; result -1 when any close returned -1, else 0.
    void CloseAllFileHandles(int& result);

protected:
    virtual std::unique_ptr<CabAbstractOpenFileInstance> DoOpenCabFile(int oflag, int pmode, int& err) = 0;
    virtual int DoCloseCabFile(int handle, int& err) = 0;
    void DoCommonDestroy();
    CYString& GetErrorDetailsRef() { return m_detailsLocation ? *m_detailsLocation : m_details; }
    const CYString& GetErrorDetailsRef() const { return m_detailsLocation ? *m_detailsLocation : m_details; }
    CabAbstractOpenFileInstance* FindOpenInstance(int handle) const;
    CYString* GetErrorDetailsLocation() const { return m_detailsLocation; }

private:
    CYString m_name;
    bool m_closeOnDestroy;
    std::vector<std::unique_ptr<CabAbstractOpenFileInstance>> m_openInstances;
    CYString m_details;
    CYString* m_detailsLocation;
};

// A disk file; handles are descriptors.
class SCANPURGE_UTIL_API CabFile : public CabAbstractFile {
public:
    CabFile(CYString* detailsLocation, bool closeOnDestroy) : CabAbstractFile(detailsLocation, closeOnDestroy) {}
    CabFile(const char* pathAndName, CYString* detailsLocation, bool closeOnDestroy)
        : CabAbstractFile(pathAndName, detailsLocation, closeOnDestroy) {}
    // Over an open descriptor, recorded as open.
    CabFile(int descriptor, CYString* detailsLocation, bool closeOnDestroy);
    ~CabFile() override;

    unsigned ReadCabFile(int handle, void* buffer, unsigned count, int& err) override;
    unsigned WriteCabFile(int handle, void* buffer, unsigned count, int& err) override;
    long SeekCabFile(int handle, long offset, int origin, int& err) override;
    int DeleteCabFile(int& err) override;
    std::unique_ptr<CabAbstractFile> GetTempCabFile(char* nameBuffer, int size) override;
    int GetOpenInfo(unsigned short& date, unsigned short& time, unsigned short& attributes, int& err) override;

protected:
    std::unique_ptr<CabAbstractOpenFileInstance> DoOpenCabFile(int oflag, int pmode, int& err) override;
    int DoCloseCabFile(int handle, int& err) override;
};

// A memory file. Reads stop at the readable length (the end of the latest write, or the
// initial data); a fixed block refuses writes past its size, a growable file grows.
class SCANPURGE_UTIL_API CabBufferAsFile : public CabAbstractFile {
public:
    // Growable, on the caller's buffer.
    CabBufferAsFile(const CYString& name, ByteBuffer& buffer, CYString* detailsLocation, bool closeOnDestroy);
    // Fixed, on the caller's block of size bytes, of which readableLength are data.
    CabBufferAsFile(const char* name, unsigned char* block, unsigned long size, unsigned long readableLength,
                    CYString* detailsLocation, bool closeOnDestroy);
    // Growable, on its own buffer, empty.
    CabBufferAsFile(const CYString& name, unsigned long reserve, CYString* detailsLocation, bool closeOnDestroy);
    ~CabBufferAsFile() override;

    // A handle this file does not hold throws ExceptionFileOperationCompression.
    unsigned ReadCabFile(int handle, void* buffer, unsigned count, int& err) override;
    unsigned WriteCabFile(int handle, void* buffer, unsigned count, int& err) override;
    long SeekCabFile(int handle, long offset, int origin, int& err) override;
    int DeleteCabFile(int& err) override { return err = 0, 0; }
    std::unique_ptr<CabAbstractFile> GetTempCabFile(char* nameBuffer, int size) override;
    int GetOpenInfo(unsigned short& date, unsigned short& time, unsigned short& attributes, int& err) override;

    long GetSize() const { return m_size; }
    long GetReadableLength() const { return m_readable; }
    const ByteBuffer* GetBuffer() const { return m_buffer; }

protected:
    std::unique_ptr<CabAbstractOpenFileInstance> DoOpenCabFile(int oflag, int pmode, int& err) override;
    int DoCloseCabFile(int, int& err) override { return err = 0, 0; }

private:
    friend struct CabBufferAsFileProbe;
    CabOpenBufferAsFileInstance& GetOpenBufferAsFileInstance(int handle) const;
    unsigned char* Bytes() const;

    bool m_growable;
    ByteBuffer m_ownBuffer;
    ByteBuffer* m_buffer;
    unsigned char* m_block;
    long m_size;
    long m_readable;
    static std::atomic<int> m_lUniqueFileHandle;
};

// A registry lookup's result; owns (and destroys) a transient disk file.
class SCANPURGE_UTIL_API CabFileAgent {
public:
    CabFileAgent(CabAbstractFile* file, bool owns) : m_file(file), m_owns(owns) {}
    ~CabFileAgent();
    CabFileAgent(const CabFileAgent&) = delete;
    CabFileAgent& operator=(const CabFileAgent&) = delete;
    CabAbstractFile* GetCabAbstractFile() { return m_file; }
    const CabAbstractFile* GetCabAbstractFile() const { return m_file; }
    bool OwnsFile() const { return m_owns; }

private:
    CabAbstractFile* m_file;
    bool m_owns;
};

// The class-wide registry; each manager object counts as one user, and the last user's
// destruction destroys the owned files and empties it. Every access holds the resource
// "CabFileObjectManager".
class SCANPURGE_UTIL_API CabFileObjectManager {
public:
    struct CabFileObjectInfoStruct {
        CabAbstractFile* file;
        bool owned;
    };

    CabFileObjectManager();
    ~CabFileObjectManager();
    CabFileObjectManager(const CabFileObjectManager&) = delete;
    CabFileObjectManager& operator=(const CabFileObjectManager&) = delete;

    void AddCabAbstractFile(CabAbstractFile& file);
    void AddCabAbstractFile(std::unique_ptr<CabAbstractFile> file);
    // The first registered file of that whole name (exact) or holding that handle, not
    // owned; otherwise a new disk file for the name or descriptor, owned by the agent.
    std::unique_ptr<CabFileAgent> GetCabAbstractFile(const char* name, CYString* detailsLocation);
    std::unique_ptr<CabFileAgent> GetCabAbstractFile(int& handle, CYString* detailsLocation);
    // The registered file of that name or handle, or null: no disk file is made.
    CabAbstractFile* FindRegisteredCabAbstractFile(const char* name);
    CabAbstractFile* FindRegisteredCabAbstractFile(int handle);
    // Drops the first entry of that name, destroying its file when owned.
    void ReleaseCabAbstractFile(const char* name);
    // Drops every entry of that file object, destroying it when owned.
    void ReleaseCabAbstractFile(const CabAbstractFile& file);
    void Dump() const {}

    static unsigned GetNumberOfRegisteredFiles();
    static unsigned GetNumberOfInstancesOfTheManager();

private:
    static std::vector<CabFileObjectInfoStruct> m_cCabFileObjectInfoCollection;
    static CriticalResource m_scCabFileObjectManagerResource;
    static unsigned m_uiNumberOfInstancesOfTheManager;
};

#endif
