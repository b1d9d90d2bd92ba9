// The codec module loader: acceptance by version, the loading log, the missing-library message.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "../imageio/io_support.h"
#include "codec/tkcodec_api.h"
#include "engine/ielib.h"

namespace {

using iotest::TCodecFolder;

// Returns a reference to the global loading log, so each call sees entries added since the last
// one.
const std::vector<std::string>& LogLines() {
  return IEGlobalSettings().LibraryLoadingLog;
}

// HasLine looks for an exact whole-line match anywhere in the log.
bool HasLine(const std::string& l) {
  return std::find(LogLines().begin(), LogLines().end(), l) != LogLines().end();
}

// The helper modules are built under testmodules in the binary folder, one subfolder per kind.
std::string TestModuleDir(const char* kind) {
  return tktest::BinaryDir() + "/testmodules/" + kind;
}

// With the real module folder, the log opens with the initialization line, the load line for the
// first name, the version line and the create line, in that order.
TEST(CodecLoader, PresentModuleIsAcceptedAndLogged) {
  TCodecFolder f(iotest::ModuleDir());
  ASSERT_TRUE(IELibAvailable(true));
  TIELib* root = IELib(true);
  ASSERT_NE(root, nullptr);
  char v[32] = {};
  ASSERT_EQ(root->GetVersion(v, sizeof v), tkcOK);
  EXPECT_STREQ(v, "8.0.0.2");
  ASSERT_GE(LogLines().size(), 4u);
  EXPECT_EQ(LogLines()[0], "IELIB INITIALIZATION...");
  const std::string prefix = iotest::ModuleDir() + "/tkcodec.so: ";
  // rfind(prefix, 0) == 0 tests that the line starts with the prefix; the text after it must not
  // be "0", which is what a failed load writes.
  ASSERT_EQ(LogLines()[1].rfind(prefix, 0), 0u) << LogLines()[1];
  EXPECT_NE(LogLines()[1].substr(prefix.size()), "0");
  EXPECT_EQ(LogLines()[2], "IELib Version: 8.0.0.2");
  EXPECT_EQ(LogLines()[3], "IELib Create: ok");
  EXPECT_FALSE(HasLine("Version MISMATCH"));
  // Loaded once: a second look-up writes nothing.
  size_t n = LogLines().size();
  // A second look-up must not add any line to the log.
  EXPECT_TRUE(IELibAvailable(false));
  EXPECT_EQ(LogLines().size(), n);
}

// In an empty folder, each of the four names is logged with 0 in order, and the missing message
// lists the same names.
TEST(CodecLoader, AbsentModuleTriesTheFourNamesInOrder) {
  tktest::TempDir empty;
  TCodecFolder f(empty.Path());
  EXPECT_FALSE(IELibAvailable(true));
  EXPECT_EQ(IELib(true), nullptr);
  const std::vector<std::string> expected = {
      "IELIB INITIALIZATION...", empty.Path() + "/tkcodec.so: 0", empty.Path() + "/tkcodec32.so: 0",
      empty.Path() + "/tklib.so: 0", empty.Path() + "/tklib32.so: 0"};
  EXPECT_EQ(LogLines(), expected);
  EXPECT_EQ(IELibMissingMessage(), "A required library file (tkcodec.so, tkcodec32.so, tklib.so or "
                                   "tklib32.so) was not found, or is "
                                   "outdated (Version expected: 8.0.0.2)");
  // IELibRaiseMissing must throw an EIERAWException carrying the missing message; FAIL catches the
  // case where it returns normally.
  try {
    IELibRaiseMissing();
    FAIL() << "no exception";
  } catch (const EIERAWException& e) {
    EXPECT_EQ(std::string(e.what()), IELibMissingMessage());
  }
}

TEST(CodecLoader, WrongVersionCountsAsUnavailable) {
  TCodecFolder f(TestModuleDir("wrong_version"));
  EXPECT_FALSE(IELibAvailable(true));
  EXPECT_EQ(IELib(true), nullptr);
  EXPECT_TRUE(HasLine("IELib Version: 7.0.0.1"));
  EXPECT_TRUE(HasLine("IELib Create: ok"));
  EXPECT_TRUE(HasLine("Version MISMATCH"));
  EXPECT_TRUE(HasLine("IELib Expected Version: 8.0.0.2"));
  EXPECT_TRUE(HasLine("IELib File Version: 7.0.0.1"));
  // The root reports the same text as the file: no separate root-version line.
  EXPECT_FALSE(std::any_of(LogLines().begin(), LogLines().end(), [](const std::string& l) {
    return l.rfind("IELib DLL Version: ", 0) == 0;
  }));
  // The loaded file wins: the other names are not tried.
  EXPECT_FALSE(std::any_of(LogLines().begin(), LogLines().end(), [](const std::string& l) {
    return l.find("tkcodec32.so") != std::string::npos;
  }));
}

// This file loads, so its line is not "0", but it lacks the create entry; the search moves on to
// tkcodec32.so, and no version line is written.
TEST(CodecLoader, ModuleWithoutEntryIsDroppedAndTheSearchGoesOn) {
  TCodecFolder f(TestModuleDir("no_entry"));
  EXPECT_FALSE(IELibAvailable(true));
  ASSERT_GE(LogLines().size(), 5u);
  const std::string prefix = TestModuleDir("no_entry") + "/tkcodec.so: ";
  ASSERT_EQ(LogLines()[1].rfind(prefix, 0), 0u);
  EXPECT_NE(LogLines()[1].substr(prefix.size()), "0"); // it loaded
  EXPECT_EQ(LogLines()[2], TestModuleDir("no_entry") + "/tkcodec32.so: 0");
  EXPECT_FALSE(std::any_of(LogLines().begin(), LogLines().end(),
                           [](const std::string& l) { return l.rfind("IELib Version", 0) == 0; }));
}

// IECheckStatus passes tkcOK through and throws EIEException for tkcFAIL.
TEST(CodecLoader, FailureStatusBecomesAnException) {
  EXPECT_NO_THROW(IECheckStatus(tkcOK, "x"));
  EXPECT_THROW(IECheckStatus(tkcFAIL, "createLibRaw"), EIEException);
}

} // namespace
