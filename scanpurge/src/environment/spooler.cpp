// The spooler's answer on print-to-file port names.
#include "printjob.h"

#include "orvelexception.h"
#include "printer.h"

namespace {

const char* const source_file = "src/environment/spooler";

}  // namespace

Spooler::Spooler() : m_capabilities(0) {}

Spooler::~Spooler() = default;

// No value ever comes back: the call ends in ExceptionSpoolerFailure, so a caller has to be ready
// to catch it.
uint64_t Spooler::GetCapabilities() {
    orvel_throw<ExceptionSpoolerFailure>("ExceptionSpoolerFailure", CYString(), source_file, __LINE__,
                                         CYString(u"Spooler::GetCapabilities"), DebugMessageCategories(u"errors"));
}

bool Spooler::IsPrintToFile(HANDLE printer, const CYString& portName) {
    if (portName.IsEmpty()) return false;
    Printer p(printer);
    const auto* info = reinterpret_cast<const PRINTER_INFO_2W*>(p.GetPrinterInfo(2));
    // The size is checked before pPortName is read through the cast. A missing or short result
    // only skips the comparison, and the file test below then decides alone.
    if (info != nullptr && p.GetPrinterInfoSize() >= sizeof *info && info->pPortName != nullptr &&
        portName.CompareNoCase(info->pPortName) == 0)
        return false;  // the printer's own port
    // Only an existing file, opened for reading its information; never made.
    const HANDLE file = CreateFileW(portName, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                    nullptr, OPEN_EXISTING, 0, nullptr);
    if (file == INVALID_HANDLE_VALUE) return false;
    BY_HANDLE_FILE_INFORMATION information;
    // Opening is not proof enough, since CreateFileW also opens devices such as COM1. The answer
    // is whether file information can be had, and it is taken before the handle is closed.
    const bool isFile = GetFileInformationByHandle(file, &information) != 0;
    CloseHandle(file);
    return isFile;
}
