// Family resource libraries and help files.
#include "famres.h"

namespace sticlient {

const char16_t* FamilyLibraryName(ClientProgram program, int family) {
    switch (program) {
    case ClientProgram::Twainsrc:
        return family == 1 ? u"twainresa.dll" : family == 2 ? u"twainresb.dll" : u"twainres.dll";
    case ClientProgram::Devpanel:
        return family == 2 ? u"panelresa.dll" : family == 4 ? u"panelresb.dll" : u"panelres.dll";
    case ClientProgram::Briskscanui:
        return u"briskscanres.dll";
    }
    return nullptr;
}

const char16_t* FamilyHelpFileName(ClientProgram program, int family) {
    switch (program) {
    case ClientProgram::Twainsrc:
        return family == 1 ? u"twainhelpa.chm" : family == 2 ? u"twainhelpb.chm" : u"twainhelpc.chm";
    case ClientProgram::Devpanel:
        return family == 2 ? u"twainhelpa.chm" : family == 4 ? u"twainhelpb.chm" : u"twainhelp.chm";
    case ClientProgram::Briskscanui:
        return u"briskscanhelp.chm";
    }
    return nullptr;
}

FamilyResources::~FamilyResources() {
    if (library_ != nullptr) FreeLibrary(library_);
}

bool FamilyResources::Load(int family, const WCHAR* folder) {
    if (library_ != nullptr) FreeLibrary(library_);
    library_ = nullptr;
    const char16_t* name = FamilyLibraryName(program_, family);
    if (name == nullptr || folder == nullptr || folder[0] == 0) return false;
    std::u16string path = folder;
    if (path.back() != u'\\') path += u'\\';
    library_ = LoadLibraryW((path + name).c_str());
    return library_ != nullptr;
}

bool FamilyResources::FromOwnModule(UINT id) const {
    switch (program_) {
    case ClientProgram::Devpanel: return id == 26 || id == 83;
    case ClientProgram::Briskscanui: return id == 103 || id == 104;
    default: return false;
    }
}

int FamilyResources::LoadString(UINT id, WCHAR* buffer, int cap) const {
    if (buffer == nullptr || cap <= 0) return 0;
    buffer[0] = 0;
    if (library_ != nullptr && !FromOwnModule(id)) {
        const int n = LoadStringW(library_, id, buffer, cap);
        if (n > 0) return n;
    }
    for (const BP_STRING_ENTRY* e = own_; e != nullptr && e->id != 0; ++e)
        if (e->id == id && e->text != nullptr) {
            BpWcsCopy(buffer, size_t(cap), e->text);
            return int(BpWcsLen(buffer));
        }
    return 0;
}

bool FamilyResources::ShowHelp(int family, uint32_t context, const WCHAR* folder) {
    const char16_t* name = FamilyHelpFileName(program_, family);
    if (name == nullptr) return false;
    std::u16string path;
    if (program_ == ClientProgram::Briskscanui) {
        if (folder == nullptr) return false;
        path = folder;
    } else {
        WCHAR windows[MAX_PATH];
        const DWORD n = GetWindowsDirectoryW(windows, MAX_PATH);
        if (n == 0 || n >= MAX_PATH) return false;
        path = std::u16string(windows) + u"\\system32";
    }
    if (!path.empty() && path.back() != u'\\') path += u'\\';
    help_calls_.push_back(HelpCall{path + name, HH_HELP_CONTEXT, context});
    return true;
}

}  // namespace sticlient
