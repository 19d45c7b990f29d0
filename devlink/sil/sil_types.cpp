// SIL value types: the general table and the fourteen service tables, the text forms of
// each kind of value (parse, copy, encode, compare, destroy) and the enumerated names.
//
// Native values are malloc'd blocks: int32_t for boolean, integer and enumerated names
// (an unlisted name is -1 followed by its text), float for real, the text itself for
// string and ref_collection, two text pointers for ref_invocation, and arrays of int32_t
// for the timestamp and the structures.
#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "sil_nodes.h"

namespace devlink::sil {

// One row pairs a text name with the number kept in native values. Two rows may carry one code, as
// long as a single one of them has written set; that row decides the text that comes back when the
// code is encoded.
struct EnumName {
    const char* name;
    int32_t code;
    // Rows may leave this out of their braces and get true, so an alias must say false explicitly.
    // Without that, name_of_code would return whichever of the two names sorts first.
    bool written = true;  // false: an alias the encoder never writes
};

struct EnumTable {
    // find_name does a binary search here, so a row added out of order could make other names
    // impossible to find. Build the table through sorted() instead of filling it by hand.
    std::vector<EnumName> rows;  // sorted by fold_compare
};

namespace {

// Enumerated names and their codes. The codes of the scan, document and OCR tables are
// this library's own (from 200 up), but for the magnification names; an alias shares the
// code of the name that is written.
const EnumName general_names[] = {
    {"IETF_SYSTEM_OBJECT_ID", 23}, {"IN", 21}, {"MIL", 22}, {"MM", 20}, {"ORV_STATUS_ABORTED", 1},
    {"ORV_STATUS_COMPLETED", 5}, {"ORV_STATUS_ERROR", 18}, {"ORV_STATUS_FILE_DELETE_REPLACE_FAILURE", 14},
    {"ORV_STATUS_FILE_TRANSFER_FAILURE", 16}, {"ORV_STATUS_FILING_DIRECTORY_LOCK_FAILURE", 13},
    {"ORV_STATUS_FILING_LOGIN_FAILURE", 12}, {"ORV_STATUS_FILING_PROTOCOL_NOT_RUNNING", 11},
    {"ORV_STATUS_IGNORED", 7}, {"ORV_STATUS_INITIALIZED", 9}, {"ORV_STATUS_INSTANTIATED", 4},
    {"ORV_STATUS_MISC_FILING_ERROR", 17}, {"ORV_STATUS_NOTINSTANTIATED", 3}, {"ORV_STATUS_OVERRIDDEN", 6},
    {"ORV_STATUS_QSM_CONTENT_FILE_TRANSFER_FAILURE", 15}, {"ORV_STATUS_UNDETERMINED", 8},
    {"ORV_STATUS_UNINITIALIZED", 10}, {"ORV_STATUS_UNKNOWN", 2}, {"ORV_STATUS_WARNING", 19},
    {"PROPRIETARY", 24}
};
// Codes have meaning only inside their own table. NONE is 1 here, 4 in print_names and 99 in
// scan_names, so a code must be read back with the table that produced it.
const EnumName dscrpt_names[] = {
    {"MASK_AND_OMIT", 3}, {"MASK_ONLY", 2}, {"NONE", 1}
};
const EnumName validation_names[] = {
    {"CANCEL_WITHOUT_VALIDATION", 1}, {"SUBMIT_WITHOUT_VALIDATION", 2}
};
const EnumName email_names[] = {
    {"LOW", 5}, {"MHS", 1}, {"NORMAL", 4}, {"QRL", 2}, {"SMTP", 0}, {"URGENT", 3}
};
const EnumName print_names[] = {
    {"BIND", 14}, {"COVER", 13}, {"EDGE_STITCH", 11}, {"LOCAL", 15}, {"NONE", 4}, {"ONE_SIDED", 0},
    {"ONE_TWOTWO", 1}, {"PUNCH", 12}, {"REMOTE", 16}, {"SADDLE_STITCH", 10}, {"SECOND_SIDE_ROTATION", 2},
    {"SEPARATE_DOCUMENTS_COLLATED_COPIES", 17}, {"SEPARATE_DOCUMENTS_UNCOLLATED_COPIES", 18},
    {"SINGLE_DOCUMENT", 19}, {"STAPLE", 5}, {"STAPLE_BOTTOM_LEFT", 7}, {"STAPLE_BOTTOM_RIGHT", 9},
    {"STAPLE_TOP_LEFT", 6}, {"STAPLE_TOP_RIGHT", 8}, {"TWO_SIDED", 3}
};
// The five enumerated types of orv_svc_file share this one list. A new code must therefore differ
// from those of the other types too, since name_of_code searches the whole table and would return
// the name of the first match.
const EnumName file_names[] = {
    {"AFT", 14}, {"APPEND", 26}, {"APPLESHARE", 13}, {"DOS", 24}, {"FTP", 6}, {"MACOS", 22}, {"NCP", 5},
    {"NETBIOS", 15}, {"NETWARE", 4}, {"NETWARE3X", 18}, {"NETWARE4X", 19}, {"NEW_AUTO_GENERATE", 28},
    {"NEW_EXACT", 27}, {"NFS", 12}, {"ORVHTTP", 16}, {"ORVHTTPS", 17}, {"OS/2", 20}, {"OVERWRITE", 25},
    {"PRIVATE", 2}, {"PUBLIC", 1}, {"RCP", 11}, {"RPC", 10}, {"SMB", 9}, {"TCPIP", 3}, {"TELNET", 8},
    {"TFTP", 7}, {"UNIX", 21}, {"WINDOWSNT", 23}
};
const EnumName fax_names[] = {
    {"144_BPS", 3}, {"336_BPS", 4}, {"AUTO", 0}, {"FASTEST_POSSIBLE", 1}, {"FORCED_4800BAUD", 2}, {"LOW", 5},
    {"NORMAL", 6}, {"URGENT", 7}
};
// The listing need not be in order, and here it is not: the DMS_MODEL rows follow UTF-8. sorted()
// puts the rows into the order the search needs.
const EnumName svc_general_names[] = {
    {"AFTER_JOB_COMPLETE", 8}, {"AFTER_SCAN", 7}, {"ALL", 5}, {"ANY", 6}, {"ASCII", 25}, {"EMAIL", 1},
    {"FAX", 2}, {"LATIN-1", 27}, {"NONE", 4}, {"ORV_STATUS_ABORTED", 32}, {"ORV_STATUS_COMPLETED", 33},
    {"ORV_STATUS_FILE_DELETE_REPLACE_FAILURE", 34}, {"ORV_STATUS_FILE_TRANSFER_FAILURE", 35},
    {"ORV_STATUS_FILING_DIRECTORY_LOCK_FAILURE", 36}, {"ORV_STATUS_FILING_LOGIN_FAILURE", 37},
    {"ORV_STATUS_FILING_PROTOCOL_NOT_RUNNING", 38}, {"ORV_STATUS_IGNORED", 39},
    {"ORV_STATUS_INITIALIZED", 40}, {"ORV_STATUS_INSTANTIATED", 41}, {"ORV_STATUS_MISC_FILING_ERROR", 42},
    {"ORV_STATUS_NOTINSTANTIATED", 43}, {"ORV_STATUS_OVERRIDDEN", 44},
    {"ORV_STATUS_QSM_CONTENT_FILE_TRANSFER_FAILURE", 48}, {"ORV_STATUS_UNDETERMINED", 45},
    {"ORV_STATUS_UNINITIALIZED", 46}, {"ORV_STATUS_UNKNOWN", 47}, {"ZxsmgOxbavpUpirkemj_7", 31},
    {"PRINT", 3}, {"SHIFT-JIS", 28}, {"UCS-2", 26}, {"UTF-16", 30}, {"UTF-8", 29}, {"DMS_MODEL_01", 9},
    {"DMS_MODEL_02", 10}, {"DMS_MODEL_03", 11}, {"DMS_MODEL_04", 12}, {"DMS_MODEL_05", 13},
    {"DMS_MODEL_06", 14}, {"DMS_MODEL_07", 15}, {"DMS_MODEL_08", 16}, {"DMS_MODEL_09", 17},
    {"DMS_MODEL_10", 18}, {"DMS_MODEL_11", 19}, {"DMS_MODEL_12", 20}, {"DMS_MODEL_13", 21},
    {"DMS_MODEL_14", 22}, {"DMS_MODEL_15", 23}, {"DMS_MODEL_16", 24}
};
// NONE, AUTOISO, AUTOANA, MANISO and MANANA must keep the codes 99 to 103, because the mag_
// constants below repeat them and the magnification functions test against those constants. As an
// alias example, NA_10x8LEF is read as 280 and written back as NA_8x10LEF.
const EnumName scan_names[] = {
    {"A_ONLY", 200}, {"ADH", 201}, {"AUTO", 202}, {"AUTOANA", 101}, {"AUTOISO", 100}, {"B_ONLY", 203},
    {"BLACK_AND_WHITE", 204}, {"BOTH", 205}, {"CN_195x270LEF", 206}, {"CN_195x270SEF", 207},
    {"CN_270x390SEF", 208}, {"DADH", 209}, {"FULL_COLOR", 210}, {"FULL_PAGE", 211}, {"GRAPHICS", 212},
    {"GRAYSCALE", 213}, {"HALFTONE", 214}, {"ISO_216x315SEF", 215}, {"ISO_216x335SEF", 216},
    {"ISO_a3SEF", 217}, {"ISO_a4LEF", 218}, {"ISO_a4SEF", 219}, {"ISO_a5LEF", 220}, {"ISO_a5SEF", 221},
    {"ISO_a6LEF", 222}, {"ISO_a6SEF", 223}, {"ISO_b4SEF", 224}, {"ISO_b5LEF", 225}, {"ISO_b5SEF", 226},
    {"JIS_b4SEF", 227}, {"JIS_b5LEF", 228}, {"JIS_b5SEF", 229}, {"JIS_b6LEF", 230}, {"JIS_b6SEF", 231},
    {"JP_100x148SEF", 232}, {"JP_102x152SEF", 233}, {"JP_120x235SEF", 234}, {"JP_279x378SEF", 235},
    {"JP_89x127SEF", 236}, {"JP_COMMERCIAL10LE", 237}, {"JP_POSTCARDSEF", 238}, {"LANDSCAPE", 239},
    {"LEAD_EDGE", 240}, {"LIGHTTEXT", 241}, {"MAGAZINE", 242}, {"MANANA", 103}, {"MANISO", 102},
    {"MIXED", 243}, {"NA_10.51x15.28SEF", 244}, {"NA_10.5x7.25LEF", 262, false},
    {"NA_10.5x8LEF", 278, false}, {"NA_10x8LEF", 280, false}, {"NA_11x15SEF", 248}, {"NA_11x17SEF", 249},
    {"NA_11x9LEF", 283, false}, {"NA_12x18SEF", 251}, {"NA_140x326SEF", 252}, {"NA_229x234LEF", 253},
    {"NA_229x288LEF", 254}, {"NA_234x229LEF", 253, false}, {"NA_252x358SEF", 256},
    {"NA_288x229LEF", 254, false}, {"NA_5.5x8.5LEF", 258}, {"NA_5.5x8.5SEF", 259}, {"NA_5x7SEF", 260},
    {"NA_6x9SEF", 261}, {"NA_7.25x10.5LEF", 262}, {"NA_7.25x10.5SEF", 263}, {"NA_7.63x10.51LEF", 264},
    {"NA_7.63x10.51SEF", 265}, {"NA_8.27x10.63SEF", 266}, {"NA_8.27x13SEF", 267}, {"NA_8.46x10.7SEF", 268},
    {"NA_8.46x10.83SEF", 269}, {"NA_8.46x12.4SEF", 270}, {"NA_8.5x11LEF", 271}, {"NA_8.5x11SEF", 272},
    {"NA_8.5x13SEF", 273}, {"NA_8.5x14SEF", 274}, {"NA_8.66x13SEF", 275}, {"NA_8.78x11.69LEF", 276},
    {"NA_8.78x11.69SEF", 277}, {"NA_8x10.5LEF", 278}, {"NA_8x10.5SEF", 279}, {"NA_8x10LEF", 280},
    {"NA_8x10SEF", 281}, {"NA_8x13SEF", 282}, {"NA_9x11LEF", 283}, {"NA_9x11SEF", 284}, {"NA_9x12SEF", 285},
    {"NA_A6SEF", 286}, {"NA_ENVELOPES", 287}, {"NONE", 99}, {"OCCIDENTAL", 288}, {"OFF", 289},
    {"ONE_SIDED", 290}, {"ONE_TWOTWO", 291}, {"ORIENTAL", 292}, {"PHOTO", 293}, {"PLATEN", 294},
    {"PORTRAIT", 295}, {"REVERSE_LANDSCAPE", 296}, {"REVERSE_PORTRAIT", 297}, {"ROT_0", 298},
    {"ROT_180", 299}, {"ROT_270", 300}, {"ROT_90", 301}, {"SECOND_SIDE_ROTATION", 302},
    {"SINGLE_SHEET_FEEDER", 303}, {"TEXT", 304}, {"TW_267x389SEF", 305}, {"TW_8KAISEF", 306},
    {"TWO_SIDED", 307}, {"UNKNOWN", 308}
};
// The choice of written name can be the reverse of the one in scan_names. Here NA_8x10LEF is read
// as 253 and comes back as NA_10x8LEF, while the scan table does the opposite. Media names shared
// by the two tables generally have different codes as well, so a value must not be moved between
// them by its number.
const EnumName document_names[] = {
    {"106DOT45DEGREE", 200}, {"141DOT45DEGREE", 201}, {"85DOT45DEGREE", 202}, {"AHA", 203}, {"AUTO", 204},
    {"BMP", 205}, {"CN_195x270LEF", 206}, {"CN_195x270SEF", 207}, {"CN_270x390SEF", 208},
    {"COLOR_JBIG", 209}, {"DIR", 210}, {"ERRORDIFFUSE", 211}, {"G3MH", 212}, {"G3MH_MR", 213}, {"G3MR", 214},
    {"G4", 215}, {"ISO_216x315SEF", 216}, {"ISO_216x335SEF", 217}, {"ISO_a3SEF", 218}, {"ISO_a4LEF", 219},
    {"ISO_a4SEF", 220}, {"ISO_a5LEF", 221}, {"ISO_a5SEF", 222}, {"ISO_a6LEF", 223}, {"ISO_a6SEF", 224},
    {"ISO_b4SEF", 225}, {"ISO_b5LEF", 226}, {"ISO_b5SEF", 227}, {"JBIG", 228}, {"JBIG2", 229},
    {"JFIF_JPEG", 230}, {"JIS_b4SEF", 231}, {"JIS_b5LEF", 232}, {"JIS_b5SEF", 233}, {"JIS_b6LEF", 234},
    {"JIS_b6SEF", 235}, {"JP_100x148SEF", 236}, {"JP_102x152SEF", 237}, {"JP_120x235SEF", 238},
    {"JP_279x378SEF", 239}, {"JP_89x127SEF", 240}, {"JP_COMMERCIAL10LE", 241}, {"JP_POSTCARDSEF", 242},
    {"JPEG", 243}, {"JPEG_HIGH", 244}, {"JPEG_LOW", 245}, {"LZW", 246}, {"MANUAL", 247}, {"MAX", 248},
    {"MIXED", 249}, {"NA_10.51x15.28SEF", 250}, {"NA_10.5x7.25LEF", 251}, {"NA_10.5x8LEF", 252},
    {"NA_10x8LEF", 253}, {"NA_11x15SEF", 254}, {"NA_11x17SEF", 255}, {"NA_11x9LEF", 256},
    {"NA_12x18SEF", 257}, {"NA_140x326SEF", 258}, {"NA_229x234LEF", 261},
    {"NA_229x288LEF", 263}, {"NA_234x229LEF", 261, false}, {"NA_252x358SEF", 262}, {"NA_288x229LEF", 263, false},
    {"NA_5.5x8.5LEF", 264}, {"NA_5.5x8.5SEF", 265}, {"NA_5x7SEF", 266}, {"NA_6x9SEF", 267},
    {"NA_7.25x10.5LEF", 251, false}, {"NA_7.25x10.5SEF", 269}, {"NA_7.63x10.51SEF", 270},
    {"NA_8.27x10.63SEF", 271}, {"NA_8.27x13SEF", 272}, {"NA_8.46x10.7SEF", 273}, {"NA_8.46x10.83SEF", 274},
    {"NA_8.46x12.4SEF", 275}, {"NA_8.5x11LEF", 276}, {"NA_8.5x11SEF", 277}, {"NA_8.5x13SEF", 278},
    {"NA_8.5x14SEF", 279}, {"NA_8.66x13SEF", 280}, {"NA_8.78x11.69LEF", 281}, {"NA_8.78x11.69SEF", 282},
    {"NA_8x10.5LEF", 252, false}, {"NA_8x10.5SEF", 284}, {"NA_8x10LEF", 253, false}, {"NA_8x10SEF", 286},
    {"NA_8x13SEF", 287}, {"NA_9x11LEF", 256, false}, {"NA_9x11SEF", 289}, {"NA_9x12SEF", 290},
    {"NA_A6SEF", 291}, {"NA_ENVELOPES", 292}, {"NONE", 293}, {"NOTIFICATION", 294}, {"ORVEL_ADAPTIVE", 295},
    {"OTHER", 296}, {"PACKBITS", 297}, {"PDF", 298}, {"POSTSCRIPT_L1", 299}, {"POSTSCRIPT_L2", 300},
    {"QSM_TIFF_V4", 301}, {"QSM_TIFF_V6", 302}, {"RES_100X100", 303}, {"RES_100X200", 304},
    {"RES_1200X1200", 305}, {"RES_1200X600", 306}, {"RES_150X150", 307}, {"RES_1800X600", 308},
    {"RES_200X100", 309}, {"RES_200X200", 310}, {"RES_300X300", 311}, {"RES_300X600", 312},
    {"RES_400X400", 313}, {"RES_400X800", 314}, {"RES_600X1200", 315}, {"RES_600X300", 316},
    {"RES_600X600", 317}, {"RES_72X72", 318}, {"RES_800X400", 319}, {"RES_800X800", 320}, {"RES_BEST", 321},
    {"RES_FAX_FINE", 322}, {"RES_FAX_STANDARD", 323}, {"RES_FAX_SUPERFINE", 324}, {"RES_HIGHEST", 325},
    {"RES_LOWEST", 326}, {"SAME_AS_ORIGINAL", 327}, {"SCREEN", 328}, {"SEED_INCREMENT", 329},
    {"STOCHASTIC", 330}, {"TEXT", 331}, {"TIFF_BASE_BINARY", 332}, {"TIFF_BASE_CONTONE", 333},
    {"TIFF_V4", 334}, {"TIFF_V6", 335}, {"TIMESTAMP", 336}, {"TW_267x389SEF", 337}, {"TW_8KAISEF", 338},
    {"VR_REFERENCE", 339}
};
// Document formats and languages share one list, used by both enumerated types of orv_svc_ocr.
// Names and codes have to stay distinct over the two groups, not just within one.
const EnumName ocr_names[] = {
    {"AMI_PRO_2_0", 200}, {"AMI_PRO_3_0", 201}, {"ASCII_CSV", 202}, {"ASCII_SMART", 203},
    {"ASCII_SMART_DOS", 204}, {"ASCII_STD", 205}, {"ASCII_STD_DOS", 206}, {"ASCII_STRIPPED", 207},
    {"ASCII_STRIPPED_DOS", 208}, {"ASCII_TAB", 209}, {"DBASE_IV", 210}, {"DCA_RFT", 211},
    {"DISPLAYWRITE_5", 212}, {"EXCEL", 213}, {"EXCEL_3_0", 214}, {"EXCEL_4_0", 215}, {"EXCEL_5_0", 216},
    {"EXCEL_MAC", 217}, {"EXCEL_MAC_3_0-7_0", 218}, {"EXCEL_OFFICE", 219}, {"EXCEL_OFFICE_97", 220},
    {"FRAMEMAKER", 221}, {"FREELANCE_GRAPHICS", 222}, {"HARVARD_GRAPHICS", 223}, {"HTML", 224},
    {"HTML_3_0", 225}, {"HTML_4_0", 226}, {"HTML_HOTMETAL", 227}, {"HTML_NETSCAPE", 228},
    {"HTML_TABLE", 229}, {"HTML_WYSIWYG", 230}, {"INTERLEAF", 231}, {"LOTUS123", 232},
    {"LOTUS_WORD_PRO", 233}, {"MS_WORKS", 234}, {"MULTIMATE_ADV", 235}, {"PAGEMAKER", 236}, {"PDF", 237},
    {"PDF_IMAGE_ONLY", 238}, {"PDF_IMAGE_SUBSTITUTES", 239}, {"PDF_IMAGE_TEXT", 240},
    {"PDF_NORMAL_HIGHLY_SUSPECT_WORDS", 241}, {"PDF_NORMAL_NO_WORD_IMAGES", 242},
    {"PDF_NORMAL_SUSPECT_WORD_IMAGES", 243}, {"POSTSCRIPT", 244}, {"POWERPOINT_97", 245},
    {"PROF_WRITE_2_0", 246}, {"PROF_WRITE_2_2", 247}, {"PUBLISHER_98", 248}, {"QUATTRO_PRO", 249},
    {"RTF", 250}, {"RTF_MAC", 251}, {"RTF_WORD_2000", 252}, {"RTF_WORD_6_0", 253}, {"RTF_WORD_97", 254},
    {"SAMNA_WORD_IV_PLUS", 255}, {"TEXT_UTF8", 256}, {"UNICODE", 257}, {"UNICODE_CSV", 258},
    {"UNICODE_LB", 259}, {"VENTURA", 260}, {"WINDOWS_WRITE", 261}, {"WORD", 262}, {"WORD_6_0", 263},
    {"WORD_7_0", 264}, {"WORD_FOR_WINDOWS", 265}, {"WORD_OFFICE", 266}, {"WORD_OFFICE_97", 267},
    {"WORD_PERFECT", 268}, {"WORD_PERFECT_8_9_0", 269}, {"WORDPERFECT_4_2", 270}, {"WORDPERFECT_5_1", 271},
    {"WORDPERFECT_6_0", 272}, {"WORDPERFECT_6_1", 273}, {"WORDPERFECT_7_0", 274}, {"WORDSTAR", 275},
    {"ABKHAZIAN", 276}, {"ACHINESE", 277}, {"ACOLI", 278}, {"ADANGME", 279}, {"AFAR", 280},
    {"AFRIHILI", 281}, {"AFRIKAANS", 282}, {"AFRO_ASIATIC", 283}, {"AKAN", 284}, {"AKKADIAN", 285},
    {"ALBANIAN", 286}, {"ALEUT", 287}, {"ALGONQUIAN_LANGUAGES", 288}, {"ALJAMIA", 289}, {"ALTAIC", 290},
    {"AMHARIC", 291}, {"APACHE_LANGUAGES", 292}, {"ARABIC", 293}, {"ARAMAIC", 294}, {"ARAPAHO", 295},
    {"ARAUCANIAN", 296}, {"ARAWAK", 297}, {"ARMENIAN", 298}, {"ARTIFICIAL", 299}, {"ASCII", 300},
    {"ASSAMESEA", 301}, {"ATHAPASCAN_LANGUAGES", 302}, {"AUSTRALIAN_LANGUAGES", 303}, {"AUSTRONESIAN", 304},
    {"AVARIC", 305}, {"AVESTAN", 306}, {"AWADHI", 307}, {"AYMARA", 308}, {"AZERBAIJANI", 309},
    {"AZTEC", 310}, {"BALINESE", 311}, {"BALTIC", 312}, {"BALUCHI", 313}, {"BAMBARA", 314},
    {"BAMILEKE_LANGUAGES", 315}, {"BANDA", 316}, {"BANTU", 317}, {"BASA", 318}, {"BASHKIR", 319},
    {"BASQUE", 320}, {"BATAK", 321}, {"BEJA", 322}, {"BEMBA", 323}, {"BENGALI", 324}, {"BERBER", 325},
    {"BHOJPURI", 326}, {"BIHARI", 327}, {"BIKOL", 328}, {"BINI", 329}, {"BISLAMA", 330}, {"BLACKFOOT", 331},
    {"BRAJ", 332}, {"BRAZILIAN_PORTUGESE", 333}, {"BRETON", 334}, {"BUGINESE", 335}, {"BUGOTU", 336},
    {"BULGARIAN", 337}, {"BURIAT", 338}, {"BURMESE", 339}, {"BYELORUSSIAN", 340}, {"CADDO", 341},
    {"CARIB", 342}, {"CATALAN", 343}, {"CAUCASIAN", 344}, {"CEBUANO", 345}, {"CELTIC", 346},
    {"CENTRAL_AMERICAN_INDIAN", 347}, {"CHAGATAI", 348}, {"CHAMIC_LANGUAGES", 349}, {"CHAMORRO", 350},
    {"CHECHEN", 351}, {"CHEROKEE", 352}, {"CHEYENNE", 353}, {"CHIBCHA", 354}, {"CHINESE", 355},
    {"CHINOOK_JARGON", 356}, {"CHIPEWYAN", 357}, {"CHOCTAW", 358}, {"CHUANA", 359}, {"CHURCH_SLAVIC", 360},
    {"CHUUKESE", 361}, {"CHUVASH", 362}, {"COPTIC", 363}, {"CORNISHKW", 364}, {"CORSICAN", 365},
    {"CREE", 366}, {"CREEK", 367}, {"CREOLES_AND_PIDGINS", 368}, {"CREOLES_AND_PIDGINS_ENGLISH_BASED", 369},
    {"CREOLES_AND_PIDGINS_FRENCH_BASED", 370}, {"CREOLES_AND_PIDGINS_PORTUGUESE_BASED", 371},
    {"CROATIAN", 372}, {"CROW", 373}, {"CUSHITIC", 374}, {"CZECH", 375}, {"DAKOTA", 376}, {"DANISH", 377},
    {"DANISHDA", 378}, {"DAYAK", 379}, {"DELAWARE", 380}, {"DINKA", 381}, {"DIVEHI", 382}, {"DOGRI", 383},
    {"DOGRIB", 384}, {"DRAVIDIAN", 385}, {"DUALA", 386}, {"DUTCH", 387}, {"DUTCH_MIDDLE", 388},
    {"DYULA", 389}, {"DZONGKHA", 390}, {"EFIK", 391}, {"EGYPTIAN_ANCIENT", 392}, {"EKAJUK", 393},
    {"ELAMITE", 394}, {"ENGLISH", 395}, {"ENGLISH_MIDDLE", 396}, {"ENGLISH_OLD", 397}, {"ESKIMO", 398},
    {"ESPERANTO", 399}, {"ESTONIAN", 400}, {"ETHIOPIC", 401}, {"EWE", 402}, {"EWONDO", 403}, {"FANG", 404},
    {"FANTI", 405}, {"FAROESE", 406}, {"FIJIAN", 407}, {"FINNISH", 408}, {"FINNO_UGRIAN", 409},
    {"FLEMISH", 410}, {"FON", 411}, {"FRENCH", 412}, {"FRENCH_MIDDLE", 413}, {"FRENCH_OLD", 414},
    {"FRISIAN", 415}, {"FRIULIAN", 416}, {"FULAH", 417}, {"GA", 418}, {"GAELIC", 419}, {"GAELIC_IRISH", 420},
    {"GAELIC_SCOTTISH", 421}, {"GALICIAN", 422}, {"GALLEGAN", 423}, {"GANDA", 424}, {"GAYO", 425},
    {"GBAYA", 426}, {"GEEZ", 427}, {"GEORGIAN", 428}, {"GERMAN", 429}, {"GERMAN_MIDDLE_HIGH", 430},
    {"GERMAN_OLD_HIGH", 431}, {"GERMANIC", 432}, {"GILBERTESE", 433}, {"GONDI", 434}, {"GORONTALO", 435},
    {"GOTHIC", 436}, {"GREBO", 437}, {"GREEK", 438}, {"GREEK_ANCIENT", 439}, {"GREEK_MODERN", 440},
    {"GREEKENG", 441}, {"GREENLANDIC", 442}, {"GUARANI", 443}, {"GUJARATI", 444}, {"GWICH'IN", 445},
    {"HAIDA", 446}, {"HANI", 447}, {"HAUSA", 448}, {"HAWAIIAN", 449}, {"HEBREW", 450}, {"HERERO", 451},
    {"HILIGAYNON", 452}, {"HIMACHALI", 453}, {"HINDI", 454}, {"HIRI_MOTU", 455}, {"HITTITE", 456},
    {"HMONG", 457}, {"HUNGARIAN", 458}, {"HUPA", 459}, {"IBAN", 460}, {"ICELANDIC", 461}, {"IDO", 462},
    {"IGBO", 463}, {"IJO", 464}, {"ILOKO", 465}, {"INDIC", 466}, {"INDO_EUROPEAN", 467}, {"INDONESIAN", 468},
    {"INTERLINGUA", 469}, {"INTERLINGUE", 470}, {"INUKTITUT", 471}, {"INUPIAK", 472}, {"IRANIAN", 473},
    {"IRISH", 474}, {"IRISH_MIDDLE", 475}, {"IRISH_OLD", 476}, {"IROQUOIAN_LANGUAGES", 477},
    {"ITALIAN", 478}, {"JAPANESE", 479}, {"JAVANESE", 480}, {"JUDEO_ARABIC", 481}, {"JUDEO_PERSIAN", 482},
    {"KABARDIAN", 483}, {"KABYLE", 484}, {"KACHIN", 485}, {"KALAALLISUT", 486}, {"KAMBA", 487},
    {"KANNADA", 488}, {"KANURI", 489}, {"KARA_KALPAK", 490}, {"KAREN", 491}, {"KASHMIRI", 492},
    {"KASUB", 493}, {"KAWA", 494}, {"KAWI", 495}, {"KAZAKH", 496}, {"KHASI", 497}, {"KHMER", 498},
    {"KHOISAN", 499}, {"KHOTANESE", 500}, {"KIKUYU", 501}, {"KIMBUNDU", 502}, {"KINYARWANDA", 503},
    {"KIRGHIZ", 504}, {"KOMI", 505}, {"KONGO", 506}, {"KONKANI", 507}, {"KOREAN", 508}, {"KOSRAEAN", 509},
    {"KPELLE", 510}, {"KRU", 511}, {"KUANYAMA", 512}, {"KUMYK", 513}, {"KURDISH", 514}, {"KURUKH", 515},
    {"KUTENAI", 516}, {"LADINO", 517}, {"LAHNDA", 518}, {"LAMBA", 519}, {"LAO", 520}, {"LAPPISH", 521},
    {"LATIN", 522}, {"LATVIAN", 523}, {"LETZEBURGESCH", 524}, {"LEZGHIAN", 525}, {"LINGALA", 526},
    {"LITHUANIAN", 527}, {"LOWER_SORBIAN", 528}, {"LOZI", 529}, {"LUBA_KATANGA", 530}, {"LUBA_LULUA", 531},
    {"LUISENO", 532}, {"LUNDA", 533}, {"LUO", 534}, {"LUSHAI", 535}, {"LUXEMBOURGIAN", 536},
    {"MACEDONIAN", 537}, {"MADURESE", 538}, {"MAGAHI", 539}, {"MAITHILI", 540}, {"MAKASAR", 541},
    {"MALAGASY", 542}, {"MALAY", 543}, {"MALAYALAM", 544}, {"MALAYSIAN", 545}, {"MALINKE", 546},
    {"MALTESEMT", 547}, {"MANDAR", 548}, {"MANDINGO", 549}, {"MANIPURI", 550}, {"MANOBO_LANGUAGES", 551},
    {"MANX", 552}, {"MAORI", 553}, {"MARATHI", 554}, {"MARI", 555}, {"MARSHALL", 556}, {"MARWARI", 557},
    {"MASAI", 558}, {"MAYAN_LANGUAGES", 559}, {"MENDE", 560}, {"MIAO", 561}, {"MICMAC", 562},
    {"MINANGKABAU", 563}, {"MISCELLANEOUS_languages", 564}, {"MOHAWK", 565}, {"MOLDAVIAN", 566},
    {"MON_KHMER", 567}, {"MONGO", 568}, {"MONGOLIAN", 569}, {"MOSSI", 570}, {"MULTIPLE_LANGUAGES", 571},
    {"MUNDA_LANGUAGES", 572}, {"NAHUATL", 573}, {"NAURU", 574}, {"NAVAJO", 575}, {"NDEBELE_NORTH", 576},
    {"NDEBELE_SOUTH", 577}, {"NDONGA", 578}, {"NEPALI", 579}, {"NEWARI", 580}, {"NIAS", 581},
    {"NIGER_KORDOFANIAN", 582}, {"NILO_SAHARAN", 583}, {"NIUEAN", 584}, {"NORSE_OLD", 585},
    {"NORTH_AMERICAN_INDIAN", 586}, {"NORWEGIAN", 587}, {"NUBIAN_LANGUAGES", 588}, {"NYAMWEZI", 589},
    {"NYANJA", 590}, {"NYANKOLE", 591}, {"NYORO", 592}, {"NZIMA", 593}, {"OCCIDENTAL", 594},
    {"OCCITAN", 595}, {"OJIBWA", 596}, {"ORIYA", 597}, {"OROMO", 598}, {"OSAGE", 599}, {"OSSETIC", 600},
    {"OTOMIAN_languages", 601}, {"PAHLAVI", 602}, {"PALAUAN", 603}, {"PALI", 604}, {"PAMPANGA", 605},
    {"PANGASINAN", 606}, {"PANJABI", 607}, {"PAPIAMENTO", 608}, {"PAPUAN", 609}, {"PERSIAN", 610},
    {"PERSIAN_Old", 611}, {"PHILIPPINE", 612}, {"PHOENICIAN", 613}, {"PIGINENGLISH", 614},
    {"POHNPEIAN", 615}, {"POLISH", 616}, {"PORTUGUESE", 617}, {"PRAKRIT_LANGUAGES", 618},
    {"PROVENCAL_Old", 619}, {"PUSHTO", 620}, {"QUECHUA", 621}, {"RAJASTHANI", 622}, {"RAPANUI", 623},
    {"RAROTONGAN", 624}, {"RHAETIC", 625}, {"RHAETO_ROMANCE", 626}, {"ROMANCE", 627}, {"ROMANIAN", 628},
    {"ROMANY", 629}, {"RUANDA", 630}, {"RUNDI", 631}, {"RUSSENG", 632}, {"RUSSIAN", 633},
    {"SALISHAN_LANGUAGES", 634}, {"SAMARITAN_ARAMAIC", 635}, {"SAMI_LANGUAGES", 636}, {"SAMOAN", 637},
    {"SANDAWE", 638}, {"SANGO", 639}, {"SANSKRIT", 640}, {"SANTALI", 641}, {"SARDINIAN", 642},
    {"SASAK", 643}, {"SCOTS", 644}, {"SELKUP", 645}, {"SEMITIC", 646}, {"SERBIAN", 647},
    {"SERBO_CROATIAN", 648}, {"SERER", 649}, {"SHAN", 650}, {"SHONA", 651}, {"SIDAMO", 652},
    {"SIKSIKA", 653}, {"SINDHI", 654}, {"SINHALESE", 655}, {"SINO_TIBETAN", 656}, {"SIOUAN_LANGUAGES", 657},
    {"SIOUX", 658}, {"SLAVE_ATHAPASCAN", 659}, {"SLAVIC", 660}, {"SLOVAK", 661}, {"SLOVENIAN", 662},
    {"SOGDIAN", 663}, {"SOMALI", 664}, {"SONGHAI", 665}, {"SONINKE", 666}, {"SORBIAN_LANGUAGES", 667},
    {"SOTHO_NORTHERN", 668}, {"SOTHO_SOUTHERN", 669}, {"SOUTH_AMERICAN_INDIAN", 670}, {"SPANISH", 671},
    {"SUKUMA", 672}, {"SUMERIAN", 673}, {"SUNDANESE", 674}, {"SUSU", 675}, {"SWAHILI", 676}, {"SWATI", 677},
    {"SWAZI", 678}, {"SWEDISH", 679}, {"SYRIAC", 680}, {"TAGALOG", 681}, {"TAHITIAN", 682}, {"TAI", 683},
    {"TAJIK", 684}, {"TAMASHEK", 685}, {"TAMIL", 686}, {"TATAR", 687}, {"TELUGU", 688}, {"TERENO", 689},
    {"TETUM", 690}, {"THAI", 691}, {"TIBETAN", 692}, {"TIGRE", 693}, {"TIGRINYA", 694}, {"TIMNE", 695},
    {"TINPO", 696}, {"TIV", 697}, {"TLINGIT", 698}, {"TOK_Pisin", 699}, {"TOKELAU", 700},
    {"TONGA_NYASA", 701}, {"TONGA_TONGA_ISLANDS", 702}, {"TSIMSHIAN", 703}, {"TSONGA", 704}, {"TSWANA", 705},
    {"TUMBUKA", 706}, {"TUN", 707}, {"TURKISH", 708}, {"TURKISH_OTTOMAN", 709}, {"TURKMEN", 710},
    {"UGARITIC", 711}, {"UIGHUR", 712}, {"UKRAINIAN", 713}, {"UMBUNDU", 714}, {"UNDETERMINED", 715},
    {"UPPER_SORBIAN", 716}, {"URDU", 717}, {"UZBEK", 718}, {"VAI", 719}, {"VENDA", 720}, {"VIETNAMESE", 721},
    {"VISAYAN", 722}, {"VOLAPUK", 723}, {"VOTIC", 724}, {"WAKASHAN_languages", 725}, {"WALAMO", 726},
    {"WARAY", 727}, {"WASHO", 728}, {"WELSH", 729}, {"WEST_FRISIAN", 730}, {"WOLOF", 731}, {"XHOSA", 732},
    {"YAO", 733}, {"YAPESE", 734}, {"YIDDISH", 735}, {"YORUBA", 736}, {"YUPIK_LANGUAGES", 737},
    {"ZANDE", 738}, {"ZAPOTEC", 739}, {"ZENAGA", 740}, {"ZHUANG", 741}, {"ZULU", 742}, {"ZUNI", 743}
};

// These repeat the codes of MM, IN and MIL in general_names and must change together with them.
// The code itself is stored in the structures, and encode_with_unit turns it back into a name
// through the general table. The value of unlisted must never be given to a row, because it marks
// a name that was kept as text.
constexpr int32_t unit_mm = 20, unit_in = 21, unit_mil = 22, unlisted = -1;
// Copies of five codes in scan_names, which is the table struct_magnification is given when the
// types are built.
constexpr int32_t mag_none = 99, mag_autoiso = 100, mag_autoana = 101, mag_maniso = 102, mag_manana = 103;

// N is deduced from the array, so a row added to a listing is picked up with no count to maintain.
template <size_t N>
EnumTable sorted(const EnumName (&names)[N]) {
    EnumTable t{std::vector<EnumName>(names, names + N)};
    // The order must come from the same fold_compare that find_name uses for its binary search.
    // The sort is stable, so names that compare equal would keep their listed order and the search
    // would land on the first one.
    std::stable_sort(t.rows.begin(), t.rows.end(),
                     [](const EnumName& a, const EnumName& b) { return fold_compare(a.name, b.name) < 0; });
    return t;
}

// Holds the eleven sorted tables in one object. Type rows keep pointers to these members, so the
// object must neither move nor be destroyed while a Type is in use.
struct EnumTables {
    EnumTable general = sorted(general_names), dscrpt = sorted(dscrpt_names), validation = sorted(validation_names),
              email = sorted(email_names), print = sorted(print_names), file = sorted(file_names),
              fax = sorted(fax_names), svc_general = sorted(svc_general_names), scan = sorted(scan_names),
              document = sorted(document_names), ocr = sorted(ocr_names);
};

// The tables are built on the first call and live until the program ends, which is what allows
// Type::enums and the returned row pointers to be kept without an owner. Initialisation of a local
// static is also guarded by the language when several threads make the first call.
const EnumTables& enums() {
    static const EnumTables t;
    return t;
}

// Returns a row inside the table, or null when the name is not listed. Aliases are found like
// other names, so written plays no part in reading.
const EnumName* find_name(const EnumTable& t, std::string_view name) {
    auto it = std::lower_bound(t.rows.begin(), t.rows.end(), name,
                               [](const EnumName& r, std::string_view n) { return fold_compare(r.name, n) < 0; });
    // lower_bound stops at the first row that does not sort before the name, which may be a
    // different, later name or the end of the table. Both cases have to be excluded before the row
    // is used.
    return it != t.rows.end() && fold_equal(it->name, name) ? &*it : nullptr;
}

// The rows are ordered by name and not by code, so this is a linear scan. Skipping rows with
// written false gives each shared code a single text form: in the scan table 262 yields
// NA_7.25x10.5LEF although NA_10.5x7.25LEF sorts earlier. The result points to a string literal
// and must not be freed.
const char* name_of_code(const EnumTable& t, int32_t code) {
    for (const EnumName& r : t.rows)
        if (r.code == code && r.written) return r.name;
    // Also the result for unlisted, which no row uses.
    return nullptr;
}

// Common report for text that does not fit its type: the type name goes into the message and the
// offending text is passed beside it. It returns nothing, so parsers write refuse(...), nullptr
// after return, where the comma operator reports first and then yields the null value.
void refuse(SilParser* p, const Type& t, const char* text) {
    std::string m = "SYNTAX ERROR: trying to evaluate the following value string as -- ";
    m += t.name;
    m += " --:\n\n";
    sil_error(p, m.c_str(), text);
}

// Blocks come from malloc because the destroy functions release them with free; new must not be
// mixed in. A failure is reported here, so callers only test for null before they write and pass
// the null on.
void* alloc(SilParser* p, size_t bytes) {
    void* b = std::malloc(bytes);
    if (b == nullptr) sil_error(p, "MEMORY ERROR: allocation error", "");
    return b;
}

// Takes the array by reference so that N comes from the braces at the call and sizeof v is the
// size of the whole array, not of a pointer. For {h, m} that is 8 bytes. The number of elements
// passed must match the N of the copy_ints and compare_ints paired with the parser in the type
// table.
template <size_t N>
void* new_ints(SilParser* p, const int32_t (&v)[N]) {
    auto* b = static_cast<int32_t*>(alloc(p, sizeof v));
    // The braces at the call are a temporary, so the values have to be copied into the block
    // before this returns.
    if (b != nullptr) std::memcpy(b, v, sizeof v);
    return b;
}

// Gives the caller a new text to own, or null after a report. Both the encoders and the parsers of
// plain text end here.
char* text_or_error(SilParser* p, const std::string& s) {
    char* t = new_text(s);
    if (t == nullptr) sil_error(p, "MEMORY ERROR: allocation error", "");
    return t;
}

// Decimal digits from *s: false when they pass 32 bits (refused rather than wrapped). No
// digit at all is 0.
bool read_number(const char*& s, int64_t* v) {
    // 64 bits leave room for one step past the limit: n is at most 2147483648 before a digit is
    // added, so the next value is below 22 billion and cannot overflow before it is tested.
    int64_t n = 0;
    while (*s >= '0' && *s <= '9') {
        n = n * 10 + (*s++ - '0');
        // The limit is 2147483648, one more than the largest int32_t, so that parse_integer can
        // accept -2147483648. 2147483649 fails. Callers must therefore check their own range
        // before they narrow the result to 32 bits.
        if (n > int64_t(0x80000000)) return false;
    }
    *v = n;
    // On success s has moved to the first character that is not a digit, and the caller checks
    // what stands there. With no digit s has not moved and the value is 0. On failure *v is left
    // as it was.
    return true;
}

// ---- boolean, integer, real ----

void* parse_boolean(SilParser* p, const Type& t, const char* s) {
    // Empty text gives null with no report, which sets it apart from refused text, where sil_error
    // is called before the null is returned.
    if (*s == 0) return nullptr;
    int32_t v;
    if (fold_equal(s, "true")) v = 1;
    else if (fold_equal(s, "false")) v = 0;
    else return refuse(p, t, s), nullptr;
    // The value takes a whole int32_t so that copy_ints<1> and compare_ints<1> serve it as they
    // serve integer.
    return new_ints(p, {v});
}

// Any value other than 0 is written as TRUE, so a block filled by other means than the parser
// still encodes to a text that parse_boolean accepts.
char* encode_boolean(SilParser* p, const Type&, const void* v) {
    return text_or_error(p, *static_cast<const int32_t*>(v) ? "TRUE" : "FALSE");
}

void* parse_integer(SilParser* p, const Type& t, const char* s) {
    if (*s == 0) return nullptr;
    const char* c = s;
    const bool negative = *c == '-';
    // One sign may be skipped. It is remembered in negative because read_number knows digits only,
    // and a second sign would stop it at once and be refused by the end-of-text test.
    if (*c == '-' || *c == '+') ++c;
    int64_t n = 0;
    // The two signs have different limits. For -2147483648 the digits give 2147483648, which is
    // allowed because its negation fits in int32_t; the same digits without the minus exceed
    // 0x7FFFFFFF and are refused. Testing *c for the terminator rejects trailing characters, as in
    // "12x".
    if (!read_number(c, &n) || *c != 0 || (!negative && n > 0x7FFFFFFF)) return refuse(p, t, s), nullptr;
    // The negation is done in 64 bits, before the narrowing. Narrowing 2147483648 first would
    // leave no positive int32_t to negate.
    return new_ints(p, {int32_t(negative ? -n : n)});
}

char* encode_int(SilParser* p, const Type&, const void* v) { return text_or_error(p, std::to_string(*static_cast<const int32_t*>(v))); }

void* parse_real(SilParser* p, const Type& t, const char* s) {
    if (*s == 0) return nullptr;
    // The scan settles the grammar before any conversion: digits, at most one point, digits.
    // Signs, exponents and words such as "inf" leave c short of the terminator and are refused,
    // whatever from_chars itself would accept.
    const char* c = s;
    while (*c >= '0' && *c <= '9') ++c;
    // The point is optional, so "12" passes as well, and a second point ends the scan early.
    if (*c == '.') ++c;
    while (*c >= '0' && *c <= '9') ++c;
    if (*c != 0) return refuse(p, t, s), nullptr;
    float f = 0;
    // "." and "12." have digits missing on a side, which count as 0.
    std::string digits = s;
    // Reading front() and back() is valid because empty text has already returned. ".5" becomes
    // "0.5", "12." becomes "12.0", and a lone "." goes through both steps: "0." and then "0.0".
    if (digits.front() == '.') digits.insert(0, "0");
    if (digits.back() == '.') digits += '0';
    // from_chars does not depend on the locale, so the point stays the decimal separator wherever
    // the program runs. A number that is well formed but too large for float comes back as an
    // error code and is refused on the next line.
    auto r = std::from_chars(digits.data(), digits.data() + digits.size(), f, std::chars_format::fixed);
    if (r.ec != std::errc()) return refuse(p, t, s), nullptr;
    auto* b = static_cast<float*>(alloc(p, sizeof(float)));
    if (b != nullptr) *b = f;
    return b;
}

char* encode_real(SilParser* p, const Type&, const void* v) {
    // The widest finite float has 39 digits before the point. With a sign, the point and 6
    // decimals that makes 47 characters, so the conversion cannot run out of room and r.ec needs
    // no test.
    char buf[64];
    // Writes fixed notation with exactly six decimals, so 12.5 becomes "12.500000", a form
    // parse_real can read again. Digits beyond the sixth decimal are rounded away, so a parsed
    // copy may differ slightly from the value encoded.
    auto r = std::to_chars(buf, buf + sizeof buf, double(*static_cast<const float*>(v)), std::chars_format::fixed, 6);
    // to_chars writes no terminator; the end of the text is r.ptr.
    return text_or_error(p, std::string(buf, r.ptr));
}

void* copy_real(SilParser* p, const Type&, const void* v) {
    auto* b = static_cast<float*>(alloc(p, sizeof(float)));
    if (b != nullptr) *b = *static_cast<const float*>(v);
    return b;
}

int compare_real(const Type&, const void* a, const void* b) {
    const float x = *static_cast<const float*>(a), y = *static_cast<const float*>(b);
    // Compares by order instead of subtracting, because a difference such as 0.25 would become 0
    // when converted to int.
    return x < y ? -1 : x > y ? 1 : 0;
}

// ---- blocks of 32-bit integers ----

template <size_t N>
void* copy_ints(SilParser* p, const Type&, const void* v) {
    // N counts the int32_t in the block and must equal what the parser allocated. A larger N reads
    // past the end of the source, and a smaller one drops the last fields, where the structures
    // keep their unit.
    auto* b = alloc(p, N * sizeof(int32_t));
    if (b != nullptr) std::memcpy(b, v, N * sizeof(int32_t));
    return b;
}

// The first element that differs decides, and 0 means the blocks match in all N elements. In the
// structures the unit is simply the last element: nothing is converted, so equal lengths written
// in MM and in IN compare as different.
template <size_t N>
int compare_ints(const Type&, const void* a, const void* b) {
    const auto* x = static_cast<const int32_t*>(a);
    const auto* y = static_cast<const int32_t*>(b);
    // Uses < instead of a subtraction, which could overflow for operands of opposite sign.
    for (size_t i = 0; i < N; ++i)
        if (x[i] != y[i]) return x[i] < y[i] ? -1 : 1;
    return 0;
}

// Suits the values that are a single block, enumerated names and strings included. free accepts
// null, so a null value also gives 1, unlike the two ref_ destroyers below.
int destroy_block(SilParser*, const Type&, void* v) {
    std::free(v);
    return 1;
}

// ---- enumerated names ----

void* parse_enum(SilParser* p, const Type& t, const char* s) {
    // An unlisted name is reported as a warning and then kept, so unlike the other parsers this
    // one still returns a value. Empty text has no early return here.
    const EnumName* row = find_name(*t.enums, s);
    if (row == nullptr) sil_error(p, "WARNING: trying to evaluate as an 'enumerated' type:", s);
    // Room for the text is needed only when no code can stand for it. A listed name takes 4 + 0 +
    // 1 = 5 bytes; an unlisted "ABC" takes 4 + 3 + 1 = 8.
    const size_t n = row != nullptr ? 0 : std::strlen(s);
    auto* b = static_cast<char*>(std::malloc(sizeof(int32_t) + n + 1));
    // Calls malloc directly instead of alloc so that the report can carry the name being read.
    if (b == nullptr) return sil_error(p, "MEMORY ERROR: allocating value :", s), nullptr;
    const int32_t code = row != nullptr ? row->code : unlisted;
    std::memcpy(b, &code, sizeof code);
    std::memcpy(b + sizeof code, s, n);
    // The terminator is written for listed names too, where n is 0. enum_bytes and compare_enum
    // read the text behind the code without looking at the code first, and rely on finding at
    // least an empty one.
    b[sizeof code + n] = 0;
    return b;
}

// Recovers the block size from the value itself, since it is stored nowhere: the code, the text
// behind it and the terminator.
size_t enum_bytes(const void* v) { return sizeof(int32_t) + std::strlen(static_cast<const char*>(v) + sizeof(int32_t)) + 1; }

// Copies the kept text along with the code, so that a copy of an unlisted name can still be
// encoded. copy_ints<1> would lose it.
void* copy_enum(SilParser* p, const Type&, const void* v) {
    const size_t n = enum_bytes(v);
    void* b = alloc(p, n);
    if (b != nullptr) std::memcpy(b, v, n);
    return b;
}

char* encode_enum(SilParser* p, const Type& t, const void* v) {
    int32_t code;
    std::memcpy(&code, v, sizeof code);
    const char* kept = static_cast<const char*>(v) + sizeof code;
    // A listed code goes back to a name through the table, which is where an alias turns into the
    // written name. An unlisted one has only its kept text to offer.
    const char* name = code == unlisted ? nullptr : name_of_code(*t.enums, code);
    if (name == nullptr) {
        sil_error(p, "CALL ERROR: Unknown enumerated value", code == unlisted ? kept : "");
        // Both cases are reported, but they end differently. An unlisted name is still written,
        // from its kept text, so it survives reading and writing unchanged. Another code with no
        // row has no text at all, so nothing can be returned.
        if (code != unlisted) return nullptr;
        name = kept;
    }
    // Makes a fresh text because name points to a literal or into the value, and the caller must
    // get something it can own.
    char* out = new_text(name);
    if (out == nullptr) sil_error(p, "MEMORY ERROR: allocation error while encoding", name);
    return out;
}

// Codes are compared first. For two listed names the texts are both empty, so equal codes mean
// equal values, and an alias equals its written name. For two unlisted names the codes are both -1
// and the kept texts decide, by exact characters.
int compare_enum(const Type&, const void* a, const void* b) {
    int32_t x, y;
    std::memcpy(&x, a, sizeof x);
    std::memcpy(&y, b, sizeof y);
    if (x != y) return x < y ? -1 : 1;
    return std::strcmp(static_cast<const char*>(a) + sizeof x, static_cast<const char*>(b) + sizeof y);
}

// ---- texts ----

void* parse_string(SilParser* p, const Type&, const char* s) { return text_or_error(p, s); }

// An empty collection is null, whereas parse_string above turns empty text into a real value
// holding an empty text. Code that handles both kinds cannot take null to mean the same thing.
void* parse_ref_collection(SilParser* p, const Type&, const char* s) { return *s == 0 ? nullptr : text_or_error(p, s); }

// copy_text and encode_text have the same body because the native value is the text itself. Each
// returns a separate text, so neither result may be taken to share storage with v.
void* copy_text(SilParser* p, const Type&, const void* v) { return text_or_error(p, static_cast<const char*>(v)); }
char* encode_text(SilParser* p, const Type&, const void* v) { return text_or_error(p, static_cast<const char*>(v)); }
int compare_text(const Type&, const void* a, const void* b) { return std::strcmp(static_cast<const char*>(a), static_cast<const char*>(b)); }

// Null is reported and answered with 0, although free would accept it, so callers can tell a
// missing collection from a destroyed one.
int destroy_ref_collection(SilParser* p, const Type&, void* v) {
    if (v == nullptr) return sil_error(p, "MEMORY ERROR: Invalid value, cannot dereference NULL", ""), 0;
    std::free(v);
    return 1;
}

// The native form of ref_invocation. The block owns both texts, and new_pair never hands one out
// with a null member, so the functions below use the members without testing them.
struct TextPair {
    char* first;
    char* second;
};

// Shared by parsing and copying. It makes three allocations, and the value exists only if all of
// them succeed.
void* new_pair(SilParser* p, std::string_view a, std::string_view b) {
    auto* pair = static_cast<TextPair*>(alloc(p, sizeof(TextPair)));
    if (pair == nullptr) return nullptr;
    pair->first = new_text(a);
    pair->second = new_text(b);
    // Both texts are attempted before the test, so either pointer may be null at this point. free
    // ignores a null one, which lets a single path clean up whichever allocations succeeded.
    if (pair->first == nullptr || pair->second == nullptr) {
        std::free(pair->first);
        std::free(pair->second);
        std::free(pair);
        return sil_error(p, "MEMORY ERROR: allocation error", ""), nullptr;
    }
    return pair;
}

void* parse_ref_invocation(SilParser* p, const Type&, const char* s) {
    if (*s == 0) return nullptr;
    const std::string_view v(s);
    // The split is at the first colon, so "a:b:c" gives "a" and "b:c", and later colons stay in
    // the second text.
    const size_t colon = v.find(':');
    // Text without a colon gets an empty second part, not a null one. When the colon is the last
    // character, substr starts at the end of the view, which is valid and also gives an empty
    // part.
    return colon == std::string_view::npos ? new_pair(p, v, "") : new_pair(p, v.substr(0, colon), v.substr(colon + 1));
}

void* copy_ref_invocation(SilParser* p, const Type&, const void* v) {
    const auto* pair = static_cast<const TextPair*>(v);
    // Goes through new_pair so that the copy owns its own texts. Copying the two pointers would
    // make both values free the same memory.
    return new_pair(p, pair->first, pair->second);
}

char* encode_ref_invocation(SilParser* p, const Type&, const void* v) {
    const auto* pair = static_cast<const TextPair*>(v);
    std::string s = pair->first;
    // The colon is written only when something follows it. Hence "a:" is read as "a" and an empty
    // part and is written as "a", which parses to the same pair again.
    if (*pair->second != 0) s += std::string(":") + pair->second;
    return text_or_error(p, s);
}

int compare_ref_invocation(const Type&, const void* a, const void* b) {
    const auto* x = static_cast<const TextPair*>(a);
    const auto* y = static_cast<const TextPair*>(b);
    const int c = std::strcmp(x->first, y->first);
    // The second texts matter only when the first ones are equal. Comparing the parts separately
    // orders pairs by their first part, whatever the colon would sort as in the joined text.
    return c != 0 ? c : std::strcmp(x->second, y->second);
}

int destroy_ref_invocation(SilParser* p, const Type&, void* v) {
    // This test has to come before the members are read, because the pair is dereferenced to reach
    // its texts.
    if (v == nullptr) return sil_error(p, "MEMORY ERROR: Invalid value, cannot dereferce NULL", ""), 0;
    auto* pair = static_cast<TextPair*>(v);
    // The two texts go first, since their addresses are lost once the pair is released.
    std::free(pair->first);
    std::free(pair->second);
    std::free(pair);
    return 1;
}

// ---- timestamp and time of day ----

void* parse_timestamp(SilParser* p, const Type& t, const char* s) {
    if (*s == 0) return nullptr;
    // The exact length is settled first, so the fixed positions used below all lie inside the
    // text. It also means that months, days and times need their leading zeros.
    if (std::strlen(s) != 19) return refuse(p, t, s), nullptr;
    static const char shape[] = "dddd/dd/dd/dd/dd/dd";
    // The pattern is matched position by position: a digit where shape has d, a slash elsewhere.
    // After this num can subtract '0' without looking at the characters again.
    for (int i = 0; i < 19; ++i)
        if (shape[i] == 'd' ? !(s[i] >= '0' && s[i] <= '9') : s[i] != '/') return nullptr;
    // Reads n digits at a fixed offset. With four digits at most the value stays below 10000, so
    // it cannot overflow.
    auto num = [&](int at, int n) {
        int32_t v = 0;
        for (int i = 0; i < n; ++i) v = v * 10 + (s[at + i] - '0');
        return v;
    };
    // Kept second first, year last.
    return new_ints(p, {num(17, 2), num(14, 2), num(11, 2), num(8, 2), num(5, 2), num(0, 4)});
}

// Undoes the storage order, from x[5] down to x[0]. "2004/03/09/14/05/30" is kept as {30, 5, 14,
// 9, 3, 2004} and is written back the same, because the padding restores the zeros that
// parse_timestamp requires.
char* encode_timestamp(SilParser* p, const Type&, const void* v) {
    const auto* x = static_cast<const int32_t*>(v);
    // Even six full int32_t of 11 characters each, five slashes and the terminator need only 72
    // bytes.
    char buf[96];
    std::snprintf(buf, sizeof buf, "%04d/%02d/%02d/%02d/%02d/%02d", x[5], x[4], x[3], x[2], x[1], x[0]);
    return text_or_error(p, buf);
}

void* parse_timeofday(SilParser* p, const Type& t, const char* s) {
    if (*s == 0) return nullptr;
    const char* c = s;
    int64_t h = 0, m = 0;
    // The || chain stops at the first failure, so c moves past the colon only after the hour was
    // read and the minute is never read from a wrong place. The range tests come last, once both
    // numbers are set, and keep the narrowing below within int32_t.
    if (!read_number(c, &h) || *c++ != ':' || !read_number(c, &m) || h > 23 || m > 59) return refuse(p, t, s), nullptr;
    return new_ints(p, {int32_t(h), int32_t(m)});
}

// Writes the numbers without padding. "07:05" is kept as {7, 5} and comes back as "7:5", which
// parse_timeofday reads as the same value.
char* encode_timeofday(SilParser* p, const Type&, const void* v) {
    const auto* x = static_cast<const int32_t*>(v);
    return text_or_error(p, std::to_string(x[0]) + ":" + std::to_string(x[1]));
}

// ---- structures with units ----

int unit_column(int32_t unit) { return unit == unit_mm ? 0 : unit == unit_in ? 1 : 2; }

// Reads n numbers each followed by "/", then the unit name; false (with the common
// message for a missing "/" or an oversized number) when the shape is wrong.
bool read_numbers_and_unit(SilParser* p, const Type& t, const char* s, int n, int64_t* nums, int32_t* unit,
                           bool unlisted_is_syntax) {
    // nums must have room for n values. When the result is false some of them may already be set
    // while unit is not, so callers use neither.
    const char* c = s;
    for (int i = 0; i < n; ++i)
        if (!read_number(c, &nums[i]) || *c++ != '/') return refuse(p, t, s), false;
    // Whatever follows the last slash is looked up as one name, so extra characters after the unit
    // make it unlisted. No separate test for the end of the text is needed.
    const EnumName* row = find_name(enums().general, c);
    if (row == nullptr) {
        // The flag changes only the wording of the report. Under both headings an unlisted unit
        // fails, unlike in parse_enum, where the same warning goes with a value that is kept.
        sil_error(p, unlisted_is_syntax ? "SYNTAX ERROR: trying to evaluate as an 'enumerated' type:"
                                        : "WARNING: trying to evaluate as an 'enumerated' type:", c);
        return false;
    }
    // The general table also holds status names and others, so being listed is not enough. Without
    // this test a name such as PROPRIETARY would reach unit_column and be taken for MIL, its
    // answer for anything but MM and IN.
    if (row->code != unit_mm && row->code != unit_in && row->code != unit_mil) return false;
    *unit = row->code;
    return true;
}

// Gives the reason first and then the usual report with the type and text. It returns null as
// void* so that the range checks can return its result directly.
void* out_of_range(SilParser* p, const Type& t, const char* s) {
    sil_error(p, "SYNTAX ERROR: Value outside range", "");
    refuse(p, t, s);
    return nullptr;
}

void* parse_rectangle(SilParser* p, const Type& t, const char* s) {
    if (*s == 0) return nullptr;
    int64_t v[4];
    int32_t unit;
    // nums has exactly the four places asked for, and the unit is known to be MM, IN or MIL once
    // this succeeds.
    if (!read_numbers_and_unit(p, t, s, 4, v, &unit, true)) return nullptr;
    // The columns follow unit_column: MM, IN, MIL. Limits are in the numbers as written for that
    // unit, so a unit added later needs a column in these arrays and in those of parse_margins.
    static const int64_t max_x[] = {350, 1400, 14000}, max_y[] = {500, 2000, 20000}, least[] = {25, 100, 1000};
    const int u = unit_column(unit);
    // The first and third numbers share the max_x limit, the second and fourth max_y. Only the
    // last two have a lower limit; the first two may be 0 and cannot be negative, since
    // read_number takes no sign. "10/20/210/297/MM" passes and is kept as {10, 20, 210, 297, 20},
    // while a third number of 20 in MM fails because it is under 25.
    if (v[0] > max_x[u] || v[1] > max_y[u] || v[2] < least[u] || v[2] > max_x[u] || v[3] < least[u] || v[3] > max_y[u])
        return out_of_range(p, t, s);
    return new_ints(p, {int32_t(v[0]), int32_t(v[1]), int32_t(v[2]), int32_t(v[3]), unit});
}

// Serves struct_borders with N = 4 and struct_gutter with N = 2. The buffer is sized for the
// larger case, so N must not exceed 4.
template <int N>
void* parse_margins(SilParser* p, const Type& t, const char* s) {
    if (*s == 0) return nullptr;
    int64_t v[4];
    int32_t unit;
    if (!read_numbers_and_unit(p, t, s, N, v, &unit, false)) return nullptr;
    static const int64_t borders[] = {50, 200, 2000}, gutter[] = {25, 100, 1000};
    // The limit depends on both the kind of structure and the unit: 50 for borders but 25 for a
    // gutter in MM. "10/30/MM" is therefore out of range as a gutter, and "10/25/MM" is kept as
    // {10, 25, 20}.
    const int64_t max = (N == 4 ? borders : gutter)[unit_column(unit)];
    for (int i = 0; i < N; ++i)
        if (v[i] > max) return out_of_range(p, t, s);
    // The unit goes last, at index N, where encode_with_unit expects it. The block has N + 1
    // elements, matching copy_ints<5> and copy_ints<3> in the scan table.
    if constexpr (N == 4) return new_ints(p, {int32_t(v[0]), int32_t(v[1]), int32_t(v[2]), int32_t(v[3]), unit});
    else return new_ints(p, {int32_t(v[0]), int32_t(v[1]), unit});
}

// N counts the numbers before the unit, so the block must hold N + 1 elements: 4 for a rectangle
// or borders, 2 for a gutter.
template <int N>
char* encode_with_unit(SilParser* p, const Type&, const void* v) {
    const auto* x = static_cast<const int32_t*>(v);
    // The unit is resolved before any text is built, because a code with no name in the general
    // table leaves nothing that could be parsed again.
    const char* unit = general_enum_name(x[N]);
    if (unit == nullptr) return sil_error(p, "MEMORY ERROR: Invalid value, cannot be encoded", ""), nullptr;
    std::string s;
    // The slash follows each number, including the last, so the unit name can be appended
    // directly: {10, 25, 20} gives "10/25/" and then "10/25/MM".
    for (int i = 0; i < N; ++i) s += std::to_string(x[i]) + "/";
    return text_or_error(p, s + unit);
}

void* parse_magnification(SilParser* p, const Type& t, const char* s) {
    if (*s == 0) return nullptr;
    const std::string_view v(s);
    const size_t slash = v.find('/');
    // Without a slash, slash is npos and substr takes the whole text, so one lookup serves both
    // forms. The table is the scan table given to struct_magnification, and row may be null until
    // it is tested below.
    const EnumName* row = find_name(*t.enums, v.substr(0, slash));
    if (slash == std::string_view::npos) {
        // These three names stand alone. MANISO and MANANA are listed as well but need their
        // numbers, so without a slash they are refused here.
        if (row == nullptr || (row->code != mag_none && row->code != mag_autoiso && row->code != mag_autoana))
            return refuse(p, t, s), nullptr;
        // The unused numbers are set to 0 so that copy_ints<3> and compare_ints<3> work on defined
        // values and two equal names compare equal.
        return new_ints(p, {row->code, 0, 0});
    }
    const char* c = s + slash + 1;
    int64_t a = 0, b = 0;
    if (!read_number(c, &a)) return refuse(p, t, s), nullptr;
    // A second slash settles the form, and the name must agree with it on the last test: one
    // number belongs to MANISO, two to MANANA.
    const bool two = *c == '/';
    // The comma steps over the slash before the second number is read, and only when there is one.
    if (two && (++c, !read_number(c, &b))) return refuse(p, t, s), nullptr;
    // "MANISO/80/120" and "MANANA/80" are refused here because name and count disagree. So is an
    // unlisted name, whose null row must be ruled out before its code is read.
    if (*c != 0 || row == nullptr || row->code != (two ? mag_manana : mag_maniso)) return refuse(p, t, s), nullptr;
    // One number applies to both places: "MANISO/80" is kept as {102, 80, 80} and "MANANA/80/120"
    // as {103, 80, 120}. It also lets the range test below cover both forms, since b would
    // otherwise still be 0 and fail.
    if (!two) b = a;
    // Both ends are allowed, so 25 and 400 pass. A missing number, as in "MANISO/", was read as 0
    // and is stopped here.
    if (a < 25 || a > 400 || b < 25 || b > 400) {
        sil_error(p, "SYNTAX ERROR: Value outside the range of 25-400", "");
        return refuse(p, t, s), nullptr;
    }
    return new_ints(p, {row->code, int32_t(a), int32_t(b)});
}

// The code decides how many numbers are written, mirroring the parser: none for the names that
// stand alone, x[1] for MANISO, both for MANANA. The second number of a MANISO is only a repeat
// and is left out, because writing it would produce text the parser refuses.
char* encode_magnification(SilParser* p, const Type& t, const void* v) {
    const auto* x = static_cast<const int32_t*>(v);
    const char* name = name_of_code(*t.enums, x[0]);
    if (name == nullptr) return sil_error(p, "MEMORY ERROR: Invalid value, cannot be encoded", ""), nullptr;
    std::string s = name;
    if (x[0] == mag_maniso) s += "/" + std::to_string(x[1]);
    if (x[0] == mag_manana) s += "/" + std::to_string(x[1]) + "/" + std::to_string(x[2]);
    return text_or_error(p, s);
}

// ---- the tables ----

Type structural(const char* name) { return {name, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr}; }
// Keeps the address of t, so t must outlive the Type; the tables from enums() do. The rows made by
// structural above have null in place of the functions, so a function pointer must be tested
// before it is called on an arbitrary Type.
Type enumerated(const char* name, const EnumTable& t) {
    return {name, parse_enum, copy_enum, encode_enum, compare_enum, destroy_block, &t};
}
// For values that are one block of int32_t. The compiler cannot check that parse, copy and compare
// agree on the number of elements; that has to be kept right in the rows below. The table is
// needed only when the parser or encoder looks up names through t.enums.
Type of_ints(const char* name, ParseFn parse, CopyFn copy, EncodeFn encode, CompareFn compare, const EnumTable* t = nullptr) {
    return {name, parse, copy, encode, compare, destroy_block, t};
}

// find_type does a binary search on the result, so every list of types built here passes through
// this sort. The listings may then stand in any order.
std::vector<Type> sorted_types(std::vector<Type> rows) {
    std::sort(rows.begin(), rows.end(), [](const Type& a, const Type& b) { return fold_compare(a.name, b.name) < 0; });
    return rows;
}

// Owns the Type rows that find_type and service_types give out pointers to, so nothing may be
// added to the vectors once the constructor has finished.
struct TypeTables {
    std::vector<Type> general;
    std::vector<std::pair<const char*, std::vector<Type>>> services;

