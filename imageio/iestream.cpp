/*
 * Implements the stream classes: a file stream over POSIX descriptors, a growable memory stream, a
 * read-only view over borrowed memory, and buffered reading and writing wrappers over another
 * TStream. Read and Write loop or clamp and return the count moved, while ReadBuffer and
 * WriteBuffer turn any shortfall into an exception, and CopyFrom is built on those. The buffered
 * reader keeps its own logical position and re-seeks the wrapped stream before each fill. The
 * writer flushes pending bytes before any seek or size query, so they land where they were
 * written.
 */
#include "imageio/iestream.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

// Finds the size by seeking to the end and back again, so callers see no move. On a TFileStream
// whose lseek fails the result is -1.
int64_t TStream::Size() {
  int64_t pos = Seek(0, soCurrent);
  int64_t size = Seek(0, soEnd);
  Seek(pos, soBeginning);
  return size;
}

void TStream::ReadBuffer(void* Buffer, int64_t Count) {
  if (Count > 0 && Read(Buffer, Count) != Count) throw EReadError("Stream read error");
}

void TStream::WriteBuffer(const void* Buffer, int64_t Count) {
  if (Count > 0 && Write(Buffer, Count) != Count) throw EWriteError("Stream write error");
}

// Count 0 means the whole source from its start. The buffer is at most 1 MiB, so 3 MiB is copied
// in three chunks. A short read or write throws midway and leaves part of the data copied.
int64_t TStream::CopyFrom(TStream& Source, int64_t Count) {
  if (Count == 0) {
    Source.SetPosition(0);
    Count = Source.Size();
  }
  std::vector<uint8_t> buf(size_t(std::min<int64_t>(Count, 1 << 20)));
  int64_t left = Count;
  while (left > 0) {
    int64_t n = std::min<int64_t>(left, int64_t(buf.size()));
    Source.ReadBuffer(buf.data(), n);
    WriteBuffer(buf.data(), n);
    left -= n;
  }
  return Count;
}

// ---- TFileStream ----

