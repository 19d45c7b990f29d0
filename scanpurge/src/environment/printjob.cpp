// Print jobs: the spooler's job information and the job key.
#include "printjob.h"

#include <cstring>

#include "orvelexception.h"

namespace {

const char* const source_file = "src/environment/printjob";

// With the leading "8" this makes 40 characters, so the time starts at the same place in each key.
constexpr int key_text_width = 39;

}  // namespace

PrintJob::PrintJob() : m_infoLevel(0) {}

PrintJob::PrintJob(HANDLE printer, unsigned long jobId, unsigned long level) : m_infoLevel(0) {
    GetJobInfo(printer, jobId, level);
}

PrintJob::~PrintJob() = default;

unsigned char* PrintJob::GetJobInfo(HANDLE printer, unsigned long jobId, unsigned long level) {
    // Cleared before the read, so a failure cannot leave an earlier job's data. No reported size
    // gives null; a failed read after that throws.
    m_info.clear();
    m_infoLevel = -1;
    DWORD needed = 0;
    GetJobW(printer, jobId, level, nullptr, 0, &needed);
    if (needed == 0) return nullptr;
    m_info.assign(needed, 0);
    if (!GetJobW(printer, jobId, level, m_info.data(), needed, &needed)) {
        m_info.clear();
        orvel_throw<ExceptionPrintJobFailure>("ExceptionPrintJobFailure", CYString(), source_file, __LINE__,
                                              CYString(u"PrintJob::GetJobInfo"), DebugMessageCategories(u"errors"));
    }
    m_infoLevel = long(level);
    return m_info.data();
}

CYString PrintJob::GetLantorPrintJobIDkey(HANDLE printer, unsigned long jobId, CYString& text) {
    // Works on a copy; the caller's text is not changed, though it comes by reference.
    CYString padded = text.GetLength() > key_text_width ? text.Left(key_text_width) : text;
    while (padded.GetLength() < key_text_width) padded += u" ";
    CYString key = CYString(u"8") + padded;
    try {
        const unsigned char* info = GetJobInfo(printer, jobId, 1);
        // Without information the key stays at 40 characters instead of 48.
        if (info != nullptr && m_info.size() >= sizeof(JOB_INFO_1W)) {
            JOB_INFO_1W job;
            std::memcpy(&job, info, sizeof job);
            CYString time;
            // Dividing the milliseconds by 10 keeps them to two digits: 13:05:09.870 becomes
            // "13050987".
            time.Format(u"%02d%02d%02d%02d", int(job.Submitted.wHour), int(job.Submitted.wMinute),
                        int(job.Submitted.wSecond), int(job.Submitted.wMilliseconds / 10));
            key += time;
        }
    } catch (const ExceptionPrintJobFailure&) {
        // No time known: the key ends after the text.
    }
    return key;
}
