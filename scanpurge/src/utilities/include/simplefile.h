// SimpleFile: a whole file read into a ByteBuffer or written from one in a call, through
// briskplat's backslash paths. Every failure is a leaf of the 065 file family with an empty
// message. A write goes to a new file in the target's folder renamed over the target, so a
// failed write leaves the previous contents whole and no partial file.
#ifndef SIMPLEFILE_H
#define SIMPLEFILE_H

#include "bytebuffer.h"
#include "cystring.h"

class SCANPURGE_UTIL_API SimpleFile {
public:
    // 0 reads the bytes as they are; 1 removes a leading byte-order mark after reading
    // (00 00 FE FF, FF FE 00 00, FE FF, FF FE, EF BB BF). Writing ignores the mode.
    enum _CharacterEncodingMode : int32_t { AsStored = 0, WithoutByteOrderMark = 1 };

    SimpleFile(const CYString& path, _CharacterEncodingMode mode);
    ~SimpleFile();
    CYString GetFullFileName() const { return m_path; }

    // Whether the file can be opened for reading (a folder cannot).
    bool FileExists() const;
    static bool DoesFileExist(const CYString& path);
    // Replaces out with the file's bytes. Throws ExceptionCreateFileForReading (065:001)
    // when it cannot be opened, ExceptionReadFile (065:003) when reading fails.
    void ReadTheFile(ByteBuffer& out) const;
    // Creates or replaces the file. Throws ExceptionCreateFileForWriting (065:002) when it
    // cannot be created (a missing folder, no access), ExceptionWriteFile (065:004) when
    // the bytes cannot all be written (a full volume, the file size limit).
    void WriteTheFile(const ByteBuffer& data) const;

private:
    CYString m_path;
    _CharacterEncodingMode m_mode;
};

#endif
