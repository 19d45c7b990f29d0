// ResourceLoader, TextResourceLoader and ProductStringLoader over briskplat's module
// resources.
#include "resourceloader.h"

#include <algorithm>
#include <cstdlib>
#include <vector>

#include "orvelexception.h"
#include "orvelutilities.h"
#include "printdriver.h"
#include "simplefile.h"

namespace {

// HRESULT_FROM_WIN32(ERROR_INSUFFICIENT_BUFFER): the text was cut to the buffer.
constexpr HRESULT text_cut = HRESULT(0x8007007A);

// A run of values mapped one by one onto consecutive text ids.
struct ValueRun {
    // Both ends are included, and first_id belongs to first. In the run 6403 to 6404 starting at
    // 1594, the value 6404 gives 1594 + 1 = 1595.
    int32_t first, last, first_id;
};

// The first matching run wins, so the ranges must not overlap. Different values may share an id,
// as 5970 and 6018 do with 11090.
const ValueRun value_runs[] = {
    {5420, 5420, 10063}, {5970, 5970, 11090}, {6018, 6018, 11090}, {6403, 6404, 1594},   {6430, 6438, 31500},
    {6441, 6447, 31511}, {6448, 6448, 31527}, {6449, 6449, 31551}, {6450, 6450, 31526}, {6451, 6451, 31519},
    {6452, 6452, 31521}, {6453, 6453, 31552}, {6454, 6454, 31549}, {6456, 6457, 31522}, {6458, 6458, 31525},
    {6459, 6461, 31528}, {6462, 6462, 1390},  {6464, 6464, 31531}, {6465, 6465, 31576}, {6466, 6471, 31533},
    {6472, 6480, 31540}, {6481, 6481, 31550}, {6482, 6490, 31553}, {6491, 6495, 31563}, {6497, 6497, 31569},
    {6499, 6503, 31571}, {6504, 6504, 31577}, {6505, 6507, 31579}, {6509, 6509, 31583}, {6510, 6510, 31586},
    {6730, 6730, 103},   {6801, 6805, 32001}, {6806, 6806, 32009}, {6808, 6808, 32006}, {6809, 6809, 10001},
    {6810, 6810, 32008}, {6821, 6821, 32012}, {6822, 6822, 32033}, {6823, 6824, 32028}, {6825, 6829, 32034},
    {6830, 6831, 32031}, {6832, 6832, 32039}, {6835, 6835, 32030}, {6836, 6837, 32040}, {6839, 6846, 32016},
    {6850, 6863, 32043}, {6864, 6864, 32024}, {6865, 6865, 32060}, {6866, 6867, 40996}, {7154, 7157, 10350},
    {7890, 7890, 10058}, {7891, 7891, 271},   {7894, 7894, 10094}, {7895, 7895, 10191}, {7896, 7896, 10095},
    {7897, 7897, 10090}, {7898, 7898, 41020}, {7899, 7899, 10080}, {7901, 7901, 10093}, {8070, 8070, 41014},
    {8071, 8071, 10091}, {8510, 8512, 40790}, {8745, 8745, 11089}, {8775, 8781, 41007}, {9450, 9450, 1675},
    {9451, 9461, 1685},  {9462, 9465, 1730},
};

// Values whose text depends on the product.
struct ProductRow {
    // One product gets a text of its own for the value and the others share id_otherwise.
    int32_t value, product, id_for_product, id_otherwise;
};

// The deciding product differs between rows: 6834 gives 40926 for product 8431 and 32015 for the
// rest, while 6833 depends on 8430.
const ProductRow product_rows[] = {
    {6439, 8430, 31588, 31509}, {6440, 8430, 31589, 31510}, {6455, 8430, 31587, 31520}, {6463, 8430, 11106, 31532},
    {6496, 8430, 31590, 31568}, {6508, 8430, 31582, 31570}, {6511, 8430, 11105, 41021}, {6800, 8430, 32026, 32000},
    {6807, 8430, 32010, 32011}, {6820, 8430, 32061, 32025}, {6833, 8430, 32013, 32014}, {6834, 8431, 40926, 32015},
    {6838, 8430, 32042, 40954}, {7158, 8433, 389, 10354},   {7622, 8432, 10431, 40169},
};

// Pairs of ids of which product 8430 reads the first and every other product the second.
struct RemapPair {
    // Both ids of a pair lead to the same answer, so it does not matter which one the caller asks
    // for.
    unsigned int a, b, for_8430, otherwise;
};

// Asking for 32000 gives 32026 with product 8430, and asking for 32026 gives 32000 with another
// product. In the second row both results are 32003, so 32027 is replaced whatever the product.
const RemapPair remap_pairs[] = {
    {32000, 32026, 32026, 32000},
    {32003, 32027, 32003, 32003},
    {32010, 32011, 32010, 32011},
    {32013, 32014, 32013, 32014},
};

// Searches the runs first and then the product rows. A value added to both tables would take its
// id from the run. The result 0 means that there is no text, and GetStringForValue relies on this.
unsigned int text_id_of(int32_t value, int32_t product) {
    for (const ValueRun& r : value_runs)
        if (value >= r.first && value <= r.last) return unsigned(r.first_id + (value - r.first));
    for (const ProductRow& r : product_rows)
        if (value == r.value) return unsigned(product == r.product ? r.id_for_product : r.id_otherwise);
    // The rows chosen by model name (6381, 6386, 7153, 7789, 7790, 8260, 20470, 20479)
    // have no model names to choose by here: no text.
    return 0;
}

}  // namespace

