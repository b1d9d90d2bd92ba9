// Byte streams that every reader and writer takes: a file stream, a memory stream, and buffered
// reading and writing wrappers. Read and Write return the number of bytes actually moved; the
// *Buffer forms raise EReadError / EWriteError on a short transfer.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "imageio/iecommon.h"

enum TSeekOrigin { soBeginning, soCurrent, soEnd };

class TStream {
public:
  virtual ~TStream() = default;
  virtual int64_t Read(void* Buffer, int64_t Count) = 0;
  virtual int64_t Write(const void* Buffer, int64_t Count) = 0;
  // Returns the new position.
  virtual int64_t Seek(int64_t Offset, TSeekOrigin Origin) = 0;
  virtual int64_t Size();
  // Truncates or extends the stream.
  virtual void SetSize(int64_t NewSize) = 0;

  int64_t Position() { return Seek(0, soCurrent); }
  void SetPosition(int64_t Pos) { Seek(Pos, soBeginning); }
  void ReadBuffer(void* Buffer, int64_t Count);
  void WriteBuffer(const void* Buffer, int64_t Count);
  // Copies Count bytes (all from the start when Count is 0) from Source; returns the count.
  int64_t CopyFrom(TStream& Source, int64_t Count);
};

enum TFileMode { fmCreate, fmOpenRead, fmOpenReadWrite };

// A file on disk. fmCreate creates or truncates; fmOpenRead opens for reading (others may read).
class TFileStream : public TStream {
public:
  TFileStream(const std::string& FileName, TFileMode Mode);
  ~TFileStream() override;
  TFileStream(const TFileStream&) = delete;
  TFileStream& operator=(const TFileStream&) = delete;
  int64_t Read(void* Buffer, int64_t Count) override;
  int64_t Write(const void* Buffer, int64_t Count) override;
  int64_t Seek(int64_t Offset, TSeekOrigin Origin) override;
  void SetSize(int64_t NewSize) override;
  const std::string& FileName() const { return fFileName; }
  // The system's error number of the last failed read or write (0: none failed).
  int LastErrno() const { return fLastErrno; }

private:
  int fHandle = -1;
  int fLastErrno = 0;
  std::string fFileName;
};

// A growable block of memory.
class TMemoryStream : public TStream {
public:
  TMemoryStream() = default;
  explicit TMemoryStream(std::vector<uint8_t> Data) : fData(std::move(Data)) {}
  int64_t Read(void* Buffer, int64_t Count) override;
  int64_t Write(const void* Buffer, int64_t Count) override;
  int64_t Seek(int64_t Offset, TSeekOrigin Origin) override;
  int64_t Size() override { return int64_t(fData.size()); }
  void SetSize(int64_t NewSize) override;

  uint8_t* Memory() { return fData.data(); }
  const std::vector<uint8_t>& Data() const { return fData; }
  std::vector<uint8_t>& Data() { return fData; }
  void Clear();
  void LoadFromStream(TStream& Source);
  void LoadFromFile(const std::string& FileName);
  void SaveToFile(const std::string& FileName);

private:
  std::vector<uint8_t> fData;
  int64_t fPos = 0;
};

// A read-only window of Count bytes over external memory (no copy).
class TIEMemoryViewStream : public TStream {
public:
  TIEMemoryViewStream(const void* Data, int64_t Count)
      : fData(static_cast<const uint8_t*>(Data)), fSize(Count) {}
  int64_t Read(void* Buffer, int64_t Count) override;
  int64_t Write(const void*, int64_t) override { return 0; }
  int64_t Seek(int64_t Offset, TSeekOrigin Origin) override;
  int64_t Size() override { return fSize; }
  void SetSize(int64_t) override { throw EStreamError("Stream is read-only"); }

private:
  const uint8_t* fData;
  int64_t fSize;
  int64_t fPos = 0;
};

// Reads through an 8192-byte buffer. The wrapped stream's position is undefined while wrapped;
// Seek keeps both in step.
class TIEBufferedReadStream : public TStream {
public:
  explicit TIEBufferedReadStream(TStream& Source, int BufSize = 8192);
  int64_t Read(void* Buffer, int64_t Count) override;
  int64_t Write(const void*, int64_t) override { return 0; }
  int64_t Seek(int64_t Offset, TSeekOrigin Origin) override;
  int64_t Size() override { return fSource.Size(); }
  void SetSize(int64_t) override { throw EStreamError("Stream is read-only"); }

private:
  TStream& fSource;
  std::vector<uint8_t> fBuf;
  int64_t fBufStart = 0; // stream position of fBuf[0]
  int64_t fBufLen = 0;   // valid bytes in fBuf
  int64_t fPos = 0;      // logical position
};

// Writes through an 8192-byte buffer; flushed by Seek, Size, SetSize, Flush and the destructor.
// A short write of the wrapped stream is reported by the Write call that triggered the flush and
// is remembered: every later Write takes nothing and Flush returns false, so a failure met while
// flushing for a Seek, Size or SetSize is not lost.
class TIEBufferedWriteStream : public TStream {
public:
  explicit TIEBufferedWriteStream(TStream& Dest, int BufSize = 8192);
  ~TIEBufferedWriteStream() override;
  int64_t Read(void*, int64_t) override { return 0; }
  int64_t Write(const void* Buffer, int64_t Count) override;
  int64_t Seek(int64_t Offset, TSeekOrigin Origin) override;
  int64_t Size() override;
  void SetSize(int64_t NewSize) override;
  // Returns false when the wrapped stream took fewer bytes than were buffered, now or before.
  bool Flush();

private:
  TStream& fDest;
  std::vector<uint8_t> fBuf;
  size_t fUsed = 0;
  bool fFailed = false;
};
