// PersistentAttributes: a set of attribute name spaces kept as one versioned, compressed
// blob. The blob is a 16-byte header, little-endian: header size 16, format version
// 0x20070001, the writer's four DriverVersion parts (16-bit each); then the state of a
// CabCompressedBuffer whose data is the name spaces' state. A header is current when its
// size is 16 and its format version 0x20070001.
//
// Failures: a blob under 16 bytes, a header that is not current or compressed data that
// expands to another size, ExceptionMissingOrBadPersistentAttributesFormat (031:000);
// damaged compressed data, the compressed buffer's exceptions; damaged name spaces, the
// attribute-bytes exceptions. Only ImportPersistentAttributesState turns the first kinds
// into false, and only when throwOnBadFormat is false; the held blob is unchanged by any
// failure.
#ifndef PERSISTENTATTRIBUTES_H
#define PERSISTENTATTRIBUTES_H

#include "attributebytesnamespaces.h"
#include "bytebuffer.h"
#include "driverversion.h"

class SCANPURGE_UTIL_API PersistentAttributes {
public:
    struct PersistentAttributesHeaderType {
        uint32_t headerSize;
        uint32_t formatVersion;
        uint16_t versionParts[4];
    };

    static const AttributeBytesNameSpacesId skoDataModelDocPropNameSpace;
    static const AttributeBytesNameSpacesId skoDataModelDevicePropNameSpace;
    static const AttributeBytesNameSpacesId skoMsDeviceCapabilitiesNameSpace;

    // A current header over the state of no name spaces.
    PersistentAttributes();
    // Imports blob (every failure throws); version, when not null, receives the header's.
    PersistentAttributes(const ByteBuffer& blob, bool acceptAsIs, DriverVersion* version);
    explicit PersistentAttributes(const AttributeBytesNameSpaces& nameSpaces);
    PersistentAttributes(const PersistentAttributes& other) = default;
    PersistentAttributes& operator=(const PersistentAttributes& other) = default;
    ~PersistentAttributes();

    ByteBuffer GetPersistentAttributesState() const { return m_blob; }
    unsigned GetPersistentAttributesStateSize() const { return unsigned(m_blob.size()); }
    // acceptAsIs keeps a blob with a current header whatever follows it; otherwise all of
    // it is decoded first. version receives the header's parts once a current header is
    // read, even when a later check fails.
    bool ImportPersistentAttributesState(const ByteBuffer& blob, DriverVersion& version, bool acceptAsIs,
                                         bool throwOnBadFormat);
    AttributeBytesNameSpaces GetAttributeBytesNameSpaces() const;
    // An empty list when the name space does not exist.
    AttributeBytesRawList GetAttributeBytesListForNameSpace(const AttributeBytesNameSpacesId& id) const;
    // Keeps the held blob's header, so the writer's version stays that of the first writer.
    void SetAttributeBytesNameSpaces(const AttributeBytesNameSpaces& nameSpaces);
    void Dump(bool) const {}
    static void DumpStateData(const ByteBuffer& blob, bool flag);

private:
    static void InitializeHeaderStructure(PersistentAttributesHeaderType& header);
    static bool IsCurrentVersionHeader(const PersistentAttributesHeaderType& header);
    static void GetMajorComponentsFromStateDataBuffer(const ByteBuffer& blob, PersistentAttributesHeaderType& header,
                                                      ByteBuffer& compressed);
    static void GetComponentsFromCompressedDataBuffer(const ByteBuffer& compressed, ByteBuffer& data);
    static void GetComponentsFromStateDataBuffer(const ByteBuffer& blob, PersistentAttributesHeaderType& header,
                                                 ByteBuffer& data);
    static ByteBuffer CreateStateDataFromComponents(const PersistentAttributesHeaderType& header,
                                                    const ByteBuffer& data);
    static ByteBuffer UpgradeOldStateDataVersionIfNecessary(const ByteBuffer& blob) { return blob; }

    void DoDefaultConstruction();
    void GetStateData(PersistentAttributesHeaderType& header, ByteBuffer& data) const;
    void SetStateData(const PersistentAttributesHeaderType& header, const ByteBuffer& data);
    void ValidateCompressedData(const ByteBuffer& compressed) const;

    ByteBuffer m_blob;
};

#endif
