// CMapiMailer: one e-mail send through the mail layer, on a thread of its own. The caller's
// thread waits for it while dispatching its own messages (the message pump), so the tray,
// timers and event polling go on while the mail form is open.
#ifndef BRISKSCANUI_MAILER_H
#define BRISKSCANUI_MAILER_H

#include <mutex>

#include "bpmail.h"

namespace briskscanui {

// The user-interface thread's dispatch of its pending messages, run while it waits for
// the mail thread (null: none).
using MessagePump = void (*)(void* context);
void SetMessagePump(MessagePump pump, void* context);

struct MailRequest {
    const WCHAR* const* AttachmentNames;
    const WCHAR* const* AttachmentPaths;
    int32_t AttachmentCount;
    const WCHAR* const* ToList;
    const WCHAR* const* CcList;
    int32_t ToCount;
    int32_t CcCount;
    const WCHAR* Subject;
    const WCHAR* Message;
};

class CMapiMailer {
public:
    static CMapiMailer* GetOrCreateMailer();
    static CMapiMailer* GetMailer();
    static void DeleteMailer();

    HRESULT RunMailThread(const MailRequest* request);
    bool MailerInitialize();
    bool AddAttachments(const WCHAR* const* names, const WCHAR* const* paths, int32_t count);
    bool AddToRecipients(const WCHAR* const* names, int32_t count) { return AddRecipients(names, count, MAPI_TO); }
    bool AddCcRecipients(const WCHAR* const* names, int32_t count) { return AddRecipients(names, count, MAPI_CC); }
    HRESULT ShowMessageForm(const WCHAR* subject, const WCHAR* message);
    void MailerTeardown();

private:
    static DWORD MailThreadProc(void* request);
    HRESULT AddAttachment(const WCHAR* name, const WCHAR* path);
    HRESULT AddRecipient(const WCHAR* name, int type);
    bool AddRecipients(const WCHAR* const* names, int32_t count, int type);

    BpMailSession* session_ = nullptr;
    BpMailMessage* message_ = nullptr;
    HANDLE thread_ = nullptr;
    DWORD thread_id_ = 0;
    std::mutex lock_;  // held by the mail thread while it works
};

// Sends the attachments with subject, message and the address lists: E_FAIL without paths
// or names or when no mailer can be made, E_OUTOFMEMORY, else S_OK once the mail thread
// has ended.
HRESULT StartMailRequest(const WCHAR* subject, const WCHAR* message, const WCHAR* const* paths,
                         const WCHAR* const* names, int32_t count, const WCHAR* const* to, int32_t to_count,
                         const WCHAR* const* cc, int32_t cc_count);
// The form's result of the last send: S_OK sent, S_FALSE cancelled, else the failure (or
// E_FAIL when no form opened).
HRESULT LastMailFormResult();

}  // namespace briskscanui

#endif
