// tarnwick-convert: loads any file the input/output component reads (camera RAW by content,
// JPEG, PNG, TIFF, ...) with the settings panel's RAW options, optionally runs Image-menu
// operations, and saves by the output's extension (TKConvertFile). With --output-dir it converts
// many files and folders in parallel (batchmain.cpp).
#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <locale>
#include <sstream>
#include <string>
#include <vector>

#include "cli/batchmain.h"
#include "cli/tkconvertfile.h"
#include "component/imageio.h"
#include "engine/ieengine.h"
#include "imageio/iefformat.h"
#include "imageio/ioparams.h"
#include "proc/procops.h"
#include "raw/ierawread.h"
#include "tkversion.h"

namespace {

// Help text that PrintUsage prints first; the operation list and the writable output formats are
// generated between this and kUsageEnd, so an option added to Parse needs its line here by hand.
const char* kUsage =
    "Usage: tarnwick-convert [options] INPUT OUTPUT\n"
    "       tarnwick-convert [options] --output-dir DIR [--format EXT] INPUT...\n"
    "       tarnwick-convert --info FILE\n"
    "\n"
    "Loads INPUT (camera RAW files are recognised by content; JPEG, PNG, TIFF and the other\n"
    "readable formats too) and saves it as OUTPUT in the format of its extension.\n"
    "\n"
    "RAW options (they start as the settings panel does: camera white balance, quick\n"
    "interpolation, gamma 2.22, images turned upright):\n"
    "  --camera-wb             camera white balance (default on)\n"
    "  --no-camera-wb          no camera white balance\n"
    "  --auto-wb               automatic white balance\n"
    "  --auto-colors           match colours to the camera's embedded preview\n"
    "  --four-color            four-colour RGB interpolation\n"
    "  --quick / --no-quick    quick interpolation (default on)\n"
    "  --red-scale X           red scale (default 1)\n"
    "  --blue-scale X          blue scale (default 1)\n"
    "  --gamma X               gamma (default 2.22)\n"
    "  --bright X              brightness (default 1)\n"
    "  --half-size             decode at half size\n"
    "  --16bit                 16 bits per channel output\n"
    "  --orientation           turn the image upright by its orientation (default on)\n"
    "  --no-orientation        keep the sensor's orientation and the file's orientation tag\n"
    "Other options:\n"
    "  --set FIELD=VALUE       set a field of the parameter record by name (repeatable), e.g.\n"
    "                          --set JPEG_Quality=95 --set TIFF_Compression=ioTIFF_LZW\n"
    "  --engine FMT=ENGINE     FMT raw|jpeg|png|jpeg2000, ENGINE auto|native|dll|wic|legacy\n"
    "  --op NAME[:ARG,...]     run an Image-menu operation after loading (repeatable)\n"
    "  --help-fields           list the fields --set takes, with type, values and default\n"
    "  --info FILE             print the file's parameters as FIELD=VALUE lines\n"
    "  --verbose               also show the RAW decoder's own messages on stderr\n"
    "  --help, --version\n"
    "Batch conversion (each INPUT a file or a folder of camera RAW files):\n"
    "  --output-dir DIR        write the outputs under DIR (the base name with the new extension)\n"
    "  --format EXT            output format by extension (default jpg)\n"
    "  -r, --recursive         descend into sub-folders and rebuild the tree under DIR\n"
    "  --overwrite             replace existing outputs (by default they are skipped)\n"
    "  -j, --jobs N            files converted at once (default: the number of processors)\n"
    "  --memory MB             memory for the images in flight (default: 3/4 of the available)\n"
    "  --shard K/N             only the K-th of N interleaved shares of the sorted file list\n"
    "  --report FILE           one JSON object per input file (JSON lines)\n"
    "  --quiet                 print only failures, warnings and the summary\n"
    "A camera file whose data cannot be decoded is written from its embedded preview, with a\n"
    "warning on stderr; --info names who delivered the image (RAW_Engine=libraw, legacy or\n"
    "preview).\n";
// These codes match the rest of the file: Fail with 2 for every usage error, 1 for a failed
// conversion, and TKBatchMain's own 0, 1 or 130 in batch mode.
const char* kUsageEnd = "Exit status: 0 done, 1 a file failed, 2 usage error, 130 interrupted.\n";

// The usage text with the output formats of the format table, by their extensions.
void PrintUsage() {
  std::fputs(kUsage, stdout);
  std::fputs("Operations for --op NAME[:ARG,...] (arguments left out take the default shown):\n",
             stdout);
  std::fputs(TKOperationsUsage().c_str(), stdout);
  std::fputs("Output formats (the extension of OUTPUT, or --format):\n", stdout);
  // Extensions is a ';'-separated list: "JPG;JPEG" prints as "jpg jpeg". Lowering goes through
  // unsigned char so that bytes above 127 are not passed to tolower as negative values.
  for (const TIEFileFormatInfo* f : IEWritableFileFormats()) {
    std::string exts;
    for (char c : f->Extensions)
      exts += c == ';' ? ' ' : char(std::tolower(static_cast<unsigned char>(c)));
    // The padding keeps the format names in the same column as the option descriptions above.
    std::printf("  %-23s %s\n", exts.c_str(), f->FullName.c_str());
  }
  std::fputs(kUsageEnd, stdout);
}

// What a field accepts, as the field list shows it: "int, 1 to 100", "one of A, B or C", ...
std::string AcceptedText(const TIOParamsField& f) {
  // Enumerated fields are described by their names: {A, B, C} gives "one of A, B or C", two names
  // give "A or B", and one gives "one of A".
  if (!f.EnumNames.empty()) {
    std::string out = "one of ";
    for (size_t i = 0; i < f.EnumNames.size(); ++i)
      out += (i == 0 ? "" : i + 1 == f.EnumNames.size() ? " or " : ", ") + f.EnumNames[i];
    return out + " (or its ordinal)";
  }
  if (f.Type == "bool") return "true or false";
  if (f.Type == "color") return "colour, R,G,B or #RRGGBB";
  if (f.Type == "stringlist") return "texts separated by '|'";
  if (f.Type == "string") return "text";
  if (f.IsNumberList()) {
    // The count comes from the commas in the default value: a default of "1,2,3" gives "3
    // numbers". An empty default still counts as 1.
    const size_t n = size_t(std::count(f.Default.begin(), f.Default.end(), ',')) + 1;
    return std::to_string(n) + " numbers separated by ',', each " + f.RangeText();
  }
  return f.Type + ", " + f.RangeText();
}

// Every field --set takes: the options first, then what readers fill in (writers store some of
// it, the EXIF fields for example).
void PrintFields() {
  std::string out = "Fields for --set FIELD=VALUE (numbers take a decimal point):\n";
  // Two passes over the same table, so option fields come before reader-filled ones; read-only
  // fields are left out of both.
  for (bool delivered : {false, true}) {
    if (delivered) out += "Fields the readers fill in (--set writes them into the saved file):\n";
    for (const TIOParamsField& f : IOParamsFields()) {
      if (f.Delivered != delivered || f.ReadOnly) continue;
      out += "  " + f.Name + ": " + AcceptedText(f) + "; default " +
             (f.Default.empty() ? "empty" : f.Default);
      if (!f.Caption.empty()) out += " (" + f.Caption + ")";
      out += "\n";
    }
  }
  std::fputs(out.c_str(), stdout);
}

// Parse's result, for main's three modes: Info alone, Input with Output, or Batch with Inputs.
// Sets keeps command-line order; each pair has already been applied to the record by Parse and is
// handed on again through SettingsOf.
struct TOptions {
  std::vector<std::pair<std::string, std::string>> Sets; // in order
  std::vector<std::string> Ops;
  std::string Info, Input, Output;
  TKBatchCommand Batch;
  std::vector<std::string> Inputs; // batch mode
  bool Verbose = false;
};

// std::exit does not unwind the stack, so local objects are not destroyed. Code 2 marks usage
// errors; the default 1 marks a failed load or conversion.
[[noreturn]] void Fail(const std::string& msg, int code = 1) {
  std::fprintf(stderr, "tarnwick-convert: %s\n", msg.c_str());
  std::exit(code);
}

// No return follows the last Fail, since Fail never returns.
TIEImagingEngine EngineByName(const std::string& s) {
  if (s == "auto") return ieenAuto;
  if (s == "native") return ieenNative;
  if (s == "dll") return ieenDLL;
  if (s == "wic") return ieenWIC;
  if (s == "legacy") return ieenLegacy;
  Fail("unknown engine \"" + s + "\" (auto, native, dll, wic or legacy)", 2);
}

// "raw" goes to its own setter. For the other formats, the current JPEG, PNG and JPEG 2000 engines
// are read, one is replaced, and all are passed back, so earlier --engine choices for the other
// formats stay in force.
void SetEngine(const std::string& setting) {
  auto eq = setting.find('=');
  if (eq == std::string::npos) Fail("--engine needs FORMAT=ENGINE", 2);
  std::string fmt = setting.substr(0, eq);
  TIEImagingEngine e = EngineByName(setting.substr(eq + 1));
  TIEGlobalSettings& g = IEGlobalSettings();
  if (fmt == "raw") {
    SetRawEngine(e);
    return;
  }
  TIEImagingEngine jpeg = g.JPEGEngine, png = g.PNGEngine, j2k = g.JPEG2000Engine;
  if (fmt == "jpeg")
    jpeg = e;
  else if (fmt == "png")
    png = e;
  else if (fmt == "jpeg2000")
    j2k = e;
  else
    Fail("unknown engine format \"" + fmt + "\" (raw, jpeg, png or jpeg2000)", 2);
  SetImagingEngines(g.CameraRawEngine, jpeg, png, j2k);
}

bool StartsWith(const std::string& s, const char* pre) {
  // rfind from position 0 can only match at the start, so this is a prefix test.
  return s.rfind(pre, 0) == 0;
}

// Prints the delivered information of a record.
void PrintInfo(TImageIO& io) {
  // Output order: a fixed list of basic fields (a name missing from the table is skipped), then
  // the fallback reason when set, then EXIF fields, then the embedded bitmap size. Everything is
  // written in one call.
  TIOParams& p = io.Params();
  TIOParams defaults;
  std::string out;
  auto line = [&](const std::string& k, const std::string& v) { out += k + "=" + v + "\n"; };
  for (const char* name :
       {"FileType", "Width", "Height", "OriginalWidth", "OriginalHeight", "BitsPerSample",
        "SamplesPerPixel", "ImageCount", "DpiX", "DpiY", "RAW_Camera", "RAW_Engine"}) {
    if (const TIOParamsField* f = IOParamsFindField(name)) line(name, f->Get(p));
  }
  if (!p.RAW_FallbackReason.empty()) line("RAW_FallbackReason", p.RAW_FallbackReason);
  for (const TIOParamsField& f : IOParamsFields()) {
    if (!StartsWith(f.Name, "EXIF_")) continue;
    std::string v = f.Get(p);
    // Only EXIF fields that differ from a default-constructed record are printed, so a field whose
    // value equals its default is left out.
    if (v != f.Get(defaults)) line(f.Name, v);
  }
  if (p.EXIF_Bitmap && !p.EXIF_Bitmap->IsEmpty()) {
    line("EXIF_Bitmap.Width", std::to_string(p.EXIF_Bitmap->Width()));
    line("EXIF_Bitmap.Height", std::to_string(p.EXIF_Bitmap->Height()));
  }
  std::fputs(out.c_str(), stdout);
}

// The settings panel's starting state: camera white balance, quick interpolation, gamma 2.22, and
// images turned upright (RAW, JPEG and TIFF alike).
void PanelDefaults(TIOParams& p) {
  // Parse calls this before reading any argument, so every RAW option on the command line
  // overrides these values.
  p.RAW_UseCameraWB = true;
  p.RAW_UseAutoWB = false;
  p.RAW_AutoAdjustColors = false;
  p.RAW_QuickInterpolate = true;
  p.RAW_Gamma = 2.22;
  p.SetEnableAdjustOrientation(true);
}

// The three white-balance choices exclude each other, as the panel's check boxes do.
void SelectWhiteBalance(TIOParams& p, bool TIOParams::*Choice) {
  // All three flags are cleared before one is set, so "--auto-wb --camera-wb" ends with camera
  // white balance only. --no-camera-wb clears just its own flag and selects nothing else.
  p.RAW_UseCameraWB = p.RAW_UseAutoWB = p.RAW_AutoAdjustColors = false;
  p.*Choice = true;
}

// Arguments are handled left to right, so a later option overrides an earlier one on the same
// field. Positional arguments are gathered and checked at the end by mode: --info first, then
// batch, then a single INPUT OUTPUT.
TOptions Parse(int argc, char** argv, TIOParams& p) {
  TOptions o;
  PanelDefaults(p);
  std::vector<std::string> pos;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    // Moves i past the value so the loop does not read it again as an argument. When the option is
    // the last argument, the run ends with usage code 2.
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) Fail(a + " needs a value", 2);
      return argv[++i];
    };
    // numbers take a decimal point whatever the locale: the field table parses them
    auto number = [&](const char* field) { IOParamsSetField(p, field, value()); };
    // These exit at once with 0, even if arguments later on the line would have been errors.
    if (a == "--help" || a == "-h") {
      PrintUsage();
      std::exit(0);
    } else if (a == "--help-fields") {
      PrintFields();
      std::exit(0);
    } else if (a == "--version") {
      std::printf("tarnwick-convert %s\n", TK_VERSION_STRING);
      std::exit(0);
    } else if (a == "--camera-wb")
      SelectWhiteBalance(p, &TIOParams::RAW_UseCameraWB);
    else if (a == "--no-camera-wb")
      p.RAW_UseCameraWB = false;
    else if (a == "--auto-wb")
      SelectWhiteBalance(p, &TIOParams::RAW_UseAutoWB);
    else if (a == "--auto-colors")
      SelectWhiteBalance(p, &TIOParams::RAW_AutoAdjustColors);
    else if (a == "--four-color")
      p.RAW_FourColorRGB = true;
    else if (a == "--quick")
      p.RAW_QuickInterpolate = true;
    else if (a == "--no-quick")
      p.RAW_QuickInterpolate = false;
    else if (a == "--red-scale")
      number("RAW_RedScale");
    else if (a == "--blue-scale")
      number("RAW_BlueScale");
    else if (a == "--gamma")
      number("RAW_Gamma");
    else if (a == "--bright")
      number("RAW_Bright");
    else if (a == "--half-size")
      p.RAW_HalfSize = true;
    else if (a == "--16bit")
      p.NativePixelFormat = true;
    else if (a == "--orientation")
      p.SetEnableAdjustOrientation(true);
    else if (a == "--no-orientation")
      p.SetEnableAdjustOrientation(false);
    else if (a == "--verbose")
      o.Verbose = true;
    else if (a == "--set") {
      std::string s = value();
      auto eq = s.find('=');
      // eq == 0 rejects an empty field name. An empty value ("FIELD=") is still accepted.
      if (eq == std::string::npos || eq == 0) Fail("--set needs FIELD=VALUE", 2);
      o.Sets.emplace_back(s.substr(0, eq), s.substr(eq + 1));
      IOParamsSetField(p, o.Sets.back().first, o.Sets.back().second); // checks early
    } else if (a == "--engine")
      SetEngine(value());
    else if (a == "--op") {
      o.Ops.push_back(value());
      if (std::string err; !TKCheckOperation(o.Ops.back(), err)) Fail(err, 2); // before any file
    } else if (a == "--info")
      o.Info = value();
    else if (std::string err; TKBatchTakeOption(argc, argv, i, o.Batch, err)) {
      if (!err.empty()) Fail(err, 2);
    } else if (a.size() > 1 && a[0] == '-' && a != "-")
      Fail("unknown option \"" + a + "\" (see --help)", 2);
    else
      pos.push_back(a);
  }
  // --info overrides both conversion modes: positional files or batch options given with it are
  // usage errors, not ignored.
  if (!o.Info.empty()) {
    if (!pos.empty()) Fail("--info takes one file and no output", 2);
    if (!o.Batch.FirstOption.empty()) Fail("--info takes no batch options", 2);
    return o;
  }
  if (o.Batch.Active()) {
    if (pos.empty()) Fail("--output-dir needs at least one INPUT (see --help)", 2);
    o.Inputs = pos;
    return o;
  }
  // A batch option given without --output-dir is reported by the first one seen, not silently
  // dropped.
  if (!o.Batch.FirstOption.empty())
    Fail(o.Batch.FirstOption + " needs --output-dir (see --help)", 2);
  if (pos.size() != 2) Fail("expected INPUT and OUTPUT (see --help)", 2);
  o.Input = pos[0];
  o.Output = pos[1];
  return o;
}

