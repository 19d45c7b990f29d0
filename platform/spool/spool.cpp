// The print spooler over the machine's spooler file (include/bpspool.h, README.md): every
// call reads the file afresh and a change saves it at once, under one lock of the process,
// so that the file is the spooler's whole state and another process sees each change.
#include "spool.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "../fileinfo.h"
#include "../registry.h"
#include "../wide.h"
#include "bpdesk.h"

namespace {

std::mutex spool_lock;  // one call at a time: each reads, changes and saves the whole file
// Atomic because Escape adds to it and BpSpoolCalls reads it without taking spool_lock.
std::atomic<DWORD> call_count{0};

// What a HANDLE of the spooler points to. It keeps a name and not a node, because the tree may be
// parsed anew between two calls. Each call looks the node up again, so a printer that has gone
// from the file makes its open handles invalid.
struct SpoolHandle {
    std::u16string name;  // as the file has it: a printer's, or a transceiver's port
    DWORD access = PRINTER_ACCESS_USE;
    bool transceiver = false;
};
// The handles now open, kept as a set so that an unknown pointer can be looked up without being
// dereferenced. Read and changed with spool_lock held. The set is allocated once and never freed,
// so it is still there while static objects are destroyed at exit.
std::unordered_set<SpoolHandle*>& live_handles() {
    static auto* live = new std::unordered_set<SpoolHandle*>;
    return *live;
}

// A printer name as a key name: a connection's backslashes become commas.
std::u16string key_name(std::u16string name) {
    for (auto& c : name)
        if (c == u'\\') c = u',';
    return name;
}
// The way back from key_name, turning each comma into a backslash. The two undo each other only
// for names without a comma of their own: a key "A,B" is always shown as "A\B".
std::u16string printer_name(std::u16string key) {
    for (auto& c : key)
        if (c == u',') c = u'\\';
    return key;
}

// Gives the file's bytes unchanged, without newline translation. A file that cannot be opened
// gives an empty text, which the Spool constructor never accepts as a match for the cached one.
std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The spooler file as last parsed: parsed again only when its text has changed, so that a
// call costs one read of the file.
struct Parsed {
    // file and text together say what root was parsed from. root stays open from one call to the
    // next and is closed only when the file has to be parsed again, so no BpNode pointer may be
    // kept past the call that fetched it.
    std::string file, text;
    HKEY root = nullptr;
};
// Shared by all calls and guarded by spool_lock, like the handle set.
Parsed& parsed() {
    static auto* p = new Parsed;
    return *p;
}

// The spooler file for one call (the spooler's lock held).
class Spool {
public:
    // Leaves root_ null when there is no spooler file or it does not open. Callers see that
    // through section and printer, which then give null, so a broken file looks like a spooler
    // with no printers.
    Spool() {
        const std::string file = briskplat::layer_folder("spool");
        if (file.empty()) return;
        Parsed& p = parsed();
        // Read before the hive is opened, so the text remembered is never newer than the tree. If
        // another process saves in between, the next call finds a different text and parses again;
        // the other order could pair a new text with an old tree.
        std::string text = read_file(file);
        if (p.root != nullptr && p.file == file && p.text == text && !text.empty()) {
            root_ = p.root;
            return;
        }
        if (p.root != nullptr) RegCloseKey(p.root);
        p.root = nullptr;
        // Cleared before the attempt so that a failed open leaves nothing a later call could
        // match; that call then tries again from the file.
        p.text.clear();
        if (BpRegOpenHive(file.c_str(), &p.root) != ERROR_SUCCESS) {
            p.root = nullptr;
            return;
        }
        p.file = file;
        p.text = std::move(text);
        root_ = p.root;
    }
    Spool(const Spool&) = delete;
    Spool& operator=(const Spool&) = delete;

