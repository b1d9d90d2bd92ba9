// The operations table and the converter's runner over it: names, default and given arguments,
// range checks, failures.
#include <gtest/gtest.h>

#include <clocale>
#include <set>
#include <sstream>
#include <string>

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
    const char* request;
    const char* says;
  } bad[] = {{"sharpenmore", "Unknown operation"},
             {"negative:1", "no arguments"},
             {"autosharp:x", "Intensity"},
             {"autosharp:1,2,3", "at most 2"},
             {"crop:1,2,3", "X,Y,W,H"},
             {"crop:0,0,0,5", "positive"},
             {"crop:10,10,5,5", "outside"},
             {"autoimageenhance2:3,2,1.8,200,maybe", "Luminance"},
             {"crop:-1,0,5,5", "X must be at least 0"},
             {"autosharp:68,1.5", "Rate must be between 0 and 1"},
             {"autoimageenhance1:0", "SubsampledSize must be between 1 and 256"},
             {"equalize:101", "Amount (%) must be between 0 and 100"},
             {"rotate:1.5", "Angle is not an integer"},
             {"fft:2", "Filter must be between 0 and 1"},
             {"resize:50,50,maybe", "Keep aspect is not 0 or 1"},
             {"autoimageenhance3:nan", "Gamma is not a number"},
             {"userfilter:0,0,0,0,1,0,0,0,0,1,0,9", "at most 11"}};
  for (const auto& c : bad) {
    EXPECT_FALSE(TKRunOperation(b, c.request, err)) << c.request;
    EXPECT_NE(err.find(c.says), std::string::npos) << c.request << ": " << err;
  }
  EXPECT_EQ(b.Width(), 6);
}

// The table itself: unique lower-case names, defaults inside their ranges, one operation for each
// page of the two dialogs, and the Image menu's arguments.
TEST(ProcOps, TableIsConsistentAndCarriesTheMenuArguments) {
  std::set<std::string> names;
  for (const TKOperation& op : TKOperations()) {
    SCOPED_TRACE(op.Name);
    EXPECT_TRUE(names.insert(op.Name).second);
    for (char c : op.Name) EXPECT_FALSE(std::isupper(static_cast<unsigned char>(c)));
    EXPECT_NE(bool(op.Run), bool(op.Make));
    EXPECT_EQ(op.Page != peAll, bool(op.Make));
    for (const TKOpArg& a : op.Args) {
      EXPECT_LE(a.Min, a.Default) << a.Name;
      EXPECT_LE(a.Default, a.Max) << a.Name;
      if (a.Kind == TKArgKind::Choice) {
        EXPECT_EQ(a.Max + 1, double(a.Choices.size())) << a.Name;
      }
    }
  }
  for (int page = peContrast; page <= peOtherEffects; ++page)
    EXPECT_NE(TKPageOperation(TPreviewEffect(page)), nullptr) << page;
  const struct {
    const char* name;
    TKOpValues values;
  } menu[] = {{"autoimageenhance1", {60, 20, 25, 2}},
              {"autoimageenhance2", {3, 2, 1.8, 200, 1}},
              {"autoimageenhance3", {0.35, 80}},
              {"autosharp", {68, 0.035}}};
  for (const auto& m : menu) EXPECT_EQ(TKDefaults(*TKFindOperation(m.name)), m.values) << m.name;
}

// Page operations through --op: the image takes the result's size and becomes 24-bit.
TEST(ProcOps, PageOperationsReplaceTheImage) {
  TIEBitmap b;
  Fill24(b, 6, 4, tkproc::Noise);
  b.ConvertToPixelFormat(ie48RGB);
  std::string err;
  ASSERT_TRUE(TKRunOperation(b, "rotate", err)) << err; // 90 degrees by default
  EXPECT_EQ(b.PixelFormat(), ie24RGB);
  EXPECT_EQ(b.Width(), 4);
  EXPECT_EQ(b.Height(), 6);
  EXPECT_EQ(Px(b, 3, 0), tkproc::Noise(0, 0));
  ASSERT_TRUE(TKRunOperation(b, "Resize:200", err)) << err; // height follows (keep aspect)
  EXPECT_EQ(b.Width(), 8);
  EXPECT_EQ(b.Height(), 12);
}

// Numbers are read with a decimal point also where the C library's locale writes a comma (the
// window sets the user's locale).
TEST(ProcOps, NumbersIgnoreTheLocale) {
  const std::string before = std::setlocale(LC_NUMERIC, nullptr);
  if (!std::setlocale(LC_NUMERIC, "de_DE.UTF-8")) GTEST_SKIP() << "no de_DE.UTF-8 locale";
  TIEBitmap b;
  Fill24(b, 32, 32, tkproc::Noise);
  std::string err;
  const bool ok = TKRunOperation(b, "autoimageenhance3:0.5,80", err);
  const bool commaRefused = !TKRunOperation(b, "autosharp:68,0,035", err);
  std::setlocale(LC_NUMERIC, before.c_str());
  EXPECT_TRUE(ok) << err;
  EXPECT_TRUE(commaRefused);
}

// Every operation at the ends of its argument ranges, on images down to one pixel: it succeeds or
// fails with a message, and never reads or writes outside the image.
TEST(ProcOps, RangeEndsOnTinyImages) {
  for (const TKOperation& op : TKOperations()) {
    if (!op.Args.empty() && op.Args[0].Required) continue; // crop: its rectangle is checked
    for (bool high : {false, true}) {
      std::string request = op.Name;
      for (size_t i = 0; i < op.Args.size(); ++i) {
        const TKOpArg& a = op.Args[i];
        std::ostringstream v;
        v << (high ? a.Max : a.Min);
        request += (i ? "," : ":") + v.str();
      }
      for (const auto& [w, h] : {std::pair{1, 1}, {1, 5}, {7, 1}, {9, 6}}) {
        SCOPED_TRACE(request + " on " + std::to_string(w) + "x" + std::to_string(h));
        TIEBitmap b;
        Fill24(b, w, h, tkproc::Noise);
        std::string err;
        if (!TKRunOperation(b, request, err)) {
          EXPECT_FALSE(err.empty());
          EXPECT_EQ(err.find("Operation \""), std::string::npos) << err; // not an argument fault
        }
        EXPECT_GE(b.Width(), 1);
      }
    }
  }
}
