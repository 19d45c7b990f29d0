// ProductData: the product data a printer driver ships for its models (map files, page-
// description command files and other data files, packed in cabinets), tied to one printer.
// The object identifies the model, unpacks the product cabinets below the driver's data
// folder ("<data>\Product Data\dv<product id>ZT\V5.0\<product id>"), keeps which data file
// serves which purpose in the printer's data ("PDMap-<model>" texts written from the map
// files), and reads those files, unpacking the cabinets on first need. Product data are read
// only below the driver's data folder, never from a folder other users can write.
//
// Map files: lines "key: value" in blocks that start with "Model: <name>" entries;
// "comment;" lines are skipped, "ALL_MODELS" stands for every model named before in the
// file, and an entry with an empty key or value (a line without ':') ends the file. A
// model's mapping text is "key=value;" for each entry that applies to it. A key is looked
// up as the first place its text occurs in the mapping text (so "PMM" is found inside
// "APMM"), its value running from the next '=' to the next ';'.
//
// Page-description commands: a tagged text of feature sets, items and PDL sets searched for
// fixed tags; commands hold ampersand escapes ("&esc;", "&amp;#<decimal>;", the Latin-1
// entity names) that become raw bytes. A numeric escape of more than 20 digits or past
// 2^64 - 1 stays as written, and only a ';' after its digits is taken with it.
//
// What the object needs of its printer and driver comes through ProductDataPrinter, which
// the printer classes implement over a spooler handle.
#ifndef PRODUCTDATA_H
#define PRODUCTDATA_H

#include <cstdint>
#include <list>
#include <memory>
#include <utility>
#include <vector>

#include "bytebuffer.h"
#include "criticalresource.h"
#include "cystring.h"

// The printer and driver calls product data rest on. The data calls work on the printer's
// driver data ("PrinterDriverData"); failures of the driver's data throw
// ExceptionPrinterFailure (013:000).
class SCANPURGE_UTIL_API ProductDataPrinter {
public:
    virtual ~ProductDataPrinter();
    virtual HANDLE GetPrinterHandle() const = 0;
    // A printer object on a new handle to the same printer.
    virtual std::shared_ptr<ProductDataPrinter> CreateHandle(bool greatestAccess) = 0;
    virtual CYString GetPrinterProductUniqueIdFromIniFile() = 0;
    virtual CYString GetPrinterModelIdFromIniFile() = 0;
    // The driver's data folder, its own folder, and the driver file of a kind (28 the
    // product cabinet, 29 the document-type-definition cabinet, 30 the Java archive
    // cabinet); empty when there is none.
    virtual CYString GetOrvelDriverDataFilePath() = 0;
    virtual CYString GetDriverPath() = 0;
    virtual CYString GetDriverFile(int kind) = 0;
    // Printer data strings: empty when absent; names in the order the spooler gives them.
    virtual CYString GetPrinterDataString(const CYString& name) = 0;
    virtual void SetPrinterDataString(const CYString& name, const CYString& value) = 0;
    virtual std::vector<CYString> EnumPrinterDataNames() = 0;
};

class SCANPURGE_UTIL_API ProductData {
public:
    enum _ModelType : int32_t {
        PRODUCT_ID = 0,          // the text is the product unique identifier
        MODEL_OR_INSTALLED = 1,  // a model name; the identifier from "FAMPATH" or the driver
        MODEL_NAME = 2,          // the model name; the identifier from the driver
        FROM_DRIVER = 3,         // both from the driver
        MAPPED_MODEL = 4,        // a model name that must have a "FAMPATH" mapping
    };
    enum InfoType : int32_t {
        AUTO = 0, CONTROLLERFAMILY = 1, HLK = 2, MODELNAME = 3, PDL = 4, PMM = 5, FAMPATH = 6, PSCOUT = 7,
        QCAP = 8, FAMILYNAME = 9, COMPANYNAME = 10, PLATFORMVERSION = 11, COLORCAPABLE = 12, RATEDSPEED = 13,
        MARG = 14, PRINTERLANG = 15,
    };
    enum PdlType : int32_t { PCL = 0, PCL5 = 1, PCL6 = 2, PS = 3, PDL_UNKNOWN = 5 };

