// The field table of the parameter record: typed set and get by name, couplings through the
// setters, and clear failures for unknown names and bad values.
#include <gtest/gtest.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <functional>
#include <locale>
#include <set>

#include "imageio/ioparams.h"

namespace {

// A C++ locale whose decimal separator is a comma, to show that the table does not follow it.
struct CommaDecimal : std::numpunct<char> {
  // Comma as decimal point and dot as thousands separator, grouped by threes, the opposite of the
  // classic locale.
  char do_decimal_point() const override { return ','; }
  char do_thousands_sep() const override { return '.'; }
  std::string do_grouping() const override { return "\3"; }
};

struct CommaLocaleGuard {
  // Installed as the global C++ locale for the guard's life; std::locale owns the facet and
  // deletes it, and the destructor restores the previous global locale, so later tests see it
  // again.
  std::locale saved = std::locale::global(std::locale(std::locale::classic(), new CommaDecimal));
  ~CommaLocaleGuard() { std::locale::global(saved); }
};

} // namespace

TEST(ParamsFields, NamesAreUniqueAndEveryFieldReadsBackWhatItIsSetTo) {
  // One record serves every field; each Set writes back the text Get just gave, so the loop checks
  // round trips without resetting the record.
  TIOParams p;
  std::set<std::string> names;
  for (const auto& f : IOParamsFields()) {
    SCOPED_TRACE(f.Name);
    // insert returns false for a second equal name, so a duplicate fails here; FindField must
    // return this very table entry.
    EXPECT_TRUE(names.insert(f.Name).second) << "duplicate";
    EXPECT_EQ(IOParamsFindField(f.Name), &f);
    ASSERT_TRUE(f.Get && f.Set);
    const std::string v = f.Get(p);
    // These three are derived from other fields, so any write, even of their own current value,
    // must throw.
    if (f.Name == "ColorMapCount" || f.Name == "EXIF_GPSLatitude" ||
        f.Name == "EXIF_GPSLongitude") {
      EXPECT_THROW(f.Set(p, v), EIEException); // computed, read-only
      continue;
    }
    if (f.Name == "TIFF_Orientation") continue; // reads 1 while unset; 1 is a valid write
    ASSERT_NO_THROW(f.Set(p, v)) << v;
    EXPECT_EQ(f.Get(p), v);
    // Enumerations accept each value both by name and by its index in EnumNames and always read
    // back the name, e.g. "0" reads back as EnumNames[0].
    if (!f.EnumNames.empty()) {
      // Every value by name and by ordinal.
      for (size_t i = 0; i < f.EnumNames.size(); ++i) {
        f.Set(p, f.EnumNames[i]);
        EXPECT_EQ(f.Get(p), f.EnumNames[i]);
        f.Set(p, std::to_string(i));
        EXPECT_EQ(f.Get(p), f.EnumNames[i]);
      }
    }
  }
  // A few fields from every group, by their exact names.
  for (const char* n : {"Width",
                        "DpiX",
                        "GetThumbnail",
                        "ImageIndex",
                        "EnableAdjustOrientation",
                        "RAW_Gamma",
                        "RAW_UserWhiteBalance",
                        "JPEG_Quality",
                        "PNG_Filter",
                        "J2000_Rate",
                        "TIFF_Compression",
                        "GIF_Action",
                        "PCX_Compression",
                        "BMP_Version",
                        "TGA_Date",
                        "PXM_Comments",
                        "EXIF_Orientation",
                        "EXIF_XPTitle",
                        "EXIF_GPSDestBearing",
                        "EXIF_InteropIndex"})
    EXPECT_NE(IOParamsFindField(n), nullptr) << n;
  EXPECT_TRUE(IOParamsFindField("Width")->Delivered);
  EXPECT_FALSE(IOParamsFindField("JPEG_Quality")->Delivered);
}

