// The debug-message manager: the filter, the message text and its header, the outputs;
// the debug pad; the trace scopes.
#include <cstdio>
#include <cstring>
#include <ctime>
#include <iterator>

#include "bpcontrols.h"
#include "bpinput.h"
#include "bptokens.h"
#include "bpui.h"
#include "contextutilities.h"
#include "debugmessages.h"
#include "driverloadedcontext.h"
#include "orvelutilities.h"
#include "user.h"

namespace {

// These three masks repeat the bit positions of "errors", "msgbeep" and "tracemsg" in the category
// table, so both places have to change together.
constexpr uint64_t kErrors = uint64_t(1) << 0;
constexpr uint64_t kMsgBeep = uint64_t(1) << 1;
constexpr uint64_t kTraceMsg = uint64_t(1) << 2;
// The reply by which the trace window confirms that it has taken over the atom; any other reply
// leaves the atom with the sender.
constexpr LRESULT kPadTookTheAtom = 100;
// A global atom holds at most 255 characters, which is why longer messages are sent in pieces.
constexpr int kPadLineChars = 255;

// Counts UTF-16 units without the terminator. The text must not be null.
size_t units(const WCHAR* text) {
    size_t n = 0;
    while (text[n] != 0) ++n;
    return n;
}

// A text buffer of fixed room that cuts what does not fit, as the platform's safe string
// calls do; always terminated.
class Cch {
public:
    Cch(WCHAR* buffer, unsigned int chars) : m_buffer(buffer), m_chars(chars) {
        if (m_chars != 0) m_buffer[0] = 0;
    }
    // One place is kept for the terminator, so m_length never exceeds m_chars - 1 and the
    // subtraction cannot wrap. With 10 places and 7 used, the room is 2, and a text of 5 is cut to
    // 2. A buffer of size 0 is never written.
    void cat(const WCHAR* text, size_t count) {
        if (m_chars == 0) return;
        const size_t room = m_chars - 1 - m_length;
        if (count > room) count = room;
        for (size_t i = 0; i < count; ++i) m_buffer[m_length + i] = text[i];
        m_length += count;
        m_buffer[m_length] = 0;
    }
    void cat(const WCHAR* text) { cat(text, units(text)); }
    // Bounded by the room left: a width from the registry may be any number.
    void blanks(size_t count) {
        if (m_chars == 0) return;
        const size_t room = m_chars - 1 - m_length;
        if (count > room) count = room;
        for (size_t i = 0; i < count; ++i) m_buffer[m_length + i] = u' ';
        m_length += count;
        m_buffer[m_length] = 0;
    }
    // "%*.*s": at most precision characters (all when negative), right-aligned in width
    // (left-aligned in -width when negative).
    void field(const WCHAR* text, long width, long precision) {
        size_t n = units(text);
        if (precision >= 0 && size_t(precision) < n) n = size_t(precision);
        // The width is a minimum and never cuts; only the precision does. "main" in width 6 gets
        // two blanks in front, in width -6 two behind. Widening before the negation keeps the
        // lowest 32-bit value from overflowing.
        const size_t w = width < 0 ? size_t(-int64_t(width)) : size_t(width);
        if (width >= 0 && n < w) blanks(w - n);
        cat(text, n);
        if (width < 0 && n < w) blanks(w - n);
    }
    size_t length() const { return m_length; }
    // Points at the terminator, so another writer can continue the text there. Such a writer gets
    // room(), which includes the place for the terminator, and must be followed by grew().
    WCHAR* end() { return m_buffer + m_length; }
    unsigned int room() const { return m_chars == 0 ? 0 : unsigned(m_chars - m_length); }
    // Counts what was written behind the object's back from the old end onwards. The added text
    // must be terminated.
    void grew() { m_length += units(m_buffer + m_length); }

private:
    WCHAR* m_buffer;
    size_t m_chars;
    size_t m_length = 0;
};

void cat_ascii(Cch& out, const char* text) {
    WCHAR wide[64];
    size_t n = 0;
    // Takes at most 63 characters, which is enough for the short texts formatted in this file. The
    // cast to unsigned char keeps bytes above 0x7F from being sign-extended.
    for (; text[n] != 0 && n + 1 < std::size(wide); ++n) wide[n] = WCHAR(static_cast<unsigned char>(text[n]));
    out.cat(wide, n);
}

// _wstrdate's and _wstrtime's forms: "MM/DD/YY" and "HH:MM:SS".
void cat_date_or_time(Cch& out, bool date) {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char text[48];
    if (date) {
        // tm_year counts from 1900, so 2024 is stored as 124 and the remainder gives 24.
        std::snprintf(text, sizeof text, "%02d/%02d/%02d", local.tm_mon + 1, local.tm_mday, local.tm_year % 100);
    } else {
        std::snprintf(text, sizeof text, "%02d:%02d:%02d", local.tm_hour, local.tm_min, local.tm_sec);
    }
    cat_ascii(out, text);
}

// Goes straight to the debugger and a message box and not through AddMessage, because the
// manager's own output is what has just failed.
void report_output_failure(const CYString& text) {
    OutputDebugStringW(text);
    OrvelUtilities::NoHangDebugMessageBox(nullptr, text, u"Debug Message Manager Error", MB_ICONERROR);
}

}  // namespace