    bool open() const { return root_ != nullptr; }
    // Gives null when the file is not open, so callers test the node alone. With make, a section
    // not yet there is created in the tree, but reaches the file only through commit.
    BpNode* section(const char16_t* name, bool make) { return open() ? root_->node->child(name, make) : nullptr; }
    // Takes the name as the handle has it, with backslashes, and turns it into the key form before
    // the look-up.
    BpNode* printer(const std::u16string& name) {
        BpNode* printers = section(u"Printers", false);
        return printers == nullptr ? nullptr : printers->child(key_name(name), false);
    }
    // Saves a change made to the tree; the text saved is the one now parsed.
    DWORD commit() {
        // Needs an open spooler file, since root_ is dereferenced; the callers have all found a
        // printer node first, which proves it. The hive's own lock is held just for the save,
        // inside spool_lock.
        LONG saved = ERROR_SUCCESS;
        {
            std::lock_guard<std::mutex> hold(root_->hive->lock);
            saved = briskplat::commit_change(*root_->hive);
        }
        Parsed& p = parsed();
        // The tree already holds the change when the save is tried. After a failure the emptied
        // text forces the next call to parse the file again, which drops the unsaved change from
        // memory as well.
        p.text = saved == ERROR_SUCCESS ? read_file(p.file) : std::string();  // a failed save: read again
        return DWORD(saved);
    }

private:
    HKEY root_ = nullptr;
};

// The node of a backslash path below node; made on the way when asked.
BpNode* below(BpNode* node, const std::u16string& path, bool make) {
    // Walks one component at a time and passes over empty ones, so "Data\" ends at the Data node:
    // the first round takes "Data" and sets at to 5, the second finds end equal to at and takes
    // nothing, and at 6 the loop stops. A component that is not found makes node null and ends the
    // walk.
    size_t at = 0;
    while (node != nullptr && at <= path.size()) {
        const size_t end = std::min(path.find(u'\\', at), path.size());
        if (end > at) node = node->child(path.substr(at, end - at), make);
        at = end + 1;
    }
    return node;
}

// Nothing stands for a value that is absent or of another type, which is not the same as an empty
// text: Writer gives a null pointer for the first and a pointer to an empty string for the second.
// Use text_or_empty where the caller must always get a string.
std::optional<std::u16string> text_of(const BpNode* node, const char16_t* name) {
    const BpValue* v = node->value(name);
    if (v == nullptr || v->type != REG_SZ) return std::nullopt;
    return v->text;
}
std::u16string text_or_empty(const BpNode* node, const char16_t* name) {
    return text_of(node, name).value_or(std::u16string());
}
// A value of another type counts as absent, so a number written as text in the file gives the
// fallback too.
DWORD number_of(const BpNode* node, const char16_t* name, DWORD fallback) {
    const BpValue* v = node->value(name);
    return v != nullptr && v->type == REG_DWORD ? v->number : fallback;
}
std::vector<std::u16string> strings_of(const BpNode* node, const char16_t* name) {
    const BpValue* v = node->value(name);
    return v != nullptr && v->type == REG_MULTI_SZ ? v->strings : std::vector<std::u16string>();
}

// Replaces the value in place when one of that name exists, compared without regard to case. The
// old spelling and position are kept, so repeated saves do not reorder or rename values in the
// file.
void set_value(BpNode* node, const char16_t* name, BpValue value) {
    value.name = name;
    for (auto& v : node->values)
        if (BpWcsICmp(v.name.c_str(), name) == 0) {
            value.name = v.name;
            v = std::move(value);
            return;
        }
    node->values.push_back(std::move(value));
}
void set_text(BpNode* node, const char16_t* name, const std::u16string& text) {
    BpValue value;
    value.type = REG_SZ;
    value.text = text;
    set_value(node, name, std::move(value));
}
void set_number(BpNode* node, const char16_t* name, DWORD number) {
    BpValue value;
    value.type = REG_DWORD;
    value.number = number;
    set_value(node, name, std::move(value));
}

// A value's data as the registry hands it out.
std::vector<uint8_t> data_of(const BpValue& v) {
    // The lambda adds a text's UTF-16 units to the end of out. resize fills the new bytes with
    // zeros, so the terminator needs no write of its own.
    std::vector<uint8_t> out;
    auto units = [&out](const std::u16string& s, bool zero) {
        const size_t at = out.size();
        out.resize(at + (s.size() + (zero ? 1 : 0)) * 2, 0);
        std::memcpy(out.data() + at, s.data(), s.size() * 2);
    };
    switch (v.type) {
        case REG_DWORD:
            out.resize(4);
            std::memcpy(out.data(), &v.number, 4);
            break;
        // The terminator is handed out only if the value was stored with one: "AB" takes 6 bytes
        // with it and 4 without. value_from records which it was, so a caller gets back the size
        // it set.
        case REG_SZ: units(v.text, v.terminated); break;
        case REG_MULTI_SZ:
            // Each text with its zero, then one more zero to end the list: "A" and "BC" come to 2
            // + 3 + 1 units, 12 bytes. An empty list is the closing zero alone, 2 bytes.
            for (const auto& s : v.strings) units(s, true);
            units(std::u16string(), true);
            break;
        default: out = v.bytes; break;
    }
    return out;
}

// A value from a caller's type and bytes; false for a type the file cannot keep or a
// number of the wrong size.
bool value_from(BpValue& v, DWORD type, const uint8_t* data, DWORD size) {
    // Also refuses texts with an odd byte count and a REG_SZ with a zero inside it. data may be
    // null only when size is 0, which SetPrinterDataExW checks before it calls. v is changed even
    // when the answer is false, so a refused v must not be stored.
    v.type = type;
    v.text.clear();
    v.bytes.clear();
    v.strings.clear();
    v.terminated = true;
    // A copy in 16-bit units, because the caller's bytes need not be aligned for them. An odd last
    // byte is left out here, which matters only to the text types, and they refuse an odd size.
    std::u16string units(size / 2, u'\0');
    if (size > 0) std::memcpy(&units[0], data, units.size() * 2);
    switch (type) {
        case REG_DWORD:
            if (size != 4) return false;
            std::memcpy(&v.number, data, 4);
            return true;
        case REG_SZ:
            if (size % 2 != 0) return false;
            // Takes off one closing zero at most and remembers it. "A" and one zero gives "A",
            // terminated; "A" and two zeros still has a zero inside and is refused; no bytes at
            // all gives an empty text without a terminator.
            v.terminated = !units.empty() && units.back() == 0;
            if (v.terminated) units.pop_back();
            if (units.find(u'\0') != std::u16string::npos) return false;
            v.text = units;
            return true;
        case REG_MULTI_SZ: {
            if (size % 2 != 0) return false;
            // Splits at the zeros up to the first empty text. "A", zero, "BC", zero, zero gives
            // two entries; the same data without its closing zeros gives the same two, and
            // whatever follows an empty text is ignored.
            size_t at = 0;
            while (at < units.size()) {
                const size_t end = std::min(units.find(u'\0', at), units.size());
                if (end == at) break;  // the empty text that ends the list
                v.strings.push_back(units.substr(at, end - at));
                at = end + 1;
            }
            return true;
        }
        case REG_BINARY:
            v.bytes.assign(data, data + size);
            return true;
        default: return false;
    }
}

// Lays a structure and the texts it points to into a caller's buffer: a measuring pass
// (no buffer) and a writing pass run the same filling code.
class Writer {
public:
    // fixed is the size of the structure or array of structures at the front; the texts go in
    // behind it, from at_ on. Without a base only at_ moves. The writer does not check the
    // buffer's size, so pack must have measured first.
    Writer(uint8_t* base, size_t fixed) : base_(base), at_(fixed) {}
    WCHAR* text(const std::u16string& s) { return units(s.data(), s.size(), 1); }
    // An absent text takes no room and leaves a null pointer in the structure.
    WCHAR* text(const std::optional<std::u16string>& s) { return s ? text(*s) : nullptr; }
    // An empty list gives a null pointer. Otherwise each text gets its zero here and units adds
    // the one that ends the list, so "A" and "BC" take 6 units.
    WCHAR* multi(const std::vector<std::u16string>& list) {
        if (list.empty()) return nullptr;
        std::u16string all;
        for (const auto& s : list) all += s + u'\0';
        return units(all.data(), all.size(), 1);
    }
    uint8_t* bytes(const std::vector<uint8_t>& b) {
        uint8_t* at = base_ == nullptr ? nullptr : base_ + at_;
        if (at != nullptr && !b.empty()) std::memcpy(at, b.data(), b.size());
        // Rounds an odd size up to the next even one: 3 bytes take 4, while 4 bytes stay 4.
        at_ += (b.size() + 1) & ~size_t(1);  // the texts after it stay aligned
        return b.empty() ? nullptr : at;
    }
    size_t size() const { return at_; }

private:
    // The pointer returned is null in the measuring pass, so filling code must not read through it
    // or choose its texts by it.
    WCHAR* units(const char16_t* s, size_t n, size_t zeros) {
        WCHAR* at = base_ == nullptr ? nullptr : reinterpret_cast<WCHAR*>(base_ + at_);
        if (at != nullptr) {
            std::memcpy(at, s, n * 2);
            std::memset(at + n, 0, zeros * 2);
        }
        at_ += (n + zeros) * 2;
        return at;
    }
    uint8_t* base_;
    size_t at_;
};

// Runs fill(writer, buffer-or-null) twice: to measure and, when the buffer is big enough,
// to write. fill copies its fixed part into the buffer it is given.
template <class Fill>
BOOL pack(uint8_t* buffer, DWORD bytes, DWORD* needed, size_t fixed, Fill fill) {
    // Both passes must ask the writer for the same texts, or the size measured would not hold for
    // the writing. That is why fill reads from the tree, which cannot change between the passes
    // while the call holds the lock.
    Writer measure(nullptr, fixed);
    fill(measure, nullptr);
    const DWORD total = DWORD(measure.size());
    // Set before the size is tested, so a caller can ask with no buffer, get
    // ERROR_INSUFFICIENT_BUFFER and learn how much to allocate.
    if (needed != nullptr) *needed = total;
    if (buffer == nullptr || bytes < total) return briskplat::fail(ERROR_INSUFFICIENT_BUFFER), 0;
    std::memset(buffer, 0, fixed);
    Writer write(buffer, fixed);
    fill(write, buffer);
    return 1;
}

template <class T>
void put(uint8_t* at, const T& value) {
    // Copied bytewise because a caller's byte buffer need not be aligned for T. In the measuring
    // pass at is null and nothing is written, but the argument has been evaluated by then, and so
    // its texts have been counted.
    if (at != nullptr) std::memcpy(at, &value, sizeof value);
}

// The open handle's printer name, the call counted; null for no handle of the spooler.
std::optional<std::u16string> handle_name(HANDLE printer, DWORD* access = nullptr, bool transceiver = false) {
    auto* h = static_cast<SpoolHandle*>(printer);
    // The set is asked first, and h is dereferenced only if it is a live handle. The kind must
    // match as well: a transceiver's handle is no printer handle, nor the other way round.
    if (live_handles().count(h) == 0 || h->transceiver != transceiver) return std::nullopt;
    if (access != nullptr) *access = h->access;
    return h->name;
}

// Made first in a call, before the Spool, so that the lock covers reading, changing and saving,
// and is released last. The mutex is not recursive: a function holding a Call must not enter
// another that makes one.
struct Call {
    Call() : hold(spool_lock) { ++call_count; }
    std::lock_guard<std::mutex> hold;
};

// The printer node behind a handle with the given access; null and error otherwise.
BpNode* printer_for(Spool& spool, HANDLE printer, DWORD need, DWORD* error) {
    // Fails with an invalid handle for an unknown or closed handle, for a transceiver's, and for a
    // printer no longer in the file.
    DWORD access = 0;
    const auto name = handle_name(printer, &access);
    BpNode* node = name ? spool.printer(*name) : nullptr;
    if (node == nullptr) {
        *error = ERROR_INVALID_HANDLE;
        return nullptr;
    }
    // All the rights in need must have been granted when the handle was opened. A need of 0 passes
    // for every printer handle, which is how the reading calls use it.
    if ((access & need) != need) {
        *error = ERROR_ACCESS_DENIED;
        return nullptr;
    }
    return node;
}

std::u16string data_key(const WCHAR* key) { return key == nullptr ? std::u16string() : std::u16string(key); }

SYSTEMTIME parse_time(const std::u16string& text) {
    SYSTEMTIME t{};
    unsigned y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0, ms = 0;
    // Six fields are enough, so the milliseconds are optional: "2024-05-06 07:08:09" is accepted
    // with 0 for them. With fewer the time stays all zeros. The day of the week is not worked out
    // and is left 0.
    if (std::sscanf(briskplat::utf8(text.c_str()).c_str(), "%u-%u-%u %u:%u:%u.%u", &y, &mo, &d, &h, &mi, &s, &ms) >=
        6) {
        t = SYSTEMTIME{uint16_t(y), uint16_t(mo), 0, uint16_t(d), uint16_t(h), uint16_t(mi), uint16_t(s),
                       uint16_t(ms)};
    }
    return t;
}

// "YYYY-MM-DD" as a file time (100 ns since 1601); zero when not a date.
FILETIME parse_date(const std::u16string& text) {
    unsigned y = 0, m = 0, d = 0;
    if (std::sscanf(briskplat::utf8(text.c_str()).c_str(), "%u-%u-%u", &y, &m, &d) != 3 || m < 1 || m > 12 ||
        y < 1601)
        return FILETIME{0, 0};
    // Days from the civil date (the proleptic Gregorian calendar).
    const int yy = int(y) - (m <= 2 ? 1 : 0);
    // The count runs in years that begin on 1 March, so January and February belong to the year
    // before and the leap day falls at a year's end. An era is 400 such years, always 146097 days.
    const int era = yy / 400;
    const int yoe = yy - era * 400;
    // Day of the March-based year, from 0. For 1 January, m + 9 is 10, (153 * 10 + 2) / 5 is 306,
    // and the day adds 0.
    const int doy = (153 * (int(m) + (m > 2 ? -3 : 9)) + 2) / 5 + int(d) - 1;
    const long long days_1970 = era * 146097LL + yoe * 365LL + yoe / 4 - yoe / 100 + doy - 719468;
    // 134774 is the number of days from 1601-01-01 to 1970-01-01. For 1970-01-01, yy is 1969, era
    // 4, yoe 369 and doy 306: 584388 + 134685 + 92 - 3 + 306 - 719468 is 0, leaving just the
    // 134774 days to turn into ticks.
    const unsigned long long ticks = (unsigned long long)(days_1970 + 134774) * 86400ULL * 10000000ULL;
    return FILETIME{DWORD(ticks & 0xFFFFFFFFu), DWORD(ticks >> 32)};
}

uint64_t parse_version(const std::u16string& text) {
    unsigned a = 0, b = 0, c = 0, d = 0;
    std::sscanf(briskplat::utf8(text.c_str()).c_str(), "%u.%u.%u.%u", &a, &b, &c, &d);
    return (uint64_t(a & 0xFFFF) << 48) | (uint64_t(b & 0xFFFF) << 32) | (uint64_t(c & 0xFFFF) << 16) | (d & 0xFFFF);
}

// The data blocks passed to Escape, in order and without their length words. Guarded by
// escape_lock, which is separate from spool_lock so that Escape does not wait for a call that is
// reading the spooler file.
std::vector<std::vector<uint8_t>>& escape_journal() {
    static auto* journal = new std::vector<std::vector<uint8_t>>;
    return *journal;
}
std::mutex escape_lock;

std::atomic<BpSpoolInfoHook> info_hook{nullptr};
std::atomic<void*> info_hook_context{nullptr};

}  // namespace

