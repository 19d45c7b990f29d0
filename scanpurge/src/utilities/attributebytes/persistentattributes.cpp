// PersistentAttributes: the versioned header and the compressed name spaces behind it.
#include "persistentattributes.h"

#include "attributebytes_internal.h"
#include "compressedbuffer.h"

namespace {

// Two 32-bit fields and four 16-bit version parts: 4 + 4 + 4 * 2 = 16. The offsets read in
// GetMajorComponentsFromStateDataBuffer and the write order in CreateStateDataFromComponents must
// both add up to this.
constexpr uint32_t header_bytes = 16;
// Compared for equality, not as a minimum, so a blob carrying any other number is refused by the
// import.
constexpr uint32_t current_format = 0x20070001;

// Puts the value together byte by byte, so the result does not depend on the host's byte order.
// There is no bounds check here: the caller must already know that at + 3 is inside the buffer.
uint32_t le32_at(const ByteBuffer& b, size_t at) {
    return uint32_t(b[at]) | uint32_t(b[at + 1]) << 8 | uint32_t(b[at + 2]) << 16 | uint32_t(b[at + 3]) << 24;
}
uint16_t le16_at(const ByteBuffer& b, size_t at) { return uint16_t(b[at] | b[at + 1] << 8); }

}  // namespace

const AttributeBytesNameSpacesId PersistentAttributes::skoDataModelDocPropNameSpace(1);
const AttributeBytesNameSpacesId PersistentAttributes::skoDataModelDevicePropNameSpace(2);
const AttributeBytesNameSpacesId PersistentAttributes::skoMsDeviceCapabilitiesNameSpace(3);

PersistentAttributes::PersistentAttributes() { DoDefaultConstruction(); }

// A bad blob makes the constructor throw, because the import is told to throw on bad format. The
// caller's version is written only after the import has succeeded.
PersistentAttributes::PersistentAttributes(const ByteBuffer& blob, bool acceptAsIs, DriverVersion* version) {
    if (!acceptAsIs) DoDefaultConstruction();
    DriverVersion found;
    ImportPersistentAttributesState(blob, found, acceptAsIs, true);
    if (version != nullptr) *version = found;
}

// The default state has to come first: SetAttributeBytesNameSpaces reads the header back out of
// m_blob, and an empty m_blob would be rejected as shorter than a header.
PersistentAttributes::PersistentAttributes(const AttributeBytesNameSpaces& nameSpaces) {
    DoDefaultConstruction();
    SetAttributeBytesNameSpaces(nameSpaces);
}

PersistentAttributes::~PersistentAttributes() = default;

void PersistentAttributes::InitializeHeaderStructure(PersistentAttributesHeaderType& header) {
    header.headerSize = header_bytes;
    header.formatVersion = current_format;
    gkoCurrentBuildDriverVersion.GetWordComponents(header.versionParts[0], header.versionParts[1],
                                                   header.versionParts[2], header.versionParts[3]);
}

// The version parts are not compared, so state written by another driver build is still accepted
// as long as the layout is the same.
bool PersistentAttributes::IsCurrentVersionHeader(const PersistentAttributesHeaderType& header) {
    return header.headerSize == header_bytes && header.formatVersion == current_format;
}

// Splits the blob without judging the header's values; callers that care use
// IsCurrentVersionHeader. A blob of exactly 16 bytes passes and gives an empty compressed part.
void PersistentAttributes::GetMajorComponentsFromStateDataBuffer(const ByteBuffer& blob,
                                                                 PersistentAttributesHeaderType& header,
                                                                 ByteBuffer& compressed) {
    if (blob.size() < header_bytes)
        ATTRIBUTEBYTES_FAIL(ExceptionMissingOrBadPersistentAttributesFormat,
                            u"PersistentAttributes::GetMajorComponentsFromStateDataBuffer");
    header.headerSize = le32_at(blob, 0);
    header.formatVersion = le32_at(blob, 4);
    // The parts sit at offsets 8, 10, 12 and 14, right after the two 32-bit fields.
    for (int i = 0; i < 4; ++i) header.versionParts[i] = le16_at(blob, 8 + 2 * size_t(i));
    compressed.assign(blob.begin() + header_bytes, blob.end());
}

