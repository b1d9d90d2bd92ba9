// TImageIO: load, parameter and save entries with their frame, the RAW load with its embedded
// JPEG fallback, the viewer hook, and bad input.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "component/imageio.h"
#include "io_support.h"
#include "tools/tkfixtures.h"

namespace {

using iotest::TModuleAbsent;
using iotest::TModulePresent;

// Records what the component reports.
struct TWatch {
  // The handlers capture this, so the watch has to stay where it was built and outlive every call
  // on io that reports; a copy of it would not receive anything.
  explicit TWatch(TImageIO& io) {
    // Only the percentage is kept; the first argument is ignored. Last holds the latest value and
    // Calls counts every report.
    io.OnProgress = [this](void*, int per) {
      Last = per;
      ++Calls;
    };
    // Each end is appended in order, so Ends.back() is the kind of the most recent work that
    // ended.
    io.OnFinishWork = [this](TImageIO*, TIEIOWorkType k) { Ends.push_back(k); };
  }
  // -1 means no progress was reported yet. The tests compare against 100 to see that progress
  // reached its end, even when the work failed.
  int Last = -1;
  int Calls = 0;
  std::vector<TIEIOWorkType> Ends;
};

// Sizes the bitmap to w by h in 24-bit RGB and fills every byte with x*7+y, truncated to 8 bits,
// so encoders get varied content. For example, x=40 and y=2 give 282, which is stored as 26.
void Fill(TIEBitmap& b, int w, int h) {
  b.Allocate(w, h, ie24RGB);
  for (int y = 0; y < h; ++y) {
    uint8_t* p = b.GetScanLine(y);
    for (int x = 0; x < w * 3; ++x) p[x] = uint8_t(x * 7 + y);
  }
}

// The extension picks the writer and is written back into Params().FileType. With no extension and
// FileType 0 the save falls back to JPEG, while a type already in the record is kept. An empty
// name does nothing.
TEST(SaveToFile, NamingRules) {
  tktest::TempDir dir;
  TImageIO io;
  TWatch watch(io);
  Fill(*io.IEBitmap(), 16, 8);
  io.SaveToFile(dir.File("pic.tga"));
  EXPECT_EQ(io.Params().FileType, ioTGA);
  auto tga = tktest::ReadFileBytes(dir.File("pic.tga"));
  ASSERT_GE(tga.size(), 18u);
  // Bytes 12 and 13 hold the width low byte first: 16 | 0<<8 = 16.
  EXPECT_EQ(tga[12] | tga[13] << 8, 16); // width in the Targa header
  EXPECT_EQ(watch.Last, 100);

  // Zeroing the type leaves the extensionless save nothing to go by, so the JPEG default below is
  // what gets chosen.
  io.Params().FileType = 0;
  io.SaveToFile(dir.File("noext"));
  EXPECT_EQ(io.Params().FileType, ioJPEG);
  auto jpg = tktest::ReadFileBytes(dir.File("noext"));
  ASSERT_GE(jpg.size(), 3u);
  // 0xFF 0xD8 is the JPEG start-of-image marker.
  EXPECT_EQ(jpg[0], 0xFF);
  EXPECT_EQ(jpg[1], 0xD8);

  // Without an extension the record's type decides.
  io.Params().FileType = ioTGA;
  io.SaveToFile(dir.File("noext2"));
  EXPECT_EQ(io.Params().FileType, ioTGA);

  // Cleared so that any end reported by the empty-name save would show up here.
  watch.Ends.clear();
  EXPECT_NO_THROW(io.SaveToFile(""));
  EXPECT_TRUE(watch.Ends.empty());
}

// With an empty bitmap the save raises before any file is created, as the check after the catch
// shows.
TEST(SaveToFile, WithoutAnImageRaises) {
  tktest::TempDir dir;
  TImageIO io;
  try {
    io.SaveToFile(dir.File("x.bmp"));
    FAIL() << "no exception";
  } catch (const EIEException& e) {
    EXPECT_STREQ(e.what(), "Bitmap is not valid");
  }
  EXPECT_FALSE(tktest::FileExists(dir.File("x.bmp")));
}

// Starts from 48-bit RGB, which the TGA writer does not take directly. The converted copy is only
// for the writer: the component's bitmap keeps both its format and its sample values.
TEST(SaveToFile, ConversionForTheWriterLeavesTheImageAlone) {
  tktest::TempDir dir;
  TImageIO io;
  TIEBitmap& b = *io.IEBitmap();
  b.Allocate(8, 4, ie48RGB);
  for (int y = 0; y < 4; ++y) {
    auto* p = reinterpret_cast<uint16_t*>(b.GetScanLine(y));
    // Each sample is x*1000+1, so scanline 1, index 5 holds 5001. The largest sample, at x=23, is
    // 23001, which fits in uint16.
    for (int x = 0; x < 24; ++x) p[x] = uint16_t(x * 1000 + 1);
  }
  EXPECT_TRUE(io.SaveToFileTGA(dir.File("a.tga")));
  EXPECT_EQ(b.PixelFormat(), ie48RGB);
  EXPECT_EQ(reinterpret_cast<uint16_t*>(b.GetScanLine(1))[5], 5001);
}

// The folder does not exist, so creating the file fails. The save still sends ieftAfterSave and
// progress 100 before EFCreateError propagates, so listeners always see the end.
TEST(SaveToFile, CannotCreateRaisesAndSignalsTheEnd) {
  TImageIO io;
  TWatch watch(io);
  Fill(*io.IEBitmap(), 4, 4);
  EXPECT_THROW(io.SaveToFile("/nonexistent-folder/x.png"), EFCreateError);
  ASSERT_FALSE(watch.Ends.empty());
  EXPECT_EQ(watch.Ends.back(), ieftAfterSave);
  EXPECT_EQ(watch.Last, 100);
}

// Names in Dir that a save left behind under a temporary name.
std::vector<std::string> Leftovers(const std::string& Dir) {
  // Any entry whose name contains ".tmp-" counts. An empty result means no temporary file was left
  // behind.
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(Dir))
    if (e.path().filename().string().find(".tmp-") != std::string::npos)
      out.push_back(e.path().filename().string());
  return out;
}

