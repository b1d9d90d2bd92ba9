/*
 * Exercises the stream classes: create-or-truncate file streams that refuse missing paths and
 * directories, a memory stream whose size cut moves the position, read and write buffering checked
 * byte for byte against the underlying stream, SafeStreamWrite's abort flag, and DoProgress
 * forwarding percentages and reporting abort. TLimitedStream takes bytes only up to the count it
 * is given.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "imageio/iecommon.h"
#include "imageio/iestream.h"
#include "tktest.h"

TEST(Streams, FileStreamCreateTruncatesAndReadsBack) {
  tktest::TempDir dir;
  std::string name = dir.File("a.bin");
  {
    TFileStream f(name, fmCreate);
    f.WriteBuffer("hello world", 11);
  }
  {
    TFileStream f(name, fmCreate); // create-or-truncate
    f.WriteBuffer("abc", 3);
  }
  TFileStream r(name, fmOpenRead);
  EXPECT_EQ(r.Size(), 3);
  char buf[8] = {};
  // Read stops at end of file and returns the short count; the zeroed buffer keeps the result
  // terminated for STREQ.
  EXPECT_EQ(r.Read(buf, 8), 3);
  EXPECT_STREQ(buf, "abc");
  EXPECT_THROW(TFileStream(dir.File("missing"), fmOpenRead), EFOpenError);
  EXPECT_THROW(TFileStream(dir.Path(), fmOpenRead), EFOpenError);
}

TEST(Streams, MemoryStreamSeekTruncateAndShortRead) {
  TMemoryStream m;
  EXPECT_EQ(m.Write("0123456789", 10), 10);
  // Cutting the size from 10 to 4 pulls the position, which stood at 10, back to the new end.
  m.SetSize(4);
  EXPECT_EQ(m.Position(), 4);
  m.SetPosition(2);
  char buf[8] = {};
  EXPECT_EQ(m.Read(buf, 8), 2);
  EXPECT_EQ(std::string(buf, 2), "23");
  EXPECT_THROW(m.ReadBuffer(buf, 1), EReadError);
}

TEST(Streams, BufferedReadMatchesSourceAcrossSeeks) {
  std::vector<uint8_t> data(50000);
  for (size_t i = 0; i < data.size(); ++i) data[i] = uint8_t(i * 7 + (i >> 8));
  TMemoryStream src(data);
  TIEBufferedReadStream r(src);
  std::vector<uint8_t> got(100);
  for (int64_t pos : {0, 8190, 8191, 20000, 49950, 3}) {
    r.SetPosition(pos);
    // At 49950 only 50 bytes remain, so the read must come back short: want is min(100, 50) = 50.
    int64_t want = std::min<int64_t>(100, int64_t(data.size()) - pos);
    ASSERT_EQ(r.Read(got.data(), 100), want) << pos;
    EXPECT_EQ(0, std::memcmp(got.data(), data.data() + pos, size_t(want))) << pos;
  }
  std::vector<uint8_t> big(20000);
  r.SetPosition(100);
  EXPECT_EQ(r.Read(big.data(), 20000), 20000);
  EXPECT_EQ(0, std::memcmp(big.data(), data.data() + 100, 20000));
}

TEST(Streams, BufferedWriteFlushesOnDestruction) {
  TMemoryStream dst;
  {
    TIEBufferedWriteStream w(dst);
    // 3000 writes of 7 bytes give 21000; the last chunk starts at 21000 - 7 = 20993.
    for (int i = 0; i < 3000; ++i) w.WriteBuffer("abcdefg", 7);
  }
  ASSERT_EQ(dst.Size(), 21000);
  EXPECT_EQ(std::memcmp(dst.Memory() + 20993, "abcdefg", 7), 0);
}

// A short write met while flushing for a seek (a writer patching a length it wrote before) is
// not forgotten: the stream takes nothing more and the final flush reports it.
TEST(Streams, BufferedWriteRemembersAShortFlush) {
  TLimitedStream dst(5);
  TIEBufferedWriteStream w(dst);
  EXPECT_EQ(w.Write("0123456789", 10), 10); // buffered
  EXPECT_EQ(w.Seek(2, soBeginning), 2);     // flushes: 5 of 10 bytes taken
  EXPECT_EQ(w.Write("ab", 2), 0);
  EXPECT_FALSE(w.Flush());
  EXPECT_EQ(dst.Accepted(), 5);
}

TEST(SafeStreamWrite, SetsAbortOnShortWriteAndStillWritesWhenSet) {
  TLimitedStream s(5);
  bool abort = false;
  SafeStreamWrite(s, abort, "abc", 3);
  EXPECT_FALSE(abort);
  // Only 2 of these 4 bytes fit under the limit of 5, which sets abort.
  SafeStreamWrite(s, abort, "defg", 4);
  EXPECT_TRUE(abort);
  EXPECT_EQ(s.Accepted(), 5);
  TMemoryStream m;
  bool set = true;
  // A flag that is already set does not stop the write, and a full write does not clear it.
  SafeStreamWrite(m, set, "xy", 2);
  EXPECT_EQ(m.Size(), 2);
  EXPECT_TRUE(set);
}

TEST(DoProgress, ReportsAndHonoursAbortFlag) {
  std::vector<int> seen;
  bool abort = false;
  TProgressRec p;
  p.OnProgress = [&](void*, int per) {
    seen.push_back(per);
    if (per == 50) throw std::runtime_error("handler fault is swallowed");
  };
  p.Aborting = &abort;
  EXPECT_TRUE(DoProgress(p, 10));
  EXPECT_TRUE(DoProgress(p, 50));
  int last = -1;
  DoProgress(p, 60, last);
  // Given the last value sent, a repeated 60 is not passed on again, so seen holds 60 once.
  DoProgress(p, 60, last);
  abort = true;
  // Once abort is set the handler still sees 70, but DoProgress returns false.
  EXPECT_FALSE(DoProgress(p, 70));
  EXPECT_EQ(seen, (std::vector<int>{10, 50, 60, 70}));
  TProgressRec none;
  EXPECT_TRUE(DoProgress(none, 5));
}
