// CSTIScanner, the still-image client of one device of the family, in the build of the
// program that includes it: STICLIENT_BUILD is STICLIENT_TWAINSRC, STICLIENT_DEVPANEL or
// STICLIENT_SCANWATCH before this header, and each build's class lives in the namespace of
// its program, so the three can share one process (a test's). Every exchange with the
// device is lock, escape, unlock (Exchange).
#include <string>

#include "clientfns.h"

#define STICLIENT_TWAINSRC 1
#define STICLIENT_DEVPANEL 2
#define STICLIENT_SCANWATCH 3

#if !defined(STICLIENT_BUILD)
#error "define STICLIENT_BUILD before stiscanner.h"
#endif

#if STICLIENT_BUILD == STICLIENT_TWAINSRC && !defined(STISCANNER_H_TWAINSRC)
#define STISCANNER_H_TWAINSRC
#define STISCANNER_BODY
#define STISCANNER_NS twainsrc
#elif STICLIENT_BUILD == STICLIENT_DEVPANEL && !defined(STISCANNER_H_DEVPANEL)
#define STISCANNER_H_DEVPANEL
#define STISCANNER_BODY
#define STISCANNER_NS devpanel
#elif STICLIENT_BUILD == STICLIENT_SCANWATCH && !defined(STISCANNER_H_SCANWATCH)
#define STISCANNER_H_SCANWATCH
#define STISCANNER_BODY
#define STISCANNER_NS scanwatch
#endif

#ifndef STICLIENT_RECORDS
#define STICLIENT_RECORDS
namespace sticlient {

// One template property: its value, and the valid values of the plug-in's record (valid
// while the cached default TicketInfo is).
struct ORV_PROP_VALUE {
    intptr_t value;
    int32_t* list;
    intptr_t count;
};
// devpanel's template: data type, format, resolution, original type, original size, plex.
struct ORV_TEMPLATE {
    ORV_PROP_VALUE props[6];
    WCHAR name[260];
    WCHAR pin[260];  // the property pages' PIN text; the client neither reads nor writes it
};
struct ORV_DEV_PROPS {
    intptr_t delete_templates;
    intptr_t domain_user;
    WCHAR host[260];
    WCHAR user_key[260];
};

// The lock time-outs of the builds.
constexpr DWORD twainsrc_lock_ms = 4000, devpanel_lock_ms = 2000, scanwatch_lock_ms = 20000;

}  // namespace sticlient
#endif

#ifdef STISCANNER_BODY
#undef STISCANNER_BODY

namespace sticlient::STISCANNER_NS {

class CSTIScanner {
public:
#if STICLIENT_BUILD == STICLIENT_SCANWATCH
    // log: the background program's log file (backslash path); end_session: what the sweep
    // sends the program's window at its end (WM_ENDSESSION, wParam 1, the parameter).
    CSTIScanner(const WCHAR* log, void (*end_session)(WPARAM, LPARAM));
#else
    // The one object of the process: made when create is set and none exists, else the
    // current one or null.
    static CSTIScanner* Instance(bool create);
    CSTIScanner();
#endif
    ~CSTIScanner();
    CSTIScanner(const CSTIScanner&) = delete;
    CSTIScanner& operator=(const CSTIScanner&) = delete;

    // Lock with the build's time-out, one escape (the sub-code in the returned-size word),
    // unlock even when the escape failed: the escape's failure, replaced by the unlock's,
    // else S_OK. *returned (optional) gets the returned size; *escape_result (optional) the
    // escape's own code.
    HRESULT Exchange(DWORD code, void* in, DWORD in_size, void* out, DWORD out_size, DWORD sub = 0,
                     DWORD* returned = nullptr, HRESULT* escape_result = nullptr);
    // The device object (null while none is open), for the program's own exchanges.
    IStiDevice* device() const { return device_; }
    IStiDevice** device_slot() { return &device_; }
    const WCHAR* sid() const { return sid_; }

#if STICLIENT_BUILD == STICLIENT_TWAINSRC
    HRESULT InitializeSTI();
    HRESULT SelectDevice();
    // In: *count the most names wanted; out: the names found (names[i] holds name_chars
    // units each) and their count.
    HRESULT EnumerateSupportedDevices(DWORD* count, WCHAR** names);
    HRESULT SelectDeviceByName(const WCHAR* name);
    HRESULT CreateDevice();
    HRESULT CreateUser();
    HRESULT DeleteUser();
    HRESULT GetItemList(uint32_t* count);
    HRESULT GetItemThumbnail(uint32_t index, HBITMAP* thumbnail, WCHAR* time_text);
    HRESULT DeleteImages(uint32_t index);
    HRESULT FreeItemList();
    BOOL IsFileItem(uint32_t index) const;
    HRESULT GetEndedJobItem(WCHAR* name);
    HRESULT SubscribeEvent();
    HRESULT UnSubscribeEvent();
    HRESULT GetLastEventData(DWORD type, WCHAR** data);
    HANDLE GetEventHandle(DWORD type) const;
    HRESULT GetDefaultTemplate();
    HRESULT SetTemplate();
    HRESULT FreeTicketInfo();
    HRESULT FreeDeviceInfo();
    HRESULT GetDeviceInfo();
    BOOL HasDomainUserSupport() const { return domain_support_; }
    HRESULT GetUserProperties();
    HRESULT SetUserProperties(const WCHAR* pin);
    HRESULT PushUserPin();
    HRESULT GetCurrentUserSid();
    int GetDeleteImageOnScan();
    HRESULT GetTemplateValueName(WCHAR* out) const;
    HRESULT GetUserTemplateName(WCHAR* out);
    int GetFamilyIndex() const { return family_; }
    HRESULT ReleaseSTI();

