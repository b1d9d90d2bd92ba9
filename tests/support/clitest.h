// Helpers of the converter's tests: the program beside the tests, shell quoting, the camera
// samples, and the fixture base that skips a test when the program or its sample is missing.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "tktest.h"

namespace clitest {

inline std::string Exe() {
  return tktest::BinaryDir() + "/bin/tarnwick-convert";
}
// One shell argument in single quotes (the paths of the tests hold none).
inline std::string Q(const std::string& s) {
  return "'" + s + "'";
}
inline std::string Sample(const char* name) {
  return tktest::SamplesRawDir() + "/" + name;
}

class TConverterTest : public ::testing::Test {
protected:
  // Skips the test when the converter is not built or the camera file Needed (when given) is not
  // among the samples; a SetUp that calls it returns when IsSkipped().
  void RequireConverter(const char* Needed = nullptr) {
    if (!tktest::FileExists(Exe())) GTEST_SKIP() << "converter not built";
    if (Needed && !tktest::FileExists(Sample(Needed))) GTEST_SKIP() << "no camera samples";
  }
};

} // namespace clitest