// ---- the debug pad ----

YDebugPadManager::YDebugPadManager() = default;
YDebugPadManager::~YDebugPadManager() = default;

// Sends a long text in pieces of at most 255 units, so 600 units go out as 255, 255 and 90. The
// result is that of the last piece and tells whether the pad can still be used.
int YDebugPadManager::AppendDebugMsg(const CYString& text) {
    const int length = text.GetLength();
    if (length <= kPadLineChars) return AppendLine(text);
    int available = m_available;
    for (int at = 0; at < length; at += kPadLineChars) {
        available = AppendLine(text.Mid(at, length - at < kPadLineChars ? length - at : kPadLineChars));
    }
    return available;
}

int YDebugPadManager::AppendLine(const CYString& line) {
    // The window is looked up once per manager, and the outcome is kept. A trace window opened
    // after the first message is therefore not noticed.
    if (m_lookedUp == 0) {
        m_lookedUp = 1;
        m_traceWindow = FindWindowW(u"MfxTraceWindow", nullptr);
        if (m_traceWindow != nullptr) {
            m_messageId = RegisterWindowMessageW(u"*WM_TRACE_MSG_2_RECEIVER_FREES_ATOM");
            m_available = m_messageId != 0 ? 1 : 0;
        } else {
            m_available = 0;
        }
    }
    // An empty text sends nothing but still triggers the lookup, so it can serve to ask whether
    // the pad is there.
    if (m_available == 0 || line.IsEmpty()) return m_available;
    const ATOM atom = GlobalAddAtomW(line);
    // Without an atom this line is lost, but the pad stays in use for the next one.
    if (atom == 0) return m_available;
    // A posted atom belongs to the receiver, which frees it. If posting fails, the message is sent
    // synchronously instead, and only a confirming reply hands the atom over. Otherwise it is
    // deleted here, so that it does not stay in the global table, and the pad is switched off for
    // good because the lookup is not repeated.
    if (!PostMessageW(m_traceWindow, m_messageId, WPARAM(atom), 0)) {
        if (SendMessageW(m_traceWindow, m_messageId, WPARAM(atom), 0) != kPadTookTheAtom) {
            GlobalDeleteAtom(atom);
            m_available = 0;
        }
    }
    return m_available;
}

// ---- the manager ----

DebugMessageManager::DebugMessageManager() : m_initialized(1), m_logFile(INVALID_HANDLE_VALUE) {}

DebugMessageManager::~DebugMessageManager() {
    m_initialized = 0;
    CloseDebugMessageOutput();
}

void DebugMessageManager::IncrementDisableCount() { m_disableCount.fetch_add(1); }

