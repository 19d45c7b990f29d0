/* Export macro and result type of the conversion pipeline's C interface. */
#ifndef CONVPIPE_CP_API_H
#define CONVPIPE_CP_API_H

#include <stdint.h>

#if defined(__GNUC__)
#define CONVPIPE_API __attribute__((visibility("default")))
#else
#define CONVPIPE_API
#endif

/* 0 success; 1 bad parameter, identifier or state; 3 unsupported; 4 bad or non-conforming
 * file; 5 write error; 6 file state or access error, or a log line that could not be
 * written; 7 no memory; 8 other; 11 the engine could not be started. A call that keeps its
 * error (cpKeepError) returns the error's ID, 256 plus the code: take the code from the low
 * 8 bits. */
typedef int32_t CpResult;

#endif /* CONVPIPE_CP_API_H */
