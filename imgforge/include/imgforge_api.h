/* Export macro of the imaging engine's C interface. */
#ifndef IMGFORGE_API_H
#define IMGFORGE_API_H

#if defined(__GNUC__)
#define IMGFORGE_API __attribute__((visibility("default")))
#else
#define IMGFORGE_API
#endif

#endif