// Lowers the count but never below zero, even when several threads do so at once. A failed
// exchange loads the present value into now, so the loop needs no body and tests again. A plain
// subtraction could go negative after an unmatched call and swallow the next increment.
void DebugMessageManager::DecrementDisableCount() {
    int32_t now = m_disableCount.load();
    while (now > 0 && !m_disableCount.compare_exchange_weak(now, now - 1)) {
    }
}

void DebugMessageManager::IncrementIndentLevel() { m_indentLevel.fetch_add(1); }

// Stops at zero in the same way, so an unmatched decrement does not cancel a later indentation.
void DebugMessageManager::DecrementIndentLevel() {
    int32_t now = m_indentLevel.load();
    while (now > 0 && !m_indentLevel.compare_exchange_weak(now, now - 1)) {
    }
}

// Messages that are switched on but have no output selected count as disabled, which lets a caller
// skip the work of building them.
bool DebugMessageManager::AreMessagesEnabledByConfiguration(const DebugMessageConfiguration& c) const {
    return c.AreMessagesEnabled() &&
           (c.IsUseOutputDebugString() || c.IsUseLogFile() || c.IsUseMessageBox() || c.IsUseYDebugPad());
}

bool DebugMessageManager::AllowsMessageWithTheseCategories(const DebugMessageConfiguration& c,
                                                           const DebugMessageCategories& categories,
                                                           DebugMessageCategories&) const {
    const uint64_t asked = categories.GetMask();
    // Comes before the other tests, so with tracing off a message carrying the trace bit is
    // refused even if it is also an error.
    if (!c.IsTracingEnabled() && (asked & kTraceMsg) != 0) return false;
    uint64_t requested = asked;
    if ((asked & kErrors) != 0 && c.IsBeepOnError()) requested |= kMsgBeep;
    const uint64_t effective = c.GetAllowedMessageCategories().GetMask() & requested;
    // An allowed error passes at once, even when the configuration requires all categories to
    // match.
    if ((effective & kErrors) != 0) return true;
    // Also true for a message without any category, since both masks are then 0.
    if (effective == requested) return true;
    if (c.AllCategoriesRequired()) return false;
    // A partial match decides here: if 0x180 is requested and only 0x80 is allowed, the message
    // passes unless all categories are required.
    return effective != 0;
}

// Does not filter. The caller has to ask AreMessagesEnabledByConfiguration and
// AllowsMessageWithTheseCategories beforehand; this method just beeps, builds the text in a stack
// buffer and hands it to the outputs.
void DebugMessageManager::AddMessage(const DebugMessageConfiguration& configuration,
                                     const DebugMessageCategories& categories,
                                     const DebugMessageCategories& beepCategories, const OrvelDebugMessage& message) {
    if ((beepCategories.GetMask() & kMsgBeep) != 0) MessageBeep(0xFFFFFFFFu);
    WCHAR text[m_scBufferChars];
    BuildDebugMessageOutputString(configuration, categories, message, text, m_scBufferChars);
    OutputDebugMessageString(configuration, text);
}

// May be called repeatedly. The next logged message opens the file again, and since an open handle
// is reused, a changed log file name takes effect only after this call.
void DebugMessageManager::CloseDebugMessageOutput() {
    if (m_logFile == INVALID_HANDLE_VALUE) return;
    CloseHandle(m_logFile);
    m_logFile = INVALID_HANDLE_VALUE;
}

