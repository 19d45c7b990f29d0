/* The engine's locale records: the fixed engine locale and the user's locale.
 *
 * Formatted input and output (qeng_format.h) write and read the decimal point of a locale
 * record; the engine's own record is used unless a caller passes another, so results never
 * depend on the process locale. */
#ifndef QENG_LOCALE_H
#define QENG_LOCALE_H

#include <stddef.h>
#include <stdint.h>

#include "imgforge_api.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Three UTF-8 texts, in this order. */
typedef struct QEngLocale {
    char *decimalPoint;  /* written where a decimal point belongs, accepted on input */
    char *thousandsSep;  /* carried, used by no directive */
    char *grouping;      /* group sizes as "3;0" (groups of three); empty: no grouping */
} QEngLocale;

/* The engine's fixed locale (".", ",", ""). Borrowed: valid for the life of the process;
 * never modify it. */
IMGFORGE_API const QEngLocale *QEngGetQEngineLocale(void);

/* The user's locale. The first call, and the first after the engine's final shutdown,
 * reads the user's settings from the system (at most 64 characters each; ".", "," and ""
 * for a value that cannot be read) and registers a clean-up function with the engine
 * (qeng_lock.h). Works under the engine lock "LOCL" when the engine is started.
 * Borrowed: valid until the next QEngSetUserLocale or the engine's final shutdown.
 * Returns the engine's fixed locale when memory runs out. */
IMGFORGE_API const QEngLocale *QEngGetUserLocale(void);

/* Replaces the user locale by copies of the three texts of locale (a null text counts as
 * empty). A null locale does nothing. When memory runs out the user locale is left as it
 * was. */
IMGFORGE_API void QEngSetUserLocale(const QEngLocale *locale);

#ifdef __cplusplus
}
#endif

#endif