TEST(ParamsFields, ValuesAreParsedByTypeAndSettersApplyTheirCouplings) {
  // Numbers below must still parse with a decimal point while the global locale uses a comma.
  CommaLocaleGuard comma;
  struct Case {
    const char* field;
    const char* value;
    const char* readBack;
    std::function<bool(const TIOParams&)> check;
  } cases[] = {
      {"JPEG_Quality", " 95 ", "95", [](const TIOParams& p) { return p.JPEG_Quality == 95; }},
      {"RAW_Gamma", "1.8", "1.8", [](const TIOParams& p) { return p.RAW_Gamma == 1.8; }},
      {"RAW_Bright", "+2.5e-1", "0.25", [](const TIOParams& p) { return p.RAW_Bright == 0.25; }},
      {"RAW_Highlight", "ieRAWHighlightBlend", "ieRAWHighlightBlend",
       [](const TIOParams& p) { return p.RAW_Highlight == ieRAWHighlightBlend; }},
      {"RAW_Highlight", "9", "ieRAWHighlightRebuild7",
       [](const TIOParams& p) { return p.RAW_Highlight == ieRAWHighlightRebuild7; }},
      {"TIFF_Compression", "iotiff_lzw", "ioTIFF_LZW",
       [](const TIOParams& p) { return p.TIFF_Compression == ioTIFF_LZW; }},
      {"JPEG_Progressive", "TRUE", "true", [](const TIOParams& p) { return p.JPEG_Progressive; }},
      {"RAW_AutoBright", "0", "false", [](const TIOParams& p) { return !p.RAW_AutoBright; }},
      {"PNG_Background", "#102030", "#102030",
       [](const TIOParams& p) { return p.PNG_Background == CreateRGB(0x10, 0x20, 0x30); }},
      {"GIF_TranspColor", "255, 0,128", "#FF0080",
       [](const TIOParams& p) { return p.GIF_TranspColor == CreateRGB(255, 0, 128); }},
      {"GIF_Comments", "one|two||four", "one|two||four",
       [](const TIOParams& p) {
         // Lists split on '|' and keep empty items, so "||" yields an empty third comment.
         return p.GIF_Comments == std::vector<std::string>{"one", "two", "", "four"};
       }},
      {"PNG_TextKeys", "", "", [](const TIOParams& p) { return p.PNG_TextKeys.empty(); }},
      {"Width", "640", "640",
       [](const TIOParams& p) { return p.Width() == 640 && p.LoadToWidth == 640; }},
      {"Dpi", "96", "96", [](const TIOParams& p) { return p.DpiX() == 96 && p.DpiY() == 96; }},
      {"DpiY", "150", "150", [](const TIOParams& p) { return p.EXIF_YResolution() == 150.0; }},
      {"EXIF_XResolution", "72.5", "72.5",
       [](const TIOParams& p) { return p.DpiX() == 72 && p.EXIF_XResolution() == 72.5; }},
      {"GetThumbnail", "true", "true",
       [](const TIOParams& p) { return p.JPEG_GetExifThumbnail() && p.RAW_GetExifThumbnail(); }},
      {"RAW_GetExifThumbnail", "1", "true",
       [](const TIOParams& p) { return p.RAW_GetExifThumbnail() && !p.GetThumbnail(); }},
      {"ImageIndex", "4", "4",
       [](const TIOParams& p) { return p.TIFF_ImageIndex == 4 && p.GIF_ImageIndex == 4; }},
      {"EnableAdjustOrientation", "true", "true",
       [](const TIOParams& p) {
         return p.TIFF_EnableAdjustOrientation && p.JPEG_EnableAdjustOrientation;
       }},
      {"EXIF_Orientation", "6", "6", [](const TIOParams& p) { return p.TIFF_Orientation() == 6; }},
      {"TIFF_Orientation", "8", "8", [](const TIOParams& p) { return p.EXIF_Orientation() == 8; }},
      {"RAW_UserWhiteBalance", "2,1,1.5,0", "2,1,1.5,0",
       [](const TIOParams& p) {
         // Index 2 is the third of the four numbers, 1.5.
         return p.GetRAW_UserWhiteBalance(0) == 2 && p.GetRAW_UserWhiteBalance(2) == 1.5;
       }},
      {"EXIF_ISOSpeedRatings", "100,200", "100,200",
       [](const TIOParams& p) {
         return p.EXIF_ISOSpeedRatings[0] == 100 && p.EXIF_ISOSpeedRatings[1] == 200;
       }},
      {"EXIF_XPTitle",
       "Gr\xC3\xBC\xC3\x9F"
       "e \xF0\x9F\x93\xB7",
       "Gr\xC3\xBC\xC3\x9F"
       "e \xF0\x9F\x93\xB7",
       [](const TIOParams& p) { return p.EXIF_XPTitle == L"Gr\u00FC\u00DFe \U0001F4F7"; }},
      {"FileName", "/tmp/a.cr2", "/tmp/a.cr2",
       [](const TIOParams& p) { return p.FileName == L"/tmp/a.cr2"; }},
  };
  // Each case sets one text on a fresh record, checks the typed member and reads back the
  // canonical text: " 95 " is trimmed, "+2.5e-1" returns as 0.25, enum names match in any letter
  // case and return in the table's spelling, ordinal 9 returns as ieRAWHighlightRebuild7, "TRUE"
  // returns "true", and "255, 0,128" returns as #FF0080 (255 = FF, 0 = 00, 128 = 80).
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.field) + " = " + c.value);
    TIOParams p;
    IOParamsSetField(p, c.field, c.value);
    // The setter couplings checked: Width also sets LoadToWidth, Dpi sets both axes, DpiY shows in
    // EXIF_YResolution, EXIF_XResolution 72.5 gives DpiX 72, GetThumbnail sets both thumbnail
    // flags while RAW_GetExifThumbnail alone leaves GetThumbnail false, and the two orientations
    // mirror each other.
    EXPECT_TRUE(c.check(p));
    // Read-back is text, so a UTF-8 value such as EXIF_XPTitle, held as a wide string, returns
    // byte for byte, the character above U+FFFF included.
    EXPECT_EQ(IOParamsGetField(p, c.field), c.readBack);
  }

  // The user comment code is 8 bytes and may hold zero bytes.
  TIOParams q;
  // Built with an explicit length: from the plain literal the string would stop at the first zero
  // byte and hold only the five letters.
  const std::string ascii("ASCII\0\0\0", 8);
  IOParamsSetField(q, "EXIF_UserCommentCode", ascii);
  // All 8 bytes, zeros included, reach the member unchanged.
  EXPECT_EQ(q.EXIF_UserCommentCode, ascii);
}

