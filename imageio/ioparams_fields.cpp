// The field table of the parameter record: every field by name, typed, with its text form.
// Numbers are parsed and printed with a decimal point whatever the locale. To add a field, add
// one line to the table in BuildFields.
#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <limits>
#include <type_traits>
#include <unordered_map>

#include "imageio/ioparams.h"

namespace {

// Default for an unbounded limit; RangeText tests for it by equality so that an open end is worded
// ("at least", "at most", "any value") instead of printed as a number.
constexpr double kInf = std::numeric_limits<double>::infinity();

// Every parse failure ends here. The message quotes the raw, untrimmed value as given, so
// surrounding blanks stay visible. Being noreturn lets callers such as ParseBool and ParseEnum end
// without a return statement.
[[noreturn]] void BadValue(const std::string& Field, const std::string& Value,
                           const std::string& Expected) {
  throw EIEException("Invalid value \"" + Value + "\" for " + Field + ": expected " + Expected);
}

// Strips spaces, tabs, CR and LF at both ends. Empty or all-blank input gives an empty string,
// which every parser below rejects.
std::string Trim(const std::string& s) {
  const auto b = s.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return std::string();
  const auto e = s.find_last_not_of(" \t\r\n");
  return s.substr(b, e - b + 1);
}

std::string Lower(std::string s) {
  // The cast to unsigned char keeps bytes above 127 away from the negative values std::tolower
  // must not receive; the result is used only for case-insensitive comparison.
  for (auto& c : s) c = char(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Always returns at least one part: "" gives {""}, "1,2," gives {"1","2",""} and "a,,b" keeps the
// empty middle part. Callers that count parts therefore see empty or trailing items as real parts.
std::vector<std::string> Split(const std::string& s, char Sep) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    const size_t pos = s.find(Sep, start);
    // When no separator is left, npos as the length takes the rest of the string.
    out.push_back(s.substr(start, pos == std::string::npos ? std::string::npos : pos - start));
    if (pos == std::string::npos) break;
    start = pos + 1;
  }
  return out;
}

// The reverse of Split: parts are joined with Sep and nothing is escaped, so a part that contains
// Sep would split differently when read back. An empty vector gives "".
std::string Join(const std::vector<std::string>& v, char Sep) {
  std::string out;
  for (size_t i = 0; i < v.size(); ++i) {
    if (i) out += Sep;
    out += v[i];
  }
  return out;
}

// ---- Scalar parsing and printing ----

std::string RangeText(double Lo, double Hi, bool LoOpen) {
  // std::to_chars prints the shortest form that round-trips, with a '.' whatever the locale. That
  // is the same form DoubleText uses, so the usage text matches what a getter prints.
  auto num = [](double v) {
    char buf[64];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    return std::string(buf, r.ptr);
  };
  // Examples: (0, inf, open) gives "above 0"; (1, inf, closed) gives "at least 1"; (1, 100) gives
  // "1 to 100"; (0, 1, open) gives "above 0 up to 1".
  if (Lo == -kInf && Hi == kInf) return "any value";
  if (Hi == kInf) return (LoOpen ? "above " : "at least ") + num(Lo);
  if (Lo == -kInf) return "at most " + num(Hi);
  return (LoOpen ? "above " + num(Lo) + " up to " : num(Lo) + " to ") + num(Hi);
}

// Parses a whole decimal integer and checks the inclusive range [Lo, Hi]. The text is trimmed
// first, so " 42 " is accepted, while "4 2", "42x" or "4.0" fail because from_chars must consume
// every character. A value too large for int64 makes from_chars report an error and is refused as
// "an integer". The range message shows the trimmed text.
int64_t ParseInt(const std::string& Field, const std::string& Text, int64_t Lo, int64_t Hi) {
  std::string t = Trim(Text);
  // std::from_chars does not accept a leading '+', so one is removed here. A lone "+" then becomes
  // empty and is caught by the empty test below.
  if (!t.empty() && t[0] == '+') t.erase(0, 1);
  int64_t v = 0;
  const auto r = std::from_chars(t.data(), t.data() + t.size(), v);
  if (t.empty() || r.ec != std::errc() || r.ptr != t.data() + t.size())
    BadValue(Field, Text, "an integer");
  if (v < Lo || v > Hi)
    throw EIEException("Value " + t + " out of range for " + Field + " (" +
                       RangeText(double(Lo), double(Hi), false) + ")");
  return v;
}

// Parses a double in the locale-independent form of from_chars, which takes a '.' and an optional
// exponent, e.g. "2.5" or "1e-3". from_chars also reads "inf" and "nan", so isfinite turns those
// away. The lower bound is exclusive when LoOpen is set: with (0, inf, open), "0" is refused and
// "0.001" is accepted.
double ParseDouble(const std::string& Field, const std::string& Text, double Lo = -kInf,
                   double Hi = kInf, bool LoOpen = false) {
  std::string t = Trim(Text);
  if (!t.empty() && t[0] == '+') t.erase(0, 1);
  double v = 0;
  const auto r = std::from_chars(t.data(), t.data() + t.size(), v);
  if (t.empty() || r.ec != std::errc() || r.ptr != t.data() + t.size() || !std::isfinite(v))
    BadValue(Field, Text, "a number with a decimal point");
  // The `v == Lo` test only adds the exclusion of the bound itself; values below Lo already fail
  // the first comparison.
  if (v < Lo || v > Hi || (LoOpen && v == Lo))
    throw EIEException("Value " + t + " out of range for " + Field + " (" +
                       RangeText(Lo, Hi, LoOpen) + ")");
  return v;
}

std::string IntText(int64_t v) {
  // Plain digits with a leading '-' for negatives, which ParseInt reads back unchanged.
  return std::to_string(v);
}

// Shortest round-trip text, e.g. 0.1 prints as "0.1" and 1e21 as "1e+21", so ParseDouble reads
// back the same double. 64 bytes is more than the longest shortest form needs.
std::string DoubleText(double v) {
  char buf[64];
  const auto r = std::to_chars(buf, buf + sizeof buf, v);
  return std::string(buf, r.ptr);
}

bool ParseBool(const std::string& Field, const std::string& Text) {
  // Trimmed and lower-cased, so "TRUE", " True " and "1" all mean true; other words such as "yes"
  // are refused.
  const std::string t = Lower(Trim(Text));
  if (t == "true" || t == "1") return true;
  if (t == "false" || t == "0") return false;
  BadValue(Field, Text, "true, false, 1 or 0");
}

std::string BoolText(bool b) {
  // Always the lower-case words, never 1 or 0.
  return b ? "true" : "false";
}

// Accepts either "#RRGGBB" or "R,G,B". In the hex form, "#FF8000" gives v = 0xFF8000, then v>>16 =
// 0xFF (red 255), v>>8 truncated to a byte = 0x80 (green 128) and v itself truncated = 0x00 (blue
// 0). In the comma form, each part goes through ParseInt with range 0..255, so "255, 128, 0" is
// accepted because ParseInt trims each part.
TRGB ParseColor(const std::string& Field, const std::string& Text) {
  const std::string t = Trim(Text);
  if (!t.empty() && t[0] == '#') {
    // Requiring exactly six hex digits after '#' means stoul below cannot fail and the value fits
    // in 24 bits.
    if (t.size() != 7 || !std::all_of(t.begin() + 1, t.end(), [](char c) {
          return std::isxdigit(static_cast<unsigned char>(c));
        }))
      BadValue(Field, Text, "a colour as R,G,B or #RRGGBB");
    const unsigned long v = std::stoul(t.substr(1), nullptr, 16);
    return CreateRGB(uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v));
  }
  const auto parts = Split(t, ',');
  if (parts.size() != 3) BadValue(Field, Text, "a colour as R,G,B or #RRGGBB");
  uint8_t c[3];
  for (int i = 0; i < 3; ++i) c[i] = uint8_t(ParseInt(Field, parts[size_t(i)], 0, 255));
  return CreateRGB(c[0], c[1], c[2]);
}

