#include "cli/tkconvertfile.h"

#include <unistd.h>

#include <exception>
#include <filesystem>

#include "component/imageio.h"
#include "imageio/iestream.h"
#include "imageio/ioparams.h"
#include "proc/procops.h"
#include "raw/ierawread.h"

namespace fs = std::filesystem;

TKConvertSettings::TKConvertSettings() : Params(std::make_unique<TIOParams>()) {}
TKConvertSettings::~TKConvertSettings() = default;
TKConvertSettings::TKConvertSettings(const TKConvertSettings& Other)
    : Params(std::make_unique<TIOParams>()), Sets(Other.Sets), Ops(Other.Ops),
      CreateFolders(Other.CreateFolders) {
  Params->Assign(*Other.Params);
}
TKConvertSettings& TKConvertSettings::operator=(const TKConvertSettings& Other) {
  if (this != &Other) {
    Params->Assign(*Other.Params);
    Sets = Other.Sets;
    Ops = Other.Ops;
    CreateFolders = Other.CreateFolders;
  }
  return *this;
}

namespace {

std::string Quoted(const std::string& s) {
  return "\"" + s + "\"";
}

bool Cancelled(const std::atomic<bool>* c) {
  return c && c->load(std::memory_order_relaxed);
}

// Why a load returned false without raising.
std::string LoadFailureReason(const std::string& Input) {
  std::error_code ec;
  if (!fs::is_regular_file(Input, ec)) return fs::exists(Input, ec) ? "not a file" : "no such file";
  if (access(Input.c_str(), R_OK) != 0) return "permission denied";
  if (FindFileFormat(Input, ffContentOnly) == ioUnknown &&
      IEFilenameToFileFormat(Input) == ioUnknown)
    return "not an image of a readable format";
  return "the image data could not be decoded";
}

} // namespace

TKConvertResult TKConvertFile(const TKConvertSettings& Settings, const std::string& Input,
                              const std::string& Output, int32_t FileType,
                              const std::atomic<bool>* Cancel) {
  TKConvertResult r;
  try {
    const int32_t outType = FileType ? FileType : IEFilenameToInternalFileType(Output);
    if (outType == ioUnknown) {
      r.Error = "unknown output format for " + Quoted(Output);
      return r;
    }
    TImageIO io;
    io.Params().Assign(*Settings.Params);
    // A cancel stops a load or save under way. The 100 % report comes after the work is done
    // (for a save, after the file took its place), so it cannot undo it.
    if (Cancel)
      io.OnProgress = [&io, Cancel](void*, int Percent) {
        if (Percent < 100 && Cancelled(Cancel)) io.SetAborting(true);
      };
    std::error_code ec;
    bool loaded = false;
    std::string why;
    try {
      loaded = io.LoadFromFile(Input, true);
    } catch (const std::exception& e) {
      why = e.what();
    }
    TIEBitmap* bmp = io.IEBitmap();
    r.DecoderMessages = io.Params().RAW_DecoderMessages;
    if (Cancelled(Cancel)) {
      r.Error = "cannot load " + Quoted(Input) + ": cancelled";
      return r;
    }
    if (!loaded || !bmp || bmp->IsEmpty()) {
      // the component's reason names the fault ("truncated", "image too large: W×H", ...)
      if (!loaded && !io.LastError().empty()) why = io.LastError();
      if (why.empty()) why = loaded ? "no image" : LoadFailureReason(Input);
      r.Error = "cannot load " + Quoted(Input) + ": " + why;
      return r;
    }
    r.Camera = io.Params().RAW_Camera;
    r.Engine = io.Params().RAW_Engine;
    const std::string fallback = IERawFallbackNote(io.Params());
    if (!fallback.empty())
      r.Warning = Quoted(Input) + ": " + fallback + "; wrote the embedded preview, " +
                  IESizeText(bmp->Width(), bmp->Height());
    for (const std::string& op : Settings.Ops) {
      std::string err;
      if (!TKRunOperation(*bmp, op, err)) {
        r.Error = "operation " + Quoted(op) + " failed: " + err;
        return r;
      }
    }
    // the load may have replaced writer fields of the record
    for (const auto& [name, value] : Settings.Sets) IOParamsSetField(io.Params(), name, value);

    fs::path out(Output);
    fs::path dir = out.has_parent_path() ? out.parent_path() : fs::path(".");
    if (Settings.CreateFolders && !fs::is_directory(dir, ec)) {
      fs::create_directories(dir, ec);
      if (ec) {
        r.Error = "cannot save " + Quoted(Output) + ": cannot create the folder " +
                  Quoted(dir.string()) + ": " + ec.message();
        return r;
      }
    }
    // The save writes a temporary file beside the output and renames it over the output when
    // complete (keeping the permissions of a file it replaces, following a symbolic link); a
    // failed or cancelled save leaves the output as it was.
    bool ok = false;
    try {
      io.SetAborting(false);
      io.SaveToFile(Output, outType);
      ok = !io.Aborting();
      if (!ok)
        why = Cancelled(Cancel)        ? "cancelled"
              : io.LastError().empty() ? "write error"
                                       : io.LastError();
    } catch (const std::exception& e) {
      why = io.LastError().empty() ? e.what() : io.LastError();
    }
    if (!ok) {
      r.Error = "cannot save " + Quoted(Output) + ": " + why;
      return r;
    }
    // what the writer had to leave out of the file (e.g. a maker note too large for a JPEG marker)
    for (const std::string& note : io.Params().SaveNotes)
      r.Warning += (r.Warning.empty() ? "" : "; ") + Quoted(Output) + ": " + note;
    r.Width = bmp->Width();
    r.Height = bmp->Height();
    r.Ok = true;
  } catch (const std::exception& e) {
    r.Ok = false;
    r.Error = e.what();
  }
  return r;
}
