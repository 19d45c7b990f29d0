/* bpmail: the mail layer that stands in for Extended MAPI. It keeps the roles and results
 * of the calls a MAPI client makes (initialise, log on, a message in the outbox, attachments
 * by value, name resolution through an address book, the message form, submission):
 *   - the user's mail profile is the file "<profile>\AppData\Roaming\briskplat\mailprofile"
 *     (UTF-8 lines: "relay <host> <port>", "sender <address>", and address-book lines
 *     "book <display name> = <address>", and optionally "ca <path>", a PEM file of the
 *     authorities trusted for the relay in place of the system's store, and "starttls",
 *     which asks for STARTTLS even to a loopback relay); without it, or without relay and
 *     sender, initialisation fails as MAPIInitialize does without a provider;
 *   - a message is built as MIME in the user's outbox "<profile>\AppData\Local\briskplat\
 *     Outbox" and removed from there once submitted or discarded;
 *   - the message form is a model a test answers (BpQueueMailFormAnswer): Send submits the
 *     message over SMTP, plain only to a loopback relay, else after STARTTLS with the
 *     relay's certificate checked against the trusted authorities and its name;
 *   - every form shown is counted (BpMailFormsShown). */
#ifndef BPMAIL_H
#define BPMAIL_H

#include "briskplat.h"

#ifdef __cplusplus
extern "C" {
#endif

#define MAPI_E_NOT_INITIALIZED ((HRESULT)0x80040605)
#define MAPI_E_NOT_FOUND ((HRESULT)0x8004010F)
#define MAPI_E_USER_CANCEL ((HRESULT)0x80040113)
#define MAPI_E_NETWORK_ERROR ((HRESULT)0x80040115)
#define MAPI_TO 1
#define MAPI_CC 2

typedef struct BpMailSession BpMailSession;
typedef struct BpMailMessage BpMailMessage;

/* Reads the user's mail profile into a new session (*session, freed with
 * BpMailLogoff). MAPI_E_NOT_INITIALIZED without a usable profile; E_INVALIDARG for a null
 * out. */
BRISKPLAT_API HRESULT BpMailLogon(BpMailSession** session);
BRISKPLAT_API void BpMailLogoff(BpMailSession* session);
/* A new, empty message in the session's outbox (*message, freed with BpMailFreeMessage,
 * which also removes its outbox file). */
BRISKPLAT_API HRESULT BpMailCreateMessage(BpMailSession* session, BpMailMessage** message);
BRISKPLAT_API void BpMailFreeMessage(BpMailMessage* message);
/* Attaches the file at path by value under name: the bytes are read now. The file's
 * error as an HRESULT when it cannot be read. */
BRISKPLAT_API HRESULT BpMailAddAttachment(BpMailMessage* message, const WCHAR* name, const WCHAR* path);
/* Resolves name through the address book into address (cap units): a book entry's
 * display name gives its address; a text that is itself an address (one '@', no blanks)
 * resolves to itself; else MAPI_E_NOT_FOUND. */
BRISKPLAT_API HRESULT BpMailResolveName(BpMailSession* session, const WCHAR* name, WCHAR* address, size_t cap);
/* Adds a resolved recipient (MAPI_TO or MAPI_CC) with its display name. */
BRISKPLAT_API HRESULT BpMailAddRecipient(BpMailMessage* message, int type, const WCHAR* display,
                                         const WCHAR* address);
BRISKPLAT_API HRESULT BpMailSetSubject(BpMailMessage* message, const WCHAR* subject);
/* The body as UTF-16 bytes (bytes even); it is sent as UTF-8 text. */
BRISKPLAT_API HRESULT BpMailSetBody(BpMailMessage* message, const void* utf16, size_t bytes);
/* The outbox file of the message (cap units). */
BRISKPLAT_API HRESULT BpMailOutboxPath(BpMailMessage* message, WCHAR* path, size_t cap);
/* Shows the message form: waits (at most 30 s) for a queued answer; Send (1) submits the
 * message and gives S_OK, or the submission's error (MAPI_E_NETWORK_ERROR, a refused
 * recipient, a failed certificate check); Cancel (0), or no answer, gives
 * MAPI_E_USER_CANCEL and sends nothing. */
BRISKPLAT_API HRESULT BpMailShowForm(BpMailSession* session, BpMailMessage* message);
BRISKPLAT_API void BpQueueMailFormAnswer(int send);
BRISKPLAT_API long BpMailFormsShown(void);
BRISKPLAT_API void BpResetMailForms(void);

#ifdef __cplusplus
}
#endif
#endif