TEST(ParamsFields, UnknownNamesAndBadValuesRaiseAndLeaveTheRecordAlone) {
  // Under the comma locale "1,8" must still be refused, so parsing does not follow the locale.
  CommaLocaleGuard comma;
  struct Case {
    const char* field;
    const char* value;
    const char* inMessage;
  } cases[] = {
      {"Nope", "1", "Unknown parameter field \"Nope\""},
      {"jpeg_quality", "1", "did you mean JPEG_Quality?"},
      {"JPEG_Quality", "0", "out of range for JPEG_Quality (1 to 100)"},
      {"JPEG_Quality", "101", "out of range"},
      {"JPEG_Quality", "9x", "expected an integer"},
      {"JPEG_Quality", "", "expected an integer"},
      {"JPEG_Quality", "99999999999999999999", "expected an integer"},
      {"PNG_Compression", "10", "out of range"},
      {"RAW_Gamma", "1,8", "expected a number with a decimal point"},
      {"RAW_Gamma", "0", "out of range for RAW_Gamma (above 0)"},
      {"RAW_Gamma", "nan", "expected a number"},
      {"RAW_Gamma", "inf", "expected a number"},
      {"RAW_Gamma", "1e999", "expected a number"},
      {"JPEG_DCTMethod", "ioJPEG_FOO", "one of ioJPEG_ISLOW,ioJPEG_IFAST,ioJPEG_FLOAT"},
      {"JPEG_DCTMethod", "3", "out of range"},
      {"JPEG_DCTMethod", "-1", "expected one of"},
      {"JPEG_Progressive", "yes", "true, false, 1 or 0"},
      {"PNG_Background", "#12345", "R,G,B or #RRGGBB"},
      {"PNG_Background", "1,2", "R,G,B or #RRGGBB"},
      {"PNG_Background", "256,0,0", "out of range"},
      {"GIF_Version", "GIF90a", "GIF87a or GIF89a"},
      {"EXIF_GPSLatitude", "1", "read-only"},
      {"ColorMapCount", "1", "read-only"},
      {"EXIF_XPTitle", "\xFF", "UTF-8"},
      {"EXIF_XPTitle", "\xC3", "UTF-8"},
      {"EXIF_XPTitle", "\xC0\x80", "UTF-8"}, // overlong
      {"RAW_UserWhiteBalance", "1,1,1", "4 numbers"},
      {"RAW_UserWhiteBalance", "1,1,1,-2", "out of range"},
      {"EXIF_ISOSpeedRatings", "100,70000", "out of range"},
      {"EXIF_Orientation", "9", "out of range"},
      {"TIFF_Orientation", "0", "out of range"},
      {"Width", "-1", "out of range"},
      {"EXIF_UserCommentCode", "TOOLONGCODE", "8 characters"},
      {"EXIF_UserCommentCode", "UNICODE", "8 characters"},
      {"J2000_Rate", "1.5", "out of range for J2000_Rate (above 0 up to 1)"},
      {"J2000_Rate", "0", "out of range"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.field) + " = " + c.value);
    TIOParams p;
    // Unknown names have no table entry and so no value to compare afterwards.
    const TIOParamsField* f = IOParamsFindField(c.field);
    const std::string before = f ? f->Get(p) : "";
    try {
      // Field names match with letter case (jpeg_quality is refused with a suggestion); an
      // overflowing integer, nan, inf and 1e999 count as malformed; "UNICODE" is refused for
      // having 7 characters, not 8.
      IOParamsSetField(p, c.field, c.value);
      ADD_FAILURE() << "no exception";
    } catch (const EIEException& e) {
      // Only the given fragment is searched for, so each message may carry more text around it.
      EXPECT_NE(std::string(e.what()).find(c.inMessage), std::string::npos) << e.what();
    }
    if (f) {
      // A refused value must leave the field reading exactly as before the call.
      EXPECT_EQ(f->Get(p), before);
    }
  }
  TIOParams p;
  // Reading an unknown name raises as well.
  EXPECT_THROW(IOParamsGetField(p, "Nope"), EIEException);
}

