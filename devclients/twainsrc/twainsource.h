// TwainSource, the data source's one record a process: identities, the TWAIN state, the
// condition codes, the triplet being handled and the capability values, with the entry's
// dispatch (dsentry.cpp) and the capability negotiation (caps.cpp).
#ifndef TWAINSRC_TWAINSOURCE_H
#define TWAINSRC_TWAINSOURCE_H

#include <memory>
#include <string>

#include "capcontainer.h"
#include "dialogs.h"
#include "famres.h"
#include "itemxfer.h"
#include "twain.h"

namespace twainsrc {

struct Transferred;

// The capability values (current and default are values, not indexes).
struct CapValues {
    TW_UINT16 xfer_mech = TWSX_NATIVE, xfer_mech_default = TWSX_NATIVE;
    TW_UINT16 pixel_type = TWPT_BW, pixel_type_default = TWPT_BW;
    TW_UINT16 bit_depth = 24, bit_depth_default = 24;
    TW_UINT16 file_format = TWFF_BMP, file_format_default = TWFF_BMP;
    TW_INT32 x_resolution = 600, x_resolution_default = 600;
    TW_INT32 y_resolution = 600, y_resolution_default = 600;
    TW_UINT16 paper_size = TWSS_USLETTER, paper_size_default = TWSS_USLETTER;
    TW_UINT16 orientation = TWOR_ROT0, orientation_default = TWOR_ROT0;
    TW_UINT16 units = TWUN_INCHES;
    TW_BOOL indicators = 0;
    TW_UINT16 duplex = TWDX_NONE;
    TW_BOOL duplex_enabled = 0;
};

// The allowed lists, in answer order.
extern const TW_UINT16 allowed_xfer_mech[4], allowed_pixel_type[3], allowed_bit_depth[3], allowed_file_format[4],
    allowed_paper_size[9], allowed_orientation[2], allowed_units[2];
// Resolutions as FIX32 whole parts: 72 and 150 are the device's codes 6 and 5, which a
// default template may hold.
extern const TW_INT32 allowed_resolution[7];
extern const TW_UINT16 supported_caps[22];

class TwainSource {
public:
    TwainSource();
    virtual ~TwainSource();
    TwainSource(const TwainSource&) = delete;
    TwainSource& operator=(const TwainSource&) = delete;

    TW_UINT16 Entry(pTW_IDENTITY origin, TW_UINT32 dg, TW_UINT16 dat, TW_UINT16 msg, TW_MEMREF data);

    int state() const { return state_; }
    const TW_IDENTITY& identity() const { return identity_; }
    const TW_IDENTITY& application() const { return application_; }
    const CapValues& caps() const { return caps_; }
    bool template_changed() const { return template_changed_; }
    bool multi_select() const { return multi_select_; }
    bool app_flag() const { return app_flag_; }
    TW_INT16 xfer_count() const { return xfer_count_; }
    ItemTransfers* transfers() const { return transfers_.get(); }
    const sticlient::FamilyResources& resources() const { return resources_; }
    bool no_ui() const { return no_ui_; }
    // Opens the family's help file at context (recorded by the resources); false without one.
    bool ShowHelp(int family, uint32_t context) { return resources_.ShowHelp(family, context); }

    // The calls back into the manager: TWAIN_32.DLL of the Windows folder, its DSM_Entry.
    HRESULT SignalXferReady();
    HRESULT RequestCloseDs();
    // A triplet that could not be handled: TWRC_FAILURE with the code for DAT_STATUS.
    TW_UINT16 Failed(TW_UINT16 code) { return fail(code); }
    // Publishes the current values as the user's template.
    TW_UINT16 SaveTemplateFromCaps();

private:
    TW_UINT16 fail(TW_UINT16 code) {
        condition_ = code;
        return TWRC_FAILURE;
    }
    TW_UINT16 process_event(TW_EVENT* event);
    TW_UINT16 identity_triplet(const TW_IDENTITY* origin, TW_UINT16 msg, TW_MEMREF data);
    TW_UINT16 user_interface(TW_UINT16 msg, TW_MEMREF data);
    TW_UINT16 pending_xfers(TW_UINT16 msg, TW_MEMREF data);
    TW_UINT16 xfer_group(TW_UINT16 msg, TW_MEMREF data);
    // The transfers (transfers.cpp).
    TW_UINT16 setup_mem_xfer(TW_UINT16 msg, TW_MEMREF data);
    TW_UINT16 setup_file_xfer(TW_UINT16 msg, TW_MEMREF data, bool second);
    TW_UINT16 image_info(TW_UINT16 msg, TW_MEMREF data);
    TW_UINT16 image_layout(TW_UINT16 msg, TW_MEMREF data);
    TW_UINT16 native_xfer(TW_UINT16 msg, TW_MEMREF data);
    TW_UINT16 memory_xfer(TW_UINT16 msg, TW_MEMREF data);
    TW_UINT16 file_xfer(TW_UINT16 msg, TW_MEMREF data);
    // One TransferItem call with the source's current values.
    void transfer_item(int mechanism, Transferred& out);
    // The source library's folder and "TWAIN.tmp"; false when it cannot be formed.
    static bool default_file_name(std::u16string* out);
    TW_UINT16 capability(TW_UINT16 msg, TW_MEMREF data);
    // A one-value answer, or condition code 2 when its block cannot be had.
    TW_UINT16 answer_one(TW_CAPABILITY* cap, TW_UINT16 type, TW_UINT32 value);
    TW_UINT16 cap_get(TW_CAPABILITY* cap);
    TW_UINT16 cap_query_support(TW_CAPABILITY* cap);
    TW_UINT16 cap_get_current(TW_CAPABILITY* cap, bool current);
    TW_UINT16 cap_set(TW_CAPABILITY* cap);
    TW_UINT16 cap_reset(TW_CAPABILITY* cap);
    TW_UINT16 set_listed(TW_CAPABILITY* cap, TW_UINT16* value, const TW_UINT16* list, size_t count, bool enumeration);
    TW_UINT16 set_resolution(TW_CAPABILITY* cap, TW_INT32* value);
    TW_UINT16 open_source();
    void close_source();
    TW_UINT16 enable_without_ui();
    void load_family_resources();
    HRESULT call_manager(TW_UINT16 msg);

    TW_IDENTITY identity_{};
    TW_IDENTITY application_{};
    TW_UINT16 last_status_ = TWCC_SUCCESS, condition_ = TWCC_SUCCESS;
    int state_ = 3;
    bool no_ui_ = false, template_changed_ = false, app_flag_ = false, multi_select_ = true;
    TW_INT16 xfer_count_ = -1;
    bool xfer_failed_ = false;
    uint64_t rows_done_ = 0;          // rows of the current image given by memory transfers
    std::u16string current_file_;     // empty: none
    CapValues caps_;
    CCapContainer containers_;
    std::unique_ptr<ItemTransfers> transfers_;
    sticlient::FamilyResources resources_;
};

// The process's source (null before attach and after detach).
TwainSource* Source();
// The entry's body: DS_Entry's answer, nothing thrown.
TW_UINT16 Dispatch(pTW_IDENTITY origin, TW_UINT32 dg, TW_UINT16 dat, TW_UINT16 msg, TW_MEMREF data) noexcept;
// Library attach and detach; Attach makes a new record (after a Detach, as a new load).
bool Attach();
void Detach();

}  // namespace twainsrc

#endif
