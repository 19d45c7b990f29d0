// The probe the product data tests run as a program of the fake machine (as the spooler's
// spoolsv.exe or another program): over a printer whose product cabinet and driver folder
// the arguments give, it loads the command file once and answers, one "key value" a line:
//   loaded  LoadFile's result
//   asks    how often the product cabinet was asked for
//   map     the model's mapping text afterwards
//   usage: productprobe CABINET DRIVER_FOLDER (both backslash paths)
#include <cstdio>
#include <string>

#include "fake_product_printer.h"

namespace {

std::string u8(const WCHAR* s) {
    std::string out(BpWideToUtf8(s, nullptr, 0), '\0');
    BpWideToUtf8(s, out.data(), out.size() + 1);
    return out;
}

CYString wide(const char* s) {
    std::u16string out(BpUtf8ToWide(s, nullptr, 0), u'\0');
    BpUtf8ToWide(s, out.data(), out.size() + 1);
    return CYString(out.c_str());
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) return 2;
    auto printer = std::make_shared<FakeProductPrinter>();
    printer->driver_files[28] = wide(argv[1]);
    printer->driver_folder = wide(argv[2]);
    printer->data_folder = printer->driver_folder + u"\\Orvel";
    printer->SetPrinterDataString(CYString(u"PDMap-Orvel QX 42"), CYString(u"PDL=QX42\\pdl.xml;"));
    ProductData data(printer, CYString(), ProductData::FROM_DRIVER);
    ByteBuffer bytes;
    std::printf("loaded %d\n", int(data.LoadFile(ProductData::PDL, bytes)));
    std::printf("asks %d\n", printer->cabinet_asks);
    std::printf("map %s\n", u8(printer->GetPrinterDataString(CYString(u"PDMap-Orvel QX 42"))).c_str());
    return 0;
}