// ---- ResourceLoader ------------------------------------------------------------------

ResourceLoader::ResourceLoader() : m_hModule(nullptr), m_bOwned(false) {}
// A module passed in is borrowed: it is used for lookups but not freed by Unload.
ResourceLoader::ResourceLoader(HMODULE module) : m_hModule(module), m_bOwned(false) {}
ResourceLoader::~ResourceLoader() { Unload(); }

bool ResourceLoader::LoadDll(const CYString& path) {
    // A loader takes one module at a time, and Unload must be called before another is loaded. A
    // failed load leaves the handle null, so a second name can be tried on the same object.
    if (m_hModule != nullptr) return false;
    m_hModule = LoadLibraryW(path);
    m_bOwned = m_hModule != nullptr;
    return m_bOwned;
}

bool ResourceLoader::LoadTextResDll(HANDLE printer) {
    if (m_hModule != nullptr) return false;
    try {
        PrintDriver driver;
        return LoadDll(driver.GetDriverFiles(printer, PrintDriver::kTextResources, CYString()));
    } catch (const OrvelException&) {
        return false;  // no driver to ask: nothing loaded
    }
}

void ResourceLoader::Unload() {
    if (m_bOwned && m_hModule != nullptr) FreeLibrary(m_hModule);
    // Both members are reset so that a second call, such as the one from the destructor, does not
    // free the library again.
    m_hModule = nullptr;
    m_bOwned = false;
}

CYString ResourceLoader::LoadStringW(unsigned int id) const {
    // Asked for a pointer to the text, so a text of any length comes whole.
    const WCHAR* text = nullptr;
    // With a buffer size of 0 the call stores a pointer into the resource itself. That text need
    // not end in a zero, so the returned length decides where it stops.
    const int length = ::LoadStringW(m_hModule, id, reinterpret_cast<WCHAR*>(&text), 0);
    // A missing id and an empty text look the same to the caller: both come back as an empty
    // string.
    return length > 0 && text != nullptr ? CYString(text, length) : CYString();
}

// The size is in bytes, and less than one unit leaves no room for the terminating zero. An id
// without text gives an empty buffer and S_OK.
HRESULT ResourceLoader::LoadStringW(unsigned int id, WCHAR* buffer, unsigned long sizeInBytes) const {
    if (buffer == nullptr || sizeInBytes < 2) return E_INVALIDARG;
    const CYString text = LoadStringW(id);
    const size_t units = sizeInBytes / 2;
    // One unit is kept for the zero. With 10 bytes and a text of 7 characters there are 5 units, 4
    // characters are copied, buffer[4] becomes 0 and the result is text_cut.
    const size_t kept = std::min(size_t(text.GetLength()), units - 1);
    std::copy(static_cast<const WCHAR*>(text), static_cast<const WCHAR*>(text) + kept, buffer);
    buffer[kept] = 0;
    return kept < size_t(text.GetLength()) ? text_cut : S_OK;
}

// The last parameter is not used. On failure out keeps its former contents, because it is filled
// only once the resource has been found and locked.
HRESULT ResourceLoader::LoadCustomResource(const WCHAR* name, const WCHAR* type, ByteBuffer& out, bool) const {
    HRSRC found = FindResourceW(m_hModule, name, type);
    if (found == nullptr) return E_FAIL;
    HGLOBAL loaded = LoadResource(m_hModule, found);
    const auto* bytes = static_cast<const unsigned char*>(LockResource(loaded));
    if (bytes == nullptr) return E_FAIL;
    out.setWithLpbyte(bytes, SizeofResource(m_hModule, found));
    return S_OK;
}

HRESULT ResourceLoader::LoadCustomResource(unsigned int id, const WCHAR* type, ByteBuffer& out, bool flag) const {
    // The id is packed into a pointer value, which is how Windows tells a numbered resource from a
    // named one. It has to fit in 16 bits.
    return LoadCustomResource(MAKEINTRESOURCEW(id), type, out, flag);
}

HRESULT ResourceLoader::UnpackCustomResourceToFile(unsigned int id, const CYString& type, const CYString& path,
                                                   bool flag) const {
    ByteBuffer bytes;
    // The resource is read completely before the file is opened for writing, so a missing resource
    // leaves the target file alone.
    if (LoadCustomResource(id, type, bytes, flag) != S_OK) return E_FAIL;
    SimpleFile(path, SimpleFile::AsStored).WriteTheFile(bytes);
    return S_OK;
}

// ---- TextResourceLoader --------------------------------------------------------------

std::unique_ptr<ResourceLoader> TextResourceLoader::m_apResourceLoader;