std::string ColorText(TRGB c) {
  // Always writes upper-case "#RRGGBB": 7 characters plus the terminator fit the 8-byte buffer,
  // and ParseColor reads the result back to the same colour.
  char buf[8];
  std::snprintf(buf, sizeof buf, "#%02X%02X%02X", c.r, c.g, c.b);
  return buf;
}

// Wide texts travel as UTF-8 on the command line; text that is not well-formed UTF-8 is refused.
std::wstring ParseWide(const std::string& Field, const std::string& Text) {
  bool valid = false;
  // The validity flag comes back through the pointer. Only that flag decides whether the text is
  // refused, and the partial conversion is then discarded.
  std::wstring out = IEUtf8ToWide(Text, &valid);
  if (!valid) BadValue(Field, Text, "UTF-8 text");
  return out;
}

std::string WideText(const std::wstring& w) {
  // The reverse of ParseWide, so a getter prints wide fields as UTF-8.
  return IEWideToUtf8(w);
}

// ---- Enumeration names, in ordinal order ----

using Names = std::vector<std::string>;
// clang-format off
const Names& NamesOf(TIERAWHighlight) { static const Names n{"ieRAWHighlightClip", "ieRAWHighlightUnclip", "ieRAWHighlightBlend", "ieRAWHighlightRebuild1", "ieRAWHighlightRebuild2", "ieRAWHighlightRebuild3", "ieRAWHighlightRebuild4", "ieRAWHighlightRebuild5", "ieRAWHighlightRebuild6", "ieRAWHighlightRebuild7"}; return n; }
// Each list holds the names in ordinal order. Enum reads a stored value by using the value cast to
// size_t as an index, and ParseEnum returns an index that is cast back to the enumeration. A list
// must therefore match its enumeration's declaration order exactly. The overload is chosen by
// passing a value-initialised dummy of the enumeration type.
const Names& NamesOf(TIERAWInterpolation) { static const Names n{"ieRAWInterpolationLinear", "ieRAWInterpolationVNG", "ieRAWInterpolationPPG", "ieRAWInterpolationAHD", "ieRAWInterpolationDCB"}; return n; }
const Names& NamesOf(TIERAWOutputColorSpace) { static const Names n{"iercsRAW", "iercsSRGB", "iercsADOBE", "iercsWIDE", "iercsPROPHOTO", "iercsXYZ"}; return n; }
const Names& NamesOf(TIERAWEmbeddedJpegLoading) { static const Names n{"ierlDefault", "ierlScaled", "ierlWIC"}; return n; }
const Names& NamesOf(TIOJPEGColorspace) { static const Names n{"ioJPEG_RGB", "ioJPEG_GRAYLEV", "ioJPEG_YCbCr", "ioJPEG_CMYK", "ioJPEG_YCbCrK"}; return n; }
const Names& NamesOf(TIOJPEGDctMethod) { static const Names n{"ioJPEG_ISLOW", "ioJPEG_IFAST", "ioJPEG_FLOAT"}; return n; }
const Names& NamesOf(TIOJPEGCromaSubsampling) { static const Names n{"ioJPEG_MEDIUM", "ioJPEG_HIGH", "ioJPEG_NONE"}; return n; }
const Names& NamesOf(TIOJPEGScale) { static const Names n{"ioJPEG_AUTOCALC", "ioJPEG_FULLSIZE", "ioJPEG_HALF", "ioJPEG_QUARTER", "ioJPEG_EIGHTH"}; return n; }
const Names& NamesOf(TIOTIFFCompression) { static const Names n{"ioTIFF_UNCOMPRESSED", "ioTIFF_CCITT1D", "ioTIFF_G3FAX1D", "ioTIFF_G3FAX2D", "ioTIFF_G4FAX", "ioTIFF_LZW", "ioTIFF_OLDJPEG", "ioTIFF_JPEG", "ioTIFF_PACKBITS", "ioTIFF_ZIP", "ioTIFF_DEFLATE", "ioTIFF_UNKNOWN"}; return n; }
const Names& NamesOf(TIOTIFFPhotometInterpret) { static const Names n{"ioTIFF_WHITEISZERO", "ioTIFF_BLACKISZERO", "ioTIFF_RGB", "ioTIFF_RGBPALETTE", "ioTIFF_TRANSPMASK", "ioTIFF_CMYK", "ioTIFF_YCBCR", "ioTIFF_CIELAB"}; return n; }
const Names& NamesOf(TIOBMPVersion) { static const Names n{"ioBMP_BM", "ioBMP_BM3", "ioBMP_BMOS2V1", "ioBMP_BMOS2V2", "ioBMP_V3", "ioBMP_V4", "ioBMP_V5"}; return n; }
const Names& NamesOf(TIOBMPCompression) { static const Names n{"ioBMP_UNCOMPRESSED", "ioBMP_RLE"}; return n; }
const Names& NamesOf(TIOPCXCompression) { static const Names n{"ioPCX_UNCOMPRESSED", "ioPCX_RLE"}; return n; }
const Names& NamesOf(TIEGIFAction) { static const Names n{"ioGIF_None", "ioGIF_DontRemove", "ioGIF_DrawBackground", "ioGIF_RestorePrev"}; return n; }
const Names& NamesOf(TIOPNGFilter) { static const Names n{"ioPNG_FILTER_NONE", "ioPNG_FILTER_SUB", "ioPNG_FILTER_PAETH", "ioPNG_FILTER_UP", "ioPNG_FILTER_AVG", "ioPNG_FILTER_ALL"}; return n; }
const Names& NamesOf(TIOJ2000ColorSpace) { static const Names n{"ioJ2000_GRAYLEV", "ioJ2000_RGB", "ioJ2000_YCbCr"}; return n; }
const Names& NamesOf(TIOJ2000ScalableBy) { static const Names n{"ioJ2000_Rate", "ioJ2000_Resolution"}; return n; }
// clang-format on