mode_t ModeOf(const std::string& File) {
  struct stat st {};
  // Returns the permission and special bits, or an all-ones mode when stat fails. stat follows
  // links, so for a link it reports the target's mode.
  return ::stat(File.c_str(), &st) == 0 ? st.st_mode & 07777 : mode_t(-1);
}

// The saved file's permissions: a replaced file keeps its own, a new one follows the umask;
// a symbolic link leads the data to its target and stays a link.
TEST(SaveToFile, OutputKeepsPermissionsAndLinks) {
  struct Case {
    const char* Name;
    mode_t Umask;
    int Existing; // mode of a file already at the target (through a link when Link), or -1
    bool Link;
    mode_t Expected;
  };
  // A new file gets 0666 masked by the umask; for example, 0666 & ~027 = 0640. A replaced file
  // keeps its own mode even under umask 077.
  const Case cases[] = {
      {"new file, umask 022", 022, -1, false, 0644},
      {"new file, umask 027", 027, -1, false, 0640},
      {"new file, umask 077", 077, -1, false, 0600},
      {"replaced 0600 file", 022, 0600, false, 0600},
      {"replaced 0664 file under umask 077", 077, 0664, false, 0664},
      {"link to a 0600 file", 022, 0600, true, 0600},
      {"link to nothing yet", 027, -1, true, 0640},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    tktest::TempDir dir;
    // The real file lives in a subfolder, so the link at dir/pic.png can point to it by the
    // relative name real/pic.png.
    std::filesystem::create_directory(dir.File("real"));
    const std::string real = dir.File("real/pic.png");
    const std::string target = c.Link ? dir.File("pic.png") : real;
    if (c.Existing >= 0) {
      // "old" is three bytes, which are too few to pass the size check, and data[1] == 'P' below
      // tells the new PNG apart from them.
      tktest::WriteFileBytes(real, {'o', 'l', 'd'});
      ASSERT_EQ(::chmod(real.c_str(), mode_t(c.Existing)), 0);
    }
    if (c.Link) std::filesystem::create_symlink("real/pic.png", target);
    TImageIO io;
    Fill(*io.IEBitmap(), 6, 5);
    // umask is process-wide, so it is set only around the save and restored at once. Otherwise
    // later cases and tests would inherit it.
    const mode_t old = ::umask(c.Umask);
    io.SaveToFile(target);
    ::umask(old);
    EXPECT_EQ(ModeOf(real), c.Expected);
    const auto data = tktest::ReadFileBytes(real);
    ASSERT_GT(data.size(), 8u);
    EXPECT_EQ(data[1], 'P'); // the new PNG, not the old bytes
    EXPECT_EQ(std::filesystem::is_symlink(target), c.Link);
    // Both folders are checked, because a temporary file could be created beside the link or
    // beside its target.
    EXPECT_TRUE(Leftovers(dir.Path()).empty());
    EXPECT_TRUE(Leftovers(dir.File("real")).empty());
  }
}