void DebugMessageManager::BuildDebugMessageOutputString(const DebugMessageConfiguration& c,
                                                        const DebugMessageCategories& categories,
                                                        const OrvelDebugMessage& message, WCHAR* buffer,
                                                        unsigned int bufferChars) const {
    Cch out(buffer, bufferChars);
    const uint64_t mask = categories.GetMask();
    if (c.IsShowCategories()) {
        out.cat(u"[");
        out.cat(DebugMessageCategoryHelper::GetCategoryDisplayNames(mask));
        out.cat(u" ] ");
    }
    if (c.IsShowDate()) {
        cat_date_or_time(out, true);
        out.cat(u" ");
    }
    if (c.IsShowTime()) {
        cat_date_or_time(out, false);
        out.cat(u" ");
    }
    if (c.IsShowComputerName()) {
        // Width 1 and precision 16 cut the name to 16 characters and still leave one blank if it
        // is empty.
        out.field(User::GetFullComputerName(), 1, 16);
        out.cat(u" ");
    }
    if (c.IsShowContext()) {
        out.field(DriverLoadedContext::GetContextNameForDebugSpew(), 1, 32);
        out.cat(u" ");
    }
    if (c.IsShowProcessId() || c.IsShowProcessName()) {
        // Writes directly behind the text built so far, and grew() then takes the addition into
        // the length. Without it the next piece would overwrite the process information.
        GetProcessInfoString(out.end(), out.room(), c.IsShowProcessId(), c.IsShowProcessName());
        out.grew();
    }
    const bool file = c.IsShowFileName(), method = c.IsShowMethod(), line = c.IsShowLineNumber();
    if (file) out.field(message.GetFileName(), c.GetMinFilenameWidth(), c.GetMaxFilenameWidth());
    if (method) {
        if (file) out.cat(u" ");
        out.field(message.GetMethodName(), c.GetMinMethodWidth(), c.GetMaxMethodWidth());
        out.cat(u"()");
    }
    if (line) {
        if (file || method) out.cat(message.GetLineNumber() != 0 ? u"." : u" ");
        if (message.GetLineNumber() != 0) {
            char number[16];
            std::snprintf(number, sizeof number, "%4u", message.GetLineNumber());
            cat_ascii(out, number);
        } else {
            out.blanks(4);
        }
    }
    if (file || method || line) out.cat(u"> ");
    const bool marked = (mask & kErrors) != 0 && c.IsHighLightErrors();
    if (marked) {
        // The text starts under the same column as without the marker.
        const size_t header = out.length();
        out.cat(u"*ERROR*\r\n\r\n");
        out.blanks(header);
    }
    const int32_t indent = m_indentLevel.load();
    // Four blanks for each level. The level belongs to the manager and not to a thread, so scopes
    // on other threads shift this message too.
    for (int32_t i = 0; i < indent; ++i) out.cat(u"    ");
    out.cat(message.GetMessageText());
    out.cat(u"\r\n");
    if (marked) out.cat(u"\r\n");
}

void DebugMessageManager::GetProcessInfoString(WCHAR* buffer, unsigned int bufferChars, bool showProcessId,
                                               bool showProcessName) const {
    Cch out(buffer, bufferChars);
    if (showProcessId) {
        char ids[32];
        // Process and thread number in hexadecimal, padded to at least four digits each.
        std::snprintf(ids, sizeof ids, "%04lx:%04lx ", static_cast<unsigned long>(GetCurrentProcessId()),
                      static_cast<unsigned long>(GetCurrentThreadId()));
        cat_ascii(out, ids);
    }
    if (showProcessName) {
        const WCHAR* command = GetCommandLineW();
        if (command == nullptr) command = u"";
        const WCHAR* start = command;
        // Leaves start behind the last backslash, or at the beginning if there is none.
        // C:\Tools\scan.exe gives "scan", shown right-aligned in eight places as "(    scan) ".
        for (const WCHAR* p = command; *p != 0; ++p)
            if (*p == u'\\') start = p + 1;
        size_t n = 0;
        while (start[n] != 0 && start[n] != u'.' && start[n] != u' ' && start[n] != u'"') ++n;
        // Keeps the copy within name, which has room for eight units and the terminator.
        if (n > 8) n = 8;
        out.cat(u"(");
        WCHAR name[9];
        for (size_t i = 0; i < n; ++i) name[i] = start[i];
        name[n] = 0;
        out.field(name, 8, long(n));
        out.cat(u") ");
    }
}