void PersistentAttributes::GetComponentsFromCompressedDataBuffer(const ByteBuffer& compressed, ByteBuffer& data) {
    CabCompressedBuffer::CreateWithBufferState(compressed)->GetOriginalData(data);
}

void PersistentAttributes::GetComponentsFromStateDataBuffer(const ByteBuffer& blob,
                                                            PersistentAttributesHeaderType& header, ByteBuffer& data) {
    ByteBuffer compressed;
    GetMajorComponentsFromStateDataBuffer(blob, header, compressed);
    GetComponentsFromCompressedDataBuffer(compressed, data);
}

// The inverse of GetComponentsFromStateDataBuffer: the fields must be appended in the order they
// are read there. The header is written as given, so its values are the caller's responsibility.
ByteBuffer PersistentAttributes::CreateStateDataFromComponents(const PersistentAttributesHeaderType& header,
                                                               const ByteBuffer& data) {
    ByteBuffer blob = ByteBuffer::createFromLongValue(LONG(header.headerSize));
    blob.append(ByteBuffer::createFromLongValue(LONG(header.formatVersion)));
    for (uint16_t part : header.versionParts) blob.append(ByteBuffer::createFromWordValue(part));
    CabCompressedBuffer buffer;
    buffer.Store(data);
    return blob.append(buffer.GetCompressedBufferState());
}

// Leaves m_blob holding a current header and a compressed empty set of name spaces, so that the
// getters have something they can decode.
void PersistentAttributes::DoDefaultConstruction() {
    PersistentAttributesHeaderType header{};
    InitializeHeaderStructure(header);
    SetStateData(header, AttributeBytesNameSpaces().GetAttributeBytesNameSpacesState());
}

void PersistentAttributes::GetStateData(PersistentAttributesHeaderType& header, ByteBuffer& data) const {
    GetComponentsFromStateDataBuffer(m_blob, header, data);
}

// The whole blob is rebuilt and compressed again on each call. It is assembled before the
// assignment, so an exception during compression leaves the old state in place.
void PersistentAttributes::SetStateData(const PersistentAttributesHeaderType& header, const ByteBuffer& data) {
    m_blob = CreateStateDataFromComponents(header, data);
}

// Decompresses the data and compares the length obtained with the size the buffer itself records.
// The decompressed bytes are then dropped; the import unpacks them again for parsing.
void PersistentAttributes::ValidateCompressedData(const ByteBuffer& compressed) const {
    const auto buffer = CabCompressedBuffer::CreateWithBufferState(compressed);
    ByteBuffer data;
    buffer->GetOriginalData(data);
    if (long(data.size()) != buffer->GetOriginalDataSize())
        ATTRIBUTEBYTES_FAIL(ExceptionMissingOrBadPersistentAttributesFormat,
                            u"PersistentAttributes::ValidateCompressedData");
}