    struct Instruction {
        CYString feature, option;
        PdlType language;
        CYString command;  // escapes not yet converted
    };

    ProductData();
    // Initialize's result is not kept.
    ProductData(std::shared_ptr<ProductDataPrinter> printer, CYString modelText, _ModelType type);
    virtual ~ProductData();
    ProductData(const ProductData&) = delete;
    // Shares the other's printer; the instruction list stays this object's.
    ProductData& operator=(ProductData& other);

    // False when the driver's data fail after the product folder is named, and for
    // MAPPED_MODEL without a "FAMPATH" mapping; a driver without a product identifier
    // throws ExceptionPrinterFailure.
    bool Initialize(std::shared_ptr<ProductDataPrinter> printer, CYString modelText, _ModelType type);
    void CopyFromAnother(ProductData& other, bool newHandle, bool greatestAccess);

    HANDLE GetAssociatedPrinterHandle();
    bool IsInitialized() const { return m_initialized; }
    CYString GetModelName();
    CYString GetPrinterProductUniqueId();
    CYString GetPrinterModelProductDataFolder();

    // Always true: extraction failures show later as missing files.
    bool UnpackProductCabFile(int eventCode, bool unused);
    bool UnpackDtdCabFile(int eventCode, bool unused);
    bool UnpackJarCabFile(int eventCode, bool unused);
    bool LoadFile(InfoType type, ByteBuffer& out);

    void EnumerateInstalledDriverModels(std::vector<CYString>& models);
    bool GetPath(InfoType type, CYString& path);
    bool GetInfo(InfoType type, CYString& value);
    int32_t GetControllerFamily();
    int32_t GetCompanyName();
    double GetPlatformVersion();
    uint64_t GetSupportedPDLS();
    int GetRatedSpeed();
    void UpdateRegistryWithProductDataValues();

    bool GetPDLCommand(CYString feature, CYString option, PdlType language, ByteBuffer& out);
    bool FindPDLInstruction(CYString feature, CYString option, PdlType language, ByteBuffer& out);

private:
    friend struct ProductDataProbe;

    CYString GetProductDataFolderWithoutVersion();
    CYString GetProductDataFolderWithVersion();
    CYString GetOrvelFolderForProductData();
    void UpdateRegistryMappings(CYString folder);
    void ParseMapFile(CYString fileName);
    CYString GetMappingFromRegistry(const WCHAR* key);
    bool GetMapFilePathFromRegistry(const WCHAR* key, CYString& path, bool unused);
    void ExtractInto(CYString cabinet, CYString folder);

    // The text forms, kept apart from the printer so they can be checked alone.
    // Map text to each model's mapping text, models in ordinal order.
    static std::vector<std::pair<CYString, CYString>> ParseMapText(const CYString& text);
    // The value of key in a mapping text; empty when absent.
    static CYString FindMappingValue(const CYString& mapping, const CYString& key);
    // The index of the first installed model all of whose words are words of model, or -1.
    static int MatchInstalledModel(const CYString& model, const std::vector<CYString>& installed);
    static void ParsePDLText(const CYString& text, std::list<Instruction>& out);
    static bool ConvertAmpCommands(const CYString& text, ByteBuffer& out);
    static PdlType GetPDLType(const CYString& text);
    static bool GetPDLXMLFeature(CYString& text, CYString& featureSet);
    static bool GetPDLLine(CYString& text, CYString& line);
    static int32_t ControllerFamilyOf(const CYString& value);
    static int32_t CompanyOf(const CYString& value);
    static double PlatformVersionOf(const CYString& value);
    static int RatedSpeedOf(const CYString& value);
    static uint64_t SupportedPDLsOf(const CYString& value);

    std::list<Instruction> m_instructions;
    std::shared_ptr<ProductDataPrinter> m_printer;
    CYString m_modelName;
    CYString m_productUniqueId;
    CYString m_productFolderName;
    _ModelType m_modelType = PRODUCT_ID;
    bool m_initialized = false;
    bool m_baseFolderChoice = true;
    bool m_modelResolved = false;
    CYString m_currentKey;
    CriticalResource m_resource;
};

#endif
