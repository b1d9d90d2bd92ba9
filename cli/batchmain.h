// The converter's batch mode: its options, the run with progress, report and summary, and the
// interrupt handling (SIGINT/SIGTERM stop starting files; a second one cancels those in flight).
#pragma once

#include <string>
#include <vector>

#include "cli/tkbatch.h"

struct TKBatchCommand {
  TKBatchOptions Options;
  bool Quiet = false;
  std::string Report;      // JSON-lines file, or ""
  std::string FirstOption; // the first batch option seen (for usage errors), "" when none
  bool Active() const { return !Options.OutputDir.empty(); }
};

// Takes argv[i] (and its value) when it is a batch option: returns false when it is not one,
// true when taken; a bad value leaves its message in Error.
bool TKBatchTakeOption(int argc, char** argv, int& i, TKBatchCommand& Cmd, std::string& Error);

// Runs the batch and returns the exit code: 0 nothing failed, 1 a file failed, 130 interrupted.
int TKBatchMain(const TKConvertSettings& Settings, const TKBatchCommand& Cmd,
                const std::vector<std::string>& Inputs);
