// The debug-message configuration.
#include <exception>
#include <new>

#include "debugmessages.h"
#include "orvelutilities.h"

namespace {

constexpr unsigned long kKeyRead = 0x20019;       // KEY_READ
constexpr unsigned long kKeyAllAccess = 0xF003F;  // KEY_ALL_ACCESS

}  // namespace

// Opens the registry keys, ties value names to members and then loads the values; that order
// matters because the load works on the list built here. Until the load has run, the mask lets
// each category through and the status text says that nothing was initialized.
DebugMessageConfiguration::DebugMessageConfiguration(const CYString& subKey)
    : m_allowedCategories(~uint64_t(0)), m_statusText(u"Not initialized") {
    try {
        RegistryKey machine(HKEY_LOCAL_MACHINE, false);
        const CYString path = CYString(u"SOFTWARE\\Orvel\\") + subKey;
        CYString ignored;
        // The same path is opened twice with different rights, so that reading can still work for
        // an account that may not write. The status of this read attempt is dropped.
        m_readKey = RegistryKey::CreateRegistryKey(machine, path, kKeyRead, ignored, false);
        CYString status;
        m_writeKey = RegistryKey::CreateRegistryKey(machine, path, kKeyAllAccess, status, false);
        // The status text kept for later describes the opening of the write key, not of the read
        // key.
        m_statusText = status;
    // From here on each call pairs a registry value name with the address of a member. The members
    // must therefore stay where they are for as long as m_settings is used, and a new setting
    // needs its own line here to take part in loading and saving.
    m_settings.AddBooleanValueToOperateOn(CYString(u"MessagesEnabled"), &m_messagesEnabled);
    m_settings.AddBooleanValueToOperateOn(CYString(u"DataModelInitMessagesEnabled"), &m_dataModelInitMessagesEnabled);
    m_settings.AddBooleanValueToOperateOn(CYString(u"TracingEnabled"), &m_tracingEnabled);
    m_settings.AddBooleanValueToOperateOn(CYString(u"ShowMsgBoxOnThrow"), &m_showMsgBoxOnThrow);
    m_settings.AddBooleanValueToOperateOn(CYString(u"MaintainSIDWCDescription"), &m_maintainSIDWCDescription);
    m_settings.AddBooleanValueToOperateOn(CYString(u"AlwaysReadConfig"), &m_alwaysReadConfig);
    // Numeric settings are registered as long values, so the member behind the pointer must have
    // the matching type.
    m_settings.AddLongValueToOperateOn(CYString(u"SeverityLevelFilter"), &m_severityLevelFilter);
    m_settings.AddLongValueToOperateOn(CYString(u"WhichOutputOrder"), &m_whichOutputOrder);
    m_settings.AddLongValueToOperateOn(CYString(u"MaxMessageWidth"), &m_maxMessageWidth);
    m_settings.AddBooleanValueToOperateOn(CYString(u"ShowFileName"), &m_showFileName);
    m_settings.AddLongValueToOperateOn(CYString(u"MinFilenameWidth"), &m_minFilenameWidth);
    m_settings.AddLongValueToOperateOn(CYString(u"MaxFilenameWidth"), &m_maxFilenameWidth);
    m_settings.AddBooleanValueToOperateOn(CYString(u"ShowLineNumber"), &m_showLineNumber);
    m_settings.AddBooleanValueToOperateOn(CYString(u"ShowMethod"), &m_showMethod);
    m_settings.AddLongValueToOperateOn(CYString(u"MinMethodWidth"), &m_minMethodWidth);
    m_settings.AddLongValueToOperateOn(CYString(u"MaxMethodWidth"), &m_maxMethodWidth);
    m_settings.AddBooleanValueToOperateOn(CYString(u"ShowDate"), &m_showDate);
    m_settings.AddBooleanValueToOperateOn(CYString(u"ShowTime"), &m_showTime);
    m_settings.AddBooleanValueToOperateOn(CYString(u"ShowProcessId"), &m_showProcessId);
    m_settings.AddBooleanValueToOperateOn(CYString(u"ShowProcessName"), &m_showProcessName);
    m_settings.AddBooleanValueToOperateOn(CYString(u"ShowModule"), &m_showModule);
    m_settings.AddBooleanValueToOperateOn(CYString(u"ShowCategories"), &m_showCategories);
    m_settings.AddBooleanValueToOperateOn(CYString(u"BeepOnError"), &m_beepOnError);
    m_settings.AddBooleanValueToOperateOn(CYString(u"HighLightErrors"), &m_highLightErrors);
    m_settings.AddBooleanValueToOperateOn(CYString(u"UseOutputDebugString"), &m_useOutputDebugString);
    m_settings.AddBooleanValueToOperateOn(CYString(u"UseLogFile"), &m_useLogFile);
    m_settings.AddStringValueToOperateOn(CYString(u"LogFileName"), &m_logFileName);
    m_settings.AddBooleanValueToOperateOn(CYString(u"UseMessageBox"), &m_useMessageBox);
    m_settings.AddBooleanValueToOperateOn(CYString(u"UseYDebugPad"), &m_useYDebugPad);
    m_settings.AddBooleanValueToOperateOn(CYString(u"AllCategoriesRequired"), &m_allCategoriesRequired);
    // The two category lists are registered as text. The mask that the filter uses is not a
    // registry value itself but is derived from them in GetLatestConfigurationInformation.
    m_settings.AddStringValueToOperateOn(CYString(u"IncludedMsgCategories"), &m_includedMsgCategories);
    m_settings.AddStringValueToOperateOn(CYString(u"ExcludedMsgCategories"), &m_excludedMsgCategories);
    m_settings.AddBooleanValueToOperateOn(CYString(u"ShowContext"), &m_showContext);
    m_settings.AddBooleanValueToOperateOn(CYString(u"ShowComputerName"), &m_showComputerName);
    m_settings.AddBooleanValueToOperateOn(CYString(u"CapValEnableValidation"), &m_capValEnableValidation);
    m_settings.AddBooleanValueToOperateOn(CYString(u"CapValShowMessageBox"), &m_capValShowMessageBox);
    m_settings.AddBooleanValueToOperateOn(CYString(u"CapValIncludeReportInMessageBox"), &m_capValIncludeReportInMessageBox);
    m_settings.AddBooleanValueToOperateOn(CYString(u"CapValPrinterInLogFileName"), &m_capValPrinterInLogFileName);
    m_settings.AddBooleanValueToOperateOn(CYString(u"CapValAllowLogFileOverwrite"), &m_capValAllowLogFileOverwrite);
    m_settings.AddBooleanValueToOperateOn(CYString(u"CapValWriteReportToLogFile"), &m_capValWriteReportToLogFile);
    m_settings.AddStringValueToOperateOn(CYString(u"CapValReportLogFileName"), &m_capValReportLogFileName);
    m_settings.AddBooleanValueToOperateOn(CYString(u"CapValDefWriteReportToLogFile"), &m_capValDefWriteReportToLogFile);
    m_settings.AddStringValueToOperateOn(CYString(u"CapValDefReportLogFileName"), &m_capValDefReportLogFileName);
        // Has to come after the registrations, because it works on the list they build, and before
        // the first read. Without a write key the step is skipped and the read still takes place.
        if (m_writeKey) m_settings.EnsureAllValuesExist(*m_writeKey);
        GetLatestConfigurationInformation();
    } catch (const std::exception& e) {
        OrvelUtilities::debugDisplayExceptionMessage(nullptr, &e, "DebugMessageConfiguration::DebugMessageConfiguration",
                                                     "");
    } catch (...) {
        OrvelUtilities::debugDisplayExceptionMessage(nullptr, nullptr,
                                                     "DebugMessageConfiguration::DebugMessageConfiguration", "");
    }
    // Set after a failed setup as well, so the flag says that the object was constructed and not
    // that its settings were loaded.
    m_initialized = 1;
}

