/*
 * Plans and runs a batch of conversions. TKBatchPlan turns the inputs into items (folders are
 * scanned for camera RAW extensions), sorts them, drops exact duplicates, marks clashing outputs
 * and keeps one shard. TKBatchRunner::Run then starts worker threads that take items through a
 * shared atomic index. Each worker estimates a file's memory, waits at a shared TKMemoryGate, and
 * calls TKConvertFile; results are counted under one mutex, which also serialises the OnStart and
 * OnDone callbacks. Stop keeps new files from starting; Cancel also ends memory waits and
 * conversions in flight.
 */
#include "cli/tkbatch.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <thread>

#include "component/imageio.h"
#include "engine/ieengine.h"
#include "imageio/iecommon.h"
#include "imageio/iefformat.h"
#include "imageio/ioparams.h"

namespace fs = std::filesystem;

namespace {

// Only ASCII letters are lowered, independent of the locale, so extension matching is the same
// everywhere.
std::string Lower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  return s;
}

std::string Quoted(const std::string& s) {
  return "\"" + s + "\"";
}

// Output path for a file found under a scanned folder, or named directly (Rel = its name).
std::string OutputFor(const fs::path& Rel, const TKBatchOptions& o) {
  fs::path out = fs::path(o.OutputDir) / Rel;
  out.replace_extension("." + o.Format);
  return out.string();
}

// Takes only regular files whose lowered extension, without the dot, is in Exts. A folder error
// becomes an item with an empty Output and an Error, so it is reported as a failure.
void ScanFolder(const fs::path& Root, const TKBatchOptions& o, const std::set<std::string>& Exts,
                std::vector<TKBatchItem>& Items) {
  auto take = [&](const fs::directory_entry& e) {
    std::error_code ec;
    if (!e.is_regular_file(ec)) return;
    std::string ext = Lower(e.path().extension().string());
    // Size below 2 skips files with no extension or a bare "."; ".CR2" is looked up as "cr2".
    if (ext.size() < 2 || !Exts.count(ext.substr(1))) return;
    // The path relative to Root rebuilds the sub-folder tree under OutputDir in recursive mode.
    Items.push_back({e.path().string(), OutputFor(e.path().lexically_relative(Root), o), {}});
  };
  auto failed = [&](const fs::path& p, const std::error_code& ec) {
    Items.push_back(
        {p.string(), "", "cannot read the folder " + Quoted(p.string()) + ": " + ec.message()});
  };
  std::error_code ec;
  if (!o.Recursive) {
    fs::directory_iterator it(Root, ec), end;
    // Without recursion, the first error ends the scan of this folder; files taken before it stay
    // in Items.
    if (ec) return failed(Root, ec);
    for (; it != end; it.increment(ec)) {
      if (ec) return failed(Root, ec);
      take(*it);
    }
    return;
  }
  fs::recursive_directory_iterator it(Root, ec), end;
  if (ec) return failed(Root, ec);
  while (it != end) {
    take(*it);
    it.increment(ec);
    if (ec) {
      // an unreadable sub-folder: name it and go on with its siblings
      failed(it != end ? it->path() : Root, ec);
      if (it == end) break;
      // pop leaves the level that failed. If pop fails too, the scan ends with what was found so
      // far.
      it.pop(ec);
      if (ec) break;
    }
  }
}

} // namespace

// Splits the RAW format's ';'-separated extension list into lowered pieces and drops empty ones:
// "CR2;;NEF" gives cr2 and nef. The result is empty when the format table has no RAW entry.
std::vector<std::string> TKBatchRawExtensions() {
  std::vector<std::string> out;
  const TIEFileFormatInfo* info = IEFileFormatGetInfo(ioRAW);
  if (!info) return out;
  std::string list = info->Extensions;
  size_t pos = 0;
  while (pos <= list.size()) {
    size_t semi = list.find(';', pos);
    if (semi == std::string::npos) semi = list.size();
    std::string e = Lower(list.substr(pos, semi - pos));
    if (!e.empty()) out.push_back(e);
    pos = semi + 1;
  }
  return out;
}

