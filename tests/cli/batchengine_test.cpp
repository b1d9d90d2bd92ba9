// The batch engine without the command line: the plan (scan, clash, shards), the memory gate and
// the runner's bound on files in flight.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include "cli/tkbatch.h"
#include "tktest.h"
#include "tools/tkfixtures.h"

namespace fs = std::filesystem;

namespace {

TEST(BatchPlan, ScanClashAndShards) {
  tktest::TempDir d;
  const std::string src = d.File("src");
  fs::create_directories(src + "/sub");
  for (const char* n : {"a.NEF", "b.nef", "b.CR2", "c.dng", "d.jpg", "e.txt", "sub/f.ArW"})
    std::ofstream(src + "/" + n) << "x";
  TKBatchOptions o;
  o.OutputDir = d.File("out");
  o.Format = "tif";
  auto names = [&](const std::vector<TKBatchItem>& v) {
    std::vector<std::string> out;
    for (const TKBatchItem& it : v)
      out.push_back(fs::path(it.Input).filename().string() + ">" +
                    (it.Error.empty() ? fs::path(it.Output).lexically_relative(o.OutputDir).string()
                                      : "ERR"));
    return out;
  };
  // only camera extensions, any case; sorted; b.CR2 and b.nef both want b.tif: the second fails
  EXPECT_EQ(names(TKBatchPlan({src}, o)),
            (std::vector<std::string>{"a.NEF>a.tif", "b.CR2>b.tif", "b.nef>ERR", "c.dng>c.tif"}));
  o.Recursive = true;
  auto all = TKBatchPlan({src, src + "/d.jpg", d.File("missing.nef")}, o);
  EXPECT_EQ(names(all),
            (std::vector<std::string>{"missing.nef>ERR", "a.NEF>a.tif", "b.CR2>b.tif", "b.nef>ERR",
                                      "c.dng>c.tif", "d.jpg>d.tif", "f.ArW>sub/f.tif"}));
  // shards are disjoint and cover the list, with the same clash decisions as the whole run
  std::multiset<std::string> seen;
  for (int k = 1; k <= 3; ++k) {
    o.ShardIndex = k;
    o.ShardCount = 3;
    for (const TKBatchItem& it : TKBatchPlan({src, src + "/d.jpg", d.File("missing.nef")}, o)) {
      seen.insert(it.Input + "|" + it.Error);
    }
  }
  std::multiset<std::string> whole;
  for (const TKBatchItem& it : all) whole.insert(it.Input + "|" + it.Error);
  EXPECT_EQ(seen, whole);
}

TEST(BatchMemoryGate, WaitsForRoomButAlwaysAdmitsOneFile) {
  TKMemoryGate g(100);
  ASSERT_TRUE(g.Acquire(500)); // larger than the limit, but alone
  std::atomic<bool> second{false};
  std::thread t([&] {
    g.Acquire(10);
    second = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  EXPECT_FALSE(second.load());
  g.Release(500);
  t.join();
  EXPECT_TRUE(second.load());
  EXPECT_EQ(g.InFlight(), 10u);
  EXPECT_EQ(g.Peak(), 500u);
  std::atomic<bool> stop{true};
  EXPECT_FALSE(g.Acquire(95, &stop)); // does not fit and the run is stopping
  EXPECT_TRUE(g.Acquire(90, &stop));  // fits
}

TEST(BatchRunner, MemoryBoundKeepsOneFileInFlight) {
  tktest::TempDir d;
  tkfix::TKDNGOptions dng;
  for (int i = 0; i < 4; ++i)
    ASSERT_TRUE(
        tkfix::TKWriteFile(d.File("s" + std::to_string(i) + ".dng"), tkfix::TKMakeDNG(dng)));
  TKConvertSettings s;
  const uint64_t one = TKEstimateConvertBytes(d.File("s0.dng"), s);
  EXPECT_GE(one, uint64_t(600 * 400 * 10)); // sensor data and working images of a 600 x 400 file
  for (uint64_t limit : {one, 4 * one}) {
    TKBatchOptions o;
    o.OutputDir = d.File("out" + std::to_string(limit));
    o.Format = "ppm";
    o.Jobs = 4;
    o.MemoryLimit = limit;
    TKBatchRunner r(s, o);
    TKBatchSummary sum = r.Run(TKBatchPlan({d.Path()}, o));
    EXPECT_EQ(sum.Converted, 4u);
    if (limit == one)
      EXPECT_EQ(r.PeakBytesInFlight(), one);
    else
      EXPECT_LE(r.PeakBytesInFlight(), limit);
  }
}

TEST(BatchReport, RecordIsOneLineOfValidJSON) {
  TKBatchRecord r;
  r.Input = "dir/a \"b\"\\c\n\xff.nef";
  r.Output = "o/a.jpg";
  r.Status = TKBatchStatus::Failed;
  r.Error = "cannot load";
  r.Seconds = 1.25;
  EXPECT_EQ(TKBatchRecordJSON(r),
            "{\"input\":\"dir/a \\\"b\\\"\\\\c\\u000a\\ufffd.nef\",\"output\":\"o/a.jpg\","
            "\"status\":\"failed\",\"error\":\"cannot load\",\"seconds\":1.250,\"width\":0,"
            "\"height\":0,\"camera\":null,\"engine\":null,\"warning\":null}");
  r.Input = "j\xc3\xb8lstravatnet.pef"; // UTF-8 stays as it is
  EXPECT_NE(TKBatchRecordJSON(r).find("j\xc3\xb8lstravatnet"), std::string::npos);
}

} // namespace