// A pipe at the output name is written to, not replaced by a file: a reader at its other end gets
// the same bytes as a saved file holds.
TEST(SaveToFile, OutputToAPipe) {
  tktest::TempDir dir;
  TImageIO io;
  Fill(*io.IEBitmap(), 64, 48);
  for (const char* ext : {"png", "ppm", "jpg"}) {
    SCOPED_TRACE(ext);
    const std::string file = dir.File(std::string("file.") + ext);
    const std::string fifo = dir.File(std::string("pipe.") + ext);
    // This is the reference: the bytes a regular file gets for the same image and extension.
    io.SaveToFile(file);
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // The reading end is open before the save (without waiting for a writer), so a save that
    // never opens the pipe cannot leave the test waiting; the small image fits the pipe's buffer.
    const int rd = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(rd, 0);
    io.SaveToFile(fifo);
    ::fcntl(rd, F_SETFL, 0);
    std::vector<uint8_t> got;
    uint8_t buf[4096];
    // The loop stops at end of data (0) or at an error (-1).
    for (ssize_t n; (n = ::read(rd, buf, sizeof buf)) > 0;) got.insert(got.end(), buf, buf + n);
    ::close(rd);
    EXPECT_FALSE(io.Aborting());
    EXPECT_EQ(got, tktest::ReadFileBytes(file));
    struct stat st {};
    // lstat looks at the name itself, so this confirms the save did not replace the pipe with a
    // regular file.
    ASSERT_EQ(::lstat(fifo.c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
  }
  EXPECT_TRUE(Leftovers(dir.Path()).empty());
}

TEST(LoadFromFile, JpegByNameAndByContent) {
  tktest::TempDir dir;
  tktest::WriteFileBytes(dir.File("a.jpg"), tkfix::TKSceneJPEG(120, 80));
  tktest::WriteFileBytes(dir.File("a.dat"), tkfix::TKSceneJPEG(120, 80));
  TImageIO io;
  TWatch watch(io);
  ASSERT_TRUE(io.LoadFromFile(dir.File("a.jpg"), true));
  EXPECT_EQ(io.IEBitmap()->Width(), 120);
  EXPECT_EQ(io.IEBitmap()->PixelFormat(), ie24RGB);
  EXPECT_EQ(io.Params().FileType, ioJPEG);
  // The file carries no density, so the 300 seen here comes from the loader's own default.
  EXPECT_EQ(io.Params().DpiX(), 300); // no density in the file
  EXPECT_EQ(watch.Last, 100);
  EXPECT_EQ(watch.Ends.back(), ieftAfterLoad);
  // Cleared so that the height checked afterwards can only come from the second load.
  io.IEBitmap()->Clear();
  // With false, the unknown .dat extension makes the load fail. With true, the content is
  // recognised as JPEG.
  EXPECT_FALSE(io.LoadFromFile(dir.File("a.dat"), false));
  EXPECT_TRUE(io.LoadFromFile(dir.File("a.dat"), true));
  EXPECT_EQ(io.IEBitmap()->Height(), 80);
}

// Unrecognised content gives false rather than an exception, ends with ieftAborted and leaves
// Aborting() set, but progress still reaches 100.
TEST(LoadFromFile, UnknownContentGivesFalseAndAnAbortedEnd) {
  tktest::TempDir dir;
  tktest::WriteFileBytes(dir.File("a.xyz"), std::vector<uint8_t>(100, 'q'));
  TImageIO io;
  TWatch watch(io);
  EXPECT_FALSE(io.LoadFromFile(dir.File("a.xyz"), true));
  ASSERT_FALSE(watch.Ends.empty());
  EXPECT_EQ(watch.Ends.back(), ieftAborted);
  EXPECT_TRUE(io.Aborting());
  EXPECT_EQ(watch.Last, 100);
  // A missing file with an unknown extension also gives false rather than raising, unlike the
  // missing .jpg in BadInput.
  EXPECT_FALSE(io.LoadFromFile(dir.File("missing.xyz"), true));
  EXPECT_FALSE(io.LoadFromFile("", ioJPEG));
}

TEST(LoadFromFile, BadInput) {
  tktest::TempDir dir;
  TImageIO io;
  TWatch watch(io);
  // A missing file under a known extension raises EFOpenError, yet ieftAfterLoad is still
  // reported.
  EXPECT_THROW(io.LoadFromFile(dir.File("missing.jpg"), true), EFOpenError);
  EXPECT_EQ(watch.Ends.back(), ieftAfterLoad);
  EXPECT_THROW(io.LoadFromFileRAW(dir.File("missing.nef")), EFOpenError);
  EXPECT_EQ(watch.Ends.back(), ieftAfterLoad);
  tktest::WriteFileBytes(dir.File("empty.jpg"), {});
  EXPECT_FALSE(io.LoadFromFile(dir.File("empty.jpg"), true));
  // Every truncation of a JPEG, PNG-named junk and a TIFF-named JPEG: false or a partial image.
  auto jpg = tkfix::TKSceneJPEG(64, 48);
  // Loads every prefix in steps of 23 bytes (0, 23, 46, ...), starting with an empty file. The
  // result may be false or a partial image, but progress must reach 100 each time.
  for (size_t n = 0; n < jpg.size(); n += 23) {
    tktest::WriteFileBytes(dir.File("cut.jpg"),
                           std::vector<uint8_t>(jpg.begin(), jpg.begin() + long(n)));
    (void)io.LoadFromFile(dir.File("cut.jpg"), true);
    EXPECT_EQ(watch.Last, 100);
  }
  // 300 bytes of 0x89 do not make a valid header, so the load returns false.
  tktest::WriteFileBytes(dir.File("junk.png"), std::vector<uint8_t>(300, 0x89));
  EXPECT_FALSE(io.LoadFromFile(dir.File("junk.png"), true));
  // The content decides here: the .tif name does not stop the JPEG from loading.
  tktest::WriteFileBytes(dir.File("really-jpeg.tif"), jpg);
  EXPECT_TRUE(io.LoadFromFile(dir.File("really-jpeg.tif"), true));
}

TEST(ParamsFromFile, CorruptRawFile) {
  tktest::TempDir dir;
  std::vector<uint8_t> junk(20000);
  // Bytes follow i*31+7 truncated to 8 bits; for example, i=1 gives 38 and i=9 gives 286, stored
  // as 30.
  for (size_t i = 0; i < junk.size(); ++i) junk[i] = uint8_t(i * 31 + 7);
  tktest::WriteFileBytes(dir.File("broken.nef"), junk);
  {
    TModulePresent with;
    TImageIO io;
    TWatch watch(io);
    bool r = true;
    // r starts true, so a false result shows that the call returned normally with false and did
    // not throw.
    EXPECT_NO_THROW(r = io.ParamsFromFile(dir.File("broken.nef"), true));
    EXPECT_FALSE(r);
    EXPECT_EQ(io.Params().FileType, 0);
    EXPECT_EQ(watch.Last, 100);
  }
  {
    TModuleAbsent without;
    TImageIO io;
    EXPECT_FALSE(io.ParamsFromFile(dir.File("broken.nef"), true)); // fallback engine: no preview
    // Once ieenDLL is selected and the module is absent, the same call raises EIERAWException with
    // IELibMissingMessage() instead of returning false.
    SetRawEngine(ieenDLL);
    try {
      io.ParamsFromFile(dir.File("broken.nef"), true);
      ADD_FAILURE() << "no exception";
    } catch (const EIERAWException& e) {
      EXPECT_EQ(std::string(e.what()), IELibMissingMessage());
    }
  }
  TImageIO io;
  // A missing file gives false and leaves FileType at 0.
  EXPECT_FALSE(io.ParamsFromFile(dir.File("missing.nef"), true));
  EXPECT_EQ(io.Params().FileType, 0);
}

TEST(ParamsFromFile, ReadsSizeWithoutTouchingTheImage) {
  TModulePresent with;
  TImageIO io;
  // Only the parameters are read: the width is filled in while the bitmap stays empty.
  ASSERT_TRUE(io.ParamsFromFile(tktest::SamplesRawDir() + "/Nikon_sample.nef", true));
  EXPECT_EQ(io.Params().FileType, ioRAW);
  EXPECT_EQ(io.Params().Width(), 2012);
  EXPECT_TRUE(io.IEBitmap()->IsEmpty());
}

// Builds a DNG with the given preview size and CutSensorData set, writes it under name, and
// returns the path. The tests that use it expect the loaded size to equal the preview size.
std::string WriteDng(const tktest::TempDir& dir, const char* name, int pw, int ph) {
  tkfix::TKDNGOptions o;
  o.PreviewWidth = pw;
  o.PreviewHeight = ph;
  o.CutSensorData = true;
  tktest::WriteFileBytes(dir.File(name), tkfix::TKMakeDNG(o));
  return dir.File(name);
}

TEST(LoadFromFileRAW, EmbeddedJpegFallback) {
  TModulePresent with;
  tktest::TempDir dir;
  const std::string large = WriteDng(dir, "large.dng", 1600, 1067);
  const std::string small = WriteDng(dir, "small.dng", 640, 480);
  TImageIO io;
  TWatch watch(io);
  ASSERT_TRUE(io.LoadFromFileRAW(large));
  EXPECT_EQ(io.IEBitmap()->Width(), 1600);
  EXPECT_EQ(io.IEBitmap()->Height(), 1067);
  EXPECT_EQ(io.Params().FileType, ioRAW);
  // The fallback leaves the RAW_GetEmbeddedJpeg option untouched.
  EXPECT_FALSE(io.Params().RAW_GetEmbeddedJpeg);
  EXPECT_EQ(watch.Last, 100);
  // A DNG whose preview is 640x480 is not taken as a fallback, so the load returns false, though
  // progress still reaches 100.
  EXPECT_FALSE(io.LoadFromFileRAW(small));
  EXPECT_EQ(watch.Last, 100);
  // With the fallback turned off, the same large file that loaded above now fails.
  io.Params().RAW_FallbackToEmbeddedJpeg = false;
  EXPECT_FALSE(io.LoadFromFileRAW(large));
}

TEST(LoadFromFileRAW, RealFileWithAndWithoutTheModule) {
  {
    TModulePresent with;
    TImageIO io;
    ASSERT_TRUE(io.LoadFromFile(tktest::SamplesRawDir() + "/Nikon_sample.nef", true));
    EXPECT_EQ(io.IEBitmap()->Width(), 2012);
    EXPECT_EQ(io.IEBitmap()->Height(), 1324);
    EXPECT_EQ(io.Params().FileType, ioRAW);
    // A JPEG under a RAW name: the RAW road fails, content detection takes over.
    ASSERT_TRUE(io.LoadFromFile(tktest::SamplesRawDir() + "/Nikon_Issue 247-1.nef", true));
    EXPECT_EQ(io.Params().FileType, ioJPEG);
  }
  {
    TModuleAbsent without;
    tktest::TempDir dir;
    const std::string f = WriteDng(dir, "p.dng", 900, 600);
    TImageIO io;
    ASSERT_TRUE(io.LoadFromFile(f, true));
    EXPECT_EQ(io.IEBitmap()->Width(), 900);
    // With the module absent, the DNG still loads, and the active engine is reported as ieenWIC.
    EXPECT_EQ(ActiveCameraRawEngine(), ieenWIC);
  }
}

// Hands its own bitmap to the component through ViewerBitmap and records each task begun and each
// update.
struct TFakeViewer : TIEAttachedViewer {
  std::unique_ptr<TIEBitmap> Bitmap = std::make_unique<TIEBitmap>();
  int Updates = 0;
  std::vector<TIETask> Tasks;
  TIEBitmap* ViewerBitmap() override { return Bitmap.get(); }
  void ViewerWorkBegin(TIETask t) override { Tasks.push_back(t); }
  void ViewerUpdate() override { ++Updates; }
};

TEST(AttachedViewer, LoadsIntoTheViewersBuffer) {
  tktest::TempDir dir;
  tktest::WriteFileBytes(dir.File("a.jpg"), tkfix::TKSceneJPEG(40, 30));
  TFakeViewer v;
  TImageIO io;
  // While a view is attached, loads go into the viewer's bitmap, not into the component's own.
  io.SetAttachedView(&v);
  ASSERT_TRUE(io.LoadFromFile(dir.File("a.jpg"), true));
  EXPECT_EQ(v.Bitmap->Width(), 40);
  EXPECT_EQ(v.Updates, 1);
  ASSERT_FALSE(v.Tasks.empty());
  EXPECT_EQ(v.Tasks.back(), ietLoading);
  // The task is reported to the viewer while the load runs and is back to ietUnknown once it ends.
  EXPECT_EQ(io.ProgressTask(), ietUnknown);
  // After reset, ViewerBitmap returns nullptr, so the save below raises.
  v.Bitmap.reset();
  try {
    io.SaveToFile(dir.File("b.bmp"));
    FAIL() << "no exception";
  } catch (const EIEException& e) {
    EXPECT_STREQ(e.what(), "Active layer does not contain a bitmap");
  }
  TImageIO other;
  // A viewer already attached to io cannot be attached to a second component.
  EXPECT_THROW(other.SetAttachedView(&v), EIEException);
  io.SetAttachedView(nullptr);
  // After detaching, io uses its own bitmap again, which is still empty because the load went into
  // the viewer's.
  EXPECT_TRUE(io.IEBitmap()->IsEmpty());
}

} // namespace
