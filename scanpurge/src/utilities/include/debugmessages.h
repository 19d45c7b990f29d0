// DebugMessageConfiguration: the settings of debug messages, kept as 43 values of the
// registry key HKLM\SOFTWARE\Orvel\<sub-key>, read in one batch, with a default written for
// every value the key lacks; and the categories that its included and excluded lists allow.
// DebugMessageManager: the filter over a configuration, the one-line text of a message with
// its optional header, and the outputs (a log file, a message box and the debug pad, a trace
// window fed through global atoms). Tracer and TraceScope mark traced scopes.
#ifndef DEBUGMESSAGES_H
#define DEBUGMESSAGES_H

#include <atomic>
#include <cstdint>
#include <memory>

#include "cystring.h"
#include "debugcategories.h"
#include "orvelexception.h"
#include "registrykey.h"

class SCANPURGE_UTIL_API DebugMessageConfiguration {
public:
    // Never throws: a failure is shown through the exception hook and the settings read so
    // far stay (the rest keep their defaults).
    explicit DebugMessageConfiguration(const CYString& subKey);
    ~DebugMessageConfiguration();
    DebugMessageConfiguration(const DebugMessageConfiguration&) = delete;
    DebugMessageConfiguration& operator=(const DebugMessageConfiguration&) = delete;

    bool IsInitialized() const { return m_initialized == 1; }
    // "Not initialized" before the key was created, then its creation error ("" when made).
    CYString GetStatusText() const { return m_statusText; }
    DebugMessageCategories GetAllowedMessageCategories() const { return m_allowedCategories; }
    // Re-reads every setting and the allowed categories.
    void GetLatestConfigurationInformation();
    // Writes every setting; nothing without write access to the key.
    void SaveConfigurationInformation();