    TypeTables() {
        // Calling enums() here completes the name tables before this object is finished, so at
        // exit they are destroyed after it and the stored pointers do not outlast them.
        const EnumTables& e = enums();
        // Three enumerated types share the general names, and struct_rectangle reaches them
        // through enums() instead of its own row. The N in each of_ints row counts the elements of
        // the native block: a rectangle has four numbers and a unit, hence copy_ints<5> beside
        // encode_with_unit<4>.
        general = sorted_types({
            of_ints("boolean", parse_boolean, copy_ints<1>, encode_boolean, compare_ints<1>),
            structural("description"),
            structural("doc_object"),
            enumerated("enum_systemidalgorithm", e.general),
            enumerated("enum_units", e.general),
            structural("generic_service"),
            structural("instance"),
            of_ints("integer", parse_integer, copy_ints<1>, encode_int, compare_ints<1>),
            structural("invocation"),
            enumerated("orv_enum_status", e.general),
            {"real", parse_real, copy_real, encode_real, compare_real, destroy_block, nullptr},
            {"ref_collection", parse_ref_collection, copy_text, encode_text, compare_text, destroy_ref_collection, nullptr},
            {"ref_invocation", parse_ref_invocation, copy_ref_invocation, encode_ref_invocation, compare_ref_invocation,
             destroy_ref_invocation, nullptr},
            structural("service"),
            structural("sil_header"),
            {"string", parse_string, copy_text, encode_text, compare_text, destroy_block, nullptr},
            of_ints("struct_rectangle", parse_rectangle, copy_ints<5>, encode_with_unit<4>, compare_ints<5>),
            of_ints("struct_timeofday", parse_timeofday, copy_ints<2>, encode_timeofday, compare_ints<2>),
            structural("template"),
            of_ints("timestamp", parse_timestamp, copy_ints<6>, encode_timestamp, compare_ints<6>),
            structural("unknown_type"),
        });
        // Builds the table of one service from its enumerated types and any further rows. t may be
        // null only when enum_types is empty, because it is dereferenced once for each name in the
        // list.
        auto service = [&](const char* name, const EnumTable* t, std::initializer_list<const char*> enum_types,
                           std::vector<Type> more = {}) {
            // The service's own name is also a type in its table, with no functions behind it.
            more.push_back(structural(name));
            for (const char* n : enum_types) more.push_back(enumerated(n, *t));
            services.emplace_back(name, sorted_types(std::move(more)));
        };
        service("orv_document", &e.document,
                {"enum_compression", "enum_docformat", "enum_documentObjectNamingAlgorithm", "enum_halftonemethod",
                 "enum_halftonescreen", "enum_outputsize", "enum_resolution"});
        service("orv_svc_general", &e.svc_general,
                {"enum_ConfirmationStatus", "enum_confmethod", "enum_confstage", "enum_DMS", "enum_encoding",
                 "enum_secureTemplateAccessAlgorithm", "enum_type"});
        // A type name may occur in several services with different codes behind it.
        // enum_jobpriority reads URGENT as 7 here and as 3 in orv_svc_email, so the lookup must
        // start from the right service.
        service("orv_svc_fax", &e.fax, {"enum_jobpriority", "enum_transmissionmode", "enum_type"});
        service("orv_svc_file", &e.file,
                {"enum_filingaccess", "enum_filingpolicy", "enum_filingprotocol", "enum_namespace", "enum_type"});
        // The three structures have parsers of their own and are passed as finished rows.
        // struct_magnification is the one that also needs the scan names, for its lookup by name
        // and code.
        service("orv_svc_scan", &e.scan,
                {"enum_autoexposure", "enum_bookmode", "enum_bookscansequence", "enum_colormode", "enum_exposure",
                 "enum_imagemode", "enum_inputsource", "enum_magnification", "enum_mediasize", "enum_orientation",
                 "enum_resolution", "enum_rotation", "enum_sided", "enum_type"},
                {of_ints("struct_borders", parse_margins<4>, copy_ints<5>, encode_with_unit<4>, compare_ints<5>),
                 of_ints("struct_gutter", parse_margins<2>, copy_ints<3>, encode_with_unit<2>, compare_ints<3>),
                 of_ints("struct_magnification", parse_magnification, copy_ints<3>, encode_magnification,
                         compare_ints<3>, &e.scan)});
        service("orv_svc_print", &e.print, {"enum_collationType", "enum_printfinish", "enum_printmode", "enum_sidestoprint"});
        service("orv_svc_notification", nullptr, {});
        service("orv_svc_email", &e.email, {"enum_emailprotocol", "enum_jobpriority"});
        service("orv_svc_ocr", &e.ocr, {"enum_conversionlanguage", "enum_outputdocumentconversionformat"});
        service("orv_svc_docman", nullptr, {});
        service("orv_svc_formslip", nullptr, {});
        service("orv_svc_desktop", nullptr, {});
        service("orv_svc_validation", &e.validation, {"enum_validationtimeoutpolicy"});
        service("orv_dscrpt_metadata", &e.dscrpt, {"enum_maskingrequired"});
    }
};

// Built once, on first use, and kept until the program ends. Pointers and references returned by
// the functions below stay valid for that long.
const TypeTables& tables() {
    static const TypeTables t;
    return t;
}

}  // namespace

// Expects a table ordered by fold_compare, such as those from general_types and service_types;
// another order can miss names that are present. The result points into the table, so it lasts
// only while the table is alive and unchanged, and is null for an unknown name.
const Type* find_type(const std::vector<Type>& table, std::string_view name) {
    auto it = std::lower_bound(table.begin(), table.end(), name,
                               [](const Type& r, std::string_view n) { return fold_compare(r.name, n) < 0; });
    return it != table.end() && fold_equal(it->name, name) ? &*it : nullptr;
}

const std::vector<Type>& general_types() { return tables().general; }

// The services are kept in the order they were added, so this is a linear search. Null means the
// service is unknown, which differs from a known service that has only its own structural row,
// such as orv_svc_docman.
const std::vector<Type>* service_types(std::string_view service) {
    for (const auto& s : tables().services)
        if (fold_equal(s.first, service)) return &s.second;
    return nullptr;
}

// Gives -1 for a name that is not listed. No general row has that code, so the result can be
// tested without a second call.
int32_t general_enum_code(std::string_view name) {
    const EnumName* r = find_name(enums().general, name);
    return r != nullptr ? r->code : unlisted;
}

// The reverse of general_enum_code, and null for a code without a row, including -1. The text
// belongs to the table and must not be freed.
const char* general_enum_name(int32_t code) { return name_of_code(enums().general, code); }

}  // namespace devlink::sil