// A value by name (exact, then case-insensitive) or by ordinal.
size_t ParseEnum(const std::string& Field, const std::string& Text, const Names& N) {
  // Resolves in three steps: exact name, then a case-insensitive name, then an ordinal. For the
  // PCX list, "ioPCX_RLE", "iopcx_rle" and "1" all give 1, while "2" fails with range "0 to 1".
  const std::string t = Trim(Text);
  for (size_t i = 0; i < N.size(); ++i)
    if (N[i] == t) return i;
  for (size_t i = 0; i < N.size(); ++i)
    if (Lower(N[i]) == Lower(t)) return i;
  // Ordinals are tried only for text that starts with a digit. "-1" or "+1" therefore gets the
  // message that lists the names, not a range error.
  if (!t.empty() && std::isdigit(static_cast<unsigned char>(t[0])))
    return size_t(ParseInt(Field, t, 0, int64_t(N.size()) - 1));
  // The error lists every accepted name joined by ',' plus the ordinal range, so the caller sees
  // the full set of choices.
  BadValue(Field, Text,
           "one of " + Join(N, ',') + " or an ordinal 0 to " + std::to_string(N.size() - 1));
}

// ---- Field makers ----
// A maker that parses numbers records the bounds it checks, so that editors and the usage text
// read the same range.

using P = TIOParams;
using F = TIOParamsField;

// Min, Max and MinOpen only describe the range for editors and for TIOParamsField::RangeText. The
// actual check happens in the setter lambda, which captures its own copy of the bounds. Any maker
// must therefore pass the same bounds to both, as Int, Dbl, Array and the Prop makers do.
F Ranged(F f, double Lo, double Hi, bool LoOpen = false) {
  f.Min = Lo;
  f.Max = Hi;
  f.MinOpen = LoOpen;
  return f;
}

// A caption, and for an enumeration the captions of the values an editor offers.
F Cap(F f, const char* Caption, Names Values = {}) {
  // Values replaces any captions already set. When none are given, the list becomes empty.
  f.Caption = Caption;
  f.EnumCaptions = std::move(Values);
  return f;
}

// The arrow step and the digits an editor of a double shows.
F Steps(F f, double Step, int Decimals) {
  f.Step = Step;
  f.Decimals = Decimals;
  return f;
}

// A field is built from its name, its type word, the option names (empty for non-enumerations), a
// setter that parses text into the record and a getter that prints it. Both lambdas capture the
// name pointer and the member pointer by value. The name is a string literal from the FIELD macro,
// so it outlives the static table.
template <class C> F Bool(const char* Name, bool C::*M) {
  return F{Name,
           "bool",
           {},
           [=](P& p, const std::string& v) { p.*M = ParseBool(Name, v); },
           [=](const P& p) { return BoolText(p.*M); }};
}

template <class C>
F Int(const char* Name, int32_t C::*M, int64_t Lo = INT32_MIN, int64_t Hi = INT32_MAX) {
  // The parsed int64 is narrowed to int32 only after ParseInt has checked [Lo, Hi]. The defaults
  // are the int32 limits, so the narrowing cannot change the value.
  return Ranged(F{Name,
                  "int",
                  {},
                  [=](P& p, const std::string& v) { p.*M = int32_t(ParseInt(Name, v, Lo, Hi)); },
                  [=](const P& p) { return IntText(p.*M); }},
                double(Lo), double(Hi));
}

template <class C>
F Dbl(const char* Name, double C::*M, double Lo = -kInf, double Hi = kInf, bool LoOpen = false) {
  // The same bounds and openness go both to ParseDouble in the setter and to Ranged for display.
  return Ranged(F{Name,
                  "double",
                  {},
                  [=](P& p, const std::string& v) { p.*M = ParseDouble(Name, v, Lo, Hi, LoOpen); },
                  [=](const P& p) { return DoubleText(p.*M); }},
                Lo, Hi, LoOpen);
}

// A positive double (above 0).
template <class C> F Pos(const char* Name, double C::*M) {
  // Lower bound 0, excluded, and no upper bound, so "0" and negatives are refused.
  return Dbl(Name, M, 0.0, kInf, true);
}

template <class C> F Str(const char* Name, std::string C::*M) {
  // Stored verbatim: no trimming and no check, and an empty text gives an empty string.
  return F{Name,
           "string",
           {},
           [=](P& p, const std::string& v) { p.*M = v; },
           [=](const P& p) { return p.*M; }};
}

template <class C> F WStr(const char* Name, std::wstring C::*M) {
  // The setter decodes UTF-8 through ParseWide, and the getter encodes back through WideText.
  return F{Name,
           "string",
           {},
           [=](P& p, const std::string& v) { p.*M = ParseWide(Name, v); },
           [=](const P& p) { return WideText(p.*M); }};
}

template <class C> F List(const char* Name, std::vector<std::string> C::*M) {
  // Items are separated by '|', and an item cannot contain '|'. Empty text is special-cased to an
  // empty vector, because Split("") would give one empty item. So "a|b" gives {"a","b"}, "" gives
  // {} and "|" gives {"",""}.
  return F{Name,
           "stringlist",
           {},
           [=](P& p, const std::string& v) {
             p.*M = v.empty() ? std::vector<std::string>() : Split(v, '|');
           },
           [=](const P& p) { return Join(p.*M, '|'); }};
}