    bool AreMessagesEnabled() const { return m_messagesEnabled; }
    void SetMessagesEnabled(bool value) { m_messagesEnabled = value; }
    bool AreDataModelInitMessagesEnabled() const { return m_dataModelInitMessagesEnabled; }
    void SetDataModelInitMessagesEnabled(bool value) { m_dataModelInitMessagesEnabled = value; }
    bool IsTracingEnabled() const { return m_tracingEnabled; }
    void SetTracingEnabled(bool value) { m_tracingEnabled = value; }
    bool IsShowMessageBoxOnExceptionThrow() const { return m_showMsgBoxOnThrow; }
    void SetShowMessageBoxOnExceptionThrow(bool value) { m_showMsgBoxOnThrow = value; }
    bool IsMaintainSettingIdWithContextDisplayString() const { return m_maintainSIDWCDescription; }
    void SetMaintainSettingIdWithContextDisplayString(bool value) { m_maintainSIDWCDescription = value; }
    bool IsAlwaysReadConfig() const { return m_alwaysReadConfig; }
    void SetAlwaysReadConfig(bool value) { m_alwaysReadConfig = value; }
    LONG GetSeverityLevelFilter() const { return m_severityLevelFilter; }
    void SetSeverityLevelFilter(LONG value) { m_severityLevelFilter = value; }
    LONG GetWhichOutputOrder() const { return m_whichOutputOrder; }
    void SetWhichOutputOrder(LONG value) { m_whichOutputOrder = value; }
    LONG GetMaxMessageWidth() const { return m_maxMessageWidth; }
    void SetMaxMessageWidth(LONG value) { m_maxMessageWidth = value; }
    bool IsShowFileName() const { return m_showFileName; }
    void SetShowFileName(bool value) { m_showFileName = value; }
    LONG GetMinFilenameWidth() const { return m_minFilenameWidth; }
    void SetMinFilenameWidth(LONG value) { m_minFilenameWidth = value; }
    LONG GetMaxFilenameWidth() const { return m_maxFilenameWidth; }
    void SetMaxFilenameWidth(LONG value) { m_maxFilenameWidth = value; }
    bool IsShowLineNumber() const { return m_showLineNumber; }
    void SetShowLineNumber(bool value) { m_showLineNumber = value; }
    bool IsShowMethod() const { return m_showMethod; }
    void SetShowMethod(bool value) { m_showMethod = value; }
    LONG GetMinMethodWidth() const { return m_minMethodWidth; }
    void SetMinMethodWidth(LONG value) { m_minMethodWidth = value; }
    LONG GetMaxMethodWidth() const { return m_maxMethodWidth; }
    void SetMaxMethodWidth(LONG value) { m_maxMethodWidth = value; }
    bool IsShowDate() const { return m_showDate; }
    void SetShowDate(bool value) { m_showDate = value; }
    bool IsShowTime() const { return m_showTime; }
    void SetShowTime(bool value) { m_showTime = value; }
    bool IsShowProcessId() const { return m_showProcessId; }
    void SetShowProcessId(bool value) { m_showProcessId = value; }
    bool IsShowProcessName() const { return m_showProcessName; }
    void SetShowProcessName(bool value) { m_showProcessName = value; }
    bool IsShowModule() const { return m_showModule; }
    void SetShowModule(bool value) { m_showModule = value; }
    bool IsShowCategories() const { return m_showCategories; }
    void SetShowCategories(bool value) { m_showCategories = value; }
    bool IsBeepOnError() const { return m_beepOnError; }
    void SetBeepOnError(bool value) { m_beepOnError = value; }
    bool IsHighLightErrors() const { return m_highLightErrors; }
    void SetHighLightErrors(bool value) { m_highLightErrors = value; }
    bool IsUseOutputDebugString() const { return m_useOutputDebugString; }
    void SetUseOutputDebugString(bool value) { m_useOutputDebugString = value; }
    bool IsUseLogFile() const { return m_useLogFile; }
    void SetUseLogFile(bool value) { m_useLogFile = value; }
    CYString GetLogFileName() const { return m_logFileName; }
    void SetLogFileName(const CYString& value) { m_logFileName = value; }
    bool IsUseMessageBox() const { return m_useMessageBox; }
    void SetUseMessageBox(bool value) { m_useMessageBox = value; }
    bool IsUseYDebugPad() const { return m_useYDebugPad; }
    void SetUseYDebugPad(bool value) { m_useYDebugPad = value; }
    bool AllCategoriesRequired() const { return m_allCategoriesRequired; }
    void SetAllCategoriesRequired(bool value) { m_allCategoriesRequired = value; }
    bool IsShowContext() const { return m_showContext; }
    bool IsShowComputerName() const { return m_showComputerName; }
    bool IsEnableCapValidation() const { return m_capValEnableValidation; }
    void SetEnableCapValidation(bool value) { m_capValEnableValidation = value; }
    bool IsShowMessageBoxOnCapValidation() const { return m_capValShowMessageBox; }
    void SetShowMessageBoxOnCapValidation(bool value) { m_capValShowMessageBox = value; }
    bool IsIncludeCapValidationReportInMessageBox() const { return m_capValIncludeReportInMessageBox; }
    void SetIncludeCapValidationReportInMessageBox(bool value) { m_capValIncludeReportInMessageBox = value; }
    bool IsIncludePrinterNameInCapValidationReportFile() const { return m_capValPrinterInLogFileName; }
    void SetIncludePrinterNameInCapValidationReportFile(bool value) { m_capValPrinterInLogFileName = value; }
    bool IsOverwriteOfCapValidationReportFileAllowed() const { return m_capValAllowLogFileOverwrite; }
    void SetOverwriteOfCapValidationReportFileAllowed(bool value) { m_capValAllowLogFileOverwrite = value; }
    bool IsSendCapValidationReportToFile() const { return m_capValWriteReportToLogFile; }
    void SetSendCapValidationReportToFile(bool value) { m_capValWriteReportToLogFile = value; }
    CYString GetCapabilitiesValidationReportFileName() const { return m_capValReportLogFileName; }
    void SetCapabilitiesValidationReportFileName(const CYString& value) { m_capValReportLogFileName = value; }
    bool IsSendDefaultSettingsCapValidationReportToFile() const { return m_capValDefWriteReportToLogFile; }
    void SetSendDefaultSettingsCapValidationReportToFile(bool value) { m_capValDefWriteReportToLogFile = value; }
    CYString GetDefaultSettingsCapabilitiesValidationReportFileName() const { return m_capValDefReportLogFileName; }
    void SetDefaultSettingsCapabilitiesValidationReportFileName(const CYString& value) { m_capValDefReportLogFileName = value; }

private:
    DebugMessageCategories ParseCategoryString(const CYString& text);