// Serves each selected output independently of the others. The log file comes last because its
// failures leave the method early.
void DebugMessageManager::OutputDebugMessageString(const DebugMessageConfiguration& c, const WCHAR* text) {
    if (c.IsUseYDebugPad()) m_debugPad.AppendDebugMsg(text);
    if (c.IsUseMessageBox()) {
        OrvelUtilities::NoHangDebugMessageBox(nullptr, text, u"Orvel Debug Message", MB_TASKMODAL | MB_ICONERROR);
    }
    // Counted as an output by the configuration, so it is one.
    if (c.IsUseOutputDebugString()) OutputDebugStringW(text);
    if (!c.IsUseLogFile()) return;
    char ansi[m_scBufferChars];
    // A failed conversion becomes an empty string, so that strlen below does not read an unfilled
    // buffer.
    if (OrvelUtilities::WideCharStrToMultiByteStr(text, ansi, sizeof ansi) == 0) ansi[0] = 0;
    // The file is opened with the first message that needs it and then stays open. After a failed
    // attempt the handle is still invalid, so the next message tries, and if need be reports,
    // again.
    if (m_logFile == INVALID_HANDLE_VALUE) {
        // Appending only: writers sharing the file each add whole lines at its end.
        const CYString name = c.GetLogFileName();
        m_logFile = CreateFileW(name, FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (m_logFile == INVALID_HANDLE_VALUE) {
            // Fetched before anything else is called, since the formatting calls could replace the
            // thread's last error.
            const DWORD error = GetLastError();
            report_output_failure(OrvelUtilities::formatString(
                u"CreateFile(%s) failed in DebugMessageManager::OutputDebugMessageString(). %s",
                static_cast<const WCHAR*>(name),
                static_cast<const WCHAR*>(OrvelUtilities::FormatLastErrorDisplayString(error))));
            return;
        }
    }
    SetFilePointer(m_logFile, 0, nullptr, FILE_END);
    const DWORD wanted = DWORD(std::strlen(ansi));
    DWORD written = 0;
    const BOOL ok = WriteFile(m_logFile, ansi, wanted, &written, nullptr);
    // A short write counts as a failure too, even if WriteFile itself reports success; the report
    // therefore shows both the result and the two byte counts.
    if (!ok || written != wanted) {
        const DWORD error = GetLastError();
        report_output_failure(OrvelUtilities::formatString(
            u"WriteFile() failed in DebugMessageManager::OutputDebugMessageString(). It returned %s and wrote %ld "
            u"bytes (wanted %ld). %s",
            ok ? u"True" : u"False", int32_t(written), int32_t(wanted),
            static_cast<const WCHAR*>(OrvelUtilities::FormatLastErrorDisplayString(error))));
    }
}

// ---- trace scopes ----

Tracer::Tracer(const WCHAR* firstText, unsigned int line, const WCHAR* secondText, const DebugMessageCategories& first,
               const DebugMessageCategories& second, const WCHAR* thirdText, bool flag)
    : m_firstText(firstText != nullptr ? firstText : u""),
      m_line(line),
      m_secondText(secondText != nullptr ? secondText : u""),
      m_firstCategories(first),
      m_secondCategories(second),
      m_thirdText(thirdText != nullptr ? thirdText : u""),
      m_flag(flag) {}

Tracer::~Tracer() = default;

// The separate flag tells an identifier of 0, stored as "(0)", from one that was never set.
void Tracer::SetExitIdentifier(unsigned int id) {
    m_exitIdentifierSet = true;
    m_exitIdentifier = OrvelUtilities::formatString(u"(%lu)", uint32_t(id));
}

TraceScope::TraceScope() = default;
TraceScope::~TraceScope() = default;

// A second call replaces the earlier tracer and destroys it. The returned reference is therefore
// valid only until the next call or the end of the scope object, which owns the tracer.
Tracer& TraceScope::InitiateTracing(const WCHAR* firstText, unsigned int line, const WCHAR* secondText,
                                    const DebugMessageCategories& first, const DebugMessageCategories& second,
                                    const WCHAR* thirdText, bool flag) {
    m_tracer = std::make_unique<Tracer>(firstText, line, secondText, first, second, thirdText, flag);
    return *m_tracer;
}

// Has no effect before InitiateTracing, so code may call it without knowing whether tracing was
// started.
void TraceScope::SetExitIdentifier(unsigned int id) {
    if (m_tracer) m_tracer->SetExitIdentifier(id);
}
