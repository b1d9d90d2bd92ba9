// The DCX container: a new file with one page, insertion into an existing container, the index
// beyond the pages, and refusal of a stream that is not a container.
#include <gtest/gtest.h>

#include "writers/pcxfilter.h"
#include "writertest.h"

namespace {

std::vector<uint8_t> PcxOf(TIEBitmap& b) {
  TIOParams p;
  return wt::Save([&](TStream& s, TProgressRec& pr) { WritePcxStream(s, b, p, pr); }).Bytes;
}

// Inserts Page at Index into the container held in Data; returns the abort flag.
bool Insert(std::vector<uint8_t>& data, TIEBitmap& page, int index) {
  TMemoryStream ms(data);
  TIOParams p;
  p.SetImageIndex(index);
  bool abort = false;
  TProgressRec pr;
  pr.Aborting = &abort;
  IEDCXInsertStream(ms, page, p, pr);
  data = ms.Data();
  return abort;
}

std::vector<uint32_t> Offsets(const std::vector<uint8_t>& d) {
  std::vector<uint32_t> v;
  for (size_t p = 4; p + 4 <= d.size(); p += 4) {
    const uint32_t o = wt::LE32(d, p);
    if (!o) break;
    v.push_back(o);
  }
  return v;
}

TEST(DCXWriter, NewFileHoldsOnePage) {
  auto img = wt::MakePhoto(9, 4);
  std::vector<uint8_t> data;
  EXPECT_FALSE(Insert(data, *img, 0));
  const std::vector<uint8_t> head = {0xB1, 0x68, 0xDE, 0x3A, 0x0C, 0, 0, 0, 0, 0, 0, 0};
  ASSERT_GT(data.size(), 12u);
  EXPECT_TRUE(std::equal(head.begin(), head.end(), data.begin()));
  EXPECT_EQ(std::vector<uint8_t>(data.begin() + 12, data.end()), PcxOf(*img));
}

TEST(DCXWriter, InsertionKeepsExistingPagesInOrder) {
  auto a = wt::MakePhoto(9, 4, 1), b = wt::MakePhoto(5, 3, 2), c = wt::MakeKColors(7, 2, 3);
  std::vector<uint8_t> data;
  Insert(data, *a, 0);
  EXPECT_FALSE(Insert(data, *b, 1)); // append
  EXPECT_FALSE(Insert(data, *c, 1)); // between a and b
  const auto off = Offsets(data);
  ASSERT_EQ(off.size(), 3u);
  const std::vector<std::vector<uint8_t>> pages = {PcxOf(*a), PcxOf(*c), PcxOf(*b)};
  EXPECT_EQ(off[0], 4u + 4 * 4); // magic, table of pages + 2 entries
  for (size_t i = 0; i < 3; ++i) {
    const size_t end = i + 1 < 3 ? off[i + 1] : data.size();
    EXPECT_EQ(std::vector<uint8_t>(data.begin() + off[i], data.begin() + int64_t(end)), pages[i])
        << i;
  }
  if (wt::HaveIM()) {
    tktest::TempDir dir;
    const std::string path = wt::WriteTemp(dir, "three.dcx", data);
    std::string out;
    ASSERT_EQ(
        tktest::RunCommand("/usr/bin/identify -format '%w %h\\n' '" + path + "' 2>/dev/null", &out),
        0);
    EXPECT_EQ(out, "9 4\n7 2\n5 3\n");
  }
}

// An index beyond the existing pages appends the page instead of writing a container without it.
TEST(DCXWriter, IndexBeyondPagesAppends) {
  auto a = wt::MakePhoto(9, 4, 1), b = wt::MakePhoto(5, 3, 2);
  std::vector<uint8_t> fresh;
  EXPECT_FALSE(Insert(fresh, *a, 3));
  ASSERT_EQ(Offsets(fresh).size(), 1u);
  EXPECT_EQ(std::vector<uint8_t>(fresh.begin() + Offsets(fresh)[0], fresh.end()), PcxOf(*a));
  EXPECT_FALSE(Insert(fresh, *b, 7));
  const auto off = Offsets(fresh);
  ASSERT_EQ(off.size(), 2u);
  EXPECT_EQ(std::vector<uint8_t>(fresh.begin() + off[1], fresh.end()), PcxOf(*b));
}

TEST(DCXWriter, RefusesOtherStreams) {
  auto a = wt::MakePhoto(4, 4);
  const std::vector<std::vector<uint8_t>> bad = {
      {1, 2, 3, 4, 5, 6, 7, 8},
      {0xB1, 0x68},
      {0xB1, 0x68, 0xDE, 0x3A, 0xFF, 0xFF, 0, 0, 0, 0, 0, 0}, // a page beyond the end
  };
  for (const auto& original : bad) {
    std::vector<uint8_t> data = original;
    EXPECT_TRUE(Insert(data, *a, 0));
    EXPECT_EQ(data, original);
  }
}

} // namespace
