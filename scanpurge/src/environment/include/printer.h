// Printer: one spooler printer handle and the two buffers the spooler's queries fill, the
// printer information (GetPrinterW levels) and the printer data (GetPrinterDataExW
// values). Opens handles with the access the caller needs, reads and writes printer data
// (also data guarded by a CRC-32), enumerates keys and values and answers the printer's
// names, port, print processor and whether it is a local queue or a remote connection.
//
// Most operations have three forms: with a handle (the working form), with a printer name
// (a temporary handle opened with default access for reads, all access for writes; the
// results land in this object's buffers) and with neither (the object's own handle).
// Opening throws ExceptionPrinterFailure (013:000) with an empty message; every other
// operation reports failure by false, null, an empty text or an empty list. Pointers
// handed out point into the buffers and stay valid until the next query of their kind.
//
// An object belongs to one thread; the port cache shared by all of them takes a lock, as
// the spooler calls one process's printer objects from many threads.
#ifndef PRINTER_H
#define PRINTER_H

#include <map>
#include <mutex>
#include <vector>

#include "bpspool.h"
#include "bytebuffer.h"
#include "cystring.h"

class SCANPURGE_UTIL_API Printer {
public:
    Printer();
    // Uses handle without owning it.
    explicit Printer(HANDLE handle);
    // Opens the printer (all access or default); a failure throws from "Printer::Printer".
    Printer(const WCHAR* printerName, bool allAccess);
    virtual ~Printer();
    Printer(const Printer&) = delete;
    Printer& operator=(const Printer&) = delete;

    static bool IsValidHandle(HANDLE handle) { return handle != nullptr && handle != INVALID_HANDLE_VALUE; }
    bool IsValidHandle() const { return IsValidHandle(m_hPrinter); }

    HANDLE CreateHandle(const WCHAR* printerName, PRINTER_DEFAULTSW* defaults);
    HANDLE CreateHandle(const WCHAR* printerName) { return CreateHandle(printerName, nullptr); }
    HANDLE CreateAllAccessHandle(const WCHAR* printerName);
    HANDLE CreateGreatestAccessHandleAllowed(const WCHAR* printerName);
    // A second handle on the printer existing refers to; existing may not be this
    // object's own owned handle.
    HANDLE CreateHandle(HANDLE existing, PRINTER_DEFAULTSW* defaults);
    HANDLE CreateAllAccessHandle(HANDLE existing);
    void SetPrinterHandle(HANDLE handle, bool owned);
    // The owned flag as it was; an owned valid handle is closed.
    bool ClosePrinterHandleIfOwned();
    // INVALID_HANDLE_VALUE when not valid; with takeOwnership the caller closes it.
    HANDLE GetPrinterHandle(bool takeOwnership);

    // Printer information: a pointer into the information buffer, or null. Level 5 of a
    // spooler that refuses it is built from level 2 (both time-outs 0).
    unsigned char* GetPrinterInfo(HANDLE handle, unsigned long level);
    unsigned char* GetPrinterInfo(const WCHAR* printerName, unsigned long level);
    unsigned char* GetPrinterInfo(unsigned long level) { return GetPrinterInfo(m_hPrinter, level); }
    unsigned char* GetPrinterInfoPtr() { return m_info.empty() ? nullptr : m_info.data(); }
    unsigned long GetPrinterInfoSize() const { return (unsigned long)m_info.size(); }
    long GetPrinterInfoLevel() const { return m_infoLevel; }
    bool SetPrinterInfo(HANDLE handle, unsigned long level, unsigned char* data, unsigned long command);
    bool SetPrinterInfo(const WCHAR* printerName, unsigned long level, unsigned char* data, unsigned long command);
    bool SetPrinterInfo(unsigned long level, unsigned char* data, unsigned long command) {
        return SetPrinterInfo(m_hPrinter, level, data, command);
    }

    bool GetPrinterName(HANDLE handle, CYString& name);
    bool GetPrinterName(CYString& name) { return GetPrinterName(m_hPrinter, name); }
    bool GetPrinterNameInStandardFormForUseAsRegKey(CYString& name);
    CYString GetServerName(HANDLE handle);
    CYString GetServerName() { return GetServerName(m_hPrinter); }
    bool GetPrinterPort(HANDLE handle, CYString& port);
    bool GetPrinterPort(CYString& port) { return GetPrinterPort(m_hPrinter, port); }
    bool GetPrintProcessorName(HANDLE handle, CYString& name);
    bool GetPrintProcessorName(const WCHAR* printerName, CYString& name);
    bool GetPrintProcessorName(CYString& name) { return GetPrintProcessorName(m_hPrinter, name); }
    // Only for a local queue (no level-2 server name).
    bool SetPrintProcessorName(HANDLE handle, const WCHAR* name);
    bool SetPrintProcessorName(const WCHAR* printerName, const WCHAR* name);
    bool SetPrintProcessorName(const WCHAR* name) { return SetPrintProcessorName(m_hPrinter, name); }
    bool IsUsingOrvelTidewayPrintProcessor(HANDLE handle);
    bool IsUsingWinPrintPrintProcessor(HANDLE handle);
    bool IsUsingMs_XpsPrintProcessor(HANDLE handle);
    static bool IsPrintProcessorInstalled(const WCHAR* name);
    bool IsRemotePrinterConnection(HANDLE handle);
    bool IsRemotePrinterConnection(const WCHAR* printerName);
    bool IsRemotePrinterConnection() { return IsRemotePrinterConnection(m_hPrinter); }
    bool IsLocallyInstalledPrinter(HANDLE handle);
    bool IsLocallyInstalledPrinter(const WCHAR* printerName);
    bool IsLocallyInstalledPrinter() { return IsLocallyInstalledPrinter(m_hPrinter); }