    DebugMessageCategories m_allowedCategories;
    std::unique_ptr<RegistryKey> m_readKey;
    std::unique_ptr<RegistryKey> m_writeKey;
    CYString m_statusText;
    RegistryMultiValueOperations m_settings;
    int32_t m_initialized = 0;
    bool m_messagesEnabled = false;
    bool m_dataModelInitMessagesEnabled = true;
    bool m_tracingEnabled = true;
    bool m_showMsgBoxOnThrow = true;
    bool m_maintainSIDWCDescription = true;
    bool m_alwaysReadConfig = false;
    LONG m_severityLevelFilter = 4;
    LONG m_whichOutputOrder = 0;
    LONG m_maxMessageWidth = 0;
    bool m_showFileName = false;
    LONG m_minFilenameWidth = 24;
    LONG m_maxFilenameWidth = 24;
    bool m_showLineNumber = false;
    bool m_showMethod = false;
    LONG m_minMethodWidth = 40;
    LONG m_maxMethodWidth = 40;
    bool m_showDate = false;
    bool m_showTime = false;
    bool m_showProcessId = false;
    bool m_showProcessName = false;
    bool m_showModule = false;
    bool m_showCategories = false;
    bool m_beepOnError = false;
    bool m_highLightErrors = false;
    bool m_useOutputDebugString = false;
    bool m_useLogFile = false;
    CYString m_logFileName;
    bool m_useMessageBox = false;
    bool m_useYDebugPad = false;
    bool m_allCategoriesRequired = false;
    CYString m_includedMsgCategories;
    CYString m_excludedMsgCategories;
    bool m_showContext = false;
    bool m_showComputerName = false;
    bool m_capValEnableValidation = true;
    bool m_capValShowMessageBox = false;
    bool m_capValIncludeReportInMessageBox = true;
    bool m_capValPrinterInLogFileName = true;
    bool m_capValAllowLogFileOverwrite = true;
    bool m_capValWriteReportToLogFile = false;
    CYString m_capValReportLogFileName;
    bool m_capValDefWriteReportToLogFile = false;
    CYString m_capValDefReportLogFileName;
};

// The debug pad: an outside trace window of class "MfxTraceWindow", looked for once, that
// takes each line as a global atom it deletes itself.
class SCANPURGE_UTIL_API YDebugPadManager {
public:
    YDebugPadManager();
    virtual ~YDebugPadManager();
    YDebugPadManager(const YDebugPadManager&) = delete;
    YDebugPadManager& operator=(const YDebugPadManager&) = delete;

    // The text in lines of at most 255 characters; whether the pad is still available.
    int AppendDebugMsg(const CYString& text);
    void Dump() const {}

protected:
    int AppendLine(const CYString& line);

private:
    int32_t m_lookedUp = 0;
    int32_t m_available = 0;
    HWND m_traceWindow = nullptr;
    uint32_t m_messageId = 0;
};

// Filters messages by a configuration, builds their text and sends it to the configured
// outputs. The disable count and the indent level may be changed from any thread; the rest
// belongs to one thread at a time.
class SCANPURGE_UTIL_API DebugMessageManager {
public:
    DebugMessageManager();
    ~DebugMessageManager();
    DebugMessageManager(const DebugMessageManager&) = delete;
    DebugMessageManager& operator=(const DebugMessageManager&) = delete;