std::string TKBatchCheckFormat(const std::string& Format) {
  // A '/' would turn the replaced extension in OutputFor into an extra path component, so it is
  // rejected before the name lookup.
  if (Format.empty() || Format.find('/') != std::string::npos)
    return "unknown output format " + Quoted(Format);
  if (IEFilenameToInternalFileType("x." + Format) == ioUnknown)
    return "unknown output format " + Quoted(Format);
  return {};
}

std::vector<TKBatchItem> TKBatchPlan(const std::vector<std::string>& Inputs,
                                     const TKBatchOptions& Options) {
  std::set<std::string> exts;
  for (const std::string& e : TKBatchRawExtensions()) exts.insert(e);
  std::vector<TKBatchItem> all;
  for (const std::string& in : Inputs) {
    std::error_code ec;
    // A status error is not reported itself; the path then falls to "no such file or folder". A
    // file named directly is taken whatever its extension, unlike files found inside folders.
    fs::file_status st = fs::status(in, ec);
    if (fs::is_directory(st))
      ScanFolder(fs::path(in), Options, exts, all);
    else if (fs::exists(st))
      all.push_back({in, OutputFor(fs::path(in).filename(), Options), {}});
    else
      all.push_back({in, "", "cannot load " + Quoted(in) + ": no such file or folder"});
  }
  // Sorting by input makes the order, collision winners and shards repeatable. unique removes only
  // adjacent items with equal Input and Output strings, such as the same file named twice.
  std::sort(all.begin(), all.end(),
            [](const TKBatchItem& a, const TKBatchItem& b) { return a.Input < b.Input; });
  all.erase(std::unique(all.begin(), all.end(),
                        [](const TKBatchItem& a, const TKBatchItem& b) {
                          return a.Input == b.Input && a.Output == b.Output;
                        }),
            all.end());
  // Two inputs for one output (x.CR2 and x.NEF side by side): the first in order keeps it.
  std::map<std::string, std::string> owner;
  // Outputs are compared after lexical normalisation, so "out/./a.jpg" and "out/a.jpg" clash.
  // Items that already carry an error hold no output.
  for (TKBatchItem& it : all) {
    if (!it.Error.empty()) continue;
    auto [pos, fresh] = owner.emplace(fs::path(it.Output).lexically_normal().string(), it.Input);
    if (!fresh)
      it.Error = "output " + Quoted(it.Output) + " is also the output of " + Quoted(pos->second);
  }
  // ShardIndex counts from 1: with N = 3 and K = 2, items 1, 4, 7... of the sorted list are kept.
  // Error items are sharded like the rest, so each shard reports its own share.
  if (Options.ShardCount <= 1) return all;
  std::vector<TKBatchItem> mine;
  for (size_t i = 0; i < all.size(); ++i)
    if (i % size_t(Options.ShardCount) == size_t(Options.ShardIndex - 1))
      mine.push_back(std::move(all[i]));
  return mine;
}

// MemAvailable is given in kB. The function returns 0 when the file or key is missing, which Run
// treats as unknown.
uint64_t TKAvailableMemory() {
  std::ifstream f("/proc/meminfo");
  std::string key;
  uint64_t kb = 0;
  std::string unit;
  while (f >> key >> kb >> unit)
    if (key == "MemAvailable:") return kb * 1024;
  return 0;
}

