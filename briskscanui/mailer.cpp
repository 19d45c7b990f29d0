// The e-mail send (mailer.h) over the mail layer (bpmail.h), which stands in for Extended
// MAPI: logon, a message in the outbox, attachments by value, recipients resolved through
// the address book, and the message form, whose Send submits the message.
#include "mailer.h"

#include <atomic>
#include <memory>
#include <string>

#include "progstrings.h"
#include "bpcontrols.h"

namespace briskscanui {

namespace {

// Guards current alone; the atomics below are read and written without it.
std::mutex mailer_lock;
std::unique_ptr<CMapiMailer> current;
std::atomic<MessagePump> pump{nullptr};
std::atomic<void*> pump_context{nullptr};
// Kept outside the mailer, so the result outlives the mailer that StartMailRequest deletes after
// each send.
std::atomic<HRESULT> last_form{E_FAIL};

// Lives on the stack of RunMailThread, which stays in its wait loop while the mail thread reads
// it.
struct Run {
    CMapiMailer* mailer;
    const MailRequest* request;
};

}  // namespace

void SetMessagePump(MessagePump p, void* context) {
    // The context goes in before the pump, so a thread that already sees the new pump also finds
    // its context.
    pump_context.store(context);
    pump.store(p);
}

CMapiMailer* CMapiMailer::GetOrCreateMailer() {
    std::lock_guard<std::mutex> hold(mailer_lock);
    if (!current) current = std::make_unique<CMapiMailer>();
    return current.get();
}

CMapiMailer* CMapiMailer::GetMailer() {
    std::lock_guard<std::mutex> hold(mailer_lock);
    return current.get();
}

void CMapiMailer::DeleteMailer() {
    // Declared before the lock guard and so destroyed after it: the mailer's destructor runs with
    // mailer_lock already released.
    std::unique_ptr<CMapiMailer> gone;
    std::lock_guard<std::mutex> hold(mailer_lock);
    gone = std::move(current);
}

// Blocks until the mail thread ends, calling the pump after each 20 ms wait that times out. S_OK
// says only that the thread was started and waited for; how the form ended is in
// LastMailFormResult.
HRESULT CMapiMailer::RunMailThread(const MailRequest* request) {
    if (request == nullptr) return E_INVALIDARG;
    Run run{this, request};
    thread_ = CreateThread(nullptr, 0, MailThreadProc, &run, 0, &thread_id_);
    if (thread_ == nullptr) return E_FAIL;
    // The caller's messages keep flowing while the mail thread runs: a form left open
    // must not stop the tray, the timers or the device-event polling.
    while (WaitForSingleObject(thread_, 20) == WAIT_TIMEOUT)
        if (MessagePump p = pump.load()) p(pump_context.load());
    CloseHandle(thread_);
    thread_ = nullptr;
    return S_OK;
}

DWORD CMapiMailer::MailThreadProc(void* argument) {
    const Run* run = static_cast<const Run*>(argument);
    if (run == nullptr || run->mailer == nullptr || run->request == nullptr) return 0;
    CMapiMailer& m = *run->mailer;
    const MailRequest& r = *run->request;
    std::lock_guard<std::mutex> hold(m.lock_);
    // Reset first, so a run that stops before the form reports E_FAIL and not the result of an
    // earlier send.
    last_form.store(E_FAIL);
    // The chain stops at the first step that fails, so one failed attachment means no form is
    // shown. A recipient list with a count of 0 is skipped, as a null list would make
    // AddRecipients return false.
    if (m.MailerInitialize() && m.AddAttachments(r.AttachmentNames, r.AttachmentPaths, r.AttachmentCount) &&
        (r.ToCount == 0 || m.AddToRecipients(r.ToList, r.ToCount)) &&
        (r.CcCount == 0 || m.AddCcRecipients(r.CcList, r.CcCount)))
        last_form.store(m.ShowMessageForm(r.Subject, r.Message));
    m.MailerTeardown();
    return 0;
}

bool CMapiMailer::MailerInitialize() {
    if (FAILED(BpMailLogon(&session_))) {
        MessageBoxW(nullptr, OwnString(103).c_str(), OwnString(104).c_str(), MB_OK);
        return false;
    }
    if (FAILED(BpMailCreateMessage(session_, &message_))) {
        MailerTeardown();
        return false;
    }
    return true;
}

HRESULT CMapiMailer::AddAttachment(const WCHAR* name, const WCHAR* path) {
    if (name == nullptr || path == nullptr || message_ == nullptr) return E_INVALIDARG;
    return BpMailAddAttachment(message_, name, path);
}

// Tries every attachment even after a failure, but then returns false. A count of 0 succeeds as
// long as both arrays are non-null.
bool CMapiMailer::AddAttachments(const WCHAR* const* names, const WCHAR* const* paths, int32_t count) {
    if (names == nullptr || paths == nullptr) return false;
    bool all = true;
    for (int32_t i = 0; i < count; ++i)
        if (FAILED(AddAttachment(names[i], paths[i]))) all = false;
    return all;
}

HRESULT CMapiMailer::AddRecipient(const WCHAR* name, int type) {
    if (session_ == nullptr || message_ == nullptr || name == nullptr) return E_INVALIDARG;
    WCHAR address[320] = {};
    // A name the address book cannot resolve is left out; the others still go.
    if (FAILED(BpMailResolveName(session_, name, address, 320))) return S_OK;
    return BpMailAddRecipient(message_, type, name, address);
}

bool CMapiMailer::AddRecipients(const WCHAR* const* names, int32_t count, int type) {
    if (names == nullptr) return false;
    bool all = true;
    for (int32_t i = 0; i < count; ++i)
        if (FAILED(AddRecipient(names[i], type))) all = false;
    return all;
}

HRESULT CMapiMailer::ShowMessageForm(const WCHAR* subject, const WCHAR* message) {
    if (session_ == nullptr || message_ == nullptr) return E_INVALIDARG;
    BpMailSetSubject(message_, subject);
    // The body is its characters, two bytes each, without the terminator.
    BpMailSetBody(message_, message, message ? BpWcsLen(message) * 2 : 0);
    const HRESULT hr = BpMailShowForm(session_, message_);
    // A cancelled form becomes S_FALSE, which passes FAILED checks as a success yet can still be
    // told from S_OK.
    return hr == MAPI_E_USER_CANCEL ? S_FALSE : hr;
}

// Frees the message before logging off the session it was created in. The nulled pointers make
// AddAttachment, AddRecipient and ShowMessageForm return E_INVALIDARG until the next
// MailerInitialize.
void CMapiMailer::MailerTeardown() {
    BpMailFreeMessage(message_);
    message_ = nullptr;
    BpMailLogoff(session_);
    session_ = nullptr;
}

HRESULT StartMailRequest(const WCHAR* subject, const WCHAR* message, const WCHAR* const* paths,
                         const WCHAR* const* names, int32_t count, const WCHAR* const* to, int32_t to_count,
                         const WCHAR* const* cc, int32_t cc_count) {
    if (paths == nullptr || names == nullptr) return E_FAIL;
    CMapiMailer* m = CMapiMailer::GetOrCreateMailer();
    if (m == nullptr) return E_FAIL;
    // The request only borrows the caller's arrays and strings, which works because RunMailThread
    // blocks. A null list forces its count to 0, so to == nullptr with to_count 2 skips the To
    // step.
    const MailRequest request{names, paths, count, to, cc, to ? to_count : 0, cc ? cc_count : 0, subject, message};
    const HRESULT hr = m->RunMailThread(&request);
    CMapiMailer::DeleteMailer();
    return hr;
}

HRESULT LastMailFormResult() { return last_form.load(); }

}  // namespace briskscanui