template <class C> F Color(const char* Name, TRGB C::*M) {
  // Reads either colour form through ParseColor and always prints "#RRGGBB".
  return F{Name,
           "color",
           {},
           [=](P& p, const std::string& v) { p.*M = ParseColor(Name, v); },
           [=](const P& p) { return ColorText(p.*M); }};
}

// The type word is the stringified enumeration type from ENUMF, and the option names are copied
// into the field for editors. The getter uses at(), so a stored value outside the name list throws
// std::out_of_range instead of reading past the list.
template <class C, class E> F Enum(const char* Name, const char* TypeName, E C::*M) {
  // E{} serves only to choose the NamesOf overload for this enumeration.
  const Names& n = NamesOf(E{});
  return F{Name, TypeName, n,
           [=](P& p, const std::string& v) { p.*M = E(ParseEnum(Name, v, NamesOf(E{}))); },
           [=](const P& p) { return NamesOf(E{}).at(size_t(p.*M)); }};
}

// A fixed-size array of numbers written as "a,b,c".
template <class C, class T, size_t N>
F Array(const char* Name, T (C::*M)[N], double Lo = -kInf, double Hi = kInf) {
  // For integer element types, the bounds are clamped to the int32 range. That keeps the later
  // int64_t(Lo) and int64_t(Hi) conversions defined, because the default bounds are infinite, and
  // converting an infinity to an integer is undefined.
  const char* type = std::is_integral_v<T> ? "intlist" : "doublelist";
  if constexpr (std::is_integral_v<T>) {
    Lo = std::max(Lo, -2147483648.0);
    Hi = std::min(Hi, 2147483647.0);
  }
  return Ranged(F{Name,
                  type,
                  {},
                  [=](P& p, const std::string& v) {
                    // The text must hold exactly N comma-separated numbers. Each is range-checked
                    // against the same Lo and Hi, and spaces around a number are allowed because
                    // the parsers trim.
                    const auto parts = Split(v, ',');
                    if (parts.size() != N)
                      BadValue(Name, v, std::to_string(N) + " numbers separated by ','");
                    // All N numbers are parsed into a temporary first, so a bad element throws
                    // before the member is touched and leaves the array as it was.
                    T tmp[N];
                    for (size_t i = 0; i < N; ++i) {
                      if constexpr (std::is_integral_v<T>)
                        tmp[i] = T(ParseInt(Name, parts[i], int64_t(Lo), int64_t(Hi)));
                      else
                        tmp[i] = ParseDouble(Name, parts[i], Lo, Hi);
                    }
                    std::copy(tmp, tmp + N, p.*M);
                  },
                  [=](const P& p) {
                    // Prints "a,b,c" in the same per-element form that the setter parses.
                    std::string out;
                    for (size_t i = 0; i < N; ++i) {
                      if (i) out += ',';
                      if constexpr (std::is_integral_v<T>)
                        out += IntText((p.*M)[i]);
                      else
                        out += DoubleText((p.*M)[i]);
                    }
                    return out;
                  }},
                Lo, Hi);
}

// Accessor pairs: the write goes through the setter so that its couplings apply.
F PropInt(const char* Name, int32_t (P::*Get)() const, void (P::*Set)(int32_t),
          int64_t Lo = INT32_MIN, int64_t Hi = INT32_MAX) {
  // Unlike Int, the write goes through the setter. Whatever else that setter changes in the record
  // happens too. The range is still checked here, before the setter is called.
  return Ranged(F{Name,
                  "int",
                  {},
                  [=](P& p, const std::string& v) { (p.*Set)(int32_t(ParseInt(Name, v, Lo, Hi))); },
                  [=](const P& p) { return IntText((p.*Get)()); }},
                double(Lo), double(Hi));
}

F PropBool(const char* Name, bool (P::*Get)() const, void (P::*Set)(bool)) {
  // Reads through the getter and writes through the setter, with the same true/false/1/0 parsing
  // as Bool.
  return F{Name,
           "bool",
           {},
           [=](P& p, const std::string& v) { (p.*Set)(ParseBool(Name, v)); },
           [=](const P& p) { return BoolText((p.*Get)()); }};
}

F PropDbl(const char* Name, double (P::*Get)() const, void (P::*Set)(double), double Lo = -kInf,
          double Hi = kInf) {
  // Same as PropInt for doubles. The lower bound is never open here, so 0 is accepted when Lo is
  // 0.
  return Ranged(F{Name,
                  "double",
                  {},
                  [=](P& p, const std::string& v) { (p.*Set)(ParseDouble(Name, v, Lo, Hi)); },
                  [=](const P& p) { return DoubleText((p.*Get)()); }},
                Lo, Hi);
}

// A value the record computes; it can be read, not set.
F ReadOnly(const char* Name, const char* Type, std::function<std::string(const P&)> Get) {
  // The setter always throws, so IOParamsSetField refuses the field with a clear message. The
  // ReadOnly flag lets editors know this in advance. The getter still runs when IOParamsFields
  // computes Default.
  F f{Name,
      Type,
      {},
      [=](P&, const std::string&) {
        throw EIEException(std::string("Field ") + Name + " is read-only");
      },
      std::move(Get)};
  f.ReadOnly = true;
  return f;
}

F Delivered(F f) {
  // Only sets the Delivered flag; the field's parsing and printing are unchanged. The table
  // applies it through INFO.
  f.Delivered = true;
  return f;
}

// Stringifies the member name, so a field's text name is always the member's own name. __VA_OPT__
// inserts the comma only when bounds follow. For example, FIELD(Int, JPEG_Quality, 1, 100) expands
// to Int("JPEG_Quality", &P::JPEG_Quality, 1, 100), and FIELD(Bool, GetMetaData) expands to
// Bool("GetMetaData", &P::GetMetaData).
#define FIELD(Maker, Name, ...) Maker(#Name, &P::Name __VA_OPT__(, ) __VA_ARGS__)
// Passes the enumeration's type name as text, which becomes the field's type word.
#define ENUMF(Name, Type) Enum(#Name, #Type, &P::Name)
#define INFO(...) Delivered(__VA_ARGS__)

