// The data source's entry: DS_Entry, the source's record and its TWAIN states, the
// identity, opening and closing, enabling and disabling, the transfer group and the calls
// back into the manager. Capabilities are in caps.cpp.
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "globalmem.h"
#include "twainsource.h"

static_assert(sizeof(TW_IDENTITY) == 156, "TW_IDENTITY is 156 bytes");
static_assert(sizeof(TW_IMAGEINFO) == 42, "TW_IMAGEINFO is 42 bytes");
static_assert(sizeof(TW_ONEVALUE) == 6, "TW_ONEVALUE is 6 bytes");
static_assert(offsetof(TW_ENUMERATION, ItemList) == TW_ENUMERATION_ITEMS, "enumeration items at 14");
static_assert(offsetof(TW_ARRAY, ItemList) == TW_ARRAY_ITEMS, "array items at 6");
static_assert(sizeof(TW_FIX32) == 4 && sizeof(TW_STATUS) == 4, "standard sizes");

namespace twainsrc {

namespace {

std::unique_ptr<TwainSource> source;


constexpr char16_t ui_title[] = u"Orvel Copperline";
// The source's own strings, which serve when no family library can be loaded.
const BP_STRING_ENTRY own_strings[] = {
    {1, u"Orvel Scan Utility"},
    {2, u"Retrieve"},
    {3, u"Delete"},
    {4, u"Cancel"},
    {5, u"Refresh"},
    {6, u"Help"},
    {7, u"About..."},
    {9, u"Searching for scanned images in the device"},
    {10, u"No image found in the folder"},
    {11, u"Color"},
    {12, u"Black & White"},
    {13, u"Are you sure you want to delete the selected image(s)?"},
    {14, u"About Orvel Scan Utility"},
    {15, u"Version "},
    {16, u"Copyright (C) Orvel Corporation. All rights reserved."},
    {17, u"This software is based in part on the work of the independent JPEG Group"},
    {18, u"Copyright (c) 1988-1997 Sam Leffler\r\nCopyright (c) 1991-1997 Silicon Graphics, Inc.\r\n\r\n"},
    {19, u"Permission to use, copy, modify, distribute, and sell this software and its documentation for any "
         u"purpose is hereby granted without fee, provided that (i) the above copyright notices and this "
         u"permission notice appear in all copies of the software and related documentation, and (ii) the names "
         u"of Sam Leffler and Silicon Graphics may not be used in any advertising or publicity relating to the "
         u"software without the specific, prior written permission of Sam Leffler and Silicon Graphics."},
    {20, u"OK"},
    {21, u"Confirm Image Delete"},
    {22, u"Filename: %s\r\nColorMode: %s\r\nResolution: %d dpi\r\nPages: %d  \r\nSize: %f  MB"},
    {23, u"Select Scanner"},
    {24, u"Transferring Selected Image to Application."},
    {25, u"Transferring Page %d of Total %d Page(s)"},
    {26, u"Grayscale"},
    {27, u"Orvel and Brisk Scan are trademarks of Orvel Corporation."},
    {0, nullptr}};
// The application whose product name sets the application flag, unless the installation
// names another.
constexpr char16_t default_vendor_text[] = u"Adobe";
constexpr int max_ends_a_signal = 32;

void copy_str32(char* dst, const char* src) {
    std::memset(dst, 0, sizeof(TW_STR32));
    std::strncpy(dst, src, sizeof(TW_STR32) - 1);
}

// The product name of an identity as wide text (ANSI, at most 33 bytes read).
std::u16string product_name(const TW_IDENTITY& id) {
    char ansi[sizeof(TW_STR32) + 1] = {};
    std::memcpy(ansi, id.ProductName, sizeof(TW_STR32));
    WCHAR wide[sizeof(TW_STR32) + 1] = {};
    const int n = MultiByteToWideChar(0, 0, ansi, -1, wide, int(sizeof(TW_STR32) + 1));
    return n > 0 ? std::u16string(wide) : std::u16string();
}

std::u16string vendor_text() {
    HKEY key = nullptr;
    std::u16string text = default_vendor_text;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Orvel\\Orvel_Scan_Utility", KEY_READ, &key) != ERROR_SUCCESS)
        return text;
    WCHAR value[256] = {};
    DWORD type = 0, bytes = sizeof value - sizeof(WCHAR);
    if (RegQueryValueExW(key, u"TwainVendorText", &type, reinterpret_cast<uint8_t*>(value), &bytes) == ERROR_SUCCESS &&
        type == REG_SZ)
        text = value;
    RegCloseKey(key);
    return text;
}

CSTIScanner* scanner(bool create) { return CSTIScanner::Instance(create); }

}  // namespace

TwainSource* Source() { return source.get(); }

bool Attach() {
    try {
        source = std::make_unique<TwainSource>();
        return true;
    } catch (...) {
        return false;
    }
}

void Detach() {
    source.reset();
    TwainUi::Destroy();
    TransferProgress::Destroy();
    delete CSTIScanner::Instance(false);
}

TwainSource::TwainSource() : resources_(sticlient::ClientProgram::Twainsrc, own_strings) {
    identity_.Version.MajorNum = 1;
    identity_.Version.MinorNum = 0;
    identity_.Version.Language = TWLG_USA;
    identity_.Version.Country = TWCY_USA;
    std::snprintf(identity_.Version.Info, sizeof(TW_STR32), "version %s", source_version_text);
    identity_.ProtocolMajor = 1;
    identity_.ProtocolMinor = 9;
    identity_.SupportedGroups = DG_CONTROL | DG_IMAGE;
    copy_str32(identity_.Manufacturer, "Orvel Corporation");
    copy_str32(identity_.ProductFamily, "Orvel Copperline");
    copy_str32(identity_.ProductName, "Orvel Copperline");
}

TwainSource::~TwainSource() = default;

TW_UINT16 TwainSource::Entry(pTW_IDENTITY origin, TW_UINT32 dg, TW_UINT16 dat, TW_UINT16 msg, TW_MEMREF data) {
    if (msg == MSG_PROCESSEVENT && data != nullptr) return process_event(static_cast<TW_EVENT*>(data));
    last_status_ = condition_;
    condition_ = TWCC_SUCCESS;
    if (dg != DG_CONTROL && dg != DG_IMAGE) return fail(TWCC_BADPROTOCOL);
    if (dg == DG_CONTROL) {
        switch (dat) {
        case DAT_CAPABILITY: return capability(msg, data);
        case DAT_EVENT:
            if (msg != MSG_PROCESSEVENT) return fail(TWCC_BADPROTOCOL);
            if (state_ < 5) return fail(TWCC_SEQERROR);
            return fail(TWCC_LOWMEMORY);  // only reached without data
        case DAT_IDENTITY:
            if (data == nullptr) return fail(TWCC_LOWMEMORY);
            return identity_triplet(origin, msg, data);
        case DAT_PENDINGXFERS: return pending_xfers(msg, data);
        case DAT_SETUPMEMXFER: return setup_mem_xfer(msg, data);
        case DAT_SETUPFILEXFER: return setup_file_xfer(msg, data, false);
        case DAT_SETUPFILEXFER2: return setup_file_xfer(msg, data, true);
        case DAT_STATUS:
            if (msg != MSG_GET) return fail(TWCC_BADPROTOCOL);
            if (data == nullptr) return fail(TWCC_LOWMEMORY);
            static_cast<TW_STATUS*>(data)->ConditionCode = last_status_;
            return TWRC_SUCCESS;
        case DAT_USERINTERFACE: return user_interface(msg, data);
        case DAT_XFERGROUP: return xfer_group(msg, data);
        default: return fail(TWCC_BADPROTOCOL);
        }
    }
    switch (dat) {
    case DAT_IMAGEINFO: return image_info(msg, data);
    case DAT_IMAGELAYOUT: return image_layout(msg, data);
    case DAT_IMAGENATIVEXFER: return native_xfer(msg, data);
    case DAT_IMAGEMEMXFER: return memory_xfer(msg, data);
    case DAT_IMAGEFILEXFER: return file_xfer(msg, data);
    default: return fail(TWCC_BADPROTOCOL);
    }
}

TW_UINT16 TwainSource::process_event(TW_EVENT* event) {
    TwainUi* ui = TwainUi::Instance(false);
    // The application's loop turns with each event: the list's timer runs here.
    if (ui != nullptr) ui->RunTimers();
    if (ui != nullptr && ui->transfer_completed) {
        ui->transfer_completed = false;
        ui->on_top = true;
    }
    event->TWMessage = MSG_NULL;
    if (ui == nullptr || ui->window() == nullptr || event->pEvent == nullptr) return TWRC_NOTDSEVENT;
    return ui->TranslateAccelerator(*static_cast<const MSG*>(event->pEvent)) ? TWRC_DSEVENT : TWRC_NOTDSEVENT;
}

TW_UINT16 TwainSource::identity_triplet(const TW_IDENTITY* origin, TW_UINT16 msg, TW_MEMREF data) {
    auto* id = static_cast<TW_IDENTITY*>(data);
    identity_.Id = id->Id;
    switch (msg) {
    case MSG_GET: *id = identity_; return TWRC_SUCCESS;
    case MSG_OPENDS: {
        if (state_ != 3 || application_.Id != 0) return fail(TWCC_MAXCONNECTIONS);
        if (origin == nullptr) return fail(TWCC_LOWMEMORY);
        application_ = *origin;
        *id = identity_;
        const TW_UINT16 rc = open_source();
        if (rc == TWRC_SUCCESS) {
            state_ = 4;
        } else {
            // A failed open holds nothing: no device, no subscriptions, no application.
            close_source();
            application_ = TW_IDENTITY{};
        }
        return rc;
    }
    case MSG_CLOSEDS:
        if (state_ != 4) return fail(TWCC_SEQERROR);
        close_source();
        WriteUiFlag(u"TwainUIOpen", 0);
        application_ = TW_IDENTITY{};
        state_ = 3;
        return TWRC_SUCCESS;
    default: return fail(TWCC_BADPROTOCOL);
    }
}

void TwainSource::close_source() {
    if (CSTIScanner* s = scanner(false)) {
        s->UnSubscribeEvent();
        if (transfers_ != nullptr) transfers_->Release();
        s->ReleaseSTI();
    }
}

TW_UINT16 TwainSource::open_source() {
    CSTIScanner* s = scanner(true);
    if (s == nullptr) return fail(TWCC_LOWMEMORY);
    if (transfers_ == nullptr) transfers_ = std::make_unique<ItemTransfers>(*s);
    if (FAILED(s->InitializeSTI())) return fail(TWCC_BUMMER);
    constexpr DWORD most = 100;
    std::vector<std::u16string> storage(most, std::u16string(sticlient::name_chars, u'\0'));
    std::vector<WCHAR*> names(most);
    for (DWORD i = 0; i < most; ++i) names[i] = storage[i].data();
    DWORD count = most;
    if (FAILED(s->EnumerateSupportedDevices(&count, names.data())) || count == 0) return fail(TWCC_CHECKDEVICEONLINE);
    if (count > 1) {
        ScannerSelectDialog choice(names.data(), count);
        if (choice.Run() != id_choice_ok) return fail(TWCC_MAXCONNECTIONS);
        if (FAILED(s->SelectDeviceByName(choice.chosen().c_str()))) return fail(TWCC_CHECKDEVICEONLINE);
    }
    if (FAILED(s->CreateDevice()) || s->device() == nullptr) return fail(TWCC_CHECKDEVICEONLINE);
    if (FAILED(s->SubscribeEvent())) return fail(TWCC_CHECKDEVICEONLINE);
    TW_UINT16 x = TW_UINT16(caps_.x_resolution), duplex = caps_.duplex_enabled;
    if (FAILED(transfers_->GetDefaultTemplateValues(&caps_.pixel_type, &caps_.paper_size, &x, &caps_.file_format,
                                                    &duplex)))
        condition_ = TWCC_OPERATIONERROR;
    caps_.x_resolution = x;
    caps_.duplex_enabled = duplex;
    caps_.y_resolution = caps_.x_resolution;
    if (caps_.duplex_enabled) caps_.duplex = TWDX_1PASSDUPLEX;
    s->PushUserPin();
    return condition_ == TWCC_SUCCESS ? TWRC_SUCCESS : TWRC_FAILURE;
}

void TwainSource::load_family_resources() {
    const CSTIScanner* s = scanner(false);
    const int family = s != nullptr ? s->GetFamilyIndex() : 0;
    if (family < 0 || family > 2) return;  // the previous choice stays
    WCHAR folder[520] = {};
    if (BpModuleFolderOf(reinterpret_cast<const void*>(&Attach), folder, 520) == 0) return;
    resources_.Load(family, folder);
}

TW_UINT16 TwainSource::user_interface(TW_UINT16 msg, TW_MEMREF data) {
    if (msg != MSG_ENABLEDS && msg != MSG_DISABLEDS) return fail(TWCC_BADPROTOCOL);
    CSTIScanner* s = scanner(false);
    if (s == nullptr || data == nullptr) return fail(TWCC_LOWMEMORY);
    auto* ui_data = static_cast<TW_USERINTERFACE*>(data);
    if (msg == MSG_DISABLEDS) {
        if (state_ != 5) return fail(TWCC_SEQERROR);
        if (!no_ui_) {
            TwainUi* ui = TwainUi::Instance(false);
            if (ui != nullptr && FAILED(ui->CloseTwainUi())) return fail(TWCC_BUMMER);
        }
        state_ = 4;
        return TWRC_SUCCESS;
    }
    if (state_ != 4) return fail(TWCC_SEQERROR);
    load_family_resources();
    TwainUi* ui = TwainUi::Instance(true);
    if (ui == nullptr) return fail(TWCC_LOWMEMORY);
    ui->transfer_completed = false;
    // A Cancel pressed in an earlier transfer must not cancel this enable's transfers.
    if (TransferProgress* p = TransferProgress::Instance(false)) p->ClearCancel();
    transfers_->set_has_window(true);
    if (ui_data->ShowUI) {
        if (FAILED(ui->ShowTwainUi(HWND(ui_data->hParent), resources_.library(), ui_data->ModalUI, ui_title,
                                   multi_select_)))
            return fail(TWCC_LOWMEMORY);
        state_ = 5;
        no_ui_ = false;
        if (template_changed_ && SaveTemplateFromCaps() != TWRC_SUCCESS) return fail(TWCC_OPERATIONERROR);
        return TWRC_SUCCESS;
    }
    no_ui_ = true;
    if (enable_without_ui() != TWRC_SUCCESS) return fail(TWCC_OPERATIONERROR);
    return TWRC_SUCCESS;
}

TW_UINT16 TwainSource::enable_without_ui() {
    CSTIScanner* s = scanner(false);
    if (s == nullptr || TwainUi::Instance(false) == nullptr) return TWRC_FAILURE;
    TransferProgress* progress = TransferProgress::Instance(true);
    if (progress == nullptr) return TWRC_FAILURE;
    WriteUiFlag(u"TwainUIOpen", 1);
    if (SaveTemplateFromCaps() != TWRC_SUCCESS) return TWRC_FAILURE;
    HANDLE ended = s->GetEventHandle(16);
    if (ended == nullptr) return TWRC_FAILURE;
    // No time limit, but the thread's messages are dispatched while it waits: the
    // progress window's Cancel ends the wait, which then fails the enable.
    progress->ClearCancel();
    progress->Show(resources_.library());
    const HANDLE waits[2] = {ended, progress->presses().event()};
    const DWORD slice_ms = PressQueue::HasInputFile() ? 100 : INFINITE;
    // A job that ends holds none of this user's items when another user scanned it: the
    // wait goes on for one of this user's.
    bool waited = true;
    WCHAR name[sticlient::name_chars] = {};
    for (;;) {
        const DWORD w = WaitForMultipleObjects(2, waits, 0, slice_ms);
        if (w == WAIT_OBJECT_0) {
            // One signal may stand for several queued ends: take them until this user's
            // job is found or the queue is drained (an empty queue fails at once).
            bool found = false;
            for (int taken = 0; taken < max_ends_a_signal && !found; ++taken) found = SUCCEEDED(s->GetEndedJobItem(name));
            if (found) break;
            continue;
        }
        if (w != WAIT_OBJECT_0 + 1 && w != WAIT_TIMEOUT) {
            waited = false;  // a failed wait keeps the items already selected
            break;
        }
        progress->Pump();
        if (progress->cancelled()) {
            progress->Close();
            progress->ClearCancel();
            return TWRC_FAILURE;
        }
    }
    progress->Close();
    if (waited) {
        app_flag_ = product_name(application_).find(vendor_text()) != std::u16string::npos;
        uint32_t found = 0;
        if (FAILED(transfers_->SelectItemByName(app_flag_, &found, name, caps_.bit_depth)) || found == 0) {
            condition_ = TWCC_CHECKDEVICEONLINE;
            return TWRC_FAILURE;
        }
    }
    const uint64_t bytes = transfers_->GetImageByteSize();
    if (caps_.indicators) {
        progress->Show(resources_.library());
        progress->SetRange(bytes);
    }
    return SUCCEEDED(SignalXferReady()) ? TWRC_SUCCESS : TWRC_FAILURE;
}

TW_UINT16 TwainSource::xfer_group(TW_UINT16 msg, TW_MEMREF data) {
    if (msg != MSG_GET && msg != MSG_SET) return fail(TWCC_BADPROTOCOL);
    if (data == nullptr) return fail(TWCC_LOWMEMORY);
    auto* group = static_cast<TW_UINT32*>(data);
    if (msg == MSG_GET) {
        if (state_ < 4 || state_ > 6) return fail(TWCC_SEQERROR);
        *group = DG_IMAGE;
        return TWRC_SUCCESS;
    }
    if (state_ != 6) return fail(TWCC_SEQERROR);
    return *group == DG_IMAGE ? TW_UINT16(TWRC_SUCCESS) : fail(TWCC_BADPROTOCOL);
}

HRESULT TwainSource::call_manager(TW_UINT16 msg) {
    WCHAR path[600] = {};
    const DWORD n = GetWindowsDirectoryW(path, 560);
    if (n == 0 || n >= 560) return E_FAIL;
    BpWcsCopy(path + n, 600 - n, u"\\TWAIN_32.DLL");
    HMODULE manager = LoadLibraryW(path);
    if (manager == nullptr) return E_FAIL;
    auto entry = reinterpret_cast<DSMENTRYPROC>(GetProcAddress(manager, "DSM_Entry"));
    HRESULT hr = E_FAIL;
    if (entry != nullptr) {
        entry(&identity_, &application_, DG_CONTROL, DAT_NULL, msg, nullptr);
        hr = S_OK;
    }
    FreeLibrary(manager);
    return hr;
}

HRESULT TwainSource::SignalXferReady() {
    state_ = 6;
    return call_manager(MSG_XFERREADY);
}

HRESULT TwainSource::RequestCloseDs() { return call_manager(MSG_CLOSEDSREQ); }

}  // namespace twainsrc

namespace twainsrc {

TW_UINT16 Dispatch(pTW_IDENTITY origin, TW_UINT32 dg, TW_UINT16 dat, TW_UINT16 msg, TW_MEMREF data) noexcept {
    try {
        TwainSource* s = Source();
        if (s == nullptr) return TWRC_FAILURE;
        try {
            return s->Entry(origin, dg, dat, msg, data);
        } catch (const std::bad_alloc&) {
            return s->Failed(TWCC_LOWMEMORY);
        }
    } catch (...) {
        return TWRC_FAILURE;
    }
}

}  // namespace twainsrc