    // Printer data: a pointer to the value's bytes in the data buffer, or null.
    unsigned char* GetPrinterDataExW(HANDLE handle, const WCHAR* key, const WCHAR* value);
    unsigned char* GetPrinterDataExW(const WCHAR* printerName, const WCHAR* key, const WCHAR* value);
    unsigned char* GetPrinterDataExW(const WCHAR* key, const WCHAR* value) {
        return GetPrinterDataExW(m_hPrinter, key, value);
    }
    unsigned char* GetPrinterDataW(HANDLE handle, const WCHAR* value);
    unsigned char* GetPrinterDataW(const WCHAR* printerName, const WCHAR* value);
    unsigned char* GetPrinterDataW(const WCHAR* value) { return GetPrinterDataW(m_hPrinter, value); }
    bool GetPrinterDataW(HANDLE handle, const WCHAR* value, ByteBuffer& out);
    bool GetPrinterDataW(const WCHAR* value, ByteBuffer& out) { return GetPrinterDataW(m_hPrinter, value, out); }
    CYString GetPrinterDataString(const WCHAR* key, const WCHAR* value);
    unsigned char* GetPrinterDataPtr() { return m_data.getLpbyte(); }
    unsigned long GetPrinterDataSize() const { return m_data.getDword(); }
    long GetPrinterDataType() const { return m_dataType; }
    bool SetPrinterDataExW(HANDLE handle, const WCHAR* key, const WCHAR* value, unsigned long type, void* data,
                           unsigned long size);
    bool SetPrinterDataExW(const WCHAR* printerName, const WCHAR* key, const WCHAR* value, unsigned long type,
                           void* data, unsigned long size);
    bool SetPrinterDataExW(const WCHAR* key, const WCHAR* value, unsigned long type, void* data, unsigned long size) {
        return SetPrinterDataExW(m_hPrinter, key, value, type, data, size);
    }
    bool SetPrinterDataW(HANDLE handle, const WCHAR* value, unsigned long type, void* data, unsigned long size);
    bool SetPrinterDataW(const WCHAR* printerName, const WCHAR* value, unsigned long type, void* data,
                         unsigned long size);
    bool SetPrinterDataW(const WCHAR* value, unsigned long type, void* data, unsigned long size) {
        return SetPrinterDataW(m_hPrinter, value, type, data, size);
    }
    // Straight to the spooler as REG_SZ; the data buffer untouched.
    bool SetPrinterDataString(HANDLE handle, const WCHAR* value, CYString text);
    bool SetPrinterDataString(const WCHAR* value, CYString text) { return SetPrinterDataString(m_hPrinter, value, text); }
    bool DeletePrinterDataExW(HANDLE handle, const WCHAR* key, const WCHAR* value);
    bool DeletePrinterDataExW(const WCHAR* key, const WCHAR* value) { return DeletePrinterDataExW(m_hPrinter, key, value); }
    bool DeletePrinterDataW(HANDLE handle, const WCHAR* value);
    bool DeletePrinterDataW(const WCHAR* printerName, const WCHAR* value);
    bool DeletePrinterDataW(const WCHAR* value) { return DeletePrinterDataW(m_hPrinter, value); }

    // A block of the CRC-32 of data (32-bit little-endian) and data.
    bool SetCrc32PrinterData(HANDLE handle, const WCHAR* value, unsigned long type, void* data, unsigned long size);
    bool SetCrc32PrinterData(const WCHAR* printerName, const WCHAR* value, unsigned long type, void* data,
                             unsigned long size);
    bool SetCrc32PrinterData(const WCHAR* value, unsigned long type, void* data, unsigned long size) {
        return SetCrc32PrinterData(m_hPrinter, value, type, data, size);
    }
    unsigned char* GetCrc32PrinterData(HANDLE handle, const WCHAR* value);
    unsigned char* GetCrc32PrinterData(const WCHAR* printerName, const WCHAR* value);
    unsigned char* GetCrc32PrinterData(const WCHAR* value) { return GetCrc32PrinterData(m_hPrinter, value); }
    // The payload after a matching CRC word; otherwise the data buffer is emptied and null.
    unsigned char* GetCrc32PrinterDataPtr();
    unsigned long GetCrc32PrinterDataSize() const { return m_data.size() < 4 ? 0 : m_data.getDword() - 4; }

    void EnumPrinterDataExW(HANDLE handle, CYString key, std::vector<CYString>& names);
    void EnumPrinterDataExW(CYString key, std::vector<CYString>& names) { EnumPrinterDataExW(m_hPrinter, key, names); }
    void EnumPrinterKeyW(HANDLE handle, CYString key, std::vector<CYString>& subkeys);
    void EnumPrinterKeyW(CYString key, std::vector<CYString>& subkeys) { EnumPrinterKeyW(m_hPrinter, key, subkeys); }

private:
    void ClearInfo();
    void ClearData();
    unsigned char* QueryInfo(HANDLE handle, unsigned long level);

    HANDLE m_hPrinter;
    bool m_owned;
    long m_infoLevel;
    std::vector<unsigned char> m_info;
    long m_dataType;
    ByteBuffer m_data;

    // Printer name to port name, filled by GetPrinterPort and never emptied.
    static std::map<CYString, CYString> m_PortCaches;
    static std::mutex m_PortCachesLock;
};

#endif