// Copies the record as Parse left it (panel defaults, RAW options and --set values already
// applied) and hands on the --set pairs and --op list as well.
TKConvertSettings SettingsOf(TImageIO& io, const TOptions& o) {
  TKConvertSettings s;
  s.Params->Assign(io.Params());
  s.Sets = o.Sets;
  s.Ops = o.Ops;
  return s;
}

// The RAW decoder's own messages, shown only when asked for.
void PrintDecoderMessages(const std::vector<std::string>& Messages, const TOptions& o) {
  if (!o.Verbose) return;
  for (const std::string& m : Messages)
    std::fprintf(stderr, "tarnwick-convert: decoder: %s\n", m.c_str());
}

// Decoder messages are printed before the result is checked, so --verbose shows them for a failed
// file too. A failure exits with 1; a warning is printed but the exit code stays 0.
int Convert(TImageIO& io, const TOptions& o) {
  TKConvertResult r = TKConvertFile(SettingsOf(io, o), o.Input, o.Output);
  PrintDecoderMessages(r.DecoderMessages, o);
  if (!r.Ok) Fail(r.Error);
  if (!r.Warning.empty())
    std::fprintf(stderr, "tarnwick-convert: warning: %s\n", r.Warning.c_str());
  return 0;
}

} // namespace

