// A printer for product data tests: its driver's data (product identifier, model), folders
// and cabinets as given, and its printer data in memory, with counts of what was asked.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "orvelexception.h"
#include "productdata.h"

// The fields are public so that a test sets the answers directly and reads the counts afterwards.
// Nothing here touches a real printer, and the handles are only distinct non-null values.
class FakeProductPrinter : public ProductDataPrinter {
public:
    HANDLE handle = reinterpret_cast<HANDLE>(uintptr_t(0x5150));
    CYString product_id = CYString(u"QX42"), model_id = CYString(u"Orvel QX 42");
    CYString data_folder, driver_folder;
    std::map<int, CYString> driver_files;
    // Names are unique regardless of case only when written through SetPrinterDataString; if a
    // test puts in duplicates itself, the first one wins.
    std::vector<std::pair<CYString, CYString>> data;  // in the order written
    int cabinet_asks = 0, handles_made = 0;

    HANDLE GetPrinterHandle() const override { return handle; }
    // The bool is ignored. The count goes up before the copy is taken, so the first copy also
    // holds handles_made == 1. From then on the two are separate: data written through the copy
    // does not appear in this object, and 0x5151 tells the copy's handle from 0x5150.
    std::shared_ptr<ProductDataPrinter> CreateHandle(bool) override {
        ++handles_made;
        auto copy = std::make_shared<FakeProductPrinter>(*this);
        copy->handle = reinterpret_cast<HANDLE>(uintptr_t(0x5151));
        return copy;
    }
    CYString GetPrinterProductUniqueIdFromIniFile() override {
        // Clearing product_id is how a test makes this lookup fail by exception instead of by an
        // empty result.
        if (product_id.IsEmpty())
            throw ExceptionPrinterFailure(CYString(), CYString(u"printer"), 1,
                                          CYString(u"Printer::GetPrinterProductUniqueIdFromIniFile"));
        return product_id;
    }
    CYString GetPrinterModelIdFromIniFile() override { return model_id; }
    CYString GetOrvelDriverDataFilePath() override { return data_folder; }
    CYString GetDriverPath() override { return driver_folder; }
    CYString GetDriverFile(int kind) override {
        // Counted before the lookup, so an ask for kind 28 counts even when driver_files has no
        // entry for it.
        if (kind == 28) ++cabinet_asks;
        auto it = driver_files.find(kind);
        return it == driver_files.end() ? CYString() : it->second;
    }
    CYString GetPrinterDataString(const CYString& name) override {
        for (auto& [n, v] : data)
            if (n.CompareNoCase(name) == 0) return v;
        // A missing name and a stored empty value look the same to the caller.
        return CYString();
    }
    void SetPrinterDataString(const CYString& name, const CYString& value) override {
        // Overwriting keeps the entry's place and its first spelling: "Model" = a and then "MODEL"
        // = b leaves one entry, "Model" = b. EnumPrinterDataNames therefore lists names in the
        // order of their first writing.
        for (auto& [n, v] : data)
            if (n.CompareNoCase(name) == 0) {
                v = value;
                return;
            }
        data.emplace_back(name, value);
    }
    std::vector<CYString> EnumPrinterDataNames() override {
        std::vector<CYString> names;
        for (auto& entry : data) names.push_back(entry.first);
        return names;
    }
};

// The private text forms of product data, for the tests and the fuzz targets.
struct ProductDataProbe {
    static auto ParseMapText(const CYString& t) { return ProductData::ParseMapText(t); }
    static CYString FindMappingValue(const CYString& m, const CYString& k) { return ProductData::FindMappingValue(m, k); }
    static int MatchInstalledModel(const CYString& m, const std::vector<CYString>& i) {
        return ProductData::MatchInstalledModel(m, i);
    }
    static void ParsePDLText(const CYString& t, std::list<ProductData::Instruction>& out) { ProductData::ParsePDLText(t, out); }
    static bool ConvertAmpCommands(const CYString& t, ByteBuffer& out) { return ProductData::ConvertAmpCommands(t, out); }
    static int GetPDLType(const CYString& t) { return ProductData::GetPDLType(t); }
    static double PlatformVersionOf(const CYString& v) { return ProductData::PlatformVersionOf(v); }
    static int RatedSpeedOf(const CYString& v) { return ProductData::RatedSpeedOf(v); }
    static uint64_t SupportedPDLsOf(const CYString& v) { return ProductData::SupportedPDLsOf(v); }
    // Gives the object's own list and not a copy, so changes reach d, and the reference must not
    // be used after d is gone.
    static std::list<ProductData::Instruction>& Instructions(ProductData& d) { return d.m_instructions; }
};