    const StoredItemList* item_list() const { return items_; }
    TicketInfo* default_ticket() const { return ticket_; }
    UserProperties* user_properties() const { return user_; }
    const STI_DEVICE_INFORMATIONW* chosen() const { return info_; }
#elif STICLIENT_BUILD == STICLIENT_DEVPANEL
    HRESULT InitializeSTI(const STI_DEVICE_INFORMATIONW* host_info);
    BOOL IsSTIInitialized() const { return sti_ != nullptr; }
    HRESULT GetDevice();
    HRESULT GetCurrentUserAndDomain();
    HRESULT CreateUser();
    HRESULT GetDefaultTemplate();
    HRESULT GetDefaultTemplate(ORV_TEMPLATE* t);
    HRESULT GetPropValueList(uint32_t id, ORV_PROP_VALUE* value);
    HRESULT SaveTicketProperty(TicketInfo* ticket, uint32_t id, int32_t value);
    HRESULT SaveTicketInfo(ORV_TEMPLATE t);
    HRESULT SetTemplate(ORV_TEMPLATE t);
    HRESULT DeleteTemplate(const WCHAR* name);
    HRESULT FreeTicketInfo();
    HRESULT FreeDeviceInfo();
    HRESULT GetDeviceInfo();
    HRESULT SetDeviceProperties();
    HRESULT GetDeviceProps(ORV_DEV_PROPS* props);
    BOOL DomainSupportBehvr() const;
    HRESULT GetUserRegKeyPath(WCHAR* buffer) const;
    HRESULT SaveDeviceProperty(DeviceInfo* info, uint32_t id, int32_t value, const WCHAR* text);
    HRESULT SaveDeviceInfo(ORV_DEV_PROPS props);
    HRESULT SetDeviceInfo(ORV_DEV_PROPS props);
    HRESULT ReleaseSTI();

    TicketInfo* default_ticket() const { return ticket_; }
    DeviceInfo* device_info() const { return device_info_; }
    const WCHAR* host_name() const { return host_; }
#else
    HRESULT InitializeSTI();
    HRESULT CreateDevice(DWORD index);
    // The log-off sweep: every Copperline/Pro device drops the user's templates.
    void DeleteAllTemplates(LPARAM parameter);
    BOOL DeleteAllTemplate();
    BOOL DeleteWiaTemplate(DWORD index);
    HRESULT CreateWiaDeviceManager();
    HRESULT CreateWiaDevice(DWORD index);
    HRESULT ReleaseDevice();
    HRESULT ReleaseSTI();
#endif

private:
    void Log(const char* format, ...) __attribute__((format(printf, 2, 3)));
    DWORD lock_ms() const;
    // The current thread's user into the SID string, name and domain.
    HRESULT TakeCurrentUser();
    // Sends the SID string with its length (terminator included) in bytes.
    HRESULT SendSid(DWORD code, void* out = nullptr, DWORD out_size = 0);

    IStillImage* sti_ = nullptr;
    IStiDevice* device_ = nullptr;
    WCHAR* sid_ = nullptr;  // LocalFree
    WCHAR name_[name_chars] = {}, domain_[name_chars] = {};
#if STICLIENT_BUILD == STICLIENT_TWAINSRC
    STI_DEVICE_INFORMATIONW* info_ = nullptr;  // LocalFree
    STI_DEVICE_INFORMATIONW* list_ = nullptr;  // the kept device list, LocalFree
    DWORD list_count_ = 0;
    WCHAR* launch_name_ = nullptr;  // GlobalFree
    DeviceInfo* device_info_ = nullptr;
    TicketInfo* ticket_ = nullptr;
    UserProperties* user_ = nullptr;
    StoredItemList* items_ = nullptr;  // GlobalFree; its contents go back by escape
    HANDLE events_[3] = {};            // JOB ENDED, ITEM DELETED, ITEM ADDED
    intptr_t subscriptions_[3] = {-1, -1, -1};
    WCHAR* last_event_ = nullptr;  // GlobalFree
    HKEY user_key_ = nullptr;
    int family_ = -1;
    BOOL domain_support_ = 0;
#elif STICLIENT_BUILD == STICLIENT_DEVPANEL
    const STI_DEVICE_INFORMATIONW* info_ = nullptr;  // the host's
    DeviceInfo* device_info_ = nullptr;
    TicketInfo* ticket_ = nullptr;
    WCHAR host_[name_chars] = {};
    intptr_t delete_templates_ = 0, domain_user_support_ = 0;
#else
    STI_DEVICE_INFORMATIONW* list_ = nullptr;  // LocalFree
    DWORD list_count_ = 0;
    std::u16string log_;
    void (*end_session_)(WPARAM, LPARAM) = nullptr;
    IWiaDevMgr* wia_manager_ = nullptr;  // during the WIA template drop only
    IWiaItem* wia_root_ = nullptr;
#endif
};

}  // namespace sticlient::STISCANNER_NS

#undef STISCANNER_NS
#endif