    bool IsInitialized() const { return m_initialized == 1; }
    bool IsEnabled() const { return m_disableCount.load() == 0; }
    // The decrements never go below 0.
    void IncrementDisableCount();
    void DecrementDisableCount();
    void IncrementIndentLevel();
    void DecrementIndentLevel();
    int32_t GetIndentLevel() const { return m_indentLevel.load(); }

    // "MessagesEnabled" and at least one output.
    bool AreMessagesEnabledByConfiguration(const DebugMessageConfiguration& configuration) const;
    bool IsShowMethod(const DebugMessageConfiguration& configuration) const { return configuration.IsShowMethod(); }
    bool IsShowFileName(const DebugMessageConfiguration& configuration) const {
        return configuration.IsShowFileName();
    }
    // Whether a message in categories passes: never a trace message with tracing off;
    // always one in an allowed errors category; else when every requested category is
    // allowed, or (unless all are required) when one is. second is left as it is.
    bool AllowsMessageWithTheseCategories(const DebugMessageConfiguration& configuration,
                                          const DebugMessageCategories& categories,
                                          DebugMessageCategories& second) const;
    // Beeps when beepCategories holds msgbeep, then builds the text and sends it.
    void AddMessage(const DebugMessageConfiguration& configuration, const DebugMessageCategories& categories,
                    const DebugMessageCategories& beepCategories, const OrvelDebugMessage& message);
    void CloseDebugMessageOutput();

    static constexpr unsigned int m_scBufferChars = 16384;

private:
    friend struct DebugMessageManagerProbe;  // the header's tests

    void BuildDebugMessageOutputString(const DebugMessageConfiguration& configuration,
                                       const DebugMessageCategories& categories, const OrvelDebugMessage& message,
                                       WCHAR* buffer, unsigned int bufferChars) const;
    void GetProcessInfoString(WCHAR* buffer, unsigned int bufferChars, bool showProcessId,
                              bool showProcessName) const;
    void OutputDebugMessageString(const DebugMessageConfiguration& configuration, const WCHAR* text);

    int32_t m_initialized = 0;
    std::atomic<int32_t> m_disableCount{0};
    std::atomic<int32_t> m_indentLevel{0};
    HANDLE m_logFile;
    YDebugPadManager m_debugPad;
};

// What a traced scope keeps; it emits nothing itself.
class SCANPURGE_UTIL_API Tracer {
public:
    Tracer(const WCHAR* firstText, unsigned int line, const WCHAR* secondText, const DebugMessageCategories& first,
           const DebugMessageCategories& second, const WCHAR* thirdText, bool flag);
    ~Tracer();
    // "(<id>)".
    void SetExitIdentifier(unsigned int id);
    unsigned int GetLineNumber() const { return m_line; }
    bool GetFlag() const { return m_flag; }
    bool HasExitIdentifier() const { return m_exitIdentifierSet; }
    CYString GetExitIdentifier() const { return m_exitIdentifier; }

private:
    CYString m_firstText;
    uint32_t m_line;
    CYString m_secondText;
    DebugMessageCategories m_firstCategories;
    DebugMessageCategories m_secondCategories;
    CYString m_thirdText;
    bool m_flag;
    bool m_exitIdentifierSet = false;
    CYString m_exitIdentifier;
};

class SCANPURGE_UTIL_API TraceScope {
public:
    TraceScope();
    ~TraceScope();
    TraceScope(const TraceScope&) = delete;
    TraceScope& operator=(const TraceScope&) = delete;
    // A new Tracer in place of the one held.
    Tracer& InitiateTracing(const WCHAR* firstText, unsigned int line, const WCHAR* secondText,
                            const DebugMessageCategories& first, const DebugMessageCategories& second,
                            const WCHAR* thirdText, bool flag);
    // Nothing when no Tracer is held.
    void SetExitIdentifier(unsigned int id);
    const Tracer* GetTracer() const { return m_tracer.get(); }

private:
    std::unique_ptr<Tracer> m_tracer;
};

#endif