namespace briskplat {

// Returns 1 with a handle, 0 when the name is none of this spooler's, and -1 when the printer
// exists but the access asked for is refused. *out is written only with 1.
int spool_open(const WCHAR* name, const PRINTER_DEFAULTSW* defaults, HANDLE* out) {
    if (name == nullptr) return 0;
    Call call;
    Spool spool;
    // A port's transceiver: ",XcvPort NAME", on a server "\\server\,XcvPort NAME".
    const std::u16string text(name);
    const size_t mark = text.find(u",XcvPort ");
    // The mark counts only at the start or right after a backslash, so a printer whose name merely
    // contains it is not taken for a port.
    if (mark != std::u16string::npos && (mark == 0 || text[mark - 1] == u'\\')) {
        // 9 is the length of ",XcvPort " with its comma and its space.
        const std::u16string port = text.substr(mark + 9);
        BpNode* ports = spool.section(u"Ports", false);
        BpNode* node = ports == nullptr || port.empty() ? nullptr : ports->child(port, false);
        if (node == nullptr) return 0;
        // The handle takes the port's name as the file spells it. It is owned by the unique_ptr
        // until it is in the set, so an exception from the insertion does not leak it.
        auto handle = std::make_unique<SpoolHandle>(SpoolHandle{node->name, PRINTER_ACCESS_USE, true});
        live_handles().insert(handle.get());
        *out = handle.release();
        return 1;
    }
    BpNode* printers = spool.section(u"Printers", false);
    if (printers == nullptr) return 0;
    // Compares the names in their backslash form and without regard to case, as a caller writes
    // them, instead of looking a key up.
    for (auto& child : printers->children) {
        const std::u16string pname = printer_name(child->name);
        if (BpWcsICmp(pname.c_str(), name) != 0) continue;
        // No defaults, or a desired access of 0, means plain use; such a handle cannot change
        // anything, since the changing calls need PRINTER_ACCESS_ADMINISTER.
        const DWORD access = defaults != nullptr && defaults->DesiredAccess != 0 ? defaults->DesiredAccess
                                                                                : PRINTER_ACCESS_USE;
        // A printer marked AdminOnly in the file refuses administration at the opening, though it
        // can still be opened for use.
        if ((access & PRINTER_ACCESS_ADMINISTER) != 0 && number_of(child.get(), u"AdminOnly", 0) != 0) {
            fail(ERROR_ACCESS_DENIED);
            return -1;
        }
        auto handle = std::make_unique<SpoolHandle>(SpoolHandle{pname, access});
        live_handles().insert(handle.get());
        *out = handle.release();
        return 1;
    }
    return 0;
}

bool spool_close(HANDLE printer, BOOL* result) {
    // Takes the lock without a Call, so closing is not counted in BpSpoolCalls.
    std::lock_guard<std::mutex> hold(spool_lock);
    auto* h = static_cast<SpoolHandle*>(printer);
    // Erasing by address tells whether the handle was open, so a second close or a foreign handle
    // gets false, with *result left alone and nothing freed twice.
    if (live_handles().erase(h) == 0) return false;
    delete h;
    *result = 1;
    return true;
}

// The return value says whether the handle belongs to this spooler; *result then says whether the
// query worked. With false neither *result nor *needed is touched, and the call is not counted.
bool spool_driver(HANDLE printer, DWORD level, uint8_t* buffer, DWORD bytes, DWORD* needed, BOOL* result) {
    std::unique_lock<std::mutex> hold(spool_lock);
    if (!handle_name(printer)) return false;
    // Released because Call takes the same mutex and would otherwise wait for itself. The handle
    // may be closed in between, so printer_for checks it once more below.
    hold.unlock();
    Call call;
    *result = 0;
    if (needed != nullptr) *needed = 0;
    Spool spool;
    DWORD error = 0;
    // Any printer handle will do here, as no special right is needed.
    BpNode* node = printer_for(spool, printer, 0, &error);
    if (node == nullptr) return fail(error), true;
    const std::u16string driver = text_or_empty(node, u"Driver");
    BpNode* drivers = spool.section(u"Drivers", false);
    BpNode* d = drivers == nullptr || driver.empty() ? nullptr : drivers->child(driver, false);
    if (d == nullptr) return fail(ERROR_UNKNOWN_PRINTER_DRIVER), true;
    const std::u16string name = d->name;
    const std::u16string environment = text_of(d, u"Environment").value_or(u"Windows x64");
    const DWORD version = number_of(d, u"Version", 3);
    // Levels 2, 3 and 6 open with the same six fields, their texts packed in this order.
    const auto driver_head = [&](Writer& w, auto& info) {
        info.cVersion = version;
        info.pName = w.text(name);
        info.pEnvironment = w.text(environment);
        info.pDriverPath = w.text(text_or_empty(d, u"Driver"));
        info.pDataFile = w.text(text_or_empty(d, u"Data File"));
        info.pConfigFile = w.text(text_or_empty(d, u"Config File"));
    };
    switch (level) {
        case 1:
            *result = pack(buffer, bytes, needed, sizeof(DRIVER_INFO_1W), [&](Writer& w, uint8_t* at) {
                put(at, DRIVER_INFO_1W{w.text(name)});
            });
            return true;
        case 2:
            *result = pack(buffer, bytes, needed, sizeof(DRIVER_INFO_2W), [&](Writer& w, uint8_t* at) {
                DRIVER_INFO_2W info{};
                driver_head(w, info);
                put(at, info);
            });
            return true;
        case 3:
        case 6: {
            // One filling code serves both levels. Only the first fixed bytes of the larger
            // structure are copied out, and the texts of level 6 are asked for only at level 6, so
            // they do not add to the size at level 3.
            const size_t fixed = level == 3 ? sizeof(DRIVER_INFO_3W) : sizeof(DRIVER_INFO_6W);
            *result = pack(buffer, bytes, needed, fixed, [&](Writer& w, uint8_t* at) {
                DRIVER_INFO_6W info{};
                driver_head(w, info);
                info.pHelpFile = w.text(text_of(d, u"Help File"));
                info.pDependentFiles = w.multi(strings_of(d, u"Dependent Files"));
                info.pMonitorName = w.text(text_of(d, u"Monitor"));
                info.pDefaultDataType = w.text(text_of(d, u"Datatype"));
                if (level == 6) {
                    info.pszzPreviousNames = w.multi(strings_of(d, u"Previous Names"));
                    info.ftDriverDate = parse_date(text_or_empty(d, u"Date"));
                    info.dwlDriverVersion = parse_version(text_or_empty(d, u"Driver Version"));
                    info.pszMfgName = w.text(text_of(d, u"Manufacturer"));
                    info.pszOEMUrl = w.text(text_of(d, u"OEM Url"));
                    info.pszHardwareID = w.text(text_of(d, u"Hardware ID"));
                    info.pszProvider = w.text(text_of(d, u"Provider"));
                }
                if (at != nullptr) std::memcpy(at, &info, fixed);  // level 3 is level 6's head
            });
            return true;
        }
        default: return fail(ERROR_INVALID_LEVEL), true;
    }
}

}  // namespace briskplat

