// When the camera data cannot be decoded and an embedded preview stands in for it, the converter
// says so (one warning line, --info's RAW_Engine, the batch report), and the decoder's own
// messages reach stderr only with --verbose.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "clitest.h"
#include "tktest.h"

namespace {

using clitest::Exe;
using clitest::Q;
using clitest::Sample;

std::vector<std::string> Lines(const std::string& Text) {
  std::vector<std::string> r;
  std::istringstream in(Text);
  for (std::string l; std::getline(in, l);) r.push_back(l);
  return r;
}

size_t CountContaining(const std::string& Text, const std::string& Part) {
  size_t n = 0;
  for (const std::string& l : Lines(Text))
    if (l.find(Part) != std::string::npos) ++n;
  return n;
}

class Fallback : public clitest::TConverterTest {
protected:
  void SetUp() override { RequireConverter("Canon_CRW_0305.CRW"); }
  // Runs the converter; its stderr goes to Err, stdout to Out. NoModule: no codec module to load.
  int Run(const std::string& Args, std::string* Err, std::string* Out = nullptr,
          bool NoModule = false) {
    const std::string err = Dir.File("stderr.txt");
    const std::string env = NoModule ? "TK_CODEC_DIR=" + Q(Empty.Path()) + " " : "";
    std::string out;
    const int rc = tktest::RunCommand(env + Q(Exe()) + " " + Args + " 2>" + Q(err), &out);
    const std::vector<uint8_t> bytes = tktest::ReadFileBytes(err);
    if (Err) Err->assign(bytes.begin(), bytes.end());
    if (Out) *Out = out;
    return rc;
  }
  // Width and height of a binary PPM.
  static std::pair<int, int> PpmSize(const std::string& File) {
    const std::vector<uint8_t> b = tktest::ReadFileBytes(File);
    std::istringstream in(std::string(b.begin(), b.begin() + std::min<size_t>(b.size(), 64)));
    std::string magic;
    int w = 0, h = 0;
    in >> magic >> w >> h;
    return {w, h};
  }
  tktest::TempDir Dir, Empty;
};

// Without the codec module a camera file is written from its preview: one warning line naming
// the file, the reason and the preview's size; --info names the engine; the batch report too.
TEST_F(Fallback, PreviewInsteadOfDecodeIsSaid) {
  const std::string crw = Sample("Canon_CRW_0305.CRW"), out = Dir.File("o.ppm");
  std::string err, info;
  ASSERT_EQ(Run(Q(crw) + " " + Q(out), &err, nullptr, true), 0) << err;
  EXPECT_EQ(PpmSize(out), std::make_pair(640, 480));
  ASSERT_EQ(Lines(err).size(), 1u) << err;
  EXPECT_EQ(err.rfind("tarnwick-convert: warning: \"" + crw + "\": ", 0), 0u) << err;
  for (const char* part :
       {"could not be decoded", "codec module", "embedded preview, 640\u00d7480"})
    EXPECT_NE(err.find(part), std::string::npos) << part << " in " << err;

  ASSERT_EQ(Run("--info " + Q(crw), &err, &info, true), 0) << err;
  EXPECT_NE(info.find("\nRAW_Engine=preview\n"), std::string::npos) << info;
  ASSERT_EQ(Run("--info " + Q(crw), &err, &info), 0) << err;
  EXPECT_NE(info.find("\nRAW_Engine=libraw\n"), std::string::npos) << info;

  // decoded with the module: no warning
  ASSERT_EQ(Run("--half-size " + Q(crw) + " " + Q(out), &err), 0) << err;
  EXPECT_EQ(err, "");

  const std::string report = Dir.File("run.jsonl");
  ASSERT_EQ(Run("--quiet --output-dir " + Q(Dir.File("batch")) + " --format ppm --report " +
                    Q(report) + " " + Q(crw),
                &err, nullptr, true),
            0)
      << err;
  EXPECT_EQ(CountContaining(err, "warning: \"" + crw + "\""), 1u) << err;
  const std::vector<uint8_t> r = tktest::ReadFileBytes(report);
  const std::string json(r.begin(), r.end());
  EXPECT_NE(json.find("\"engine\":\"preview\""), std::string::npos) << json;
  EXPECT_NE(json.find("\"warning\":\"\\\""), std::string::npos) << json;
}

// A cut-short file: the decode fails and the preview is written (when it is large enough, here
// from 100 pixels on) or the conversion fails; either way the decoder's own messages show only
// with --verbose.
TEST_F(Fallback, DecoderMessagesOnlyWithVerbose) {
  struct Case {
    const char* File;
    bool Converts;
  };
  const Case cases[] = {{"Fujifilm_FujiFilm.raf", true}, {"Canon_CanonRaw.crw", false}};
  const std::string small =
      "--set RAW_EmbeddedJpegMinWidth=100 --set RAW_EmbeddedJpegMinHeight=100 ";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.File);
    const std::string in = Sample(c.File), out = Dir.File("t.ppm");
    std::string err, loud;
    EXPECT_EQ(Run(small + Q(in) + " " + Q(out), &err) == 0, c.Converts) << err;
    EXPECT_EQ(Run(small + "--verbose " + Q(in) + " " + Q(out), &loud) == 0, c.Converts) << loud;
    EXPECT_GT(CountContaining(loud, "tarnwick-convert: decoder: "), 0u) << loud;
    // nothing but our own lines, and one of them for the outcome
    EXPECT_EQ(Lines(err).size(), 1u) << err;
    for (const std::string& l : Lines(err)) EXPECT_EQ(l.rfind("tarnwick-convert: ", 0), 0u) << l;
    EXPECT_EQ(CountContaining(err, "decoder:"), 0u) << err;
    if (c.Converts) {
      EXPECT_EQ(CountContaining(err, "tarnwick-convert: warning: "), 1u) << err;
      EXPECT_NE(err.find("embedded preview, 160\u00d7120"), std::string::npos) << err;
      EXPECT_EQ(PpmSize(out), std::make_pair(160, 120));
    } else {
      EXPECT_EQ(CountContaining(err, "cannot load"), 1u) << err;
    }
  }
}

} // namespace
