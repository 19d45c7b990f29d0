// UserMessage and JobTicketUserMessage: message boxes for the user, their icon and
// modality kept in step with severity and owner, and the job-ticket failure texts.
#include "usermessage.h"

#include "orvelexception.h"
#include "resourceloader.h"

namespace {

// The bits of a message box's flags that select its icon. The choices are values within this
// field, not separate flags, so the whole field is cleared before a new icon goes in.
constexpr uint32_t icon_bits = 0xF0u;

// Error severity and a value outside the enum both take the default branch, so every message gets
// an icon.
uint32_t icon_of(MessageSeverityEnum severity) {
    switch (severity) {
    case MessageSeverityInformation: return MB_ICONINFORMATION;
    case MessageSeverityWarning: return MB_ICONWARNING;
    case MessageSeverityQuestion: return MB_ICONQUESTION;
    default: return MB_ICONERROR;
    }
}

}  // namespace

// Starts as an OK box with the error icon, task-modal if owner is null; title and text stay empty
// until set.
UserMessage::UserMessage(HWND owner)
    : m_owner(owner), m_flags(MB_OK), m_severity(MessageSeverityError), m_associatedException(nullptr) {
    KeepInvariants();
}

// The text is stored as given, since no exception is associated yet.
UserMessage::UserMessage(HWND owner, const CYString& title, const CYString& text, unsigned int flags,
                         MessageSeverityEnum severity)
    : m_owner(owner), m_title(title), m_text(text), m_flags(flags), m_severity(severity),
      m_associatedException(nullptr) {
    KeepInvariants();
}

UserMessage::UserMessage(const CYString& title, const CYString& text, unsigned int flags,
                         MessageSeverityEnum severity)
    : UserMessage(nullptr, title, text, flags, severity) {}

UserMessage::UserMessage(unsigned int titleId, unsigned int textId, unsigned int flags,
                         MessageSeverityEnum severity)
    : UserMessage(nullptr, titleId, textId, flags, severity) {}

UserMessage::UserMessage(HWND owner, unsigned int titleId, unsigned int textId, unsigned int flags,
                         MessageSeverityEnum severity)
    : UserMessage(owner, TextResourceLoader::LoadStringW(titleId), TextResourceLoader::LoadStringW(textId), flags,
                  severity) {}

UserMessage::~UserMessage() = default;

// A copy shares the pointer to the associated exception, not the exception itself, so the
// exception's lifetime bounds both.
UserMessage::UserMessage(const UserMessage& other) = default;

UserMessage& UserMessage::operator=(const UserMessage& other) = default;

// Rederives the icon from the severity and the modality from the owner, leaving the other flags
// alone; whatever changes one of these must call it. For example, flags 0x34 (Yes/No with the
// warning icon) at error severity become 0x14, and with no owner 0x2014.
void UserMessage::KeepInvariants() {
    m_flags = (m_flags & ~icon_bits) | icon_of(m_severity);
    if (m_owner == nullptr) m_flags |= MB_TASKMODAL;
    else m_flags &= ~MB_TASKMODAL;
}

void UserMessage::SetOwningWindow(HWND owner) {
    m_owner = owner;
    KeepInvariants();
}

void UserMessage::SetTitle(const CYString& title) { m_title = title; }

void UserMessage::SetTitle(unsigned int id) { SetTitle(TextResourceLoader::LoadStringW(id)); }

// Replaces the text, then adds the identifier of an associated exception again; that exception
// must still exist here, because only its address is kept.
void UserMessage::SetMessage(const CYString& text) { m_text = ModifyMessageWithExceptionInfo(text, m_associatedException); }

void UserMessage::SetMessage(unsigned int id) { SetMessage(TextResourceLoader::LoadStringW(id)); }

// Icon and task-modal bits passed in are overridden by the severity and owner; button choices and
// other bits survive.
void UserMessage::SetMessageBoxFlags(unsigned int flags) {
    m_flags = flags;
    KeepInvariants();
}

void UserMessage::SetMessageSeverity(MessageSeverityEnum severity) {
    m_severity = severity;
    KeepInvariants();
}

