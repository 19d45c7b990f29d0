// The text and resource loaders. User-visible texts come by numeric id from the outside
// text-resource library "dvtxt01.dll" (or "dvftxt01.dll"), which is loaded only from the
// program's own folder, by its full path: never through a library search or the current
// folder. ResourceLoader wraps one module; TextResourceLoader is the process-wide front of
// the one text library; ProductStringLoader turns data-model values and features into
// texts. Missing libraries, ids and resources never throw: false, empty texts, E_FAIL.
#ifndef RESOURCELOADER_H
#define RESOURCELOADER_H

#include <cstdint>
#include <map>
#include <memory>

#include "bytebuffer.h"
#include "cystring.h"

// The numbers of the data model's values and features (the ids the texts are chosen by).
namespace DataModelIds {
enum tagValueEnum : int32_t {};
enum tagFeatureEnum : int32_t {};
}  // namespace DataModelIds

class SCANPURGE_UTIL_API ResourceLoader {
public:
    ResourceLoader();
    // Uses an existing module without owning it.
    explicit ResourceLoader(HMODULE module);
    ~ResourceLoader();
    ResourceLoader(const ResourceLoader&) = delete;
    ResourceLoader& operator=(const ResourceLoader&) = delete;

    // False when a module is held already (kept) or the library does not load.
    bool LoadDll(const CYString& path);
    // The text-resource library that the printer's driver installs (PrintDriver's kind 1);
    // false when a module is held already (kept) or it does not load.
    bool LoadTextResDll(HANDLE printer);
    void Unload();
    HMODULE GetModule() const { return m_hModule; }

    // Empty for an id the module lacks.
    CYString LoadStringW(unsigned int id) const;
    // Into buffer (sizeInBytes bytes), cut to fit and always terminated: 0, E_INVALIDARG
    // for a buffer under 2 bytes, 0x8007007A when the text was cut.
    HRESULT LoadStringW(unsigned int id, WCHAR* buffer, unsigned long sizeInBytes) const;
    // The resource's bytes into out: 0, or E_FAIL when it is not there. The flag has no
    // effect.
    HRESULT LoadCustomResource(const WCHAR* name, const WCHAR* type, ByteBuffer& out, bool flag) const;
    HRESULT LoadCustomResource(unsigned int id, const WCHAR* type, ByteBuffer& out, bool flag) const;
    // Writes the resource to path (SimpleFile, whose failures throw as its exceptions): 0,
    // or E_FAIL when there is no such resource.
    HRESULT UnpackCustomResourceToFile(unsigned int id, const CYString& type, const CYString& path, bool flag) const;

private:
    HMODULE m_hModule;
    bool m_bOwned;
};

class SCANPURGE_UTIL_API TextResourceLoader {
public:
    // The text library from the program's own folder: "dvtxt01.dll", else "dvftxt01.dll".
    // True at once when a loader exists and reload is false; else a new loader replaces the
    // old one (freeing its library) and stays even when nothing loaded.
    static bool Initialize(bool reload);
    static bool Initialize(const CYString& path, bool reload);
    // The same with the text library of the printer's driver.
    static bool Initialize(HANDLE printer, bool reload);
    static CYString LoadStringW(unsigned int id);
    static CYString LoadStringFromResourceIdString(const CYString& idText);
    // -1 without a loader; else as ResourceLoader's buffer form.
    static HRESULT LoadStringW(unsigned int id, WCHAR* buffer, unsigned long sizeInBytes);
    static HMODULE GetInstance();

private:
    static bool Replace(const CYString* path, HANDLE printer, bool reload);
    static std::unique_ptr<ResourceLoader> m_apResourceLoader;
};

class SCANPURGE_UTIL_API ProductStringLoader {
public:
    explicit ProductStringLoader(DataModelIds::tagValueEnum product);
    ProductStringLoader(DataModelIds::tagValueEnum product, const CYString& productName);

    // The id after the product's remapping, then TextResourceLoader's text.
    CYString LoadStringW(unsigned int id) const;
    CYString GetStringForFeature(DataModelIds::tagFeatureEnum feature) const;
    // The override when one is set; else the text the value table names; empty for a
    // value not in it.
    CYString GetStringForValue(DataModelIds::tagValueEnum value) const;
    // The first override set for a value wins.
    void SetStringForValue(DataModelIds::tagValueEnum value, const CYString& text);

private:
    DataModelIds::tagValueEnum m_eProduct;
    CYString m_productName;
    std::map<DataModelIds::tagValueEnum, CYString> m_overrides;
};

#endif