namespace {
// Shortest text that reads back as exactly v, in the classic format whatever the locale.
std::string Num(double v) {
  char buf[64];
  const auto r = std::to_chars(buf, buf + sizeof buf, v);
  return std::string(buf, r.ptr);
}
} // namespace

// The range a field carries is the one its Set checks: both bounds (or just above an open lower
// bound) are accepted, one step beyond either is refused, for every bounded number and list.
TEST(ParamsFields, TheRecordedRangeIsTheOneSetChecks) {
  int checked = 0;
  for (const auto& f : IOParamsFields()) {
    // Fields other than numbers and number lists must carry no range: both bounds infinite.
    if (!f.IsNumber() && !f.IsNumberList()) {
      EXPECT_TRUE(std::isinf(f.Min) && std::isinf(f.Max)) << f.Name;
      continue;
    }
    // A number without any bound has nothing to probe.
    if (std::isinf(f.Min) && std::isinf(f.Max)) continue;
    SCOPED_TRACE(f.Name);
    const bool isInt = f.Type == "int" || f.Type == "intlist";
    // a list takes as many numbers as its default has
    const size_t count = size_t(std::count(f.Default.begin(), f.Default.end(), ',')) + 1;
    // Example: RAW_UserWhiteBalance defaults to "0,0,0,0", three commas, so every probe value is
    // written four times, e.g. "1,1,1,1"; int fields probe with integer text.
    auto text = [&](double v) {
      std::string one = isInt ? std::to_string(int64_t(v)) : Num(v), all = one;
      for (size_t i = 1; i < count; ++i) all += "," + one;
      return all;
    };
    // A refusal must be a range error; any other message would mean the probe text itself was
    // malformed.
    auto accepts = [&](double v) {
      TIOParams p;
      try {
        f.Set(p, text(v));
        return true;
      } catch (const EIEException& e) {
        EXPECT_NE(std::string(e.what()).find("out of range"), std::string::npos) << e.what();
        return false;
      }
    };
    if (std::isfinite(f.Max)) {
      EXPECT_TRUE(accepts(f.Max));
      // One step past Max: the next integer, or the next representable double for real fields,
      // e.g. J2000_Rate accepts 1 and refuses the double just above 1.
      EXPECT_FALSE(accepts(isInt ? f.Max + 1 : std::nextafter(f.Max, INFINITY)));
    }
    if (std::isfinite(f.Min)) {
      // The step below Min is 1 for integers, else a billionth of |Min| but at least 1e-9; for
      // RAW_Gamma, open at 0, that probes 0 refused, 1e-9 accepted and -1e-9 refused.
      const double d = isInt ? 1 : std::max(std::abs(f.Min) * 1e-9, 1e-9);
      EXPECT_EQ(accepts(f.Min), !f.MinOpen);
      EXPECT_TRUE(accepts(f.Min + d));
      EXPECT_FALSE(accepts(f.Min - d));
    }
    ++checked;
  }
  // Fails if the loop probed too few fields, such as when bounds are missing from the table.
  EXPECT_GT(checked, 50);

  const TIOParamsField& rate = *IOParamsFindField("J2000_Rate");
  // RangeText spells the bounds: an open minimum as "above", a closed maximum as "up to", a closed
  // pair as "1 to 100", and a lone closed minimum as "at least".
  EXPECT_EQ(rate.RangeText(), "above 0 up to 1");
  EXPECT_EQ(rate.Default, "0.95");
  EXPECT_EQ(rate.Caption, "Rate");
  EXPECT_EQ(IOParamsFindField("JPEG_Quality")->RangeText(), "1 to 100");
  EXPECT_EQ(IOParamsFindField("RAW_Gamma")->RangeText(), "above 0");
  EXPECT_EQ(IOParamsFindField("RAW_UserWhiteBalance")->RangeText(), "at least 0");
}