// Reads the file's parameters with thumbnails off and uses the larger of the reported and original
// sizes. A 6000×4000 camera file at 8 bits costs 24,000,000 × (10 + 9) = 456,000,000 bytes; other
// formats cost 6 bytes per pixel at 8 bits. If the size cannot be read, the estimate falls back to
// the file's size.
uint64_t TKEstimateConvertBytes(const std::string& Input, const TKConvertSettings& Settings) {
  const uint64_t bytesPerPixel = Settings.Params->NativePixelFormat ? 6 : 3;
  try {
    TImageIO io;
    io.Params().Assign(*Settings.Params);
    io.Params().SetGetThumbnail(false);
    io.Params().SetRAW_GetExifThumbnail(false);
    if (io.ParamsFromFile(Input)) {
      const TIOParams& p = io.Params();
      uint64_t w = uint64_t(std::max(p.Width(), p.OriginalWidth));
      uint64_t h = uint64_t(std::max(p.Height(), p.OriginalHeight));
      if (w > 0 && h > 0) {
        // camera files: sensor data (2 bytes), the decoder's four-channel 16-bit image (8), its
        // processed copy, our image and the writer's working copy
        uint64_t per = p.FileType == ioRAW ? 10 + 3 * bytesPerPixel : 2 * bytesPerPixel;
        return w * h * per;
      }
    }
  } catch (const std::exception&) {
  }
  std::error_code ec;
  uint64_t size = fs::file_size(Input, ec);
  // compressed camera files hold about one byte per pixel
  return ec ? 0 : size * (10 + 3 * bytesPerPixel);
}

// A request is always admitted when nothing is in flight, even above the limit, so a single large
// file cannot wait forever. The wait runs in 100 ms slices so a set Stop flag is noticed without a
// notify; false is returned only then.
bool TKMemoryGate::Acquire(uint64_t Bytes, const std::atomic<bool>* Stop) {
  std::unique_lock<std::mutex> lock(fMutex);
  while (fInFlight > 0 && fInFlight + Bytes > fLimit) {
    if (Stop && Stop->load()) return false;
    fCond.wait_for(lock, std::chrono::milliseconds(100));
  }
  fInFlight += Bytes;
  fPeak = std::max(fPeak, fInFlight);
  return true;
}

// Subtraction is clamped at zero so an unmatched release cannot wrap fInFlight. Notifying after
// the lock is dropped lets woken waiters take it at once.
void TKMemoryGate::Release(uint64_t Bytes) {
  {
    std::lock_guard<std::mutex> lock(fMutex);
    fInFlight -= std::min(Bytes, fInFlight);
  }
  fCond.notify_all();
}

uint64_t TKMemoryGate::InFlight() const {
  std::lock_guard<std::mutex> lock(fMutex);
  return fInFlight;
}

uint64_t TKMemoryGate::Peak() const {
  std::lock_guard<std::mutex> lock(fMutex);
  return fPeak;
}

// Every status other than Ok and Skipped is named "failed".
const char* TKBatchStatusName(TKBatchStatus s) {
  switch (s) {
  case TKBatchStatus::Ok:
    return "ok";
  case TKBatchStatus::Skipped:
    return "skipped";
  default:
    return "failed";
  }
}

std::string TKBatchSummaryLine(const TKBatchSummary& s) {
  char t[32];
  std::snprintf(t, sizeof t, "%.1f", s.Seconds);
  return "converted " + std::to_string(s.Converted) + ", skipped " + std::to_string(s.Skipped) +
         ", failed " + std::to_string(s.Failed) + " in " + t + " s";
}