// The order of entries here is the order IOParamsFields returns, and that order is the one callers
// iterate in. Names must be unique: the name index keeps only the first entry for a duplicate
// name.
std::vector<F> BuildFields() {
  constexpr int64_t kMax = INT32_MAX;
  // clang-format off
  std::vector<F> t{
    // ---- Common ----
    INFO(F{"FileName", "string", {}, [](P& p, const std::string& v) { p.FileName = ParseWide("FileName", v); }, [](const P& p) { return WideText(p.FileName); }}),
    INFO(FIELD(Int, FileType, 0, kMax)),
    INFO(FIELD(Int, BitsPerSample, 1, 32)),
    INFO(FIELD(Int, SamplesPerPixel, 1, 4)),
    INFO(PropInt("Width", &P::Width, &P::SetWidth, 0, kMax)),
    INFO(PropInt("Height", &P::Height, &P::SetHeight, 0, kMax)),
    FIELD(Int, LoadToWidth, 0, kMax),
    FIELD(Int, LoadToHeight, 0, kMax),
    FIELD(Bool, AutoScaleImport),
    INFO(PropInt("DpiX", &P::DpiX, &P::SetDpiX, 0, kMax)),
    INFO(PropInt("DpiY", &P::DpiY, &P::SetDpiY, 0, kMax)),
    PropInt("Dpi", &P::DpiX, &P::SetDpi, 0, kMax),
    PropInt("ImageIndex", &P::ImageIndex, &P::SetImageIndex, 0, kMax),
    INFO(PropInt("ImageCount", &P::ImageCount, &P::SetImageCount, 0, kMax)),
    PropBool("GetThumbnail", &P::GetThumbnail, &P::SetGetThumbnail),
    FIELD(Bool, GetMetaData),
    FIELD(Bool, IsResource),
    PropBool("EnableAdjustOrientation", &P::EnableAdjustOrientation, &P::SetEnableAdjustOrientation),
    INFO(FIELD(Int, OriginalWidth, 0, kMax)),
    INFO(FIELD(Int, OriginalHeight, 0, kMax)),
    FIELD(Bool, NativePixelFormat),
    FIELD(Bool, TIFF_EnableAdjustOrientation),
    FIELD(Bool, JPEG_EnableAdjustOrientation),
    INFO(ReadOnly("ColorMapCount", "int", [](const P& p) { return IntText(p.ColorMapCount()); })),

    // ---- RAW ----
    FIELD(Bool, RAW_HalfSize),
    Cap(FIELD(Pos, RAW_Gamma), "Gamma"),
    FIELD(Dbl, RAW_GammaToeSlope, 0.0),
    Cap(FIELD(Pos, RAW_Bright), "Bright"),
    FIELD(Bool, RAW_AutoBright),
    ENUMF(RAW_Highlight, TIERAWHighlight),
    Cap(FIELD(Pos, RAW_RedScale), "RedScale"),
    Cap(FIELD(Pos, RAW_BlueScale), "Blue Scale"),
    Cap(FIELD(Bool, RAW_QuickInterpolate), "Quick Interpolate"),
    ENUMF(RAW_Interpolation, TIERAWInterpolation),
    Cap(FIELD(Bool, RAW_UseAutoWB), "Use Auto WB"),
    Cap(FIELD(Bool, RAW_UseCameraWB), "Use Camera WB"),
    Cap(FIELD(Bool, RAW_FourColorRGB), "Four Color RGB"),
    ENUMF(RAW_OutputColorSpace, TIERAWOutputColorSpace),
    Ranged(F{"RAW_UserWhiteBalance", "doublelist", {},
      [](P& p, const std::string& v) {
        // Exactly four numbers are required, each at least 0 with no upper bound, matching the
        // 0..inf recorded by Ranged.
        const auto parts = Split(v, ',');
        if (parts.size() != 4) BadValue("RAW_UserWhiteBalance", v, "4 numbers separated by ','");
        double w[4];
        for (int i = 0; i < 4; ++i) w[i] = ParseDouble("RAW_UserWhiteBalance", parts[size_t(i)], 0.0);
        // All four values are parsed before the first setter call, so one bad number leaves the
        // whole white balance unchanged.
        for (int i = 0; i < 4; ++i) p.SetRAW_UserWhiteBalance(i, w[i]);
      },
      [](const P& p) {
        std::string out;
        // Prints the four values from the getter as "a,b,c,d".
        for (int i = 0; i < 4; ++i) out += (i ? "," : "") + DoubleText(p.GetRAW_UserWhiteBalance(i));
        return out;
      }}, 0.0, kInf),
    FIELD(Bool, RAW_GetEmbeddedJpeg),
    FIELD(Int, RAW_EmbeddedJpegMinWidth, 0, kMax),
    FIELD(Int, RAW_EmbeddedJpegMinHeight, 0, kMax),
    ENUMF(RAW_EmbeddedJpegLoading, TIERAWEmbeddedJpegLoading),
    PropBool("RAW_GetExifThumbnail", &P::RAW_GetExifThumbnail, &P::SetRAW_GetExifThumbnail),
    Cap(FIELD(Bool, RAW_AutoAdjustColors), "Auto Adjust Colors"),
    FIELD(Bool, RAW_FallbackToEmbeddedJpeg),
    FIELD(Str, RAW_ExtraParams),
    INFO(FIELD(Str, RAW_Camera)),
    INFO(FIELD(Str, RAW_Engine)),
    INFO(FIELD(Str, RAW_FallbackReason)),

    // ---- JPEG ----
    ENUMF(JPEG_ColorSpace, TIOJPEGColorspace),
    Cap(FIELD(Int, JPEG_Quality, 1, 100), "Quality"),
    Cap(ENUMF(JPEG_DCTMethod, TIOJPEGDctMethod), "DCT method",
        {"Integer (accurate)", "Integer (fast)", "Floating point"}),
    Cap(ENUMF(JPEG_CromaSubsampling, TIOJPEGCromaSubsampling), "Chroma subsampling",
        {"4:2:2", "4:2:0", "4:4:4 (none)"}),
    Cap(FIELD(Bool, JPEG_OptimalHuffman), "Optimised Huffman tables"),
    Cap(FIELD(Int, JPEG_Smooth, 0, 100), "Smoothing"),
    Cap(FIELD(Bool, JPEG_Progressive), "Progressive"),
    ENUMF(JPEG_Scale, TIOJPEGScale),
    INFO(FIELD(Int, JPEG_Scale_Used, 1, 8)),
    INFO(FIELD(Int, JPEG_WarningTot, 0, kMax)),
    INFO(FIELD(Int, JPEG_WarningCode)),
    PropBool("JPEG_GetExifThumbnail", &P::JPEG_GetExifThumbnail, &P::SetJPEG_GetExifThumbnail),

    // ---- PNG ----
    Cap(FIELD(Bool, PNG_Interlaced), "Interlaced"),
    Cap(FIELD(Color, PNG_Background), "Background"),
    Cap(ENUMF(PNG_Filter, TIOPNGFilter), "Filter",
        {"None", "Sub", "Paeth", "Up", "Average", "All"}),
    Cap(FIELD(Int, PNG_Compression, 0, 9), "Compression"),
    FIELD(List, PNG_TextKeys),
    FIELD(List, PNG_TextValues),

    // ---- JPEG 2000 ----
    Cap(ENUMF(J2000_ColorSpace, TIOJ2000ColorSpace), "Colour space",
        {"Grey levels", "RGB", "YCbCr"}),
    // 1 writes without a rate limit; above 1 the layer rate would turn negative
    Steps(Cap(FIELD(Dbl, J2000_Rate, 0.0, 1.0, true), "Rate"), 0.05, 2),
    Cap(ENUMF(J2000_ScalableBy, TIOJ2000ScalableBy), "Scalable by", {"Rate", "Resolution"}),
    FIELD(Int, J2000_SubSamplingH, 1, 2),
    FIELD(Int, J2000_SubSamplingV, 1, 2),
    FIELD(Dbl, J2000_Quality, 0.0, 100.0),
    FIELD(Int, J2000_Reduce, 0, 32),

    // ---- TIFF ----
    Cap(ENUMF(TIFF_Compression, TIOTIFFCompression), "Compression",
        {"Uncompressed", "CCITT 1D", "Fax group 3 1D", "Fax group 3 2D", "Fax group 4", "LZW",
         "Old JPEG", "JPEG", "PackBits", "ZIP", "Deflate"}),
    Cap(ENUMF(TIFF_PhotometInterpret, TIOTIFFPhotometInterpret), "Photometric",
        {"White is zero", "Black is zero", "RGB", "RGB palette", "Transparency mask", "CMYK",
         "YCbCr", "CIE L*a*b*"}),
    FIELD(Int, TIFF_NewSubfileType, 0, kMax),
    FIELD(Int, TIFF_XPos, 0, kMax),
    FIELD(Int, TIFF_YPos, 0, kMax),
    Cap(FIELD(Str, TIFF_DocumentName), "Document name"),
    Cap(FIELD(Str, TIFF_ImageDescription), "Description"),
    Cap(FIELD(Str, TIFF_PageName), "Page name"),
    Cap(FIELD(Int, TIFF_PageNumber, -1, 65535), "Page number"),
    Cap(FIELD(Int, TIFF_PageCount, -1, 65535), "Page count"),
    FIELD(Int, TIFF_JPEGQuality, 1, 100),
    ENUMF(TIFF_JPEGColorSpace, TIOJPEGColorspace),
    FIELD(Int, TIFF_FillOrder, 1, 2),
    FIELD(Int, TIFF_ZIPCompression, 0, 2),
    FIELD(Int, TIFF_StripCount, 0, kMax),
    FIELD(Int, TIFF_SubIndex, 0, kMax),
    FIELD(Int, TIFF_PlanarConf, 1, 2),
    FIELD(Bool, TIFF_GetTile),
    FIELD(Bool, TIFF_BigTIFF),
    FIELD(Int, TIFF_ByteOrder, 0, 1),
    FIELD(Int, TIFF_ImageIndex, 0, kMax),
    INFO(FIELD(Int, TIFF_ImageCount, 0, kMax)),
    PropInt("TIFF_Orientation", &P::TIFF_Orientation, &P::SetTIFF_Orientation, 1, 8),

    // ---- GIF ----
    F{"GIF_Version", "string", {},
      [](P& p, const std::string& v) {
        // Compared exactly, without trimming or case folding, so " GIF89a" and "gif89a" are
        // refused.
        if (v != "GIF87a" && v != "GIF89a") BadValue("GIF_Version", v, "GIF87a or GIF89a");
        p.GIF_Version = v;
      },
      [](const P& p) { return p.GIF_Version; }},
    FIELD(Int, GIF_XPos, 0, 65535),
    FIELD(Int, GIF_YPos, 0, 65535),
    FIELD(Int, GIF_DelayTime, 0, 65535),
    Cap(FIELD(Bool, GIF_FlagTranspColor), "Transparent colour"),
    Cap(FIELD(Color, GIF_TranspColor), "Transparent"),
    Cap(FIELD(Bool, GIF_Interlaced), "Interlaced"),
    Cap(FIELD(Color, GIF_Background), "Background"),
    ENUMF(GIF_Action, TIEGIFAction),
    FIELD(List, GIF_Comments),
    FIELD(Int, GIF_ImageIndex, 0, kMax),
    INFO(FIELD(Int, GIF_ImageCount, 0, kMax)),

    // ---- PCX ----
    FIELD(Int, PCX_Version, 0, 255),
    Cap(ENUMF(PCX_Compression, TIOPCXCompression), "Compression", {"Uncompressed", "RLE"}),

    // ---- BMP ----
    Cap(ENUMF(BMP_Version, TIOBMPVersion), "Version",
        {"Windows 2", "Windows 3", "OS/2 1", "OS/2 2", "Windows 3 (V3)", "V4", "V5"}),
    Cap(ENUMF(BMP_Compression, TIOBMPCompression), "Compression", {"Uncompressed", "RLE"}),
    FIELD(Bool, BMP_HandleTransparency),

    // ---- TGA ----
    FIELD(Int, TGA_XPos, 0, 65535),
    FIELD(Int, TGA_YPos, 0, 65535),
    Cap(FIELD(Bool, TGA_Compressed), "Compressed"),
    Cap(FIELD(Str, TGA_Descriptor), "Descriptor"),
    FIELD(Str, TGA_Author),
    Cap(FIELD(Str, TGA_ImageName), "Name"),
    FIELD(Dbl, TGA_Date, 0.0, 2958465.0),  // up to 9999-12-31
    Cap(FIELD(Color, TGA_Background), "Background"),
    FIELD(Pos, TGA_AspectRatio),
    FIELD(Dbl, TGA_Gamma, 0.0),
    Cap(FIELD(Bool, TGA_GrayLevel), "Grey levels"),

    // ---- PXM ----
    FIELD(List, PXM_Comments),

    // ---- EXIF ----
    INFO(FIELD(Bool, EXIF_HasEXIFData)),
    INFO(PropInt("EXIF_Orientation", &P::EXIF_Orientation, &P::SetEXIF_Orientation, 0, 8)),
    INFO(FIELD(Str, EXIF_Make)), INFO(FIELD(Str, EXIF_Model)), INFO(FIELD(Str, EXIF_Software)),
    INFO(FIELD(Str, EXIF_Artist)), INFO(FIELD(Str, EXIF_ImageDescription)),
    INFO(FIELD(Str, EXIF_DateTime)), INFO(FIELD(Str, EXIF_DateTimeOriginal)),
    INFO(FIELD(Str, EXIF_DateTimeDigitized)),
    INFO(PropDbl("EXIF_XResolution", &P::EXIF_XResolution, &P::SetEXIF_XResolution, 0.0)),
    INFO(PropDbl("EXIF_YResolution", &P::EXIF_YResolution, &P::SetEXIF_YResolution, 0.0)),
    INFO(FIELD(Int, EXIF_ResolutionUnit, 0, 3)),
    INFO(FIELD(Dbl, EXIF_ExposureTime)), INFO(FIELD(Dbl, EXIF_FNumber)),
    INFO(FIELD(Dbl, EXIF_ShutterSpeedValue)), INFO(FIELD(Dbl, EXIF_ApertureValue)),
    INFO(FIELD(Dbl, EXIF_SubjectDistance)), INFO(FIELD(Dbl, EXIF_FocalLength)),
    INFO(FIELD(Dbl, EXIF_BrightnessValue)), INFO(FIELD(Dbl, EXIF_ExposureBiasValue)),
    INFO(FIELD(Dbl, EXIF_MaxApertureValue)),
    INFO(FIELD(Int, EXIF_ExposureProgram, -1, 65535)), INFO(FIELD(Int, EXIF_MeteringMode, -1, 65535)),
    INFO(FIELD(Int, EXIF_LightSource, -1, 65535)), INFO(FIELD(Int, EXIF_Flash, -1, 65535)),
    INFO(FIELD(Int, EXIF_ExposureMode, -1, 65535)), INFO(FIELD(Int, EXIF_WhiteBalance, -1, 65535)),
    INFO(FIELD(Int, EXIF_FocalLengthIn35mmFilm, -1, 65535)), INFO(FIELD(Int, EXIF_ColorSpace, -1, 65535)),
    INFO(FIELD(Array, EXIF_ISOSpeedRatings, 0.0, 65535.0)),
    INFO(FIELD(Int, EXIF_ExifImageWidth, 0, kMax)), INFO(FIELD(Int, EXIF_ExifImageHeight, 0, kMax)),
    INFO(FIELD(Str, EXIF_LensMake)), INFO(FIELD(Str, EXIF_LensModel)),
    INFO(FIELD(Str, EXIF_LensSerialNumber)), INFO(FIELD(Str, EXIF_BodySerialNumber)),
    INFO(FIELD(Str, EXIF_CameraOwnerName)),
    INFO(FIELD(Dbl, EXIF_GPSLatitudeDegrees, 0.0)), INFO(FIELD(Dbl, EXIF_GPSLatitudeMinutes, 0.0)),
    INFO(FIELD(Dbl, EXIF_GPSLatitudeSeconds, 0.0)), INFO(FIELD(Dbl, EXIF_GPSLongitudeDegrees, 0.0)),
    INFO(FIELD(Dbl, EXIF_GPSLongitudeMinutes, 0.0)), INFO(FIELD(Dbl, EXIF_GPSLongitudeSeconds, 0.0)),
    INFO(FIELD(Dbl, EXIF_GPSAltitude, 0.0)), INFO(FIELD(Dbl, EXIF_GPSTimeStampHour, 0.0)),
    INFO(FIELD(Dbl, EXIF_GPSTimeStampMinute, 0.0)), INFO(FIELD(Dbl, EXIF_GPSTimeStampSecond, 0.0)),
    INFO(FIELD(Str, EXIF_GPSLatitudeRef)), INFO(FIELD(Str, EXIF_GPSLongitudeRef)),
    INFO(FIELD(Str, EXIF_GPSAltitudeRef)), INFO(FIELD(Str, EXIF_GPSVersionID)),
    INFO(ReadOnly("EXIF_GPSLatitude", "double", [](const P& p) { return DoubleText(p.EXIF_GPSLatitude()); })),
    INFO(ReadOnly("EXIF_GPSLongitude", "double", [](const P& p) { return DoubleText(p.EXIF_GPSLongitude()); })),
    INFO(FIELD(Int, EXIF_XPRating, -1, 65535)),
    INFO(FIELD(WStr, EXIF_XPTitle)), INFO(FIELD(WStr, EXIF_XPComment)), INFO(FIELD(WStr, EXIF_XPAuthor)),
    INFO(FIELD(WStr, EXIF_XPKeywords)), INFO(FIELD(WStr, EXIF_XPSubject)),
    INFO(FIELD(Array, EXIF_WhitePoint)), INFO(FIELD(Array, EXIF_PrimaryChromaticities)),
    INFO(FIELD(Array, EXIF_YCbCrCoefficients)), INFO(FIELD(Array, EXIF_ReferenceBlackWhite)),
    INFO(FIELD(Int, EXIF_YCbCrPositioning, 0, 2)),
    INFO(FIELD(Str, EXIF_Copyright)),
    INFO(FIELD(Str, EXIF_ExifVersion)), INFO(FIELD(Str, EXIF_FlashPixVersion)),
    INFO(FIELD(Str, EXIF_SubsecTime)), INFO(FIELD(Str, EXIF_SubsecTimeOriginal)),
    INFO(FIELD(Str, EXIF_SubsecTimeDigitized)),
    INFO(FIELD(Str, EXIF_RelatedSoundFile)), INFO(FIELD(Str, EXIF_ImageUniqueID)),
    INFO(FIELD(Dbl, EXIF_CompressedBitsPerPixel)),
    INFO(FIELD(Dbl, EXIF_FocalPlaneXResolution)), INFO(FIELD(Dbl, EXIF_FocalPlaneYResolution)),
    INFO(FIELD(Dbl, EXIF_ExposureIndex)),
    INFO(FIELD(Int, EXIF_FocalPlaneResolutionUnit, -1, 65535)), INFO(FIELD(Int, EXIF_SensingMethod, -1, 65535)),
    INFO(FIELD(Int, EXIF_FileSource, -1, 255)), INFO(FIELD(Int, EXIF_SceneType, -1, 255)),
    INFO(FIELD(Int, EXIF_SceneCaptureType, -1, 65535)), INFO(FIELD(Int, EXIF_GainControl, -1, 65535)),
    INFO(FIELD(Int, EXIF_Contrast, -1, 65535)), INFO(FIELD(Int, EXIF_Saturation, -1, 65535)),
    INFO(FIELD(Int, EXIF_Sharpness, -1, 65535)), INFO(FIELD(Int, EXIF_SubjectDistanceRange, -1, 65535)),
    INFO(FIELD(Dbl, EXIF_DigitalZoomRatio)), INFO(FIELD(Dbl, EXIF_Gamma)),
    INFO(FIELD(Array, EXIF_SubjectArea, -1.0, 65535.0)),
    INFO(FIELD(Int, EXIF_SubjectLocationX, -1, 65535)), INFO(FIELD(Int, EXIF_SubjectLocationY, -1, 65535)),
    INFO(FIELD(WStr, EXIF_UserComment)),
    INFO(F{"EXIF_UserCommentCode", "string", {},
      [](P& p, const std::string& v) {
        // Size counts bytes, so the code must be empty or exactly eight bytes long, and it is
        // stored without trimming.
        if (!v.empty() && v.size() != 8) BadValue("EXIF_UserCommentCode", v, "8 characters or empty");
        p.EXIF_UserCommentCode = v;
      },
      [](const P& p) { return p.EXIF_UserCommentCode; }}),
    INFO(FIELD(Str, EXIF_InteropIndex)), INFO(FIELD(Str, EXIF_InteropVersion)),
    INFO(FIELD(Str, EXIF_GPSSatellites)), INFO(FIELD(Str, EXIF_GPSStatus)),
    INFO(FIELD(Str, EXIF_GPSMeasureMode)), INFO(FIELD(Str, EXIF_GPSMapDatum)),
    INFO(FIELD(Str, EXIF_GPSDateStamp)), INFO(FIELD(Dbl, EXIF_GPSDOP, 0.0)),
    INFO(FIELD(Str, EXIF_GPSSpeedRef)), INFO(FIELD(Dbl, EXIF_GPSSpeed, 0.0)),
    INFO(FIELD(Str, EXIF_GPSTrackRef)), INFO(FIELD(Dbl, EXIF_GPSTrack, 0.0)),
    INFO(FIELD(Str, EXIF_GPSImgDirectionRef)), INFO(FIELD(Dbl, EXIF_GPSImgDirection, 0.0)),
    INFO(FIELD(Str, EXIF_GPSDestLatitudeRef)), INFO(FIELD(Str, EXIF_GPSDestLongitudeRef)),
    INFO(FIELD(Dbl, EXIF_GPSDestLatitudeDegrees, 0.0)), INFO(FIELD(Dbl, EXIF_GPSDestLatitudeMinutes, 0.0)),
    INFO(FIELD(Dbl, EXIF_GPSDestLatitudeSeconds, 0.0)), INFO(FIELD(Dbl, EXIF_GPSDestLongitudeDegrees, 0.0)),
    INFO(FIELD(Dbl, EXIF_GPSDestLongitudeMinutes, 0.0)), INFO(FIELD(Dbl, EXIF_GPSDestLongitudeSeconds, 0.0)),
    INFO(FIELD(Str, EXIF_GPSDestBearingRef)), INFO(FIELD(Dbl, EXIF_GPSDestBearing, 0.0)),
    INFO(FIELD(Str, EXIF_GPSDestDistanceRef)), INFO(FIELD(Dbl, EXIF_GPSDestDistance, 0.0)),
  };
  // clang-format on
  return t;
}

