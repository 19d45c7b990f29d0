// The machine's printers (include/bpdesk.h): names and drivers listed in the layer's printer
// file, read at each call, so a test sets up the machine's printers by writing one file.
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "bpdesk.h"
#include "fileinfo.h"
#include "spool/spool.h"
#include "wide.h"

namespace {

// Answers printer calls from two sources: opening, closing and driver queries go to the spool
// functions first, and what those do not take falls to the printer file. The file is parsed anew
// for each lookup, so an open handle keeps just the printer's name and its driver is looked up
// again when asked for. Live handles stand in a set under one lock, and a handle must be found
// there before it is dereferenced. The default printer comes from the file alone.
struct Printer {
    std::u16string name, driver;
    bool is_default = false;
};

std::vector<Printer> printers() {
    std::vector<Printer> out;
    const std::string file = briskplat::layer_folder("printers");
    if (file.empty()) return out;
    // A file that cannot be opened gives an empty list, the same as a machine without printers.
    std::ifstream in(file);
    std::string line;
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.empty() || line[0] == '#') continue;
        const size_t tab = line.find('\t');
        // A line needs a name and a tab; others are passed over without an error.
        if (tab == std::string::npos || tab == 0) continue;
        const size_t second = line.find('\t', tab + 1);
        Printer p;
        p.name = briskplat::wide(line.substr(0, tab));
        // The driver ends at the second tab or at the end of the line. In Desk, tab, Plain, tab,
        // default the tabs are at 4 and 10, so the driver is the 5 characters from 5.
        p.driver = briskplat::wide(line.substr(tab + 1, second == std::string::npos ? std::string::npos : second - tab - 1));
        // The whole rest of the line must be the word default; a further field after it makes the
        // printer an ordinary one.
        p.is_default = second != std::string::npos && line.compare(second + 1, std::string::npos, "default") == 0;
        out.push_back(std::move(p));
    }
    return out;
}

// The first match in file order wins. It is returned by value because the list it comes from ends
// with the loop.
std::optional<Printer> printer_named(const WCHAR* name) {
    if (name == nullptr) return std::nullopt;
    for (auto& p : printers())
        if (BpWcsICmp(p.name.c_str(), name) == 0) return p;
    return std::nullopt;
}

struct OpenPrinter {
    std::u16string name;
};
std::mutex lock;
std::unordered_set<OpenPrinter*>& open_printers() {
    // Never deleted, so a call made while the program's static objects are being destroyed still
    // finds the set.
    static auto* live = new std::unordered_set<OpenPrinter*>;
    return *live;
}

}  // namespace

extern "C" {

BOOL GetDefaultPrinterW(WCHAR* buffer, DWORD* size) {
    if (size == nullptr) return briskplat::fail(ERROR_INVALID_PARAMETER), 0;
    try {
        for (const auto& p : printers()) {
            if (!p.is_default) continue;
            // Sizes count characters with the closing null: the name Desk needs 5. A buffer that
            // is missing or too small gets this number back through size.
            const DWORD needed = DWORD(p.name.size() + 1);
            if (buffer == nullptr || *size < needed) {
                *size = needed;
                return briskplat::fail(ERROR_INSUFFICIENT_BUFFER), 0;
            }
            std::memcpy(buffer, p.name.c_str(), needed * sizeof(WCHAR));
            *size = needed;
            return 1;
        }
        return briskplat::fail(ERROR_FILE_NOT_FOUND), 0;
    } catch (...) {
        // An exception must not leave through the C interface, so it becomes an error code here.
        return briskplat::fail(ERROR_NOT_ENOUGH_MEMORY), 0;
    }
}

BOOL OpenPrinterW(const WCHAR* name, HANDLE* printer, void* defaults) {
    if (printer == nullptr) return briskplat::fail(ERROR_INVALID_PARAMETER), 0;
    *printer = nullptr;
    try {
        const int spooled = briskplat::spool_open(name, static_cast<const PRINTER_DEFAULTSW*>(defaults), printer);
        // Any answer but 0 is final, positive for success; 0 means the spool does not take this
        // name and the printer file decides.
        if (spooled != 0) return spooled > 0 ? 1 : 0;
        const auto p = printer_named(name);
        if (!p) return briskplat::fail(ERROR_INVALID_PRINTER_NAME), 0;
        // Owned here until the set has taken the pointer, so that a failing insert frees it.
        auto opened = std::make_unique<OpenPrinter>(OpenPrinter{p->name});
        std::lock_guard<std::mutex> hold(lock);
        open_printers().insert(opened.get());
        *printer = opened.release();
        return 1;
    } catch (...) {
        return briskplat::fail(ERROR_NOT_ENOUGH_MEMORY), 0;
    }
}

BOOL ClosePrinter(HANDLE printer) {
    BOOL closed = 0;
    if (briskplat::spool_close(printer, &closed)) return closed;
    // Declared before the lock guard and so destroyed after it: the printer is freed once the lock
    // is dropped.
    std::unique_ptr<OpenPrinter> gone;
    std::lock_guard<std::mutex> hold(lock);
    auto* p = static_cast<OpenPrinter*>(printer);
    // Erasing compares the pointer's value alone, so a foreign or already closed handle is refused
    // without being read.
    if (open_printers().erase(p) == 0) return briskplat::fail(ERROR_INVALID_HANDLE), 0;
    gone.reset(p);
    return 1;
}

BOOL GetPrinterDriverW(HANDLE printer, const WCHAR*, DWORD level, uint8_t* buffer, DWORD bytes, DWORD* needed) {
    try {
        BOOL answered = 0;
        if (briskplat::spool_driver(printer, level, buffer, bytes, needed, &answered)) return answered;
        std::u16string name;
        {
            std::lock_guard<std::mutex> hold(lock);
            auto* p = static_cast<OpenPrinter*>(printer);
            if (open_printers().count(p) == 0) return briskplat::fail(ERROR_INVALID_HANDLE), 0;
            // Copied under the lock, because another thread may close the handle as soon as the
            // lock is dropped.
            name = p->name;
        }
        if (level != 1) return briskplat::fail(ERROR_INVALID_LEVEL), 0;
        // The printer may have left the file since it was opened: then it has no driver.
        const auto p = printer_named(name.c_str());
        if (!p) return briskplat::fail(ERROR_INVALID_PRINTER_NAME), 0;
        const DWORD total = DWORD(sizeof(DRIVER_INFO_1W) + (p->driver.size() + 1) * sizeof(WCHAR));
        // Set before the buffer is checked, so a first call without a buffer learns the size. The
        // driver Plain needs 12 bytes behind the structure, 6 characters of 2 bytes.
        if (needed != nullptr) *needed = total;
        if (buffer == nullptr || bytes < total) return briskplat::fail(ERROR_INSUFFICIENT_BUFFER), 0;
        auto* text = reinterpret_cast<WCHAR*>(buffer + sizeof(DRIVER_INFO_1W));
        std::memcpy(text, p->driver.c_str(), (p->driver.size() + 1) * sizeof(WCHAR));
        const DRIVER_INFO_1W info{text};
        // Copied bytewise, as the caller's buffer need not be aligned for the structure. Its
        // pointer leads into that same buffer, so the result holds only while the buffer stays in
        // place.
        std::memcpy(buffer, &info, sizeof info);
        return 1;
    } catch (...) {
        return briskplat::fail(ERROR_NOT_ENOUGH_MEMORY), 0;
    }
}

}  // extern "C"
