// The morphology run wrappers, which hand the common area of two rasters to the block
// drivers, and the builders that fill an element's kernel slots from the generator.
#include "pixr_morph.h"

#include "ipmorph.h"
#include "pixr_ops.h"

#include "ipshared/i_utils.h"

#include <algorithm>

namespace {

using convpipe::ip::AllocSet;

// Generates kernel code for an element's slots and runs dilation or erosion with those slots over
// two rasters. The builders share one path that sizes, allocates, generates and stores; the run
// wrappers share another that passes whatever the slots hold to the block drivers. A builder must
// therefore run first if a kernel is to be there. Both paths also hand over the element's geometry
// and a temporary byte copy of its values.
constexpr const char* module = "wmorph";

// The element's values as the w x h bytes the generator and drivers read.
convpipe::ip::state_ptr<uint8_t> element_bytes(IPWState* st, const Strel* e) {
    // Callers check width, height and rows first. Values lie row after row without padding: in an
    // element 3 wide, row 1, column 2 lands at 1 * 3 + 2 = 5.
    auto bytes = convpipe::ip::state_alloc_zeroed<uint8_t>(
        st, AllocSet::general, static_cast<std::size_t>(e->width) * static_cast<std::size_t>(e->height));
    if (!bytes) return bytes;
    for (int32_t r = 0; r < e->height; ++r)
        for (int32_t c = 0; c < e->width; ++c)
            bytes.get()[r * e->width + c] = static_cast<uint8_t>(e->rows[r][c] & 0xFF);
    return bytes;
}

using SizeQuery = IPErrorCode (*)(IPWState*, int32_t, int32_t, int32_t, int32_t, int32_t*);
using Generator = IPErrorCode (*)(IPWState*, int32_t, int32_t, int32_t, int32_t, const uint8_t*,
                                  int32_t*, void**, int32_t*);

// For build() these two codes mean that there is no kernel for this element, not that the call
// broke.
bool declined(IPErrorCode rc) { return rc == IPS_RESERVED_5 || rc == IPS_NOT_IMPLEMENTED; }

IPErrorCode build(IPWState* st, Strel* e, int32_t* length, SizeQuery size, Generator gen,
                  int slot, int info) {
    if (!e || !length) return IPW_FAIL_IN(st, module, IPW_NULL_POINTER);
    // The old kernel goes before st and the element are checked, so after any later failure the
    // slot is null and the length 0, never code made from earlier values.
    strelReleaseCode(e->kernels[slot]);
    e->kernels[slot] = nullptr;
    *length = 0;
    if (!st) return IPW_FAIL_IN(st, module, IPS_NO_MEMORY);
    if (e->width < 1 || e->height < 1 || !e->rows) return IPW_FAIL_IN(st, module, IPS_BAD_PARAMETER);
    auto bytes = element_bytes(st, e);
    if (!bytes) return IPW_FAIL_IN(st, module, IPS_NO_MEMORY);
    int32_t capacity = 0;
    IPErrorCode rc = size(st, e->width, e->height, e->centerColumn, e->centerRow, &capacity);
    // Declining counts as success, so a caller learns whether code exists from the slot, not from
    // the return code.
    if (declined(rc)) return IPS_OK;
    if (rc) return IPW_FAIL_IN(st, module, rc);
    void* block = strelAllocCode(static_cast<std::size_t>(capacity));
    if (!block) return IPW_FAIL_IN(st, module, IPS_NO_MEMORY);
    rc = gen(st, e->width, e->height, e->centerColumn, e->centerRow, bytes.get(),
             &e->kernelResult[info], &block, length);
    if (rc) {
        // The block belongs to this function until the slot takes it, so a failed generation must
        // release it here.
        strelReleaseCode(block);
        *length = 0;
        if (declined(rc)) return IPS_OK;
        return IPW_FAIL_IN(st, module, rc);
    }
    e->kernels[slot] = block;
    return IPS_OK;
}

enum class Op { dilate, erode };

IPErrorCode run(IPWState* st, Pixr* source, const Strel* e, Pixr* dest, Op op) {
    if (!source || !e || !dest) return IPW_FAIL_IN(st, module, IPW_NULL_POINTER);
    if (!st) return IPW_FAIL_IN(st, module, IPS_NO_MEMORY);
    const PixrBody& s = source->u.body;
    const PixrBody& d = dest->u.body;
    // Widths 100 and 80 with a source frame of 2 give 80 + 2 * 2 = 84 columns. Both rasters are
    // entered at their framed origin, and dest's own frame is not read.
    const int32_t fw = std::min(s.width, d.width) + 2 * s.frame;
    const int32_t fh = std::min(s.height, d.height) + 2 * s.frame;
    if (e->width < 1 || e->height < 1 || !e->rows) return IPW_FAIL_IN(st, module, IPS_BAD_PARAMETER);
    auto bytes = element_bytes(st, e);
    if (!bytes) return IPW_FAIL_IN(st, module, IPS_NO_MEMORY);
    int zero_fill = 0;
    ipGetZeroFill(st, &zero_fill);
    // The clear has to come before the driver writes, or it would wipe the result.
    if (zero_fill)
        if (const IPErrorCode rc = pixrClear(st, dest)) return IPW_FAIL_IN(st, module, rc);
    // A slot left empty by a declined build is passed on as null.
    const IPErrorCode rc =
        op == Op::dilate
            ? ipMorphDilateBlocks(st, d.framedOrigin, s.framedOrigin, e->kernels[STREL_DILATE_CODE],
                                  e->kernels[STREL_DILATE_CODE_WIDE], fw, fh, s.stride, d.stride,
                                  e->kernelResult[STREL_CODE_INFO], e->kernelResult[STREL_CODE_INFO_WIDE],
                                  e->width, e->height, e->centerColumn, e->centerRow, bytes.get())
            : ipMorphErodeBlocks(st, d.framedOrigin, s.framedOrigin, e->kernels[STREL_ERODE_CODE],
                                 e->kernels[STREL_ERODE_CODE_WIDE], fw, fh, s.stride, d.stride,
                                 e->kernelResult[STREL_CODE_INFO], e->kernelResult[STREL_CODE_INFO_WIDE],
                                 e->width, e->height, e->centerColumn, e->centerRow, bytes.get());
    if (rc) return IPW_FAIL_IN(st, module, rc);
    return IPS_OK;
}

}  // namespace