DebugMessageConfiguration::~DebugMessageConfiguration() { m_initialized = 0; }

// Exclusion wins over inclusion: with "all" included and "thread" excluded, the mask has each bit
// but 38. An included list without a known name allows no category. The mask is derived again even
// when there is no read key, then from the texts already in memory.
void DebugMessageConfiguration::GetLatestConfigurationInformation() {
    if (m_readKey) m_settings.ReadAllFromRegistry(*m_readKey);
    m_allowedCategories =
        ParseCategoryString(m_includedMsgCategories) & ~ParseCategoryString(m_excludedMsgCategories);
}

// Does nothing, and reports nothing, when the write key could not be opened. Lists changed in
// memory should be saved before GetLatestConfigurationInformation is called, since that method
// reads the registry before it derives the mask.
void DebugMessageConfiguration::SaveConfigurationInformation() {
    if (m_writeKey) m_settings.WriteAllToRegistry(*m_writeKey);
}

// Combines the masks of the comma-separated names with OR: "errors,tracemsg" gives 0x1 | 0x4 =
// 0x5. A name that is not in the table contributes 0 and is passed over without a message.
DebugMessageCategories DebugMessageConfiguration::ParseCategoryString(const CYString& text) {
    uint64_t mask = 0;
    for (const CYString& name : OrvelUtilities::parseCharacterSeparatedStrings(text, u',', false, true)) {
        mask |= DebugMessageCategoryHelper::GetCategoryFromString(name);
    }
    return DebugMessageCategories(mask);
}