// Sets up the one loader shared by the static methods. A given path comes first, then the printer,
// then the program's own folder. Without reload an existing loader is kept, whatever path or
// printer is passed. A failed load leaves an empty loader in place.
bool TextResourceLoader::Replace(const CYString* path, HANDLE printer, bool reload) {
    if (m_apResourceLoader && !reload) return true;
    m_apResourceLoader.reset();  // frees the old library before the new one loads
    m_apResourceLoader = std::make_unique<ResourceLoader>();
    if (path != nullptr) return m_apResourceLoader->LoadDll(*path);
    if (printer != nullptr) return m_apResourceLoader->LoadTextResDll(printer);
    // Only the program's own folder: a bare name would be searched for.
    const CYString folder = OrvelUtilities::getModulePath();
    if (folder.IsEmpty()) return false;
    // The second name is tried only if the first cannot be loaded; the loader is still empty then
    // and accepts it.
    return m_apResourceLoader->LoadDll(folder + u"dvtxt01.dll") || m_apResourceLoader->LoadDll(folder + u"dvftxt01.dll");
}

bool TextResourceLoader::Initialize(bool reload) { return Replace(nullptr, nullptr, reload); }
bool TextResourceLoader::Initialize(const CYString& path, bool reload) { return Replace(&path, nullptr, reload); }
bool TextResourceLoader::Initialize(HANDLE printer, bool reload) {
    // No printer asks nothing: the loader in place (or a new empty one) answers.
    if (printer == nullptr || printer == INVALID_HANDLE_VALUE) {
        if (m_apResourceLoader && !reload) return true;
        // Replacing the loader also frees the library held by the old one. The result is false
        // because the new one has nothing loaded.
        m_apResourceLoader = std::make_unique<ResourceLoader>();
        return false;
    }
    return Replace(nullptr, printer, reload);
}

CYString TextResourceLoader::LoadStringW(unsigned int id) {
    // Before the first Initialize there is no loader, and the answer is an empty text.
    return m_apResourceLoader ? m_apResourceLoader->LoadStringW(id) : CYString();
}

CYString TextResourceLoader::LoadStringFromResourceIdString(const CYString& idText) {
    const std::vector<char> ascii = idText.GetAsMultiByte();
    // The number is read by atoi: "1594" gives 1594, while an empty text or one that does not
    // start with a number gives 0.
    return LoadStringW(unsigned(std::atoi(ascii.empty() ? "" : ascii.data())));
}

HRESULT TextResourceLoader::LoadStringW(unsigned int id, WCHAR* buffer, unsigned long sizeInBytes) {
    // The result -1 says that no loader has been set up, as opposed to E_INVALIDARG for an
    // unusable buffer.
    return m_apResourceLoader ? m_apResourceLoader->LoadStringW(id, buffer, sizeInBytes) : HRESULT(-1);
}

// The handle still belongs to the shared loader and becomes invalid when a later Initialize
// replaces it.
HMODULE TextResourceLoader::GetInstance() { return m_apResourceLoader ? m_apResourceLoader->GetModule() : nullptr; }

// ---- ProductStringLoader -------------------------------------------------------------

ProductStringLoader::ProductStringLoader(DataModelIds::tagValueEnum product) : m_eProduct(product) {}

ProductStringLoader::ProductStringLoader(DataModelIds::tagValueEnum product, const CYString& productName)
    : m_eProduct(product), m_productName(productName) {}

// Swaps the id according to the product and then asks the shared TextResourceLoader, which must
// have been initialized for a text to come back.
CYString ProductStringLoader::LoadStringW(unsigned int id) const {
    for (const RemapPair& p : remap_pairs)
        if (id == p.a || id == p.b) {
            id = m_eProduct == 8430 ? p.for_8430 : p.otherwise;
            // The search must stop here, since id has just changed and would otherwise be compared
            // with the remaining pairs in its new form.
            break;
        }
    return TextResourceLoader::LoadStringW(id);
}

CYString ProductStringLoader::GetStringForFeature(DataModelIds::tagFeatureEnum feature) const {
    switch (int32_t(feature)) {
    case 36: case 37: return LoadStringW(40998);
    case 46: return LoadStringW(40999);
    case 115: case 143: return LoadStringW(41000);
    case 193: return LoadStringW(41001);
    case 619: return LoadStringW(11089);
    default: return CYString();
    }
}

CYString ProductStringLoader::GetStringForValue(DataModelIds::tagValueEnum value) const {
    // A text set by SetStringForValue comes before the tables, even if it is empty.
    const auto found = m_overrides.find(value);
    if (found != m_overrides.end()) return found->second;
    const unsigned int id = text_id_of(value, m_eProduct);
    // The id passes through the product swap once more. Value 6800 with product 8430 gives 32026,
    // which the first pair leaves at 32026, so the two tables have to agree.
    return id == 0 ? CYString() : LoadStringW(id);
}

void ProductStringLoader::SetStringForValue(DataModelIds::tagValueEnum value, const CYString& text) {
    // emplace does not overwrite: if the value already has a text, that one stays and the new one
    // is dropped.
    m_overrides.emplace(value, text);
}
