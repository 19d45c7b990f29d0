// CTemplateMngr, the control panel's per-user copy of a user's scan templates: one subkey
// of the device's per-user key a template, named after it, holding the six numbers of the
// template's current values (never the valid-value lists), so the template page can show
// them without asking the device.
#ifndef DEVPANEL_TEMPLATESTORE_H
#define DEVPANEL_TEMPLATESTORE_H

#define STICLIENT_BUILD STICLIENT_DEVPANEL
#include "stiscanner.h"

namespace devpanel {

using sticlient::ORV_TEMPLATE;

class CTemplateMngr {
public:
    // The one store of the process, made on first request; Destroy deletes it.
    static CTemplateMngr* Instance();
    static void Destroy();
    CTemplateMngr() = default;
    ~CTemplateMngr() = default;
    CTemplateMngr(const CTemplateMngr&) = delete;
    CTemplateMngr& operator=(const CTemplateMngr&) = delete;

    // Opens (creating when missing) HKEY_CURRENT_USER\path with full access. Without a
    // path or when it cannot be opened the store has no key. Each operation then opens the
    // key afresh from the user's hive: a key held across operations would keep the hive as
    // it was read and, at its next write, save it over what the panel wrote in between.
    void OpenUserKey(const WCHAR* path);
    bool HasKey() const { return !path_.empty(); }
    // 1 when a subkey named exactly name (case counts, although the registry ignores it)
    // was read into entries 0, 1, 2, 4 and 5 and the name of *t; entry 3 is left alone.
    int GetTemplate(const WCHAR* name, ORV_TEMPLATE* t);
    // 1 when the subkey was opened or made and all six values written (a failing write
    // makes it 0, the rest are still written); 0 without a key.
    int SetTemplate(const WCHAR* name, ORV_TEMPLATE t);
    // 1 when the template was deleted or is not stored; 0 without a key or when the
    // deletion fails.
    int DeleteTemplate(const WCHAR* name);
    // A REG_DWORD of key, 0 when it cannot be read.
    static DWORD GetPropValue(HKEY key, const WCHAR* value);
    // Writes a REG_DWORD: the registry's code.
    static LONG SetPropValue(HKEY key, const WCHAR* value, DWORD number);

private:
    // Index of the first subkey named exactly name: -1 when none, -2 when the key cannot
    // be walked.
    long find_exact(HKEY key, const WCHAR* name) const;
    // The per-user key opened afresh, or null.
    HKEY fresh_key() const;

    std::u16string path_;
};

// The store's registry value names, in the order they are written.
extern const char16_t* const template_value_names[6];

}  // namespace devpanel

#endif
