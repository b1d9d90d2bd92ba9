// Batch conversion: the list of files of a run (folders scanned for camera RAW files, the
// sub-folder tree rebuilt under the output folder, sorted, cut into interleaved shards), a
// memory bound on the files in flight, and the runner that converts them on worker threads with
// TKConvertFile. No Qt: the converter and the window both drive it.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "cli/tkconvertfile.h"

struct TKBatchOptions {
  std::string OutputDir;
  std::string Format = "jpg"; // output extension, without dot
  bool Recursive = false;
  bool Overwrite = false;
  int Jobs = 0;             // files converted at once; 0: the processors this process may use
  int ShardIndex = 1;       // this run takes the ShardIndex-th (1-based) of ShardCount shares
  int ShardCount = 1;       //   of the sorted list: items i with i % ShardCount == ShardIndex - 1
  uint64_t MemoryLimit = 0; // bytes of decoded images in flight; 0: 3/4 of the available memory
};

struct TKBatchItem {
  std::string Input, Output;
  std::string Error; // set when the item cannot be converted at all (unreadable folder, clash)
};

// The camera RAW extensions of the format table, lower case.
std::vector<std::string> TKBatchRawExtensions();

// The items of this shard. Files named in Inputs are taken whatever their extension; folders
// give their camera RAW files (case-insensitive extension), with sub-folders when Recursive; a
// missing input or an unreadable folder gives an item with Error. Items are sorted by input path
// before sharding; when two inputs would give the same output, the later one gets an Error, so
// that no run overwrites another file's output whichever shard it is in.
std::vector<TKBatchItem> TKBatchPlan(const std::vector<std::string>& Inputs,
                                     const TKBatchOptions& Options);

// "" when Format names a format the writers can save, else the reason.
std::string TKBatchCheckFormat(const std::string& Format);

// Memory available to new allocations (MemAvailable of /proc/meminfo), 0 when unknown.
uint64_t TKAvailableMemory();

// Bytes that converting the file will hold at its peak (sensor data, the decoder's working image,
// the decoded image and the writer's copy), from its parameters; a guess from the file size when
// they cannot be read.
uint64_t TKEstimateConvertBytes(const std::string& Input, const TKConvertSettings& Settings);

// Admits work while the bytes in flight stay within a limit. A request always passes when
// nothing is in flight, so a file larger than the limit still runs, alone.
class TKMemoryGate {
public:
  explicit TKMemoryGate(uint64_t Limit) : fLimit(Limit) {}
  // Waits for room; false (nothing taken) when Stop becomes true while waiting.
  bool Acquire(uint64_t Bytes, const std::atomic<bool>* Stop = nullptr);
  void Release(uint64_t Bytes);
  uint64_t InFlight() const;
  uint64_t Peak() const; // the most bytes in flight at once

private:
  const uint64_t fLimit;
  mutable std::mutex fMutex;
  std::condition_variable fCond;
  uint64_t fInFlight = 0, fPeak = 0;
};

enum class TKBatchStatus { Ok, Skipped, Failed };
const char* TKBatchStatusName(TKBatchStatus s); // "ok", "skipped", "failed"

struct TKBatchRecord {
  std::string Input, Output;
  TKBatchStatus Status = TKBatchStatus::Failed;
  std::string Error;
  double Seconds = 0;
  int Width = 0, Height = 0;
  std::string Camera;
  std::string Engine;  // who delivered a camera file's image: libraw, legacy or preview
  std::string Warning; // an embedded preview stood in for the camera data (TKConvertResult)
};

struct TKBatchSummary {
  size_t Total = 0, Converted = 0, Skipped = 0, Failed = 0;
  size_t NotStarted = 0; // not converted because the run was stopped or cancelled
  bool Stopped = false;
  double Seconds = 0;
  std::vector<TKBatchRecord> Failures; // in the order they happened
};

// One line: "converted N, skipped S, failed F in T s".
std::string TKBatchSummaryLine(const TKBatchSummary& s);

// One JSON object (no line end) with input, output, status, error, seconds, width, height, camera,
// engine and warning.
std::string TKBatchRecordJSON(const TKBatchRecord& r);

class TKBatchRunner {
public:
  TKBatchRunner(const TKConvertSettings& Settings, const TKBatchOptions& Options);

  // Called on the worker threads, one call at a time. Done is the number of finished items.
  std::function<void(const TKBatchItem& Item)> OnStart;
  std::function<void(const TKBatchRecord& Record, size_t Done, size_t Total)> OnDone;

  // Converts the items and returns when all are done or, after Stop became true, when the files
  // in flight are finished. Cancel (optional) also interrupts the files in flight; their outputs
  // are not written. Both flags may be set from any thread or a signal handler.
  TKBatchSummary Run(const std::vector<TKBatchItem>& Items, const std::atomic<bool>* Stop = nullptr,
                     const std::atomic<bool>* Cancel = nullptr);

  int Jobs() const { return fJobs; }
  uint64_t PeakBytesInFlight() const { return fPeak; }

private:
  TKBatchRecord Convert(const TKBatchItem& Item, TKMemoryGate& Gate, const std::atomic<bool>* Stop,
                        const std::atomic<bool>* Cancel);

  TKConvertSettings fSettings;
  TKBatchOptions fOptions;
  int fJobs = 1;
  uint64_t fPeak = 0;
};
