// UserMessage and JobTicketUserMessage through the platform's message-box journal: the
// flags each change leaves, the exception identifier after an empty line, and the
// job-ticket texts chosen by the kind of exception.
#include <gtest/gtest.h>

#include <new>
#include <string>

#include "orvelexception.h"
#include "resourceloader.h"
#include "scanpurge_test_text.h"
#include "usermessage.h"

using scanpurge_test::u8;

namespace {

// Displays messages on the platform's recorded message box and compares the type, text and caption
// it was given. PlainMessage adds only Clone to the base, so the tests exercise the base's own
// behaviour. The helper shown runs one Display between clearing the record and reading it back,
// which makes every call independent of earlier boxes. The job-ticket test mostly reads the
// composed message through its getters, without opening a box.
class PlainMessage : public UserMessage {
public:
    using UserMessage::UserMessage;
    std::unique_ptr<UserMessage> Clone() const override { return std::make_unique<PlainMessage>(*this); }
};

struct Shown {
    std::string text, caption;
    UINT type = 0;
};

// Shows the message and reads back what the platform's box was given.
Shown shown(const UserMessage& m) {
    // Without the reset, a second call in the same test would count two boxes and read the first
    // one again at index 0.
    BpResetMessageBoxes();
    m.Display();
    Shown s;
    WCHAR text[512], caption[128];
    EXPECT_EQ(BpMessageBoxCount(), 1);
    // If no box was recorded, the result stays empty with type 0, which equals MB_OK; the count
    // check above has reported the failure by then.
    if (BpMessageBoxShown(0, text, 512, caption, 128, &s.type)) s.text = u8(text), s.caption = u8(caption);
    return s;
}

class UserMessageTest : public ::testing::Test {
protected:
    // Runs once before the first test of the suite. The numbered texts used below, 600 for the
    // title and 576 to 581 for the bodies, are looked up in what is loaded here.
    static void SetUpTestSuite() { ASSERT_TRUE(TextResourceLoader::Initialize(CYString(USERMSGTXT_PATH), true)); }
    void SetUp() override { owner_ = BpCreateLocalWindow(nullptr, nullptr, u"owner"); }
    void TearDown() override { BpDestroyLocalWindow(owner_); }
    HWND owner_ = nullptr;
};

TEST_F(UserMessageTest, FlagsFollowOwnerAndSeverity) {
    PlainMessage m(u"T", u"body", MB_OK, MessageSeverityInformation);
    EXPECT_EQ(shown(m).type, MB_OK | MB_ICONINFORMATION | MB_TASKMODAL) << "no owner: task-modal";
    // The same object gains an owner and loses it again, so the task-modal flag has to be removed
    // and added back, not just set once.
    m.SetOwningWindow(owner_);
    EXPECT_EQ(shown(m).type, MB_OK | MB_ICONINFORMATION);
    m.SetOwningWindow(nullptr);
    EXPECT_EQ(shown(m).type, MB_OK | MB_ICONINFORMATION | MB_TASKMODAL);

    struct Row { const char* what; MessageSeverityEnum severity; unsigned flags; MessageSeverityEnum then; UINT expect; };
    // The icon is a value in a bit field, not a set of separate flags: warning is 0x30, question
    // 0x20 and error 0x10. In the second row 0x34 must become 0x24; merely adding the new icon
    // would leave 0x34, still a warning. In the first row the severity stays the same while the
    // flags bring in a warning icon, so setting an equal severity must still replace it.
    const Row rows[] = {
        {"yes-no warning at severity 3", MessageSeverityError, MB_YESNO | MB_ICONWARNING, MessageSeverityError,
         MB_YESNO | MB_ICONERROR},
        {"severity 2 to 4", MessageSeverityWarning, MB_YESNO | MB_ICONWARNING, MessageSeverityQuestion,
         MB_YESNO | MB_ICONQUESTION},
        {"severity 4 to 1", MessageSeverityQuestion, MB_OKCANCEL, MessageSeverityInformation,
         MB_OKCANCEL | MB_ICONINFORMATION},
        {"an unknown severity shows the error icon", MessageSeverityWarning, MB_OK, MessageSeverityEnum(9),
         MB_ICONERROR},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        PlainMessage with_owner(owner_, u"T", u"body", MB_OK, r.severity);
        with_owner.SetMessageBoxFlags(r.flags);
        with_owner.SetMessageSeverity(r.then);
        const Shown s = shown(with_owner);
        EXPECT_EQ(s.type, r.expect);
        EXPECT_EQ(s.caption, "T");
        EXPECT_EQ(s.text, "body");
    }
    PlainMessage fresh(owner_);
    EXPECT_EQ(shown(fresh).type, MB_OK | MB_ICONERROR) << "a new message is an error message";
}

TEST_F(UserMessageTest, ExceptionIdentifierFollowsAnEmptyLine) {
    // The line number 142 returns as the last group of the identifier, padded to four digits.
    const ExceptionReadFile read_failure(CYString(), CYString(u"src\\x"), 142, CYString(u"X::Y"));
    PlainMessage m(u"T", u"first", MB_OK, MessageSeverityError);
    m.SetAssociatedException(read_failure);
    EXPECT_EQ(shown(m).text, "first\r\n\r\n065:003:0142");
    m.SetMessage(CYString(u"second"));
    EXPECT_EQ(shown(m).text, "second\r\n\r\n065:003:0142") << "a new text keeps the identifier";
    // An exception from outside the library carries no identifier of its own and shows as zeros,
    // here with three digits in the last group.
    const std::bad_alloc foreign;
    PlainMessage other(u"T", u"text", MB_OK, MessageSeverityError);
    other.SetAssociatedException(foreign);
    EXPECT_EQ(shown(other).text, "text\r\n\r\n000:000:000");
    // Display's forms set every part in turn and show it.
    BpResetMessageBoxes();
    PlainMessage d;
    // Title and body are given as text numbers, 600 and 577. No exception was associated with this
    // message, so the body ends without an identifier.
    EXPECT_EQ(d.Display(owner_, 600, 577, MB_YESNO, MessageSeverityQuestion), IDNO) << "the unscripted answer";
    WCHAR text[64], caption[64];
    UINT type = 0;
    ASSERT_TRUE(BpMessageBoxShown(0, text, 64, caption, 64, &type));
    EXPECT_EQ(u8(caption), "Job ticket");
    EXPECT_EQ(u8(text), "text 577 read");
    EXPECT_EQ(type, MB_YESNO | MB_ICONQUESTION);
}

TEST_F(UserMessageTest, JobTicketTextByExceptionKind) {
    // All these exceptions share one place and line, so only their type and parse code can decide
    // the text.
    const CYString where(u"src\\utilities\\xmlparser\\xmlparser");
    const QpifParseException parse17(CYString(), where, 7, CYString(u"M"), 17);
    const QpifParseException parse2(CYString(), where, 7, CYString(u"M"), 2);
    const QpifParseException parse12(CYString(), where, 7, CYString(u"M"), 12);
    const QpifParseException parse19(CYString(), where, 7, CYString(u"M"), 19);
    const QpifParseException parse25(CYString(), where, 7, CYString(u"M"), 25);
    const QpifParseException parse8(CYString(), where, 7, CYString(u"M"), 8);
    const QpifParseException parse_outside(CYString(), where, 7, CYString(u"M"), 400);
    const ExceptionCreateFileForWriting create_write(CYString(), where, 7, CYString(u"M"));
    const ExceptionWriteFile write(CYString(), where, 7, CYString(u"M"));
    const ExceptionCreateFileForReading create_read(CYString(), where, 7, CYString(u"M"));
    const ExceptionReadFile read(CYString(), where, 7, CYString(u"M"));
    const ExceptionRegistryRequest registry(CYString(), where, 7, CYString(u"M"));
    const std::bad_alloc no_memory;
    // The row holds a reference because a copy into std::exception would slice off the derived
    // type, on which the choice of text depends. The exceptions above must therefore outlive the
    // rows.
    struct Row { const char* what; const std::exception& e; const char* text; };
    // Parse codes lead to the same texts as the matching file exceptions: code 12 and a read
    // failure both give 577, code 17 and a failed create for writing both give 581. Codes without
    // a text of their own, such as 8 or 400, and unrelated exceptions fall back to 579.
    const Row rows[] = {
        {"parse code 17", parse17, "text 581 create"},   {"parse code 2", parse2, "text 576 parse"},
        {"parse code 12", parse12, "text 577 read"},     {"parse code 19", parse19, "text 578 write"},
        {"parse code 25", parse25, "text 580 open"},     {"parse code 8", parse8, "text 579 other"},
        {"parse code 400", parse_outside, "text 579 other"},
        {"create for writing", create_write, "text 581 create"}, {"write", write, "text 578 write"},
        {"create for reading", create_read, "text 580 open"},    {"read", read, "text 577 read"},
        {"another library failure", registry, "text 579 other"}, {"bad_alloc", no_memory, "text 579 other"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        const JobTicketUserMessage m(owner_, 600, CYString(u" - a.qpif"), r.e);
        const std::string text = u8(m.GetMessage());
        // The text is split at its first carriage return, the chosen body before it and the empty
        // line with the identifier after it. If no identifier had been added, the substr on the
        // next line would throw and fail the test.
        EXPECT_EQ(text.substr(0, text.find('\r')), r.text);
        EXPECT_EQ(text.substr(text.find('\r')), "\r\n\r\n" + u8(OrvelException::GetExceptionIdentifierForUserDisplay(r.e)));
        EXPECT_EQ(u8(m.GetTitle()), "Job ticket - a.qpif");
        // The copy is made through the base pointer and must carry the finished text, identifier
        // included. Its flags lack MB_TASKMODAL because the message was built with an owner.
        const std::unique_ptr<UserMessage> copy = m.Clone();
        EXPECT_EQ(u8(copy->GetMessage()), text);
        EXPECT_EQ(copy->GetMessageBoxFlags(), MB_OK | MB_ICONERROR);
    }
    // Built from a text number, there is no exception to identify, so the body stands alone; the
    // null owner brings the task-modal flag.
    const JobTicketUserMessage by_id(nullptr, 600, CYString(u"!"), 576);
    EXPECT_EQ(u8(by_id.GetMessage()), "text 576 parse");
    EXPECT_EQ(by_id.GetMessageBoxFlags(), MB_OK | MB_ICONERROR | MB_TASKMODAL);
}

}  // namespace