using briskplat::fail;

extern "C" {

BOOL GetPrinterW(HANDLE printer, DWORD level, uint8_t* buffer, DWORD bytes, DWORD* needed) {
    try {
        // The hook runs for every level, before the level is checked, and with no lock held: it
        // may call the spooler itself, which would wait for ever under spool_lock. The name is
        // copied under the lock first, because the handle may be closed meanwhile.
        if (const BpSpoolInfoHook hook = info_hook.load()) {
            std::optional<std::u16string> name;
            {
                std::lock_guard<std::mutex> hold(spool_lock);
                name = handle_name(printer);
            }
            if (name) hook(name->c_str(), level, info_hook_context.load());
        }
        // The handle is looked up afresh from here on and the file read after the hook has run, so
        // changes the hook made show in the answer.
        Call call;
        if (needed != nullptr) *needed = 0;
        Spool spool;
        DWORD error = 0;
        BpNode* p = printer_for(spool, printer, 0, &error);
        if (p == nullptr) return fail(error), 0;
        const std::u16string name = printer_name(p->name);
        const DWORD attributes = number_of(p, u"Attributes", PRINTER_ATTRIBUTE_LOCAL);
        switch (level) {
            case 1:
                return pack(buffer, bytes, needed, sizeof(PRINTER_INFO_1W), [&](Writer& w, uint8_t* at) {
                    PRINTER_INFO_1W info{};
                    info.pDescription =
                        w.text(name + u',' + text_or_empty(p, u"Driver") + u',' + text_or_empty(p, u"Location"));
                    info.pName = w.text(name);
                    info.pComment = w.text(text_or_empty(p, u"Comment"));
                    put(at, info);
                });
            case 2:
                return pack(buffer, bytes, needed, sizeof(PRINTER_INFO_2W), [&](Writer& w, uint8_t* at) {
                    PRINTER_INFO_2W info{};
                    // Null when the file names no server, whereas most of the texts below become
                    // empty strings when not given.
                    info.pServerName = w.text(text_of(p, u"Server"));
                    info.pPrinterName = w.text(name);
                    info.pShareName = w.text(text_or_empty(p, u"Share Name"));
                    info.pPortName = w.text(text_or_empty(p, u"Port"));
                    info.pDriverName = w.text(text_or_empty(p, u"Driver"));
                    info.pComment = w.text(text_or_empty(p, u"Comment"));
                    info.pLocation = w.text(text_or_empty(p, u"Location"));
                    info.pSepFile = w.text(text_or_empty(p, u"Separator File"));
                    info.pPrintProcessor = w.text(text_or_empty(p, u"Print Processor"));
                    info.pDatatype = w.text(text_of(p, u"Datatype").value_or(u"RAW"));
                    info.pParameters = w.text(text_or_empty(p, u"Parameters"));
                    info.Attributes = attributes;
                    info.Priority = number_of(p, u"Priority", 1);
                    info.DefaultPriority = number_of(p, u"Default Priority", 0);
                    info.Status = number_of(p, u"Status", 0);
                    // Each child of the Jobs key is one job; no such key means none.
                    info.cJobs = DWORD(below(p, u"Jobs", false) ? below(p, u"Jobs", false)->children.size() : 0);
                    put(at, info);
                });
            case 4:
                return pack(buffer, bytes, needed, sizeof(PRINTER_INFO_4W), [&](Writer& w, uint8_t* at) {
                    PRINTER_INFO_4W info{};
                    info.pPrinterName = w.text(name);
                    info.pServerName = w.text(text_of(p, u"Server"));
                    info.Attributes = attributes;
                    put(at, info);
                });
            case 5:
                // A value in the file can make a printer refuse this level, so that a caller's way
                // of coping with the refusal can be exercised.
                if (number_of(p, u"RefuseLevel5", 0) != 0) return fail(ERROR_INVALID_LEVEL), 0;
                return pack(buffer, bytes, needed, sizeof(PRINTER_INFO_5W), [&](Writer& w, uint8_t* at) {
                    PRINTER_INFO_5W info{};
                    info.pPrinterName = w.text(name);
                    info.pPortName = w.text(text_or_empty(p, u"Port"));
                    info.Attributes = attributes;
                    info.DeviceNotSelectedTimeout = number_of(p, u"DeviceNotSelectedTimeout", 15000);
                    info.TransmissionRetryTimeout = number_of(p, u"TransmissionRetryTimeout", 45000);
                    put(at, info);
                });
            case 7: {
                // Available only once the printer has a DsAction value, from the file or from a
                // SetPrinterW at level 7.
                if (p->value(u"DsAction") == nullptr) return fail(ERROR_INVALID_LEVEL), 0;
                return pack(buffer, bytes, needed, sizeof(PRINTER_INFO_7W), [&](Writer& w, uint8_t* at) {
                    PRINTER_INFO_7W info{};
                    info.pszObjectGUID = w.text(text_of(p, u"ObjectGUID"));
                    info.dwAction = number_of(p, u"DsAction", 0);
                    put(at, info);
                });
            }
            default: return fail(ERROR_INVALID_LEVEL), 0;
        }
    } catch (...) {
        // No exception may leave through the C interface, so whatever was thrown is reported as a
        // lack of memory. The other entry points with a catch do the same with their own kind of
        // failure value.
        return fail(ERROR_NOT_ENOUGH_MEMORY), 0;
    }
}

BOOL SetPrinterW(HANDLE printer, DWORD level, uint8_t* info, DWORD command) {
    try {
        Call call;
        Spool spool;
        DWORD error = 0;
        BpNode* p = printer_for(spool, printer, PRINTER_ACCESS_ADMINISTER, &error);
        if (p == nullptr) return fail(error), 0;
        // Command 0 is the only one taken: the call sets properties and does not control the
        // queue.
        if (info == nullptr || command != 0) return fail(ERROR_INVALID_PARAMETER), 0;
        if (level == 2) {
            PRINTER_INFO_2W in;
            // Copied out since info is a byte pointer that need not be aligned for the structure.
            std::memcpy(&in, info, sizeof in);
            if (in.pSecurityDescriptor != nullptr) return fail(ERROR_INVALID_PARAMETER), 0;
            // A null text leaves the stored one as it is, while an empty text replaces it.
            // Attributes, being a number, cannot be left out and is written every time.
            auto maybe = [p](const char16_t* name, const WCHAR* text) {
                if (text != nullptr) set_text(p, name, text);
            };
            maybe(u"Print Processor", in.pPrintProcessor);
            maybe(u"Port", in.pPortName);
            maybe(u"Comment", in.pComment);
            maybe(u"Location", in.pLocation);
            maybe(u"Share Name", in.pShareName);
            maybe(u"Datatype", in.pDatatype);
            set_number(p, u"Attributes", in.Attributes);
        } else if (level == 7) {
            PRINTER_INFO_7W in;
            std::memcpy(&in, info, sizeof in);
            set_number(p, u"DsAction", in.dwAction);
        } else {
            return fail(ERROR_INVALID_LEVEL), 0;
        }
        const DWORD saved = spool.commit();
        return saved == ERROR_SUCCESS ? 1 : (fail(saved), 0);
    } catch (...) {
        return fail(ERROR_NOT_ENOUGH_MEMORY), 0;
    }
}

DWORD GetPrinterDataExW(HANDLE printer, const WCHAR* key, const WCHAR* value, DWORD* type, uint8_t* data,
                        DWORD size, DWORD* needed) {
    try {
        Call call;
        if (needed != nullptr) *needed = 0;
        // An empty key is refused, because the path would then end at the Data node itself, where
        // only the named keys below it should hold values.
        if (value == nullptr || key == nullptr || key[0] == 0) return ERROR_INVALID_PARAMETER;
        Spool spool;
        DWORD error = 0;
        BpNode* p = printer_for(spool, printer, 0, &error);
        if (p == nullptr) return error;
        // key may be a path of its own: "A\B" is looked up as Data, then A, then B.
        const BpNode* k = below(p, u"Data\\" + data_key(key), false);
        const BpValue* v = k == nullptr ? nullptr : k->value(value);
        if (v == nullptr) return ERROR_FILE_NOT_FOUND;
        const std::vector<uint8_t> bytes = data_of(*v);
        // Type and size are set before the room is tested, so a caller can learn both with no
        // buffer and come back with one of the right size.
        if (type != nullptr) *type = v->type;
        if (needed != nullptr) *needed = DWORD(bytes.size());
        if (data == nullptr || size < bytes.size()) return ERROR_MORE_DATA;
        if (!bytes.empty()) std::memcpy(data, bytes.data(), bytes.size());
        return ERROR_SUCCESS;
    } catch (...) {
        return ERROR_NOT_ENOUGH_MEMORY;
    }
}

DWORD GetPrinterDataW(HANDLE printer, const WCHAR* value, DWORD* type, uint8_t* data, DWORD size, DWORD* needed) {
    // The plain form is the extended one with a fixed key. It makes no Call of its own, which
    // would lock the mutex twice and count the call twice.
    return GetPrinterDataExW(printer, u"PrinterDriverData", value, type, data, size, needed);
}

DWORD SetPrinterDataExW(HANDLE printer, const WCHAR* key, const WCHAR* value, DWORD type, const uint8_t* data,
                        DWORD size) {
    try {
        Call call;
        if (value == nullptr || key == nullptr || key[0] == 0 || (data == nullptr && size != 0))
            return ERROR_INVALID_PARAMETER;
        Spool spool;
        DWORD error = 0;
        BpNode* p = printer_for(spool, printer, PRINTER_ACCESS_ADMINISTER, &error);
        if (p == nullptr) return error;
        BpValue v;
        v.name = value;
        // Checked before the key is made. The tree is kept for later calls, so a key made for a
        // value that is then refused would stay visible without being in the file.
        if (!value_from(v, type, data, size)) return ERROR_INVALID_PARAMETER;
        BpNode* k = below(p, u"Data\\" + data_key(key), true);
        bool replaced = false;
        for (auto& old : k->values)
            if (BpWcsICmp(old.name.c_str(), value) == 0) {
                // The first spelling of the name is kept, as in set_value, and the value keeps its
                // place in the list.
                v.name = old.name;
                old = v;
                replaced = true;
            }
        if (!replaced) k->values.push_back(v);
        return spool.commit();
    } catch (...) {
        return ERROR_NOT_ENOUGH_MEMORY;
    }
}

DWORD SetPrinterDataW(HANDLE printer, const WCHAR* value, DWORD type, const uint8_t* data, DWORD size) {
    return SetPrinterDataExW(printer, u"PrinterDriverData", value, type, data, size);
}

DWORD DeletePrinterDataExW(HANDLE printer, const WCHAR* key, const WCHAR* value) {
    try {
        Call call;
        if (value == nullptr || key == nullptr || key[0] == 0) return ERROR_INVALID_PARAMETER;
        Spool spool;
        DWORD error = 0;
        BpNode* p = printer_for(spool, printer, PRINTER_ACCESS_ADMINISTER, &error);
        if (p == nullptr) return error;
        BpNode* k = below(p, u"Data\\" + data_key(key), false);
        if (k == nullptr) return ERROR_FILE_NOT_FOUND;
        for (auto it = k->values.begin(); it != k->values.end(); ++it)
            if (BpWcsICmp(it->name.c_str(), value) == 0) {
                // Leaves at once, since erasing invalidates the iterator. The key stays even when
                // its last value is gone.
                k->values.erase(it);
                return spool.commit();
            }
        return ERROR_FILE_NOT_FOUND;
    } catch (...) {
        return ERROR_NOT_ENOUGH_MEMORY;
    }
}

DWORD DeletePrinterDataW(HANDLE printer, const WCHAR* value) {
    return DeletePrinterDataExW(printer, u"PrinterDriverData", value);
}

DWORD EnumPrinterDataExW(HANDLE printer, const WCHAR* key, uint8_t* values, DWORD size, DWORD* needed,
                         DWORD* returned) {
    try {
        Call call;
        if (needed != nullptr) *needed = 0;
        if (returned != nullptr) *returned = 0;
        if (key == nullptr || key[0] == 0) return ERROR_INVALID_PARAMETER;
        Spool spool;
        DWORD error = 0;
        BpNode* p = printer_for(spool, printer, 0, &error);
        if (p == nullptr) return error;
        const BpNode* k = below(p, u"Data\\" + data_key(key), false);
        if (k == nullptr) return ERROR_FILE_NOT_FOUND;
        const size_t count = k->values.size();
        // The array of structures comes first, then for each value its name and its data. The
        // sizes reported are those of the content: 3 bytes of data give a cbData of 3, though they
        // take up 4 in the buffer.
        const BOOL ok = pack(values, size, needed, count * sizeof(PRINTER_ENUM_VALUESW), [&](Writer& w, uint8_t* at) {
            for (size_t i = 0; i < count; ++i) {
                const BpValue& v = k->values[i];
                const std::vector<uint8_t> bytes = data_of(v);
                PRINTER_ENUM_VALUESW e{};
                e.pValueName = w.text(v.name);
                // In bytes and with the terminator: a name of 4 letters gives 10.
                e.cbValueName = DWORD((v.name.size() + 1) * 2);
                e.dwType = v.type;
                e.pData = w.bytes(bytes);
                e.cbData = DWORD(bytes.size());
                put(at == nullptr ? nullptr : at + i * sizeof e, e);
            }
        });
        if (!ok) return ERROR_MORE_DATA;
        if (returned != nullptr) *returned = DWORD(count);
        return ERROR_SUCCESS;
    } catch (...) {
        return ERROR_NOT_ENOUGH_MEMORY;
    }
}

DWORD EnumPrinterKeyW(HANDLE printer, const WCHAR* key, WCHAR* subkeys, DWORD size, DWORD* needed) {
    try {
        Call call;
        if (needed != nullptr) *needed = 0;
        if (key == nullptr) return ERROR_INVALID_PARAMETER;
        Spool spool;
        DWORD error = 0;
        BpNode* p = printer_for(spool, printer, 0, &error);
        if (p == nullptr) return error;
        // An empty key lists the names directly below Data; here, unlike in the value calls, it is
        // allowed.
        const BpNode* k = below(p, u"Data\\" + data_key(key), false);
        if (k == nullptr) return ERROR_FILE_NOT_FOUND;
        std::u16string all;
        for (const auto& c : k->children) all += c->name + u'\0';
        // The extra zero ends the list. "A" and "B" make 5 units, 10 bytes, and a key with nothing
        // below it gives the single zero, 2 bytes.
        all += u'\0';
        const DWORD total = DWORD(all.size() * 2);
        if (needed != nullptr) *needed = total;
        if (subkeys == nullptr || size < total) return ERROR_MORE_DATA;
        std::memcpy(subkeys, all.data(), total);
        return ERROR_SUCCESS;
    } catch (...) {
        return ERROR_NOT_ENOUGH_MEMORY;
    }
}

BOOL EnumPrintProcessorsW(const WCHAR*, const WCHAR*, DWORD level, uint8_t* buffer, DWORD bytes, DWORD* needed,
                          DWORD* returned) {
    try {
        Call call;
        if (needed != nullptr) *needed = 0;
        if (returned != nullptr) *returned = 0;
        if (level != 1) return fail(ERROR_INVALID_LEVEL), 0;
        Spool spool;
        const BpNode* list = spool.section(u"Processors", false);
        // The server and environment arguments are ignored. A file without the section, or one
        // that does not open, gives a count of 0.
        const size_t count = list == nullptr ? 0 : list->children.size();
        const BOOL ok = pack(buffer, bytes, needed, count * sizeof(PRINTPROCESSOR_INFO_1W), [&](Writer& w, uint8_t* at) {
            for (size_t i = 0; i < count; ++i)
                put(at == nullptr ? nullptr : at + i * sizeof(PRINTPROCESSOR_INFO_1W),
                    PRINTPROCESSOR_INFO_1W{w.text(list->children[i]->name)});
        });
        if (ok && returned != nullptr) *returned = DWORD(count);
        return ok;
    } catch (...) {
        return fail(ERROR_NOT_ENOUGH_MEMORY), 0;
    }
}

BOOL GetJobW(HANDLE printer, DWORD job, DWORD level, uint8_t* buffer, DWORD bytes, DWORD* needed) {
    try {
        Call call;
        if (needed != nullptr) *needed = 0;
        Spool spool;
        DWORD error = 0;
        BpNode* p = printer_for(spool, printer, 0, &error);
        if (p == nullptr) return fail(error), 0;
        if (level != 1) return fail(ERROR_INVALID_LEVEL), 0;
        // A job's key is its number in decimal, so job 7 is looked up as "Jobs\7".
        const BpNode* j = below(p, u"Jobs\\" + briskplat::wide(std::to_string(job)), false);
        if (j == nullptr) return fail(ERROR_INVALID_PARAMETER), 0;
        const std::u16string name = printer_name(p->name);
        return pack(buffer, bytes, needed, sizeof(JOB_INFO_1W), [&](Writer& w, uint8_t* at) {
            JOB_INFO_1W info{};
            info.JobId = job;
            info.pPrinterName = w.text(name);
            info.pMachineName = w.text(text_or_empty(j, u"Machine"));
            info.pUserName = w.text(text_or_empty(j, u"User"));
            info.pDocument = w.text(text_or_empty(j, u"Document"));
            info.pDatatype = w.text(text_of(j, u"Datatype").value_or(u"RAW"));
            // Null when the job has no status text, whereas the texts above are never null in the
            // written structure.
            info.pStatus = w.text(text_of(j, u"Status"));
            info.TotalPages = number_of(j, u"Pages", 0);
            info.Priority = 1;
            info.Submitted = parse_time(text_or_empty(j, u"Submitted"));
            put(at, info);
        });
    } catch (...) {
        return fail(ERROR_NOT_ENOUGH_MEMORY), 0;
    }
}

namespace {

// Puts the form's name into the writer and returns the structure by value, for EnumFormsW to place
// in its array and GetFormW to place alone. Coordinates are kept in the file as unsigned 32-bit
// numbers and turned back here, so -5 is stored as 4294967291 and read as -5.
FORM_INFO_1W form_of(Writer& w, const BpNode* f) {
    FORM_INFO_1W form{};
    form.Flags = number_of(f, u"Flags", 0);
    form.pName = w.text(f->name);
    form.Size = SIZEL{int32_t(number_of(f, u"Width", 0)), int32_t(number_of(f, u"Height", 0))};
    form.ImageableArea = RECTL{int32_t(number_of(f, u"Left", 0)), int32_t(number_of(f, u"Top", 0)),
                               int32_t(number_of(f, u"Right", 0)), int32_t(number_of(f, u"Bottom", 0))};
    return form;
}

}  // namespace

BOOL EnumFormsW(HANDLE printer, DWORD level, uint8_t* buffer, DWORD bytes, DWORD* needed, DWORD* returned) {
    try {
        Call call;
        if (needed != nullptr) *needed = 0;
        if (returned != nullptr) *returned = 0;
        Spool spool;
        DWORD error = 0;
        BpNode* p = printer_for(spool, printer, 0, &error);
        if (p == nullptr) return fail(error), 0;
        if (level != 1) return fail(ERROR_INVALID_LEVEL), 0;
        const BpNode* forms = below(p, u"Forms", false);
        const size_t count = forms == nullptr ? 0 : forms->children.size();
        const BOOL ok = pack(buffer, bytes, needed, count * sizeof(FORM_INFO_1W), [&](Writer& w, uint8_t* at) {
            for (size_t i = 0; i < count; ++i)
                put(at == nullptr ? nullptr : at + i * sizeof(FORM_INFO_1W), form_of(w, forms->children[i].get()));
        });
        if (ok && returned != nullptr) *returned = DWORD(count);
        return ok;
    } catch (...) {
        return fail(ERROR_NOT_ENOUGH_MEMORY), 0;
    }
}

BOOL GetFormW(HANDLE printer, const WCHAR* name, DWORD level, uint8_t* buffer, DWORD bytes, DWORD* needed) {
    try {
        Call call;
        if (needed != nullptr) *needed = 0;
        Spool spool;
        DWORD error = 0;
        BpNode* p = printer_for(spool, printer, 0, &error);
        if (p == nullptr) return fail(error), 0;
        if (level != 1) return fail(ERROR_INVALID_LEVEL), 0;
        if (name == nullptr) return fail(ERROR_INVALID_PARAMETER), 0;
        const BpNode* forms = below(p, u"Forms", false);
        const BpNode* f = nullptr;
        if (forms != nullptr)
            for (const auto& c : forms->children)
                if (c->name == name) f = c.get();
        if (f == nullptr) return fail(ERROR_INVALID_FORM_NAME), 0;
        return pack(buffer, bytes, needed, sizeof(FORM_INFO_1W),
                    [&](Writer& w, uint8_t* at) { put(at, form_of(w, f)); });
    } catch (...) {
        return fail(ERROR_NOT_ENOUGH_MEMORY), 0;
    }
}

BOOL AddFormW(HANDLE printer, DWORD level, const FORM_INFO_1W* form) {
    try {
        Call call;
        Spool spool;
        DWORD error = 0;
        BpNode* p = printer_for(spool, printer, PRINTER_ACCESS_ADMINISTER, &error);
        if (p == nullptr) return fail(error), 0;
        if (level != 1) return fail(ERROR_INVALID_LEVEL), 0;
        if (form == nullptr || form->pName == nullptr || form->pName[0] == 0) return fail(ERROR_INVALID_PARAMETER), 0;
        const std::u16string name = form->pName;
        // A backslash separates the keys of a path in the spooler file, so it cannot be part of a
        // key's name.
        if (name.find(u'\\') != std::u16string::npos) return fail(ERROR_INVALID_FORM_NAME), 0;
        BpNode* forms = below(p, u"Forms", true);
        // Looked for before anything is added, without regard to case. A clash means the Forms key
        // was there already, so this early return leaves no unsaved change in the tree.
        for (const auto& c : forms->children)
            if (BpWcsICmp(c->name.c_str(), name.c_str()) == 0) return fail(ERROR_FILE_EXISTS), 0;
        BpNode* f = forms->child(name, true);
        set_number(f, u"Flags", form->Flags);
        set_number(f, u"Width", DWORD(form->Size.cx));
        set_number(f, u"Height", DWORD(form->Size.cy));
        set_number(f, u"Left", DWORD(form->ImageableArea.left));
        set_number(f, u"Top", DWORD(form->ImageableArea.top));
        set_number(f, u"Right", DWORD(form->ImageableArea.right));
        set_number(f, u"Bottom", DWORD(form->ImageableArea.bottom));
        const DWORD saved = spool.commit();
        return saved == ERROR_SUCCESS ? 1 : (fail(saved), 0);
    } catch (...) {
        return fail(ERROR_NOT_ENOUGH_MEMORY), 0;
    }
}

// Takes only PASSTHROUGH, whose data is a 16-bit length and then that many bytes. The bytes go to
// the journal instead of a device, and the return value is their number, without the length word.
// Other escapes get 0, failures -1.
int Escape(HDC dc, int escape, int count, const char* in, void*) {
    ++call_count;
    if (escape != PASSTHROUGH) return 0;
    if (dc == nullptr || in == nullptr || count < 0) return -1;
    uint16_t bytes = 0;
    std::memcpy(&bytes, in, 2);
    // The length word itself takes 2 bytes: 5 bytes of data need a count of at least 7.
    if (count != 0 && size_t(bytes) + 2 > size_t(count)) return -1;
    try {
        std::lock_guard<std::mutex> hold(escape_lock);
        escape_journal().emplace_back(reinterpret_cast<const uint8_t*>(in) + 2,
                                      reinterpret_cast<const uint8_t*>(in) + 2 + bytes);
    } catch (...) {
        return -1;
    }
    return bytes;
}

DWORD BpSpoolEscapeCount(void) {
    std::lock_guard<std::mutex> hold(escape_lock);
    return DWORD(escape_journal().size());
}

// *bytes is the buffer's size on the way in and the block's size on the way out. It is set even
// when the buffer is null or too small, so a caller can ask for the size first. An index past the
// end leaves it alone.
BOOL BpSpoolGetEscape(DWORD index, uint8_t* buffer, DWORD* bytes) {
    if (bytes == nullptr) return fail(ERROR_INVALID_PARAMETER), 0;
    std::lock_guard<std::mutex> hold(escape_lock);
    if (index >= escape_journal().size()) return fail(ERROR_NO_MORE_ITEMS), 0;
    // A reference into the journal, good only while escape_lock is held, since a new escape may
    // move the blocks and a clear frees them.
    const auto& block = escape_journal()[index];
    const DWORD room = *bytes;
    *bytes = DWORD(block.size());
    if (buffer == nullptr || room < block.size()) return fail(ERROR_INSUFFICIENT_BUFFER), 0;
    if (!block.empty()) std::memcpy(buffer, block.data(), block.size());
    return 1;
}

void BpSpoolClearEscapes(void) {
    std::lock_guard<std::mutex> hold(escape_lock);
    escape_journal().clear();
}

// Answers from the values of the port's node, data_name being the name of the value; input data is
// ignored. A return of 0 means the call itself was wrong. Otherwise it returns 1 and *status
// carries the outcome, so callers must look at both.
BOOL XcvDataW(HANDLE transceiver, const WCHAR* data_name, const uint8_t*, DWORD, uint8_t* out, DWORD out_bytes,
              DWORD* needed, DWORD* status) {
    try {
        Call call;
        if (needed != nullptr) *needed = 0;
        const auto port = handle_name(transceiver, nullptr, true);
        if (!port) return fail(ERROR_INVALID_HANDLE), 0;
        if (data_name == nullptr || status == nullptr) return fail(ERROR_INVALID_PARAMETER), 0;
        Spool spool;
        BpNode* ports = spool.section(u"Ports", false);
        const BpNode* node = ports == nullptr ? nullptr : ports->child(*port, false);
        // Only a text value counts as an answer; a value of another type is reported as not
        // supported, like one that is absent.
        const auto answer = node == nullptr ? std::nullopt : text_of(node, data_name);
        if (!answer) {
            *status = ERROR_NOT_SUPPORTED;
            return 1;
        }
        // In bytes, with the terminator: "1.1" takes 8.
        const DWORD total = DWORD((answer->size() + 1) * 2);
        if (needed != nullptr) *needed = total;
        if (out == nullptr || out_bytes < total) {
            *status = ERROR_INSUFFICIENT_BUFFER;
            return 1;
        }
        std::memcpy(out, answer->c_str(), total);
        *status = ERROR_SUCCESS;
        return 1;
    } catch (...) {
        return fail(ERROR_NOT_ENOUGH_MEMORY), 0;
    }
}

DWORD BpSpoolCalls(void) { return call_count.load(); }

void BpSpoolSetInfoHook(BpSpoolInfoHook hook, void* context) {
    // The context goes in before the hook, and GetPrinterW loads them the other way round, so a
    // call that sees the new hook does not find the context from before it.
    info_hook_context.store(context);
    info_hook.store(hook);
}

LONG BpSpoolOpenFile(const char* file, HKEY* root) {
    if (file == nullptr || root == nullptr) return ERROR_INVALID_PARAMETER;
    // Opening for append creates the file when it is not there and leaves the content of an
    // existing one alone. It also shows early whether the file can be written.
    if (FILE* f = std::fopen(file, "a")) {
        std::fclose(f);
    } else {
        return ERROR_ACCESS_DENIED;
    }
    // The file has been created by now if it was not there, so the hive is opened on a file that
    // exists; its result is handed on unchanged.
    return briskplat::open_users_hive(file, root);
}

}  // extern "C"