TFileStream::TFileStream(const std::string& FileName, TFileMode Mode) : fFileName(FileName) {
  switch (Mode) {
  case fmCreate: {
    // A pipe is opened for writing only: that waits for a reader, and the data cannot vanish
    // with a pipe that only this program holds open. It is told by its name before any open: an
    // open for reading and writing, closed again, would give a reader arriving in that moment
    // an empty pipe, and the real open would then wait for a reader that is gone.
    struct stat st {};
    if (::stat(FileName.c_str(), &st) == 0 && S_ISFIFO(st.st_mode)) {
      // The open of a FIFO blocks until a reader appears, and a signal during that wait interrupts
      // it, so it is retried.
      do fHandle = ::open(FileName.c_str(), O_WRONLY | O_CLOEXEC);
      while (fHandle < 0 && errno == EINTR);
    } else {
      // The 0666 mode is reduced by the process umask.
      fHandle = ::open(FileName.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    }
    if (fHandle < 0)
      throw EFCreateError("Cannot create file \"" + FileName + "\". " + std::strerror(errno));
    break;
  }
  case fmOpenRead:
  case fmOpenReadWrite:
    fHandle = ::open(FileName.c_str(), (Mode == fmOpenRead ? O_RDONLY : O_RDWR) | O_CLOEXEC);
    if (fHandle < 0)
      throw EFOpenError("Cannot open file \"" + FileName + "\". " + std::strerror(errno));
    struct stat st {};
    // An O_RDONLY open can succeed on a directory, so a directory is caught here and reported by
    // name.
    if (::fstat(fHandle, &st) == 0 && S_ISDIR(st.st_mode)) {
      ::close(fHandle);
      fHandle = -1;
      throw EFOpenError("Cannot open file \"" + FileName + "\". Is a directory");
    }
    break;
  }
}

TFileStream::~TFileStream() {
  if (fHandle >= 0) ::close(fHandle);
}

// Loops until Count bytes arrive, retrying on EINTR. A read error records errno in fLastErrno,
// while end of file leaves it as it was.
int64_t TFileStream::Read(void* Buffer, int64_t Count) {
  int64_t done = 0;
  auto* p = static_cast<uint8_t*>(Buffer);
  while (done < Count) {
    ssize_t n = ::read(fHandle, p + done, size_t(Count - done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) fLastErrno = errno;
    if (n <= 0) break;
    done += n;
  }
  return done;
}

int64_t TFileStream::Write(const void* Buffer, int64_t Count) {
  int64_t done = 0;
  auto* p = static_cast<const uint8_t*>(Buffer);
  while (done < Count) {
    ssize_t n = ::write(fHandle, p + done, size_t(Count - done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) fLastErrno = errno;
    if (n == 0) fLastErrno = ENOSPC; // a regular file takes no more: the device is full
    if (n <= 0) break;
    done += n;
  }
  return done;
}

int64_t TFileStream::Seek(int64_t Offset, TSeekOrigin Origin) {
  int whence = Origin == soBeginning ? SEEK_SET : Origin == soCurrent ? SEEK_CUR : SEEK_END;
  off_t r = ::lseek(fHandle, off_t(Offset), whence);
  // Any lseek failure maps to -1, which Position then returns.
  return r < 0 ? -1 : int64_t(r);
}

void TFileStream::SetSize(int64_t NewSize) {
  if (::ftruncate(fHandle, off_t(NewSize)) != 0) throw EWriteError("Stream write error");
  // After shrinking, a position past the new end is pulled back to it.
  if (Position() > NewSize) Seek(NewSize, soBeginning);
}

// ---- TMemoryStream ----

int64_t TMemoryStream::Read(void* Buffer, int64_t Count) {
  // Seek may leave the position past the end; reads there return 0.
  if (Count <= 0 || fPos >= int64_t(fData.size())) return 0;
  int64_t n = std::min<int64_t>(Count, int64_t(fData.size()) - fPos);
  std::memcpy(Buffer, fData.data() + fPos, size_t(n));
  fPos += n;
  return n;
}

int64_t TMemoryStream::Write(const void* Buffer, int64_t Count) {
  if (Count <= 0) return 0;
  // Writing past the end grows the block, and resize zero-fills any gap left by an earlier Seek
  // beyond the end.
  if (fPos + Count > int64_t(fData.size())) fData.resize(size_t(fPos + Count));
  std::memcpy(fData.data() + fPos, Buffer, size_t(Count));
  fPos += Count;
  return Count;
}

int64_t TMemoryStream::Seek(int64_t Offset, TSeekOrigin Origin) {
  int64_t base = Origin == soBeginning ? 0 : Origin == soCurrent ? fPos : int64_t(fData.size());
  // The position is clamped below at 0 but not above, so it may lie past the end.
  fPos = std::max<int64_t>(0, base + Offset);
  return fPos;
}

void TMemoryStream::SetSize(int64_t NewSize) {
  fData.resize(size_t(std::max<int64_t>(0, NewSize)));
  fPos = std::min<int64_t>(fPos, int64_t(fData.size()));
}

void TMemoryStream::Clear() {
  fData.clear();
  fPos = 0;
}

// Reads the whole source from its start and throws EReadError when the source yields fewer bytes
// than Size reported.
void TMemoryStream::LoadFromStream(TStream& Source) {
  Source.SetPosition(0);
  int64_t size = Source.Size();
  fData.resize(size_t(size));
  Source.ReadBuffer(fData.data(), size);
  fPos = 0;
}

void TMemoryStream::LoadFromFile(const std::string& FileName) {
  TFileStream f(FileName, fmOpenRead);
  LoadFromStream(f);
}

void TMemoryStream::SaveToFile(const std::string& FileName) {
  TFileStream f(FileName, fmCreate);
  f.WriteBuffer(fData.data(), int64_t(fData.size()));
}

// ---- TIEMemoryViewStream ----

int64_t TIEMemoryViewStream::Read(void* Buffer, int64_t Count) {
  // The view never writes or grows, so reads stop at fSize.
  if (Count <= 0 || fPos >= fSize) return 0;
  int64_t n = std::min(Count, fSize - fPos);
  std::memcpy(Buffer, fData + fPos, size_t(n));
  fPos += n;
  return n;
}

int64_t TIEMemoryViewStream::Seek(int64_t Offset, TSeekOrigin Origin) {
  int64_t base = Origin == soBeginning ? 0 : Origin == soCurrent ? fPos : fSize;
  fPos = std::max<int64_t>(0, base + Offset);
  return fPos;
}

// ---- TIEBufferedReadStream ----

TIEBufferedReadStream::TIEBufferedReadStream(TStream& Source, int BufSize)
    : fSource(Source), fBuf(size_t(std::max(BufSize, 16))) {
  fPos = fSource.Position();
  fBufStart = fPos;
}

// Bytes come from the buffer while fPos lies inside it. Otherwise a read of at least the buffer
// size goes straight to the source, and a smaller one refills the buffer at fPos. With 8192 bytes,
// a 100-byte read at 10000 loads bytes 10000 to 18191, and later reads in that range leave the
// source untouched.
int64_t TIEBufferedReadStream::Read(void* Buffer, int64_t Count) {
  auto* out = static_cast<uint8_t*>(Buffer);
  int64_t done = 0;
  while (done < Count) {
    if (fPos >= fBufStart && fPos < fBufStart + fBufLen) {
      int64_t off = fPos - fBufStart;
      int64_t n = std::min(Count - done, fBufLen - off);
      std::memcpy(out + done, fBuf.data() + off, size_t(n));
      done += n;
      fPos += n;
      continue;
    }
    if (Count - done >= int64_t(fBuf.size())) { // large reads bypass the buffer
      fSource.Seek(fPos, soBeginning);
      int64_t n = fSource.Read(out + done, Count - done);
      fPos += n;
      done += n;
      // A direct read returns whatever the source gave; a short count means the source ran out.
      break;
    }
    fSource.Seek(fPos, soBeginning);
    fBufStart = fPos;
    fBufLen = fSource.Read(fBuf.data(), int64_t(fBuf.size()));
    // End of data or an error ends the loop with what was copied so far.
    if (fBufLen <= 0) {
      fBufLen = 0;
      break;
    }
  }
  return done;
}

int64_t TIEBufferedReadStream::Seek(int64_t Offset, TSeekOrigin Origin) {
  // Only the logical position moves here, except that soEnd asks the source for its size; the
  // source itself is repositioned at the next fill.
  int64_t base = Origin == soBeginning ? 0 : Origin == soCurrent ? fPos : fSource.Size();
  fPos = std::max<int64_t>(0, base + Offset);
  return fPos;
}

// ---- TIEBufferedWriteStream ----

TIEBufferedWriteStream::TIEBufferedWriteStream(TStream& Dest, int BufSize)
    : fDest(Dest), fBuf(size_t(std::max(BufSize, 16))) {}

// The result of Flush is dropped here, so a caller that must know of a failed write calls Flush
// first.
TIEBufferedWriteStream::~TIEBufferedWriteStream() {
  Flush();
}

bool TIEBufferedWriteStream::Flush() {
  // Once fFailed is set, pending bytes are discarded and every call returns false.
  if (fUsed == 0 || fFailed) {
    fUsed = 0;
    return !fFailed;
  }
  int64_t n = fDest.Write(fBuf.data(), int64_t(fUsed));
  if (n != int64_t(fUsed)) fFailed = true;
  fUsed = 0;
  return !fFailed;
}

int64_t TIEBufferedWriteStream::Write(const void* Buffer, int64_t Count) {
  if (Count <= 0 || fFailed) return 0;
  auto* p = static_cast<const uint8_t*>(Buffer);
  // When Count does not fit, the pending bytes go first to keep their order. A Count at least the
  // buffer size is then written directly and may return a partial count.
  if (fUsed + size_t(Count) > fBuf.size()) {
    if (!Flush()) return 0;
    if (size_t(Count) >= fBuf.size()) {
      const int64_t n = fDest.Write(p, Count);
      if (n != Count) fFailed = true;
      return n;
    }
  }
  std::memcpy(fBuf.data() + fUsed, p, size_t(Count));
  fUsed += size_t(Count);
  return Count;
}

int64_t TIEBufferedWriteStream::Seek(int64_t Offset, TSeekOrigin Origin) {
  Flush(); // a failure stays for the next Flush
  return fDest.Seek(Offset, Origin);
}

int64_t TIEBufferedWriteStream::Size() {
  Flush();
  return fDest.Size();
}

void TIEBufferedWriteStream::SetSize(int64_t NewSize) {
  Flush();
  fDest.SetSize(NewSize);
}
