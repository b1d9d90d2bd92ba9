// The converter as a user runs it: help, version, --info, conversions checked by independent
// readers, --set, and failures that leave no output behind.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <random>
#include <regex>
#include <set>
#include <thread>

#include "clitest.h"
#include "imageio/iefformat.h"
#include "imageio/ioparams.h"
#include "proc/procops.h"
#include "tktest.h"
#include "tkversion.h"
#include "tools/tkfixtures.h"

namespace {

using clitest::Exe;
using clitest::Q;

// Fixture for single-file runs: each test gets its own temporary folder with one synthetic DNG in
// it, which most tests convert or inspect.
class Convert : public clitest::TConverterTest {
protected:
  void SetUp() override {
    // When RequireConverter marks the test as skipped, SetUp returns before writing anything, so
    // Dng stays empty and the test body is not meant to run.
    RequireConverter();
    if (IsSkipped()) return;
    Dng = Dir.File("in.dng");
    tkfix::TKDNGOptions o;
    // The make set here is what InfoPrintsTheRecord expects in EXIF_Make and at the start of
    // RAW_Camera, so changing it means changing those expected lines too.
    o.Make = "Tarnwick";
    ASSERT_TRUE(tkfix::TKWriteFile(Dng, tkfix::TKMakeDNG(o)));
  }
  int Run(const std::string& args, std::string* out = nullptr) {
    // Stderr is merged into the captured text, so tests such as FailuresSayWhy can compare the
    // whole error message; any extra line the converter prints would break those exact
    // comparisons.
    return tktest::RunCommand(Q(Exe()) + " " + args + " 2>&1", out);
  }
  // Counts only regular files directly in the test folder, not in subfolders;
  // FailuresLeaveNothingBehind compares this count before and after, so any leftover output or
  // partial file shows up as a change.
  size_t FilesInDir() {
    size_t n = 0;
    for (auto& e : std::filesystem::directory_iterator(Dir.Path())) n += e.is_regular_file();
    return n;
  }
  tktest::TempDir Dir;
  std::string Dng;
};

TEST_F(Convert, HelpAndVersion) {
  std::string out;
  EXPECT_EQ(Run("--help", &out), 0);
  EXPECT_NE(out.find("--set FIELD=VALUE"), std::string::npos);
  EXPECT_EQ(Run("--version", &out), 0);
  EXPECT_NE(out.find(TK_VERSION_STRING), std::string::npos);
  // Without arguments, and with an unknown option, the converter must fail; only a non-zero code
  // is required here, not a particular one.
  EXPECT_NE(Run("", &out), 0);
  EXPECT_NE(Run("--bogus a b", &out), 0);
}

// The usage text lists every format of the table that has a writer, with its extensions, and the
// converter saves each of those extensions in that format.
TEST_F(Convert, OutputFormatsFollowTheFormatTable) {
  std::string out;
  ASSERT_EQ(Run("--help", &out), 0);
  const auto formats = IEWritableFileFormats();
  // At least 11 writable formats must exist, so an empty or much shortened table fails here
  // instead of letting the loop below pass with nothing checked.
  EXPECT_GE(formats.size(), 11u);
  for (const TIEFileFormatInfo* f : formats) {
    std::vector<std::string> exts;
    std::string e;
    // The appended ";" ends the last extension like the others, and empty pieces from a doubled or
    // leading ";" are dropped; for example "TIF;TIFF" gives "tif" and "tiff".
    for (char c : f->Extensions + ";") {
      if (c != ';') {
        e += char(std::tolower(static_cast<unsigned char>(c)));
      } else if (!e.empty()) {
        exts.push_back(e);
        e.clear();
      }
    }
    std::string joined;
    for (const auto& x : exts) joined += (joined.empty() ? "" : " ") + x;
    // The usage line must be two spaces, the lowercased extensions joined by single spaces, at
    // least one space, then the full name, and nothing more before the newline.
    EXPECT_TRUE(std::regex_search(out, std::regex("\n  " + joined + " +" + f->FullName + "\n")))
        << f->FullName << "\n"
        << out;
    // Each listed extension must map back to this format's own type, so two formats claiming one
    // extension fail here.
    for (const auto& x : exts) EXPECT_EQ(IEFilenameToInternalFileType("a." + x), f->FileType) << x;
  }
}

// --help-fields lists every field --set takes with what it accepts and its default, as the
// field records give them; --help points to it.
TEST_F(Convert, FieldListFollowsTheFieldRecords) {
  std::string out;
  ASSERT_EQ(Run("--help", &out), 0);
  EXPECT_NE(out.find("--help-fields"), std::string::npos);
  ASSERT_EQ(Run("--help-fields", &out), 0);
  for (const TIOParamsField& f : IOParamsFields()) {
    SCOPED_TRACE(f.Name);
    // A field's line starts after a newline with two spaces, its name and ": "; read-only fields
    // must not appear, since --set cannot change them.
    const size_t at = out.find("\n  " + f.Name + ": ");
    if (f.ReadOnly) {
      EXPECT_EQ(at, std::string::npos);
      continue;
    }
    ASSERT_NE(at, std::string::npos);
    // The line is cut from just after the leading newline up to the next newline.
    const std::string line = out.substr(at + 1, out.find('\n', at + 1) - at - 1);
    // An empty default is printed as the word "empty" rather than as nothing.
    EXPECT_NE(line.find("; default " + (f.Default.empty() ? "empty" : f.Default)),
              std::string::npos)
        << line;
    if (f.IsNumber() || f.IsNumberList()) {
      EXPECT_NE(line.find(f.RangeText()), std::string::npos) << line;
    }
    for (const std::string& n : f.EnumNames) EXPECT_NE(line.find(n), std::string::npos) << line;
  }
  // These three lines are checked whole, pinning the exact wording that the loop above only checks
  // in parts.
  for (const char* line : {"\n  J2000_Rate: double, above 0 up to 1; default 0.95 (Rate)\n",
                           "\n  JPEG_Quality: int, 1 to 100; default 80 (Quality)\n",
                           "\n  RAW_UserWhiteBalance: 4 numbers separated by ',', each at least 0; "
                           "default 0,0,0,0\n"})
    EXPECT_NE(out.find(line), std::string::npos) << line;
}

TEST_F(Convert, InfoPrintsTheRecord) {
  std::string out;
  ASSERT_EQ(Run("--info " + Q(Dng), &out), 0) << out;
  // The 600 x 400 size and the 160 x 120 embedded bitmap are what the default DNG options produce;
  // the trailing space after the camera name is part of the expected line.
  for (const char* line :
       {"FileType=20\n", "Width=600\n", "Height=400\n", "RAW_Camera=Tarnwick Synthetic DNG \n",
        "EXIF_Make=Tarnwick\n", "EXIF_Bitmap.Width=160\n", "EXIF_Bitmap.Height=120\n"})
    EXPECT_NE(out.find(line), std::string::npos) << line << "\n" << out;
}

TEST_F(Convert, RawToFormatsReadByOthers) {
  struct Case {
    const char* Out;
    const char* Check; // command printing "W H" of the file
  };
  // Every output is measured with ImageMagick; the converter still runs for each format when
  // identify is absent, so the conversion itself is checked everywhere.
  const Case cases[] = {{"o.png", "/usr/bin/identify -format '%w %h'"},
                        {"o.jpg", "/usr/bin/identify -format '%w %h'"},
                        {"o.tif", "/usr/bin/identify -format '%w %h'"},
                        {"o.ppm", "/usr/bin/identify -format '%w %h'"}};
  for (const Case& c : cases) {
    std::string out, f = Dir.File(c.Out);
    ASSERT_EQ(Run("--camera-wb " + Q(Dng) + " " + Q(f), &out), 0) << c.Out << ": " << out;
    if (!tktest::HaveProgram("identify")) continue;
    tktest::RunCommand(std::string(c.Check) + " " + Q(f), &out);
    EXPECT_EQ(out, "600 400") << c.Out;
  }
  // the red bar survives: sample the PPM through ImageMagick
  if (tktest::HaveProgram("identify")) {
    std::string px;
    // fx gives channel values from 0 to 1; scaling by 255 and truncating prints red and green of
    // pixel (50,100) as two integers.
    tktest::RunCommand("/usr/bin/convert " + Q(Dir.File("o.ppm")) +
                           " -format '%[fx:int(255*p{50,100}.r)] "
                           "%[fx:int(255*p{50,100}.g)]' info:",
                       &px);
    int r = 0, g = 0;
    ASSERT_EQ(std::sscanf(px.c_str(), "%d %d", &r, &g), 2) << px;
    EXPECT_GT(r, 150);
    EXPECT_LT(g, 80);
  }
}

TEST_F(Convert, OptionsReachTheDecoderAndWriters) {
  std::string out, f = Dir.File("half.png");
  // --half-size halves 600 x 400 to 300 x 200, and --16bit shows as depth 16 in identify's %z.
  ASSERT_EQ(Run("--half-size --16bit --gamma 1.8 --bright 1.2 " + Q(Dng) + " " + Q(f), &out), 0)
      << out;
  if (tktest::HaveProgram("identify")) {
    tktest::RunCommand("/usr/bin/identify -format '%w %h %z' " + Q(f), &out);
    EXPECT_EQ(out, "300 200 16");
  }
  std::string lo = Dir.File("lo.jpg"), hi = Dir.File("hi.jpg");
  ASSERT_EQ(Run("--set JPEG_Quality=20 " + Q(Dng) + " " + Q(lo), &out), 0) << out;
  ASSERT_EQ(Run("--set JPEG_Quality=98 " + Q(Dng) + " " + Q(hi), &out), 0) << out;
  // Only the order of the sizes is checked: quality 20 must give a smaller file than 98, which
  // shows that --set reaches the JPEG writer.
  EXPECT_LT(std::filesystem::file_size(lo), std::filesystem::file_size(hi));
}

TEST_F(Convert, OperationsRunAfterLoading) {
  std::string out, f = Dir.File("neg.ppm");
  ASSERT_EQ(Run("--op negative " + Q(Dng) + " " + Q(f), &out), 0) << out;
  if (!tktest::HaveProgram("identify")) return;
  tktest::RunCommand("/usr/bin/convert " + Q(f) +
                         " -format '%[fx:int(255*p{50,100}.r)] %[fx:int(255*p{50,100}.g)]' info:",
                     &out);
  int r = 0, g = 0;
  ASSERT_EQ(std::sscanf(out.c_str(), "%d %d", &r, &g), 2) << out;
  // Negative turns each channel v into 255 - v, so red above 150 and green below 80 become below
  // 105 and above 175; for example r 200, g 40 becomes 55, 215.
  EXPECT_LT(r, 100); // the red bar turned cyan
  EXPECT_GT(g, 170);
}

// Every operation of the table runs through --op and changes the picture; the usage text lists
// each with its arguments. Operations that leave this picture alone at their defaults are given
// arguments that do not.
TEST_F(Convert, EveryOperationRunsThroughOp) {
  // Operations not listed here run without arguments.
  const std::map<std::string, std::string> args = {
      {"contrast", "40"}, {"hsv", "90"},         {"hsl", "90"},
      {"rgb", "30"},      {"colorcurve", "100"}, {"levels", "20"},
      {"gamma", "200"},   {"crop", "2,2,10,8"},  {"autoimageenhance3", "0.5"}};
  // a colour cast over a mid-range ramp with a little noise, so that no correction is a no-op
  std::vector<uint8_t> ppm;
  // A binary PPM of 24 x 16 pixels with samples up to 255.
  const std::string head = "P6\n24 16\n255\n";
  ppm.assign(head.begin(), head.end());
  for (int y = 0; y < 16; ++y)
    for (int x = 0; x < 24; ++x) {
      if (y == 0) { // a warm white for the automatic white balance to find
        ppm.insert(ppm.end(), {200, 190, 182});
        continue;
      }
      // n is noise from 0 to 10; at x 3, y 2 it is 47 % 11 = 3, giving red 78, green 65 and blue
      // 40, and the largest values (185, 150, 106) stay below 256.
      const int n = (x * 7 + y * 13) % 11;
      ppm.push_back(uint8_t(60 + x * 5 + n));
      ppm.push_back(uint8_t(50 + y * 6 + n));
      ppm.push_back(uint8_t(30 + (x + y) * 2));
    }
  const std::string in = Dir.File("ops.ppm"), base = Dir.File("base.ppm");
  ASSERT_TRUE(tkfix::TKWriteFile(in, ppm));
  std::string out, help;
  // The baseline is the converter's own save of the untouched input, so each operation is compared
  // against a PPM written the same way, not against the hand-made bytes.
  ASSERT_EQ(Run(Q(in) + " " + Q(base), &out), 0) << out;
  ASSERT_EQ(Run("--help", &help), 0);
  const auto original = tktest::ReadFileBytes(base);
  for (const TKOperation& op : TKOperations()) {
    SCOPED_TRACE(op.Name);
    std::string line = "\n  " + op.Name + " ";
    EXPECT_NE(help.find(line), std::string::npos);
    // When the first argument is optional, the usage text must show the last argument in NAME=
    // form.
    if (!op.Args.empty() && !op.Args[0].Required) {
      EXPECT_NE(help.find(op.Args.back().Name + "="), std::string::npos);
    }
    const auto a = args.find(op.Name);
    // The request is the bare name or "name:arguments", for example "crop:2,2,10,8".
    const std::string request = op.Name + (a == args.end() ? "" : ":" + a->second);
    const std::string f = Dir.File(op.Name + ".ppm");
    ASSERT_EQ(Run("--op " + Q(request) + " " + Q(in) + " " + Q(f), &out), 0) << out;
    EXPECT_TRUE(tktest::ReadFileBytes(f) != original) << request << " left the picture unchanged";
  }
  // a bad argument is refused before any file is read, with one line naming it
  ASSERT_EQ(Run("--op autosharp:68,2 " + Q(in) + " " + Q(Dir.File("bad.ppm")), &out), 2);
  EXPECT_EQ(out, "tarnwick-convert: Operation \"autosharp:68,2\": Rate must be between 0 and 1\n");
  EXPECT_FALSE(tktest::FileExists(Dir.File("bad.ppm")));
}

// libtiff, giflib and FFTW are opened when a file or an operation needs them, not at start: a
// conversion that reads none of those formats maps none of them (the TIFF writer is our own).
TEST_F(Convert, FormatLibrariesOpenAtFirstUse) {
  const std::string ppm = Dir.File("small.ppm");
  // Header of a 4 x 2 binary PPM; the 24 sample bytes that follow are 0, 10, 20 up to 230.
  std::vector<uint8_t> bytes = {'P', '6', '\n', '4', ' ', '2', '\n', '2', '5', '5', '\n'};
  for (int i = 0; i < 4 * 2 * 3; ++i) bytes.push_back(uint8_t(i * 10));
  ASSERT_TRUE(tkfix::TKWriteFile(ppm, bytes));
  // LD_DEBUG=files names every library the loader maps, at start or later.
  const std::string env = "LD_DEBUG=files ";
  auto run = [&](const std::string& args) {
    std::string out;
    EXPECT_EQ(tktest::RunCommand(env + Q(Exe()) + " " + args + " 2>&1", &out), 0) << out;
    std::set<std::string> libs;
    // Matching "file=" plus the name as a substring also catches versioned names such as
    // libtiff.so.6.
    for (const char* name : {"libtiff.so", "libgif.so", "libfftw3.so"})
      if (out.find(std::string("file=") + name) != std::string::npos) libs.insert(name);
    return libs;
  };
  const std::string tif = Dir.File("small.tif"), gif = Dir.File("small.gif");
  // Writing TIFF and GIF must map neither library; these runs also create the two files that the
  // next two runs read.
  EXPECT_EQ(run(Q(ppm) + " " + Q(tif)), std::set<std::string>{});
  EXPECT_EQ(run(Q(ppm) + " " + Q(gif)), std::set<std::string>{});
  EXPECT_EQ(run(Q(tif) + " " + Q(Dir.File("back.png"))), std::set<std::string>{"libtiff.so"});
  EXPECT_EQ(run(Q(gif) + " " + Q(Dir.File("back2.png"))), std::set<std::string>{"libgif.so"});
  EXPECT_EQ(run("--op fft " + Q(ppm) + " " + Q(Dir.File("fft.ppm"))),
            std::set<std::string>{"libfftw3.so"});
}

TEST_F(Convert, FailuresLeaveNothingBehind) {
  const size_t before = FilesInDir();
  std::string out;
  // Each case fails at a different stage: unknown field, value that is not a number, missing
  // input, unknown output extension, unknown engine and unknown operation.
  const std::string cases[] = {
      "--set NoSuchField=1 " + Q(Dng) + " " + Q(Dir.File("a.png")),
      "--set JPEG_Quality=abc " + Q(Dng) + " " + Q(Dir.File("b.jpg")),
      Q(Dir.File("missing.dng")) + " " + Q(Dir.File("c.png")),
      Q(Dng) + " " + Q(Dir.File("d.unknownext")),
      "--engine raw=bogus " + Q(Dng) + " " + Q(Dir.File("e.png")),
      "--op no-such-operation " + Q(Dng) + " " + Q(Dir.File("f.png")),
  };
  for (const std::string& c : cases) {
    EXPECT_NE(Run(c, &out), 0) << c;
    EXPECT_FALSE(out.empty()) << c;
  }
  // Counting is by number only, so a failure that removed one file and added another would go
  // unseen.
  EXPECT_EQ(FilesInDir(), before);
}

TEST_F(Convert, FailuresSayWhy) {
  std::filesystem::create_directory(Dir.File("folder.nef"));
  tkfix::TKWriteFile(Dir.File("empty.cr2"), {});
  // 300 bytes of one repeated value, matching no known format.
  tkfix::TKWriteFile(Dir.File("junk.dng"), std::vector<uint8_t>(300, 0x5A));
  struct Case {
    std::string Args, Expected; // Expected: the whole message after "tarnwick-convert: "
  };
  const std::string out = Dir.File("o.png");
  const Case cases[] = {
      {Q(Dir.File("empty.cr2")) + " " + Q(out),
       "cannot load \"" + Dir.File("empty.cr2") + "\": empty file"},
      {"--info " + Q(Dir.File("empty.cr2")),
       "cannot load \"" + Dir.File("empty.cr2") + "\": empty file"},
      {Q(Dir.File("folder.nef")) + " " + Q(out),
       "cannot load \"" + Dir.File("folder.nef") + "\": Is a directory"},
      {Q(Dir.File("missing.nef")) + " " + Q(out),
       "cannot load \"" + Dir.File("missing.nef") + "\": No such file or directory"},
      {"--info " + Q(Dir.File("missing.nef")),
       "cannot load \"" + Dir.File("missing.nef") + "\": No such file or directory"},
      {Q(Dng) + " " + Q(Dir.File("no/such/folder/o.png")),
       "cannot save \"" + Dir.File("no/such/folder/o.png") + "\": No such file or directory"},
  };
  for (const Case& c : cases) {
    std::string msg;
    EXPECT_NE(Run(c.Args, &msg), 0) << c.Args;
    // The message must be the whole output, one line ending in a newline.
    EXPECT_EQ(msg, "tarnwick-convert: " + c.Expected + "\n") << c.Args;
  }
  // a file of no known kind still names the file and gives a reason
  std::string msg;
  EXPECT_NE(Run(Q(Dir.File("junk.dng")) + " " + Q(out), &msg), 0);
  // The reason for the unknown file is not pinned down, only that it follows the quoted name and
  // fills one line.
  EXPECT_TRUE(std::regex_match(
      msg, std::regex("tarnwick-convert: cannot load \"[^\"]+junk\\.dng\": [^\n]+\n")))
      << msg;
  // All cases share out, so none of them may have created it.
  EXPECT_FALSE(tktest::FileExists(out));
}

// Ends the converter with a signal while it writes a large TIFF: the temporary file of the save
// goes with it, and no output appears.
TEST_F(Convert, SignalDuringASaveLeavesNoTemporaryFile) {
  // a picture that reads in a moment and takes a while to compress
  const int w = 4000, h = 3000;
  std::vector<uint8_t> ppm;
  // 4000 x 3000 x 3 = 36,000,000 bytes of pixels follow this header.
  const std::string head = "P6\n" + std::to_string(w) + " " + std::to_string(h) + "\n255\n";
  ppm.assign(head.begin(), head.end());
  ppm.resize(head.size() + size_t(w) * h * 3);
  // A fixed seed makes the noise the same on every run; taking the top 8 bits of each 32-bit draw
  // gives one byte, and noise keeps LZW slow.
  std::mt19937 noise(7);
  for (size_t i = head.size(); i < ppm.size(); ++i) ppm[i] = uint8_t(noise() >> 24);
  const std::string big = Dir.File("big.ppm");
  tktest::WriteFileBytes(big, ppm);
  // Releases the pixel buffer before forking.
  ppm = {};
  const std::string out = Dir.File("o.tif");
  // The save's temporary file is looked for in the output's folder as a hidden name starting with
  // ".o.tif.tmp-".
  auto temporaries = [&] {
    std::vector<std::string> names;
    for (auto& e : std::filesystem::directory_iterator(Dir.Path()))
      if (e.path().filename().string().rfind(".o.tif.tmp-", 0) == 0)
        names.push_back(e.path().filename().string());
    return names;
  };
  for (int sig : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(sig);
    std::vector<std::string> args = {Exe(), "--set", "TIFF_Compression=ioTIFF_LZW", big, out};
    std::vector<char*> argv;
    // The pointers point into args, which stays alive until execv in the child.
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
      execv(argv[0], argv.data());
      _exit(127);
    }
    ASSERT_GT(pid, 0);
    // the save has begun once its temporary file exists
    bool seen = false;
    // Polls every millisecond, about a minute at most, for the temporary file.
    for (int i = 0; i < 60000 && !seen; ++i) {
      seen = !temporaries().empty();
      if (!seen) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // The signal is sent even if no save was seen, so the child is never left running; the
    // assertion on seen comes after waitpid for that reason.
    kill(pid, sig);
    int st = 0;
    ASSERT_EQ(waitpid(pid, &st, 0), pid);
    ASSERT_TRUE(seen) << "no save began";
    // The converter must end by the signal itself, not by exiting, so a run that finished writing
    // before the signal is reported as such.
    ASSERT_TRUE(WIFSIGNALED(st)) << "the save ended before the signal: make the image larger";
    EXPECT_EQ(WTERMSIG(st), sig);
    EXPECT_TRUE(temporaries().empty());
    EXPECT_FALSE(tktest::FileExists(out));
  }
}

// Little-endian bytes for crafted headers.
struct TBytes {
  // Bytes in order of appending; each method returns the builder so that calls chain.
  std::vector<uint8_t> d;
  TBytes& Str(const std::string& s) {
    d.insert(d.end(), s.begin(), s.end());
    return *this;
  }
  TBytes& U8(std::initializer_list<int> v) {
    for (int b : v) d.push_back(uint8_t(b));
    return *this;
  }
  // Low byte first: 0x1234 becomes 34 12, and U32 puts the low half first, so 0x12345678 becomes
  // 78 56 34 12.
  TBytes& U16(uint32_t v) { return U8({int(v & 0xFF), int(v >> 8 & 0xFF)}); }
  TBytes& U32(uint32_t v) { return U16(v & 0xFFFF).U16(v >> 16); }
  TBytes& Fill(size_t n, uint8_t v = 0) {
    d.resize(d.size() + n, v);
    return *this;
  }
};

// A 4 x 4 BMP of Bits per pixel (a black palette below 16) with Compression and Data bytes of
// pixels, and Extra bytes after them.
std::vector<uint8_t> Bmp(int Bits, int Compression, size_t Data, std::vector<uint8_t> Extra = {}) {
  // The palette has 2^Bits entries of 4 bytes, 1024 bytes at 8 bits and none above 8; pixels start
  // after the 14-byte file header, the 40-byte info header and the palette.
  const uint32_t pal = Bits <= 8 ? 4u << Bits : 0, off = 54 + pal;
  TBytes b;
  // The file always declares 64 bytes of pixels whatever Data is, so a short Data makes a cut
  // file: at 24 bits with 20 bytes it ends at 54 + 20 = 74, the offset cut.bmp expects.
  b.Str("BM").U32(off + 64).U32(0).U32(off);
  b.U32(40).U32(4).U32(4).U16(1).U16(uint32_t(Bits)).U32(uint32_t(Compression)).U32(64);
  // Palette entries are all zero, and every pixel byte is 0x80.
  b.U32(2835).U32(2835).U32(0).U32(0).Fill(pal).Fill(Data, 0x80);
  b.d.insert(b.d.end(), Extra.begin(), Extra.end());
  return b.d;
}

std::vector<uint8_t> Tga(int Type, int Depth, int Width, std::vector<uint8_t> Data) {
  TBytes b;
  // An 18-byte header: no ID, no colour map, the given type, origin 0,0, Width by 1 pixel, then
  // depth; cut.tga is 18 + 5 = 23 bytes, the offset its case expects.
  b.U8({0, 0, Type}).U16(0).U16(0).U8({0}).U16(0).U16(0).U16(uint32_t(Width)).U16(1);
  b.U8({Depth, 0});
  b.d.insert(b.d.end(), Data.begin(), Data.end());
  return b.d;
}

std::vector<uint8_t> Pcx(int Version, int Encoding, size_t Data) {
  TBytes b;
  // Bytes 0 to 15 give version, encoding, 8 bits, a window from 0,0 to 3,3 and 72 dpi; 48 palette
  // bytes follow.
  b.U8({10, Version, Encoding, 8}).U16(0).U16(0).U16(3).U16(3).U16(72).U16(72).Fill(48);
  // Reserved byte, one plane, 4 bytes per line and palette type 1 bring the header to 70 bytes,
  // padded to 128; cut.pcx is 128 + 5 = 133 bytes.
  b.U8({0, 1}).U16(4).U16(1).Fill(128 - 70).Fill(Data);
  return b.d;
}

// The first Bytes bytes of a seed file of the fuzz targets.
std::vector<uint8_t> Cut(const std::string& Seed, size_t Bytes) {
  auto d = tktest::ReadFileBytes(tktest::SourceDir() + "/tests/fuzz/corpus/" + Seed);
  // The seed must be longer than the cut, or the file would not be truncated at all.
  EXPECT_GT(d.size(), Bytes) << Seed;
  // Taking the minimum keeps resize from padding a seed that is shorter than asked.
  d.resize(std::min(d.size(), Bytes));
  return d;
}

std::vector<uint8_t> Text(const std::string& s) {
  return std::vector<uint8_t>(s.begin(), s.end());
}

// Small crafted files of every reader: the converter names the file and the specific fault.
TEST_F(Convert, DamagedFilesSayWhatIsWrong) {
  struct Case {
    const char* Name;
    std::vector<uint8_t> Data;
    const char* Reason;
  };
  // Offsets follow from the sizes of the data: cut.ppm has an 11-byte header and 10 digits, 21
  // bytes; in the P2 sample the x is at byte 13, counting from zero.
  const Case cases[] = {
      {"cut.bmp", Bmp(24, 0, 20), "truncated at byte 74"},
      {"jpeg-inside.bmp", Bmp(24, 4, 64), "unsupported compression 4"},
      {"seven-bits.bmp", Bmp(7, 0, 64), "unsupported 7 bits per pixel"},
      {"rle-jump-outside.bmp", Bmp(8, 1, 0, {0, 2, 9, 9, 0, 1}),
       "run-length jump outside the image"},
      {"cut.ppm", Text("P6\n4 4\n255\n0123456789"), "truncated at byte 21"},
      {"letter-among-samples.pgm", Text("P2\n2 1\n255\n1 x\n"), "not a sample value at byte 13"},
      {"maxval-too-large.pgm", Text("P5\n2 1\n70000\n0000"), "invalid maximum value 70000"},
      {"type-5.tga", Tga(5, 8, 4, std::vector<uint8_t>(16)), "unsupported image type 5"},
      {"cut.tga", Tga(2, 24, 4, std::vector<uint8_t>(5)), "truncated at byte 23"},
      {"run-past-the-end.tga", Tga(10, 24, 4, {0x87, 1, 2, 3}),
       "run-length packet past the last pixel"},
      {"version-9.pcx", Pcx(9, 1, 16), "unsupported version 9"},
      {"cut.pcx", Pcx(5, 0, 5), "truncated at byte 133"},
      {"no-pages.dcx", TBytes().U32(987654321).U32(0).d, "no pages"},
      {"cut.gif", Cut("read_gif/rgb-5x3.gif", 30), "truncated at byte 30"},
      {"cut.png", Cut("png/rgb-16x12.png", 60), "truncated at byte 60"},
      {"cut.jpg", Cut("jpeg/baseline-rgb-16x12.jpg", 100), "truncated at byte 100"},
      {"cut.tif", Cut("tiff/rgb-lzw-16x12.tif", 300), "truncated at byte 300"},
      {"cut.jp2", Cut("read_jp2/rgb-5x3.jp2", 160), "truncated at byte 160"},
  };
  for (const Case& c : cases) {
    const std::string in = Dir.File(c.Name), out = Dir.File("o.bmp");
    tktest::WriteFileBytes(in, c.Data);
    std::string msg;
    EXPECT_NE(Run(Q(in) + " " + Q(out), &msg), 0) << c.Name;
    // The reason must end the message exactly, after the quoted input name.
    EXPECT_EQ(msg, "tarnwick-convert: cannot load \"" + in + "\": " + c.Reason + "\n") << c.Name;
    EXPECT_FALSE(tktest::FileExists(out)) << c.Name;
  }
}

TEST_F(Convert, InfoReadsByContentWhenTheNameMisleads) {
  std::string out;
  const std::string png = Dir.File("real.png");
  ASSERT_EQ(Run(Q(Dng) + " " + Q(png), &out), 0) << out;
  const std::string jpg = Dir.File("real.jpg");
  ASSERT_EQ(Run(Q(Dng) + " " + Q(jpg), &out), 0) << out;
  // A real PNG and JPEG are given raw-file extensions; --info and conversion must both read them
  // by their content and report the DNG's width of 600.
  std::filesystem::copy_file(png, Dir.File("png.cr2"));
  std::filesystem::copy_file(jpg, Dir.File("jpeg.nef"));
  for (const char* name : {"png.cr2", "jpeg.nef"}) {
    ASSERT_EQ(Run("--info " + Q(Dir.File(name)), &out), 0) << name << ": " << out;
    EXPECT_NE(out.find("Width=600\n"), std::string::npos) << name << ": " << out;
    EXPECT_EQ(Run(Q(Dir.File(name)) + " " + Q(Dir.File(std::string(name) + ".bmp")), &out), 0)
        << out;
  }
}

} // namespace