#undef FIELD
#undef ENUMF
#undef INFO

} // namespace

// Builds the table once, on the first call, through a function-local static. C++ guarantees this
// initialisation runs once even with concurrent first calls. The vector is never changed
// afterwards, so the returned reference and pointers to its elements stay valid for the rest of
// the program, and IOParamsFindField relies on that.
const std::vector<TIOParamsField>& IOParamsFields() {
  static const std::vector<TIOParamsField> fields = [] {
    std::vector<TIOParamsField> t = BuildFields();
    const TIOParams defaults;
    // Default is each field's getter applied to a default-constructed record, so it is in the same
    // text form that field's setter accepts. Read-only fields get a Default as well.
    for (auto& f : t) f.Default = f.Get(defaults);
    return t;
  }();
  return fields;
}

std::string TIOParamsField::RangeText() const {
  // The global qualifier reaches the free RangeText; without it, the unqualified name would
  // resolve to this member.
  return ::RangeText(Min, Max, MinOpen);
}

// Exact, case-sensitive lookup by name, returning nullptr for an unknown name. The index is built
// on the first call from the static table and holds pointers into it. For a duplicate name,
// emplace keeps the first entry.
const TIOParamsField* IOParamsFindField(const std::string& Name) {
  static const std::unordered_map<std::string, const TIOParamsField*> index = [] {
    std::unordered_map<std::string, const TIOParamsField*> m;
    for (const auto& f : IOParamsFields()) m.emplace(f.Name, &f);
    return m;
  }();
  const auto it = index.find(Name);
  return it == index.end() ? nullptr : it->second;
}

namespace {
const TIOParamsField& FieldOrThrow(const std::string& Name) {
  // Only when the exact lookup fails is the table scanned case-insensitively for a hint. For
  // example, "jpeg_quality" gets "did you mean JPEG_Quality?", and the scan stops at the first
  // match.
  if (const TIOParamsField* f = IOParamsFindField(Name)) return *f;
  std::string msg = "Unknown parameter field \"" + Name + "\"";
  for (const auto& f : IOParamsFields())
    if (Lower(f.Name) == Lower(Name)) {
      msg += " (did you mean " + f.Name + "?)";
      break;
    }
  throw EIEException(msg);
}
} // namespace

void IOParamsSetField(TIOParams& Params, const std::string& Name, const std::string& Value) {
  // Unknown names, bad text and read-only fields all throw EIEException. Every setter in the table
  // parses the whole value before it writes, so a refused value leaves the record as it was.
  FieldOrThrow(Name).Set(Params, Value);
}

std::string IOParamsGetField(const TIOParams& Params, const std::string& Name) {
  // Returns the same text form that IOParamsSetField accepts for that field, and an unknown name
  // throws instead of returning an empty string.
  return FieldOrThrow(Name).Get(Params);
}
