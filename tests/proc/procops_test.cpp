// The converter's operation runner: names, default and given arguments, failures.
#include <gtest/gtest.h>

#include "proc/procops.h"
#include "procfixture.h"

using tkproc::Fill24;
using tkproc::Px;

TEST(ProcOps, RunsOperationsInOrderWithArguments) {
  TIEBitmap b;
  Fill24(b, 200, 100, tkproc::Noise);
  std::string err;
  ASSERT_TRUE(TKRunOperation(b, "negative", err)) << err;
  const TRGB n = tkproc::Noise(15, 25);
  EXPECT_EQ(Px(b, 15, 25), (TRGB{uint8_t(255 - n.b), uint8_t(255 - n.g), uint8_t(255 - n.r)}));
  ASSERT_TRUE(TKRunOperation(b, "crop:10,20,100,50", err)) << err;
  EXPECT_EQ(b.Width(), 100);
  EXPECT_EQ(b.Height(), 50);
  EXPECT_EQ(Px(b, 5, 5).g, 255 - n.g);
  for (const char* op :
       {"autosharp:68,0.035", "AutoSharp", "adjustgainoffset", "histautoequalize",
        "whitebalance_autowhite", "whitebalance_grayworld", "autoimageenhance1:60,20,25,2",
        "autoimageenhance2:3,2,1.8,200,1", "autoimageenhance2:2", "autoimageenhance3:0.35,80"})
    EXPECT_TRUE(TKRunOperation(b, op, err)) << op << ": " << err;
  EXPECT_EQ(b.PixelFormat(), ie24RGB);
  EXPECT_EQ(b.Width(), 100);
}

TEST(ProcOps, FailuresCarryTheirMessage) {
  TIEBitmap b;
  Fill24(b, 6, 6, [](int x, int) { return TRGB{uint8_t(x), 9, uint8_t(x * 2)}; });
  std::string err;
  EXPECT_FALSE(TKRunOperation(b, "adjustgainoffset", err)); // green is flat
  EXPECT_EQ(err, "Floating point division by zero");
  EXPECT_EQ(Px(b, 5, 0), (TRGB{5, 9, 10}));
  EXPECT_FALSE(TKRunOperation(b, "autoimageenhance3:0", err));
  EXPECT_EQ(err, "Invalid Gamma value");
  const struct {
    const char* spec;
    const char* part;
  } bad[] = {
      {"sharpen", "Unknown operation"}, {"negative:1", "no arguments"},
      {"autosharp:x", "Intensity"},     {"autosharp:1,2,3", "at most 2"},
      {"crop:1,2,3", "X,Y,W,H"},        {"crop:0,0,0,5", "positive"},
      {"crop:10,10,5,5", "outside"},    {"autoimageenhance2:3,2,1.8,200,maybe", "Luminance"}};
  for (const auto& c : bad) {
    EXPECT_FALSE(TKRunOperation(b, c.spec, err)) << c.spec;
    EXPECT_NE(err.find(c.part), std::string::npos) << c.spec << ": " << err;
  }
  EXPECT_EQ(b.Width(), 6);
}
