// The driver family of the control panel: the one interface the property pages use to
// reach a device (COrvDriver), over the still-image client for a TWAIN device
// (COrvTwainDriver) or over the private properties of a WIA device's root item
// (COrvWiaDriver), and the process's one driver that CreateDriverObj hands out.
#ifndef DEVPANEL_DRIVER_H
#define DEVPANEL_DRIVER_H

#include "templatestore.h"

namespace devpanel {

using sticlient::ORV_DEV_PROPS;
using sticlient::ORV_PROP_VALUE;

class COrvDriver {
public:
    virtual ~COrvDriver() = default;
    // S_OK; 1 when this driver has the still-image service open already; a failure.
    virtual HRESULT InitDriver(const STI_DEVICE_INFORMATIONW* info) = 0;
    virtual HRESULT ReleaseInterfaces() = 0;
    virtual HRESULT GetDeviceProps(ORV_DEV_PROPS* out) = 0;
    // The device's default template; its valid-value lists stay the driver's (valid until
    // the next read or the driver's release).
    virtual HRESULT GetDefaultTemplate(ORV_TEMPLATE* out) = 0;
    virtual HRESULT SetTemplate(ORV_TEMPLATE t) = 0;
    virtual HRESULT DeleteTemplate(const WCHAR* name) = 0;
    virtual HRESULT SetResourceInstance(HMODULE instance) = 0;
    virtual HRESULT SetDeviceHostName(ORV_DEV_PROPS props) = 0;
    virtual HRESULT InitNewDevice() = 0;
};

// 0 a TWAIN driver, 1 the WIA driver of the current WIA object. The process's driver when
// it has one, whatever the type; else the new one, which becomes the process's (null for
// another type or type 1 without a current WIA object, the slot left empty).
COrvDriver* CreateDriverObj(int DriverType);
// The process's driver, or null.
COrvDriver* CurrentDriver();
// Empties the slot; a TWAIN driver is destroyed, the WIA driver stays with its owner.
void DropDriver();

class COrvTwainDriver final : public COrvDriver {
public:
    ~COrvTwainDriver() override;
    HRESULT InitDriver(const STI_DEVICE_INFORMATIONW* info) override;
    HRESULT ReleaseInterfaces() override;
    HRESULT GetDeviceProps(ORV_DEV_PROPS* out) override;
    HRESULT GetDefaultTemplate(ORV_TEMPLATE* out) override;
    HRESULT SetTemplate(ORV_TEMPLATE t) override;
    HRESULT DeleteTemplate(const WCHAR* name) override;
    HRESULT SetResourceInstance(HMODULE) override { return S_OK; }
    HRESULT SetDeviceHostName(ORV_DEV_PROPS props) override;
    HRESULT InitNewDevice() override;
};

// One private property of the WIA lists: identifier, type (VT_I4, VT_BSTR or
// VT_VECTOR | VT_I4) and value.
struct WiaPropertyEntry {
    uint32_t id;
    uint16_t vt;
    int32_t number;
    WCHAR text[256];
    int32_t* elements;
    uint32_t count;
};
constexpr size_t wia_text_chars = 255;

// The module-wide lists: device settings (4), template (15), deletion (1).
extern WiaPropertyEntry wia_device_list[4];
extern WiaPropertyEntry wia_template_list[15];
extern WiaPropertyEntry wia_delete_list[1];

class COrvWiaDriver : public COrvDriver {
public:
    COrvWiaDriver();
    ~COrvWiaDriver() override;
    COrvWiaDriver(const COrvWiaDriver&) = delete;
    COrvWiaDriver& operator=(const COrvWiaDriver&) = delete;

    // The device's root item the driver works on (a reference is taken; null forgets it).
    void SetRootItem(IWiaItem* root);
    IWiaItem* root_item() const { return root_; }
    HMODULE resource_instance() const { return instance_; }

    HRESULT InitDriver(const STI_DEVICE_INFORMATIONW*) override { return E_NOTIMPL; }
    HRESULT ReleaseInterfaces() override;
    HRESULT GetDeviceProps(ORV_DEV_PROPS* out) override;
    HRESULT GetDefaultTemplate(ORV_TEMPLATE* out) override;
    HRESULT SetTemplate(ORV_TEMPLATE t) override;
    HRESULT DeleteTemplate(const WCHAR* name) override;
    HRESULT SetResourceInstance(HMODULE instance) override;
    // SetDeviceProps: host name and domain-user flag; the per-user key path goes back as
    // last read.
    HRESULT SetDeviceHostName(ORV_DEV_PROPS props) override;
    HRESULT InitNewDevice() override { return S_OK; }
    HRESULT GetCurrentUserAndDomain();

    // Reads or writes count entries of list through storage.
    static HRESULT GetSetProperties(IWiaPropertyStorage* storage, WiaPropertyEntry* list, uint32_t count, bool write);
    // Writes count entries of list between the opening and closing escapes.
    HRESULT WriteFramed(WiaPropertyEntry* list, uint32_t count);

private:
    HRESULT storage(IWiaPropertyStorage** out) const;
    HRESULT read_list(WiaPropertyEntry* list, uint32_t count);

    WCHAR account_[260] = {}, domain_[260] = {};
    WCHAR* sid_ = nullptr;  // LocalFree
    IWiaItem* root_ = nullptr;
    HMODULE instance_ = nullptr;
    bool com_ = false;
};

// The WIA object whose driver CreateDriverObj(1) takes (the WIA extension object sets and
// clears it); null when there is none.
void SetCurrentWiaDriver(COrvWiaDriver* driver);
COrvWiaDriver* CurrentWiaDriver();

}  // namespace devpanel

#endif
