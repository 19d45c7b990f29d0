// PrintJob: a job's information from the spooler and the job key the maker's printer
// family identifies a job by: "8", the caller's text in 39 characters (left-aligned,
// blank-padded, cut to fit), then the submission time of day as "%02d%02d%02d%02d" (hour,
// minute, second, hundredths) when the job's level-1 information can be read.
//
// Spooler: whether a port name given at print time is a file. A file is only opened when
// it exists, and only for reading its information: a port name is the caller's text and
// must not make files wherever it points.
#ifndef PRINTJOB_H
#define PRINTJOB_H

#include <cstdint>
#include <vector>

#include "bpspool.h"
#include "cystring.h"

class SCANPURGE_UTIL_API PrintJob {
public:
    PrintJob();
    // Reads the job at once; ExceptionPrintJobFailure (008:000) passes to the caller.
    PrintJob(HANDLE printer, unsigned long jobId, unsigned long level);
    virtual ~PrintJob();

    // Null when the spooler needs no bytes; a failed read throws from "PrintJob::GetJobInfo".
    unsigned char* GetJobInfo(HANDLE printer, unsigned long jobId, unsigned long level);
    unsigned char* GetJobInfoPtr() { return m_info.empty() ? nullptr : m_info.data(); }
    unsigned long GetJobInfoSize() const { return (unsigned long)m_info.size(); }
    long GetJobInfoLevel() const { return m_infoLevel; }
    CYString GetLantorPrintJobIDkey(HANDLE printer, unsigned long jobId, CYString& text);

private:
    long m_infoLevel;
    std::vector<unsigned char> m_info;
};

class SCANPURGE_UTIL_API Spooler {
public:
    Spooler();
    virtual ~Spooler();
    // Not provided: throws ExceptionSpoolerFailure (007:000) at once.
    uint64_t GetCapabilities();
    // False for an empty name, for the printer's own port (ignoring case) and for anything
    // that is not an existing plain file.
    bool IsPrintToFile(HANDLE printer, const CYString& portName);

private:
    [[maybe_unused]] uint64_t m_capabilities;  // nothing is learned of the spooler yet
};

#endif