// Keeps the address of e, so e must outlive any later SetMessage. The identifier goes onto the
// current text, and each further call appends another.
void UserMessage::SetAssociatedException(const std::exception& e) {
    m_associatedException = &e;
    m_text = ModifyMessageWithExceptionInfo(m_text, m_associatedException);
}

// Without an exception the text comes back unchanged; otherwise the identifier follows after a
// blank line.
CYString UserMessage::ModifyMessageWithExceptionInfo(const CYString& text, const std::exception* e) const {
    if (e == nullptr) return text;
    return text + u"\r\n\r\n" + OrvelException::GetExceptionIdentifierForUserDisplay(*e);
}

// Blocks until the user answers and returns the button's id, or 0 if the box could not be shown.
int UserMessage::Display() const { return MessageBoxW(m_owner, m_text, m_title, m_flags); }

// The arguments are stored, not used just once, so a later Display() without arguments shows the
// same message.
int UserMessage::Display(const CYString& title, const CYString& text, unsigned int flags,
                         MessageSeverityEnum severity) {
    SetTitle(title);
    SetMessage(text);
    SetMessageBoxFlags(flags);
    SetMessageSeverity(severity);
    return Display();
}

int UserMessage::Display(unsigned int titleId, unsigned int textId, unsigned int flags,
                         MessageSeverityEnum severity) {
    return Display(TextResourceLoader::LoadStringW(titleId), TextResourceLoader::LoadStringW(textId), flags,
                   severity);
}

int UserMessage::Display(HWND owner, unsigned int titleId, unsigned int textId, unsigned int flags,
                         MessageSeverityEnum severity) {
    SetOwningWindow(owner);
    return Display(titleId, textId, flags, severity);
}

JobTicketUserMessage::JobTicketUserMessage(HWND owner, unsigned int titleId, const CYString& titleSuffix,
                                           unsigned int textId)
    : UserMessage(owner) {
    SetJobTicketTitle(titleId, titleSuffix);
    SetMessage(textId);
}

// No exception is associated yet when SetMessage runs, so the identifier is added once, by the
// last call.
JobTicketUserMessage::JobTicketUserMessage(HWND owner, unsigned int titleId, const CYString& titleSuffix,
                                           const std::exception& e)
    : UserMessage(owner) {
    SetJobTicketTitle(titleId, titleSuffix);
    SetMessage(GetMessageIdForException(e));
    SetAssociatedException(e);
}

JobTicketUserMessage::JobTicketUserMessage(const JobTicketUserMessage& other) = default;

JobTicketUserMessage& JobTicketUserMessage::operator=(const JobTicketUserMessage& other) = default;

// Copies as the derived type, so a caller holding a UserMessage does not slice it; the caller owns
// the result.
std::unique_ptr<UserMessage> JobTicketUserMessage::Clone() const {
    return std::make_unique<JobTicketUserMessage>(*this);
}

void JobTicketUserMessage::SetJobTicketTitle(unsigned int titleId, const CYString& titleSuffix) {
    SetTitle(TextResourceLoader::LoadStringW(titleId) + titleSuffix);
}

// The casts also match derived exception types, and the first match wins. A parse exception is
// resolved further by its code; unrecognised types get 579.
unsigned int JobTicketUserMessage::GetMessageIdForException(const std::exception& e) {
    if (const auto* q = dynamic_cast<const QpifParseException*>(&e)) return GetMessageIdFromQpifParseCode(q->GetCode());
    if (dynamic_cast<const ExceptionCreateFileForWriting*>(&e) != nullptr) return 581;
    if (dynamic_cast<const ExceptionWriteFile*>(&e) != nullptr) return 578;
    if (dynamic_cast<const ExceptionCreateFileForReading*>(&e) != nullptr) return 580;
    if (dynamic_cast<const ExceptionReadFile*>(&e) != nullptr) return 577;
    return 579;
}

// Shares its texts with the exception types above: code 17 gives 581, as
// ExceptionCreateFileForWriting does, and an unlisted code such as 8 gives the general 579.
unsigned int JobTicketUserMessage::GetMessageIdFromQpifParseCode(unsigned short code) {
    switch (code) {
    case 1: case 2: return 576;
    case 5: case 12: case 13: case 14: return 577;
    case 3: case 4: case 6: case 7: case 19: return 578;
    case 15: case 25: return 580;
    case 17: return 581;
    default: return 579;
    }
}