// Takes over a blob as the new state. m_blob is assigned last on both paths, so a failed import
// keeps the previous state. version is set as soon as the header is accepted, so it may have
// changed even when the payload then fails and the result is false.
bool PersistentAttributes::ImportPersistentAttributesState(const ByteBuffer& blob, DriverVersion& version,
                                                           bool acceptAsIs, bool throwOnBadFormat) {
    try {
        // With acceptAsIs the blob is not upgraded, so one in an older layout fails the header
        // test below.
        const ByteBuffer upgraded = acceptAsIs ? blob : UpgradeOldStateDataVersionIfNecessary(blob);
        PersistentAttributesHeaderType header{};
        ByteBuffer compressed;
        GetMajorComponentsFromStateDataBuffer(upgraded, header, compressed);
        if (!IsCurrentVersionHeader(header))
            ATTRIBUTEBYTES_FAIL(ExceptionMissingOrBadPersistentAttributesFormat,
                                u"PersistentAttributes::ImportPersistentAttributesState");
        version = DriverVersion(header.versionParts[0], header.versionParts[1], header.versionParts[2],
                                header.versionParts[3]);
        // On this path only the header has been examined. Damage in the compressed part shows up
        // later, when a getter decodes it.
        if (acceptAsIs) {
            m_blob = blob;
            return true;
        }
        ValidateCompressedData(compressed);
        ByteBuffer data;
        GetComponentsFromCompressedDataBuffer(compressed, data);
        // Built only to see whether the data parses; the object is discarded at once. An exception
        // of a type not listed below leaves this method whatever throwOnBadFormat says.
        if (!data.empty()) AttributeBytesNameSpaces parsed(data, nullptr);
        // The upgraded form is stored, not the caller's bytes, so later reads do not need the
        // upgrade step.
        m_blob = upgraded;
        return true;
    } catch (const ExceptionMissingOrBadPersistentAttributesFormat&) {
        // The same rule holds in each handler: rethrow the original exception if asked to,
        // otherwise fall through to return false.
        if (throwOnBadFormat) throw;
    } catch (const ExceptionMissingOrBadCompressedBufferFooter&) {
        if (throwOnBadFormat) throw;
    } catch (const ExceptionCompression&) {
        if (throwOnBadFormat) throw;
    } catch (const ExceptionIncompatibleCompressionFormat&) {
        if (throwOnBadFormat) throw;
    } catch (const ExceptionFileOperationCompression&) {
        if (throwOnBadFormat) throw;
    } catch (const ExceptionCabinetLibraryConstructionFailure&) {
        if (throwOnBadFormat) throw;
    }
    return false;
}

// Decompresses and parses m_blob on each call, as no parsed form is kept. Callers needing several
// name spaces do better to hold on to the result. To store changes, pass the object to
// SetAttributeBytesNameSpaces.
AttributeBytesNameSpaces PersistentAttributes::GetAttributeBytesNameSpaces() const {
    PersistentAttributesHeaderType header{};
    ByteBuffer data;
    GetStateData(header, data);
    return data.empty() ? AttributeBytesNameSpaces() : AttributeBytesNameSpaces(data, nullptr);
}

// An id that is not present gives an empty list, so the caller cannot tell it from a name space
// without attributes.
AttributeBytesRawList PersistentAttributes::GetAttributeBytesListForNameSpace(const AttributeBytesNameSpacesId& id) const {
    const AttributeBytesNameSpaces nameSpaces = GetAttributeBytesNameSpaces();
    return nameSpaces.Exists(id) ? nameSpaces.GetNameSpaceAttributes(id) : AttributeBytesRawList();
}

// Replaces the whole set of name spaces, not just those that differ. The header is carried over
// from the current blob, so after an import the version parts remain those of the imported state
// rather than of the running build.
void PersistentAttributes::SetAttributeBytesNameSpaces(const AttributeBytesNameSpaces& nameSpaces) {
    PersistentAttributesHeaderType header{};
    ByteBuffer data;
    GetStateData(header, data);
    SetStateData(header, nameSpaces.GetAttributeBytesNameSpacesState());
}

// With flag false the blob is not even looked at. With flag true it is upgraded and decoded first,
// so a malformed blob throws instead of being skipped.
void PersistentAttributes::DumpStateData(const ByteBuffer& blob, bool flag) {
    if (!flag) return;
    PersistentAttributesHeaderType header{};
    ByteBuffer data;
    GetComponentsFromStateDataBuffer(UpgradeOldStateDataVersionIfNecessary(blob), header, data);
    const AttributeBytesNameSpaces nameSpaces = data.empty() ? AttributeBytesNameSpaces() : AttributeBytesNameSpaces(data, nullptr);
    if (IsCurrentVersionHeader(header)) nameSpaces.Dump(flag);
}
