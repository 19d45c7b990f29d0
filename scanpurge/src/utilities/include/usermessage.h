// UserMessage: the library's message box for the user (a title, a text, the platform's
// MB_* flags, a severity that picks the icon, an optional owner window and an optional
// exception whose identifier is appended to the text). JobTicketUserMessage words a
// failure of reading or writing a job ticket by the kind of exception. Texts given by id
// come from the text-resource library (TextResourceLoader; "" when none is loaded).
//
// After every change of severity, flags or owner the icon bits follow the severity
// (1 MB_ICONINFORMATION, 2 MB_ICONWARNING, 4 MB_ICONQUESTION, any other MB_ICONERROR) and
// MB_TASKMODAL is set exactly when there is no owner.
#ifndef USERMESSAGE_H
#define USERMESSAGE_H

#include <exception>
#include <memory>

#include "bpcontrols.h"
#include "cystring.h"

enum MessageSeverityEnum : int32_t {
    MessageSeverityInformation = 1,
    MessageSeverityWarning = 2,
    MessageSeverityError = 3,
    MessageSeverityQuestion = 4,
};

class SCANPURGE_UTIL_API UserMessage {
public:
    // Empty title and text, MB_OK, severity 3, no exception.
    explicit UserMessage(HWND owner = nullptr);
    UserMessage(HWND owner, const CYString& title, const CYString& text, unsigned int flags,
                MessageSeverityEnum severity);
    UserMessage(const CYString& title, const CYString& text, unsigned int flags, MessageSeverityEnum severity);
    UserMessage(unsigned int titleId, unsigned int textId, unsigned int flags, MessageSeverityEnum severity);
    UserMessage(HWND owner, unsigned int titleId, unsigned int textId, unsigned int flags,
                MessageSeverityEnum severity);
    virtual ~UserMessage();
    // Only derived messages are made; a copy is one through Clone.
    virtual std::unique_ptr<UserMessage> Clone() const = 0;

    void SetOwningWindow(HWND owner);
    void SetTitle(const CYString& title);
    void SetTitle(unsigned int id);
    // Stores the text with the associated exception's identifier appended.
    void SetMessage(const CYString& text);
    void SetMessage(unsigned int id);
    // Replaces the flags; the icon and task-modal bits then follow the severity and owner.
    void SetMessageBoxFlags(unsigned int flags);
    void SetMessageSeverity(MessageSeverityEnum severity);
    // Keeps a pointer to e (the caller keeps e alive while the message lives) and appends
    // e's identifier to the current text at once.
    void SetAssociatedException(const std::exception& e);

    HWND GetOwningWindow() const { return m_owner; }
    CYString GetTitle() const { return m_title; }
    CYString GetMessage() const { return m_text; }
    unsigned int GetMessageBoxFlags() const { return m_flags; }
    MessageSeverityEnum GetMessageSeverity() const { return m_severity; }

    // MessageBoxW(owner, text, title, flags): the button pressed.
    int Display() const;
    // Set the owner (last form), title, text, flags and severity in this order, then show.
    int Display(const CYString& title, const CYString& text, unsigned int flags, MessageSeverityEnum severity);
    int Display(unsigned int titleId, unsigned int textId, unsigned int flags, MessageSeverityEnum severity);
    int Display(HWND owner, unsigned int titleId, unsigned int textId, unsigned int flags,
                MessageSeverityEnum severity);

protected:
    UserMessage(const UserMessage& other);
    UserMessage& operator=(const UserMessage& other);
    // text, or text, an empty line and e's identifier for the user when e is given.
    CYString ModifyMessageWithExceptionInfo(const CYString& text, const std::exception* e) const;

private:
    void KeepInvariants();

    HWND m_owner;
    CYString m_title;
    CYString m_text;
    uint32_t m_flags;
    MessageSeverityEnum m_severity;
    const std::exception* m_associatedException;
};

class SCANPURGE_UTIL_API JobTicketUserMessage : public UserMessage {
public:
    // The loaded title followed directly by titleSuffix, and the text loaded by textId.
    JobTicketUserMessage(HWND owner, unsigned int titleId, const CYString& titleSuffix, unsigned int textId);
    // The same title; the text chosen by the kind of e (GetMessageIdForException), then e
    // associated with the message.
    JobTicketUserMessage(HWND owner, unsigned int titleId, const CYString& titleSuffix, const std::exception& e);
    JobTicketUserMessage(const JobTicketUserMessage& other);
    JobTicketUserMessage& operator=(const JobTicketUserMessage& other);
    std::unique_ptr<UserMessage> Clone() const override;

private:
    // The text id for an exception: a QpifParseException by its code, then
    // ExceptionCreateFileForWriting 581, ExceptionWriteFile 578, ExceptionCreateFileForReading
    // 580, ExceptionReadFile 577, any other 579.
    static unsigned int GetMessageIdForException(const std::exception& e);
    void SetJobTicketTitle(unsigned int titleId, const CYString& titleSuffix);
    // 576 parse failures (1, 2), 577 reading (5, 12, 13, 14), 578 writing (3, 4, 6, 7, 19),
    // 580 opening to read (15, 25), 581 opening to write (17), 579 any other code.
    static unsigned int GetMessageIdFromQpifParseCode(unsigned short code);
};

#endif