extern "C" {

IPErrorCode pixrDilateByKernels(IPWState* st, Pixr* source, const Strel* element, Pixr* dest) {
    return run(st, source, element, dest, Op::dilate);
}

IPErrorCode pixrErodeByKernels(IPWState* st, Pixr* source, const Strel* element, Pixr* dest) {
    return run(st, source, element, dest, Op::erode);
}

IPErrorCode strelBuildDilateKernel(IPWState* st, Strel* element, int32_t* codeLength) {
    return build(st, element, codeLength, ipMorphGenDilateSize, ipMorphGenDilate,
                 STREL_DILATE_CODE, STREL_CODE_INFO);
}

// The slot is separate from the dilate builder's, but both give the generator the same
// kernelResult entry.
IPErrorCode strelBuildErodeKernel(IPWState* st, Strel* element, int32_t* codeLength) {
    return build(st, element, codeLength, ipMorphGenErodeSize, ipMorphGenErode, STREL_ERODE_CODE,
                 STREL_CODE_INFO);
}

IPErrorCode strelBuildDilateKernelWide(IPWState* st, Strel* element, int32_t* codeLength) {
    return build(st, element, codeLength, ipMorphGenDilateMmxSize, ipMorphGenDilateMmx,
                 STREL_DILATE_CODE_WIDE, STREL_CODE_INFO_WIDE);
}

IPErrorCode strelBuildErodeKernelWide(IPWState* st, Strel* element, int32_t* codeLength) {
    return build(st, element, codeLength, ipMorphGenErodeMmxSize, ipMorphGenErodeMmx,
                 STREL_ERODE_CODE_WIDE, STREL_CODE_INFO_WIDE);
}

}  // extern "C"