// Defaults are the texts of a record as constructed; value captions name a prefix of the
// enumeration's values.
TEST(ParamsFields, DefaultsAndCaptionsDescribeTheRecord) {
  const TIOParams fresh;
  for (const auto& f : IOParamsFields()) {
    SCOPED_TRACE(f.Name);
    // Each field's Default text must equal what Get returns on a record just constructed.
    EXPECT_EQ(f.Default, f.Get(fresh));
    if (!f.EnumCaptions.empty()) {
      EXPECT_FALSE(f.EnumNames.empty());
      // Captions may cover only a leading part of the values, never more entries than there are
      // names.
      EXPECT_LE(f.EnumCaptions.size(), f.EnumNames.size());
      EXPECT_FALSE(f.Caption.empty());
    }
  }
  for (const auto& [name, def] :
       std::vector<std::pair<const char*, const char*>>{{"JPEG_Quality", "80"},
                                                        {"RAW_Gamma", "2.222"},
                                                        {"RAW_UserWhiteBalance", "0,0,0,0"},
                                                        {"TIFF_Compression", "ioTIFF_UNCOMPRESSED"},
                                                        {"PNG_Background", "#000000"},
                                                        {"RAW_FallbackToEmbeddedJpeg", "true"}})
    EXPECT_EQ(IOParamsFindField(name)->Default, def) << name;
  EXPECT_EQ(IOParamsFindField("TIFF_Compression")->EnumCaptions.size(), 11u); // not "unknown"
}

// One UTF-8 decoder serves file names (each bad byte becomes U+FFFD and decoding goes on) and
// --set (any bad byte refuses the value); the encoder writes only Unicode characters.
TEST(Utf8, BadSequencesBecomeOneReplacementPerByteAndAreReported) {
  // U+FFFD, the replacement character.
  const std::wstring R(1, wchar_t(0xFFFD));
  struct Case {
    std::string in;
    std::wstring out;
    bool valid;
  } cases[] = {
      {"A\xC3\xA9", L"A\u00E9", true},
      {"\xF0\x9F\x93\xB7", L"\U0001F4F7", true},
      {"", L"", true},
      {"\xFF", R, false},
      {"\x80z", R + L"z", false},                 // stray continuation byte
      {"\xC3", R, false},                         // truncated at the end
      {"\xC3z", R + L"z", false},                 // truncated: the next character is kept
      {"\xC0\x80", R + R, false},                 // overlong
      {"\xED\xA0\x80", R + R + R, false},         // surrogate
      {"\xF4\x90\x80\x80", R + R + R + R, false}, // above U+10FFFF
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    // Starts opposite to the expected flag, so the check passes only if the decoder writes it.
    bool valid = !c.valid;
    // Each bad byte yields one replacement: overlong C0 80 gives two, the encoded surrogate ED A0
    // 80 three, F4 90 80 80 above U+10FFFF four; a truncated lead byte costs one replacement and
    // the valid character after it is still decoded.
    EXPECT_EQ(IEUtf8ToWide(c.in, &valid), c.out);
    EXPECT_EQ(valid, c.valid);
    // Only valid input must round-trip to the same bytes.
    if (c.valid) {
      EXPECT_EQ(IEWideToUtf8(c.out), c.in);
    }
  }
  // The encoder writes U+FFFD, bytes EF BF BD, for a lone surrogate and again for a value past
  // U+10FFFF.
  EXPECT_EQ(IEWideToUtf8(std::wstring{wchar_t(0xD800), wchar_t(0x110000)}),
            "\xEF\xBF\xBD\xEF\xBF\xBD");
}