namespace {

// JSON string: quotes, backslashes and control characters escaped; bytes that are not UTF-8
// (file names may hold any bytes) become U+FFFD so that the line stays valid JSON.
std::string JSONString(const std::string& s) {
  std::string out = "\"";
  const auto* b = reinterpret_cast<const unsigned char*>(s.data());
  size_t n = s.size();
  for (size_t i = 0; i < n;) {
    unsigned char c = b[i];
    if (c == '"' || c == '\\') {
      out += '\\';
      out += char(c);
      ++i;
    } else if (c < 0x20) {
      char u[8];
      std::snprintf(u, sizeof u, "\\u%04x", c);
      out += u;
      ++i;
    } else if (c < 0x80) {
      out += char(c);
      ++i;
    } else {
      size_t len = c >= 0xF0 && c <= 0xF4 ? 4 : c >= 0xE0 ? 3 : c >= 0xC2 && c < 0xE0 ? 2 : 0;
      bool ok = len > 0 && i + len <= n;
      for (size_t k = 1; ok && k < len; ++k) ok = (b[i + k] & 0xC0) == 0x80;
      // The first two bytes are enough here: a 3-byte value below 0x800 is overlong and D800 to
      // DFFF are surrogates, and a 4-byte value must lie in 0x10000 to 0x10FFFF. Both are
      // rejected.
      if (ok && len == 3) {
        unsigned v = ((c & 0x0Fu) << 12) | ((b[i + 1] & 0x3Fu) << 6);
        ok = v >= 0x800 && (v < 0xD800 || v > 0xDFFF);
      }
      if (ok && len == 4) {
        unsigned v = ((c & 0x07u) << 18) | ((b[i + 1] & 0x3Fu) << 12);
        ok = v >= 0x10000 && v <= 0x10FFFF;
      }
      if (ok) {
        out.append(s, i, len);
        i += len;
      } else {
        out += "\\ufffd";
        ++i;
      }
    }
  }
  return out + "\"";
}

} // namespace

// Builds one JSON object on a single line. Empty error, camera, engine and warning texts become
// null; width and height are always numbers, and seconds have three decimals.
std::string TKBatchRecordJSON(const TKBatchRecord& r) {
  char secs[32];
  std::snprintf(secs, sizeof secs, "%.3f", r.Seconds);
  return "{\"input\":" + JSONString(r.Input) + ",\"output\":" + JSONString(r.Output) +
         ",\"status\":\"" + TKBatchStatusName(r.Status) +
         "\",\"error\":" + (r.Error.empty() ? std::string("null") : JSONString(r.Error)) +
         ",\"seconds\":" + secs + ",\"width\":" + std::to_string(r.Width) +
         ",\"height\":" + std::to_string(r.Height) +
         ",\"camera\":" + (r.Camera.empty() ? std::string("null") : JSONString(r.Camera)) +
         ",\"engine\":" + (r.Engine.empty() ? std::string("null") : JSONString(r.Engine)) +
         ",\"warning\":" + (r.Warning.empty() ? std::string("null") : JSONString(r.Warning)) + "}";
}

TKBatchRunner::TKBatchRunner(const TKConvertSettings& Settings, const TKBatchOptions& Options)
    : fSettings(Settings), fOptions(Options) {
  // Forced on so that the sub-folders that recursive mode rebuilds under OutputDir are created.
  fSettings.CreateFolders = true;
  fJobs = Options.Jobs > 0 ? Options.Jobs : IEProcessorCount();
}

// Checks in order: a planning error fails at once; an existing output is skipped unless Overwrite
// is set; a target that is the input itself fails. symlink_status makes a dangling link count as
// existing. The reported time includes the wait for memory.
TKBatchRecord TKBatchRunner::Convert(const TKBatchItem& Item, TKMemoryGate& Gate,
                                     const std::atomic<bool>* Stop,
                                     const std::atomic<bool>* Cancel) {
  TKBatchRecord r;
  r.Input = Item.Input;
  r.Output = Item.Output;
  const auto t0 = std::chrono::steady_clock::now();
  auto finish = [&](TKBatchStatus s, std::string err) {
    r.Status = s;
    r.Error = std::move(err);
    r.Seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    return r;
  };
  if (!Item.Error.empty()) return finish(TKBatchStatus::Failed, Item.Error);
  std::error_code ec;
  if (fs::exists(fs::symlink_status(Item.Output, ec))) {
    if (!fOptions.Overwrite) return finish(TKBatchStatus::Skipped, "");
    // With an error code set, equivalent returns false and the conversion goes ahead.
    if (fs::equivalent(Item.Input, Item.Output, ec))
      return finish(TKBatchStatus::Failed,
                    "the output " + Quoted(Item.Output) + " is the input file itself");
  }
  const uint64_t bytes = TKEstimateConvertBytes(Item.Input, fSettings);
  if (!Gate.Acquire(bytes, Cancel)) return finish(TKBatchStatus::Failed, "cancelled");
  (void)Stop; // a file that has started waits for memory even after a stop; a cancel ends it
  TKConvertResult c = TKConvertFile(fSettings, Item.Input, Item.Output, 0, Cancel);
  // The reserved bytes are released whatever the outcome, so a failed file does not hold memory
  // back from the others.
  Gate.Release(bytes);
  r.Width = c.Width;
  r.Height = c.Height;
  r.Camera = c.Camera;
  r.Engine = c.Engine;
  r.Warning = c.Warning;
  return finish(c.Ok ? TKBatchStatus::Ok : TKBatchStatus::Failed, c.Error);
}