int main(int argc, char** argv) {
  // Set before any parsing or printing, so stream-based number conversions use a decimal point
  // whatever the user's locale.
  std::locale::global(std::locale::classic());
  try {
    // io owns the parameter record that Parse fills in; both conversion modes copy it through
    // SettingsOf.
    TImageIO io;
    TOptions o = Parse(argc, argv, io.Params());
    if (!o.Info.empty()) {
      // Thumbnail reading is switched on only for --info.
      io.Params().SetGetThumbnail(true);
      io.Params().SetRAW_GetExifThumbnail(true);
      bool read = false;
      std::string why;
      // A throwing reader is caught here so the decoder messages still print. For the message, the
      // reader's LastError wins over the exception text, and a generic text is used when both are
      // empty.
      try {
        read = io.ParamsFromFile(o.Info);
      } catch (const std::exception& e) {
        why = e.what();
      }
      PrintDecoderMessages(io.Params().RAW_DecoderMessages, o);
      if (!read) {
        if (!io.LastError().empty()) why = io.LastError();
        Fail("cannot load \"" + o.Info +
             "\": " + (why.empty() ? "damaged or unsupported data" : why));
      }
      PrintInfo(io);
      return 0;
    }
    // In batch mode the exit code is TKBatchMain's own.
    if (o.Batch.Active()) return TKBatchMain(SettingsOf(io, o), o.Batch, o.Inputs);
    return Convert(io, o);
  } catch (const std::exception& e) {
    // Any exception that escapes parsing or conversion ends the run with exit code 1 and its
    // message.
    Fail(e.what());
  }
}
