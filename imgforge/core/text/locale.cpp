// The engine's fixed locale record and the user's locale, read from the system once and
// kept until the engine's final shutdown runs the clean-up list.
//
// Exports QEngGetQEngineLocale, QEngGetUserLocale, QEngSetUserLocale.
#include "core/text/locale.h"

#include <climits>
#include <cstring>
#include <langinfo.h>
#include <locale.h>
#include <new>

#include "core/lock.h"
#include "core/memory.h"
#include "core/messages.h"

namespace imgforge {
namespace {

char engine_point[] = ".";
char engine_sep[] = ",";
char engine_grouping[] = "";
const QEngLocale engine_locale{engine_point, engine_sep, engine_grouping};

// Guarded by the engine lock LOCL.
QEngLocale user_locale{nullptr, nullptr, nullptr};
bool user_loaded = false;
bool cleanup_registered = false;

// The system hands out at most 64 characters for each of these settings.
constexpr std::size_t max_setting_chars = 64;

void free_texts(QEngLocale& l) {
    qeng_internal_free(l.decimalPoint);
    qeng_internal_free(l.thousandsSep);
    qeng_internal_free(l.grouping);
    l = QEngLocale{nullptr, nullptr, nullptr};
}

// The first max_setting_chars UTF-8 characters of text, or fallback when text is absent
// or not UTF-8 (a locale in another encoding cannot be carried as UTF-8 here).
std::string setting(const char* text, const char* fallback) {
    if (text == nullptr) return fallback;
    std::string out;
    std::size_t chars = 0;
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); *p != 0;) {
        std::size_t len = *p < 0x80 ? 1 : (*p >> 5) == 6 ? 2 : (*p >> 4) == 14 ? 3 : (*p >> 3) == 30 ? 4 : 0;
        if (len == 0) return fallback;
        for (std::size_t i = 1; i < len; ++i)
            if ((p[i] & 0xC0) != 0x80) return fallback;
        if (++chars > max_setting_chars) break;
        out.append(reinterpret_cast<const char*>(p), len);
        p += len;
    }
    return out;
}

int cleanup_user_locale(int) {
    user_locale_reset();
    return 1;
}

void ensure_cleanup_registered() {
    if (!cleanup_registered) cleanup_registered = QEngineRegisterCleanupFunc(cleanup_user_locale, 0) == 1;
}

// Stores copies of the three texts; false (and nothing changed) when memory runs out.
bool store(const char* point, const char* sep, const char* grouping) {
    QEngLocale fresh{engine_strdup(point ? point : ""), engine_strdup(sep ? sep : ""),
                     engine_strdup(grouping ? grouping : "")};
    if (!fresh.decimalPoint || !fresh.thousandsSep || !fresh.grouping) {
        free_texts(fresh);
        return false;
    }
    free_texts(user_locale);
    user_locale = fresh;
    user_loaded = true;
    ensure_cleanup_registered();
    return true;
}

}  // namespace

std::string grouping_text(const char* posix_grouping) {
    std::string out;
    if (posix_grouping == nullptr) return out;
    const char* p = posix_grouping;
    for (; *p != 0 && *p != CHAR_MAX; ++p) {
        if (!out.empty()) out += ';';
        out += std::to_string(static_cast<unsigned char>(*p));
    }
    // POSIX repeats the last size unless CHAR_MAX stops it; the engine's text says so
    // with a final 0.
    if (!out.empty() && *p == 0) out += ";0";
    return out;
}

void user_locale_reset() {
    EngineLock hold(lock_keys::locale);
    free_texts(user_locale);
    user_loaded = false;
    cleanup_registered = false;
}

}  // namespace imgforge

using namespace imgforge;

extern "C" {

IMGFORGE_API const QEngLocale* QEngGetQEngineLocale(void) { return &engine_locale; }

IMGFORGE_API const QEngLocale* QEngGetUserLocale(void) {
    EngineLock hold(lock_keys::locale);
    if (user_loaded) return &user_locale;
    return guard_or(&engine_locale, [&]() -> const QEngLocale* {
        // The user's settings come from the environment (LC_ALL, LC_NUMERIC, LANG); a
        // private locale object leaves the process locale alone.
        std::string point = ".", sep = ",", grouping;
        if (locale_t loc = newlocale(LC_NUMERIC_MASK, "", static_cast<locale_t>(nullptr))) {
            point = setting(nl_langinfo_l(RADIXCHAR, loc), ".");
            if (point.empty()) point = ".";
            sep = setting(nl_langinfo_l(THOUSEP, loc), ",");
            grouping = setting(grouping_text(nl_langinfo_l(GROUPING, loc)).c_str(), "");
            freelocale(loc);
        }
        if (!store(point.c_str(), sep.c_str(), grouping.c_str())) return &engine_locale;
        return &user_locale;
    });
}

IMGFORGE_API void QEngSetUserLocale(const QEngLocale* locale) {
    if (locale == nullptr) return;
    EngineLock hold(lock_keys::locale);
    // store() copies before it frees, so the record given may be the one held now.
    store(locale->decimalPoint, locale->thousandsSep, locale->grouping);
}

}  // extern "C"
