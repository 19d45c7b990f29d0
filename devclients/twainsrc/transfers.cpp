// The source's transfers: pending transfers, buffer and file set-up, image information and
// layout, and the native, memory and file transfers of the selected pages. Each works on
// the TwainSource record and answers as every triplet does (TWRC code, condition code for
// DAT_STATUS); the pages come from ItemTransfers.
#include <algorithm>
#include <cstring>

#include "globalmem.h"
#include "winpost.h"
#include "twainsource.h"

namespace twainsrc {

namespace {

// memory_xfer refuses a buffer below the first figure and setup_mem_xfer announces that same
// figure, so an application that follows the set-up answer is not turned away. The second figure
// is only a suggestion and is not enforced.
constexpr TW_UINT32 min_buffer_bytes = 25200, preferred_buffer_bytes = 1048576;
constexpr size_t most_name_chars = 255;  // a current file name, without its terminator
constexpr size_t wide_name_units = 512;  // TWTY_UNI512

// The driver's memory pieces and the application's rows of the current page.
struct RowSizes {
    uint64_t source_bytes = 0, app_bytes = 0;
};

// Source rows are padded to four bytes, the application's only to a whole byte. A row of 2550
// pixels with three 8-bit samples has 61200 bits: (61200 + 31) / 8 is 7653, cut to 7652, against
// 7650 for the application. With one 1-bit sample the same width gives 320 and 319. Negative
// fields count as zero, since converting them to unsigned would give huge sizes.
RowSizes row_sizes(const TW_IMAGEINFO& info) {
    RowSizes r;
    const uint64_t width = info.ImageWidth > 0 ? uint64_t(info.ImageWidth) : 0;
    const uint64_t samples = info.SamplesPerPixel > 0 ? uint64_t(info.SamplesPerPixel) : 0;
    const uint64_t bits = info.BitsPerSample[0] > 0 ? uint64_t(info.BitsPerSample[0]) : 0;
    r.source_bytes = ((bits * width * samples + 31) / 8) & ~uint64_t(3);
    // At 8 and 24 bits a pixel each sample takes a byte; every other depth is counted as one bit a
    // sample, rounded up.
    r.app_bytes = info.BitsPerPixel == 24 || info.BitsPerPixel == 8 ? samples * width : (samples * width + 7) / 8;
    return r;
}

bool wide_of_ansi(const char* ansi, std::u16string* out) {
    WCHAR wide[most_name_chars + 2] = {};
    // The length of -1 makes the conversion include the terminator, which ends the assignment
    // below. A name that does not fit gives 0, so the caller sees false and its string is
    // unchanged.
    const int n = MultiByteToWideChar(CP_ACP, 0, ansi, -1, wide, int(most_name_chars + 2));
    if (n <= 0) return false;
    *out = wide;
    return true;
}

// The terminator counts against cap, so a name that fills the field exactly is refused rather than
// stored without its end.
bool ansi_of_wide(const std::u16string& wide, char* dst, size_t cap) {
    return WideCharToMultiByte(CP_ACP, 0, wide.c_str(), -1, dst, int(cap), nullptr, nullptr) > 0;
}

// The layout this source always reports: a letter page from its corner, in inches.
TW_IMAGELAYOUT fixed_layout() {
    TW_IMAGELAYOUT l{};
    l.Frame.Left = {0, 0};
    l.Frame.Top = {0, 0};
    // The fraction of a TW_FIX32 counts 65536ths, so 0x8000 is one half and the right edge lies at
    // 8.5.
    l.Frame.Right = {8, 0x8000};
    l.Frame.Bottom = {11, 0};
    l.DocumentNumber = l.PageNumber = l.FrameNumber = 1;
    return l;
}

}  // namespace

// What one TransferItem call gave: its result and its data, which goes with the record.
struct Transferred {
    int rc = xfer_failure;
    void* data = nullptr;
    uint32_t size = 0;
    Transferred() = default;
    // The destructor frees the block, so a copy would free it a second time.
    Transferred(const Transferred&) = delete;
    Transferred& operator=(const Transferred&) = delete;
    // A null block is accepted here; memory_xfer relies on this when it gives its block back and
    // clears the pointer.
    ~Transferred() { GlobalFree(data); }
};

// Both data and size are passed by address, so size works in two directions: memory_xfer puts the
// bytes it wants there and reads back the bytes it got, while the native and file transfers start
// from zero.
void TwainSource::transfer_item(int mechanism, Transferred& out) {
    out.rc = transfers_->TransferItem(&out.data, &out.size, mechanism, no_ui_, caps_.indicators, app_flag_,
                                      caps_.file_format, template_changed_);
}

// Moves the source between pages. MSG_GET only reports, MSG_ENDXFER finishes the current page and
// picks the next state from what is left, and MSG_RESET drops the remaining pages and returns to
// state 5.
TW_UINT16 TwainSource::pending_xfers(TW_UINT16 msg, TW_MEMREF data) {
    if (msg != MSG_GET && msg != MSG_ENDXFER && msg != MSG_RESET) return fail(TWCC_BADPROTOCOL);
    if (data == nullptr) return fail(TWCC_LOWMEMORY);
    auto* p = static_cast<TW_PENDINGXFERS*>(data);
    switch (msg) {
    case MSG_GET: {
        if (state_ < 4) return fail(TWCC_SEQERROR);
        p->EOJ = 0;
        if (state_ < 6) {
            // Before state 6 the number of pages is not known, which TWAIN expresses as -1; in
            // this unsigned field it reads 65535.
            p->Count = TW_UINT16(-1);
            return TWRC_SUCCESS;
        }
        if (transfers_ == nullptr) return fail(TWCC_LOWMEMORY);
        uint32_t left = 0;
        transfers_->NextPage(1, &left, nullptr);
        p->Count = TW_UINT16(left);
        return TWRC_SUCCESS;
    }
    case MSG_ENDXFER: {
        if (state_ != 6 && state_ != 7) return fail(TWCC_SEQERROR);
        if (transfers_ == nullptr) return fail(TWCC_LOWMEMORY);
        uint32_t left = 0;
        // A page whose native or memory transfer failed or was cancelled is passed on as 0, a page
        // without such a failure as 1. The flag is cleared only after this use, so that it speaks
        // for one page.
        int counted = xfer_failed_ ? 0 : 1;
        transfers_->NextPage(0, &left, &counted);
        p->Count = TW_UINT16(left);
        p->EOJ = 0;
        xfer_failed_ = false;
        // With two pages left the source stays ready for the next transfer in state 6; with none
        // it falls back to state 5.
        state_ = left > 0 ? 6 : 5;
        return TWRC_SUCCESS;
    }
    default:
        if (state_ < 5) return fail(TWCC_SEQERROR);
        if (transfers_ == nullptr) return fail(TWCC_LOWMEMORY);
        transfers_->ResetPendingPages();
        p->Count = 0;
        p->EOJ = 0;
        // A memory transfer may have stopped in the middle of its page; a count left over would
        // make the next image start below its first row.
        rows_done_ = 0;
        state_ = 5;
        return TWRC_SUCCESS;
    }
}

TW_UINT16 TwainSource::setup_mem_xfer(TW_UINT16 msg, TW_MEMREF data) {
    if (msg != MSG_GET) return fail(TWCC_BADPROTOCOL);
    if (data == nullptr) return fail(TWCC_LOWMEMORY);
    if (state_ < 4 || state_ > 6) return fail(TWCC_SEQERROR);
    auto* m = static_cast<TW_SETUPMEMXFER*>(data);
    m->MinBufSize = min_buffer_bytes;
    // In states 4 and 5 there is no current image to measure, so the upper limit is left open.
    if (state_ < 6) {
        m->MaxBufSize = TWON_DONTCARE32;
        m->Preferred = preferred_buffer_bytes;
        return TWRC_SUCCESS;
    }
    TW_IMAGEINFO* info = nullptr;
    if (transfers_ == nullptr) return fail(TWCC_LOWMEMORY);
    if (FAILED(transfers_->GetImageInfo(&info)) || info == nullptr) return fail(TWCC_OPERATIONERROR);
    // The size is held to 32 bits because the TWAIN fields are that wide. An image of 25000000
    // bytes is then announced with a preferred size of 1048576, one of 500000 bytes with 500000.
    const uint64_t bytes = std::min<uint64_t>(transfers_->GetImageByteSize(), UINT32_MAX);
    m->MaxBufSize = TW_UINT32(bytes);
    m->Preferred = TW_UINT32(std::min<uint64_t>(bytes, preferred_buffer_bytes));
    return TWRC_SUCCESS;
}

bool TwainSource::default_file_name(std::u16string* out) {
    WCHAR folder[most_name_chars + 1] = {};
    // The address of Attach serves only to identify the library that contains it, so the folder is
    // this library's and not the host program's.
    const size_t n = BpModuleFolderOf(reinterpret_cast<const void*>(&Attach), folder, most_name_chars + 1);
    if (n == 0) return false;
    std::u16string name = std::u16string(folder) + u"\\TWAIN.tmp";
    // The added part has 10 characters, so a folder of up to 245 still fits the limit of 255.
    if (name.size() > most_name_chars) return false;
    *out = std::move(name);
    return true;
}

// Serves both file set-up records, with second choosing TW_SETUPFILEXFER2. Setting stores the name
// for file_xfer; the queries answer with the stored scan's path in state 6 and with the default
// name before that. The same data pointer is cast to both types, and only the one that second
// selects may be read.
TW_UINT16 TwainSource::setup_file_xfer(TW_UINT16 msg, TW_MEMREF data, bool second) {
    if (msg != MSG_GET && msg != MSG_GETCURRENT && msg != MSG_GETDEFAULT && msg != MSG_SET)
        return fail(TWCC_BADPROTOCOL);
    if (data == nullptr) return fail(TWCC_LOWMEMORY);
    if (state_ < 4 || state_ > 6) return fail(TWCC_SEQERROR);
    // The old name goes first, so a failure before a new one is stored leaves none, and file_xfer
    // refuses to run with an empty name.
    current_file_.clear();
    auto* one = static_cast<TW_SETUPFILEXFER*>(data);
    auto* two = static_cast<TW_SETUPFILEXFER2*>(data);
    std::u16string fallback;
    if (!default_file_name(&fallback)) return fail(TWCC_OPERATIONERROR);

    if (msg == MSG_SET) {
        if (!second) {
            // FileName is a fixed field of the application's: without a terminator in it,
            // whatever follows it in memory would be read as the name.
            if (std::memchr(one->FileName, 0, sizeof one->FileName) == nullptr) return fail(TWCC_BADVALUE);
            if (!wide_of_ansi(one->FileName, &current_file_)) return fail(TWCC_OPERATIONERROR);
            caps_.file_format = one->Format;
            return TWRC_SUCCESS;
        }
        std::u16string name;
        bool given = false;
        // This form does not change the format: a record that names another one than the current
        // is treated as if it gave no name.
        if (two->FileName != nullptr && two->Format == caps_.file_format) {
            if (two->FileNameType == TWTY_UNI512) {
                const auto* w = static_cast<const WCHAR*>(two->FileName);
                // The scan looks at no more than 256 units. A name of 255 ends in time; if no
                // terminator is found by then, len reaches 256 and the name is refused.
                size_t len = 0;
                while (len <= most_name_chars && w[len] != 0) ++len;
                if (len <= most_name_chars) name.assign(w, len), given = true;
            } else {
                const auto* a = static_cast<const char*>(two->FileName);
                if (std::memchr(a, 0, most_name_chars + 1) != nullptr) {
                    if (!wide_of_ansi(a, &name)) return fail(TWCC_OPERATIONERROR);
                    given = true;
                }
            }
        }
        // The call fails, yet the default name is stored, so a later file transfer still has a
        // target.
        if (!given || name.empty()) {
            current_file_ = fallback;
            return fail(TWCC_BADVALUE);
        }
        current_file_ = std::move(name);
        return TWRC_SUCCESS;
    }

    std::u16string answer = fallback;
    TW_UINT16 format = caps_.file_format;
    if (state_ == 6) {
        // The stored item's own file, in the format asked, is what a transfer would give.
        if (transfers_ == nullptr || FAILED(transfers_->GetItemFormat(&format))) return fail(TWCC_OPERATIONERROR);
        Transferred path;
        transfer_item(TWSX_FILE, path);
        if (path.rc == xfer_failure || path.data == nullptr) return fail(TWCC_OPERATIONERROR);
        // This copies the text, because path frees its block at the end of the scope.
        answer = static_cast<const WCHAR*>(path.data);
        if (!second) current_file_ = answer;
    } else {
        current_file_ = answer;
    }
    if (!second) {
        if (!ansi_of_wide(answer, one->FileName, sizeof one->FileName)) return fail(TWCC_OPERATIONERROR);
        one->Format = format;
        one->VRefNum = 0;
        return TWRC_SUCCESS;
    }
    if (two->FileName == nullptr) return fail(TWCC_BADVALUE);
    // The application's wide field holds 512 units, so 511 characters and the terminator are the
    // most that can be copied.
    if (answer.size() >= wide_name_units) return fail(TWCC_OPERATIONERROR);
    std::memcpy(two->FileName, answer.c_str(), (answer.size() + 1) * sizeof(WCHAR));
    two->FileNameType = TWTY_UNI512;
    two->Format = format;
    two->VRefNum = 0;
    two->parID = 0;
    return TWRC_SUCCESS;
}

TW_UINT16 TwainSource::image_info(TW_UINT16 msg, TW_MEMREF data) {
    if (msg != MSG_GET) return fail(TWCC_BADPROTOCOL);
    if (data == nullptr) return fail(TWCC_LOWMEMORY);
    if (state_ != 6 && state_ != 7) return fail(TWCC_SEQERROR);
    if (transfers_ == nullptr) return fail(TWCC_LOWMEMORY);
    TW_IMAGEINFO* info = nullptr;
    if (FAILED(transfers_->GetImageInfo(&info)) || info == nullptr) {
        // The condition is set by hand because fail would return TWRC_FAILURE, and this case
        // answers TWRC_CANCEL.
        condition_ = TWCC_OPERATIONERROR;
        return TWRC_CANCEL;
    }
    auto* out = static_cast<TW_IMAGEINFO*>(data);
    out->XResolution = info->XResolution;
    out->YResolution = info->YResolution;
    out->ImageWidth = info->ImageWidth;
    out->ImageLength = info->ImageLength;
    out->SamplesPerPixel = info->SamplesPerPixel;
    for (int i = 0; i < 3; ++i) out->BitsPerSample[i] = info->BitsPerSample[i];
    out->BitsPerPixel = info->BitsPerPixel;
    out->Planar = info->Planar;
    out->PixelType = info->PixelType;
    out->Compression = info->Compression;
    // In pixel units the resolution fields carry the image's size instead: a page 2550 pixels wide
    // reports 2550.0. Only the application's record is changed, not the one the transfers
    // returned.
    if (caps_.units == TWUN_PIXELS) {
        out->XResolution = {TW_INT16(info->ImageWidth), 0};
        out->YResolution = {TW_INT16(info->ImageLength), 0};
    }
    return TWRC_SUCCESS;
}

TW_UINT16 TwainSource::image_layout(TW_UINT16 msg, TW_MEMREF data) {
    if (state_ < 4 || state_ > 6) return fail(TWCC_SEQERROR);
    // The TWAIN codes from MSG_GET to MSG_RESET are consecutive, so after the three exclusions
    // MSG_GET, MSG_GETDEFAULT, MSG_SET and MSG_RESET remain.
    if (msg < MSG_GET || msg > MSG_RESET || msg == MSG_GETCURRENT || msg == MSG_GETFIRST || msg == MSG_GETNEXT)
        return fail(TWCC_BADPROTOCOL);
    if (data == nullptr) return fail(TWCC_LOWMEMORY);
    if (msg == MSG_SET || msg == MSG_RESET) {
        // Changing the layout belongs to state 4, while the queries are also answered in states 5
        // and 6. MSG_SET returns without reading the frame; MSG_RESET goes on to write the fixed
        // one.
        if (state_ != 4) return fail(TWCC_SEQERROR);
        if (msg == MSG_SET) return TWRC_CHECKSTATUS;  // the layout is fixed
    }
    *static_cast<TW_IMAGELAYOUT*>(data) = fixed_layout();
    return TWRC_SUCCESS;
}

// Gives the whole page in one global block. The driver's data is copied into a second block,
// because image frees its own on return while the application keeps the handle.
TW_UINT16 TwainSource::native_xfer(TW_UINT16 msg, TW_MEMREF data) {
    if (msg != MSG_GET) return fail(TWCC_BADPROTOCOL);
    if (data == nullptr) return fail(TWCC_LOWMEMORY);
    if (state_ != 6) return fail(TWCC_SEQERROR);
    TwainUi* ui = TwainUi::Instance(false);
    if (transfers_ == nullptr || ui == nullptr) return fail(TWCC_LOWMEMORY);
    Transferred image;
    transfer_item(TWSX_NATIVE, image);
    if (image.rc != xfer_done) {
        // The flag lets the following MSG_ENDXFER report this page as not transferred.
        xfer_failed_ = true;
        condition_ = TWCC_OPERATIONERROR;
        return image.rc == xfer_cancel ? TW_UINT16(TWRC_CANCEL) : TW_UINT16(TWRC_FAILURE);
    }
    HGLOBAL block = BpGlobalAllocHandle(GHND, image.size);
    if (block == nullptr) return fail(TWCC_LOWMEMORY);
    void* at = GlobalLock(block);
    if (at == nullptr || image.data == nullptr) {
        BpGlobalFreeHandle(block);
        return fail(TWCC_OPERATIONERROR);
    }
    std::memcpy(at, image.data, image.size);
    // The lock is released before the handle is handed over, so the application starts with an
    // unlocked block.
    GlobalUnlock(block);
    *static_cast<TW_HANDLE*>(data) = block;  // the application's from here on
    state_ = 7;
    ui->transfer_completed = true;
    return TWRC_XFERDONE;
}

// Gives the page in pieces, one a call, with rows_done_ carrying the position between calls. The
// first piece moves the source to state 7, TWRC_SUCCESS asks for another call, and TWRC_XFERDONE
// ends the page. Cancelled and failed pieces set the position back to zero.
TW_UINT16 TwainSource::memory_xfer(TW_UINT16 msg, TW_MEMREF data) {
    if (msg != MSG_GET) return fail(TWCC_BADPROTOCOL);
    if (data == nullptr) return fail(TWCC_LOWMEMORY);
    if (state_ != 6 && state_ != 7) return fail(TWCC_SEQERROR);
    TwainUi* ui = TwainUi::Instance(false);
    if (transfers_ == nullptr || ui == nullptr) return fail(TWCC_LOWMEMORY);
    auto* x = static_cast<TW_IMAGEMEMXFER*>(data);
    if (x->Memory.Length < min_buffer_bytes) return fail(TWCC_BADVALUE);
    HGLOBAL locked = nullptr;
    uint8_t* dst = nullptr;
    // If both flags are set, the pointer wins and nothing is locked.
    if ((x->Memory.Flags & TWMF_POINTER) != 0) {
        dst = static_cast<uint8_t*>(x->Memory.TheMem);
    } else if ((x->Memory.Flags & TWMF_HANDLE) != 0) {
        locked = x->Memory.TheMem;
        dst = static_cast<uint8_t*>(GlobalLock(locked));
    }
    if (dst == nullptr) return fail(TWCC_BADVALUE);
    // Declared before the piece and its give-back, this is destroyed after them and releases the
    // application's memory on every later return.
    struct Unlock {
        HGLOBAL h;
        ~Unlock() {
            if (h != nullptr) GlobalUnlock(h);
        }
    } unlock{locked};

    TW_IMAGEINFO* info = nullptr;
    if (FAILED(transfers_->GetImageInfo(&info)) || info == nullptr) return fail(TWCC_OPERATIONERROR);
    const RowSizes rows = row_sizes(*info);
    const uint64_t length = info->ImageLength > 0 ? uint64_t(info->ImageLength) : 0;
    // The row check keeps the subtraction below from wrapping around, and the size check keeps the
    // division from dividing by zero.
    if (rows.source_bytes == 0 || length <= rows_done_) return fail(TWCC_OPERATIONERROR);
    // With 7652 bytes a row, a buffer of 1048576 takes 137 rows. A page of 3300 rows then needs 24
    // such pieces, 3288 rows, and a last one of 12.
    const uint64_t asked_rows = std::min<uint64_t>({x->Memory.Length / rows.source_bytes, length, length - rows_done_});
    Transferred piece;
    piece.size = uint32_t(asked_rows * rows.source_bytes);  // at most Memory.Length
    // The piece's block goes back to the transfers once its rows are copied out, to be
    // filled again by the next piece.
    const uint32_t block_bytes = piece.size;
    // Being declared after piece, this runs before piece's destructor: the block is given back,
    // then the pointer is cleared so that it is not freed as well. The size is kept apart because
    // TransferItem may overwrite piece.size.
    struct GiveBack {
        ItemTransfers* x;
        Transferred& piece;
        uint32_t bytes;
        ~GiveBack() {
            x->GiveBackBlock(piece.data, bytes);
            piece.data = nullptr;
        }
    } give_back{transfers_.get(), piece, block_bytes};
    transfer_item(TWSX_MEMORY, piece);
    const int rc = piece.rc;
    const uint32_t got = piece.size;
    auto failed = [&](TW_UINT16 code) {
        rows_done_ = 0;
        xfer_failed_ = true;
        return fail(code);
    };
    if (rc == xfer_cancel) {
        // The next transfer of this page starts at its first row again.
        rows_done_ = 0;
        xfer_failed_ = true;
        condition_ = TWCC_OPERATIONERROR;
        return TWRC_CANCEL;
    }
    if (rc != xfer_more && rc != xfer_done) return failed(TWCC_BADVALUE);
    // Rows are counted from what was delivered, never from what was asked: a short piece
    // would otherwise hand the application bytes the driver never wrote.
    if (piece.data == nullptr || got % rows.source_bytes != 0 || got / rows.source_bytes > asked_rows)
        return failed(TWCC_BADVALUE);
    const uint64_t delivered = got / rows.source_bytes;
    const auto* src = static_cast<const uint8_t*>(piece.data);
    // Source and target advance by different steps, which drops the padding: row 1 is read at byte
    // 7652 and written at 7650 in the colour example.
    for (uint64_t r = 0; r < delivered; ++r)
        std::memcpy(dst + r * rows.app_bytes, src + r * rows.source_bytes, size_t(rows.app_bytes));
    x->Compression = 0;
    x->BytesPerRow = TW_UINT32(rows.app_bytes);
    x->Columns = TW_UINT32(info->ImageWidth);
    x->Rows = TW_UINT32(delivered);
    x->XOffset = 0;
    // This must be the count before this piece is added: the second piece of 137 rows starts at
    // row 137.
    x->YOffset = TW_UINT32(rows_done_);
    x->BytesWritten = TW_UINT32(delivered * rows.app_bytes);
    state_ = 7;
    rows_done_ += delivered;
    if (rc == xfer_more) return TWRC_SUCCESS;
    // The next page starts from its first row.
    rows_done_ = 0;
    ui->transfer_completed = true;
    return TWRC_XFERDONE;
}

TW_UINT16 TwainSource::file_xfer(TW_UINT16 msg, TW_MEMREF data) {
    if (msg != MSG_GET) return fail(TWCC_BADPROTOCOL);
    (void)data;  // the triplet carries no data of its own; the name was set up before
    // Only state 6 is accepted, since a file transfer takes the whole page in one call.
    if (state_ != 6) return fail(TWCC_SEQERROR);
    if (transfers_ == nullptr) return fail(TWCC_LOWMEMORY);
    Transferred path;
    transfer_item(TWSX_FILE, path);
    if (path.rc == xfer_failure || path.data == nullptr || current_file_.empty()) return fail(TWCC_OPERATIONERROR);
    // This points into path's block, so it is usable only while path lives.
    const auto* from = static_cast<const WCHAR*>(path.data);
    // The current name may be the stored scan itself (set up in state 6): it is there
    // already, and copying it onto itself would destroy it.
    if (!BpIsSameFile(from, current_file_.c_str()) && !CopyFileW(from, current_file_.c_str(), 0))
        return fail(TWCC_OPERATIONERROR);
    state_ = 7;
    return TWRC_XFERDONE;
}

}  // namespace twainsrc