TKBatchSummary TKBatchRunner::Run(const std::vector<TKBatchItem>& Items,
                                  const std::atomic<bool>* Stop, const std::atomic<bool>* Cancel) {
  const auto t0 = std::chrono::steady_clock::now();
  TKBatchSummary sum;
  sum.Total = Items.size();

  // Everything the workers only read is settled here: the format table and the active engines.
  IEInitFileFormats();
  IEActiveEngine(TIEEngineFormat::CameraRaw);
  IEActiveEngine(TIEEngineFormat::JPEG);
  IEActiveEngine(TIEEngineFormat::PNG);
  IEActiveEngine(TIEEngineFormat::JPEG2000);

  uint64_t limit = fOptions.MemoryLimit;
  if (limit == 0) {
    uint64_t avail = TKAvailableMemory();
    // Dividing before multiplying keeps large values from overflowing: 16 GiB available gives a 12
    // GiB limit. 2 GiB is used when the amount available is unknown.
    limit = avail ? avail / 4 * 3 : uint64_t(2) << 30;
  }
  TKMemoryGate gate(limit);
  std::atomic<size_t> next{0};
  std::mutex doneMutex;
  size_t done = 0;
  // Checked before each item is taken, so once either flag is set no new file starts; files
  // already running finish unless Cancel ends them.
  auto stopped = [&] { return (Stop && Stop->load()) || (Cancel && Cancel->load()); };

  auto worker = [&] {
    for (;;) {
      if (stopped()) return;
      // fetch_add hands each index to exactly one worker; a worker whose index is past the end
      // stops.
      size_t i = next.fetch_add(1);
      if (i >= Items.size()) return;
      if (OnStart) {
        // The same mutex guards OnStart, OnDone and the counters, so the callbacks never run at
        // the same time.
        std::lock_guard<std::mutex> lock(doneMutex);
        OnStart(Items[i]);
      }
      TKBatchRecord r = Convert(Items[i], gate, Stop, Cancel);
      // a file interrupted by a cancel is not converted, and not a failure of its own
      if (r.Status == TKBatchStatus::Failed && Cancel && Cancel->load()) return;
      std::lock_guard<std::mutex> lock(doneMutex);
      ++done;
      switch (r.Status) {
      case TKBatchStatus::Ok:
        ++sum.Converted;
        break;
      case TKBatchStatus::Skipped:
        ++sum.Skipped;
        break;
      default:
        ++sum.Failed;
        sum.Failures.push_back(r);
      }
      // done counts finished records, including skips and failures, out of the total.
      if (OnDone) OnDone(r, done, Items.size());
    }
  };
  // The caller is itself one worker, so only n − 1 threads are started: 8 jobs and 3 items give 2
  // threads plus the caller.
  const int n = int(std::min<size_t>(size_t(fJobs), std::max<size_t>(1, Items.size())));
  {
    // jthreads join when this block ends, so sum and done are read below only after every worker
    // has returned.
    std::vector<std::jthread> threads;
    for (int k = 1; k < n; ++k) threads.emplace_back(worker);
    worker();
  }
  sum.Stopped = stopped();
  // Files dropped by a cancel were never counted as done, so they are counted here with those
  // never started.
  sum.NotStarted = Items.size() - done;
  fPeak = gate.Peak();
  sum.Seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  return sum;
}
