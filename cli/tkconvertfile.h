// One conversion as the converter does it: load a file with the RAW options of a parameter
// record, run Image-menu operations, apply the writer fields, save by the output's format under a
// temporary name in the output's folder and rename it on success. The single-file converter, the
// batch runner and the window's folder conversion all go through TKConvertFile, so the same
// settings give the same output bytes.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <utility>
#include <vector>

class TIOParams;

// What every conversion of a run shares. Params holds the RAW options (and any other field set
// before the load); Sets are applied again after the load, since a load may replace writer fields
// of the record.
struct TKConvertSettings {
  TKConvertSettings();
  ~TKConvertSettings();
  TKConvertSettings(const TKConvertSettings& Other);
  TKConvertSettings& operator=(const TKConvertSettings& Other);

  std::unique_ptr<TIOParams> Params;
  std::vector<std::pair<std::string, std::string>> Sets; // FIELD, VALUE in order
  std::vector<std::string> Ops;                          // NAME[:ARG,...]
  bool CreateFolders = false; // make the output's missing folders once the input has loaded
};

struct TKConvertResult {
  bool Ok = false;
  std::string Error; // "cannot load "IN": reason", "operation ... failed: ...", "cannot save ..."
  int Width = 0, Height = 0; // of the saved image
  std::string Camera;        // the RAW record's camera name, when the input is a camera file
  std::string Engine;        // who delivered a camera file's image (the record's RAW_Engine)
  // Set when an embedded preview stood in for the camera data: ""IN": the camera data could not
  // be decoded (REASON); wrote the embedded preview, W×H", and when the save left something out
  // of the file: ""OUT": left out the maker note: ..." (several joined by "; ").
  std::string Warning;
  std::vector<std::string> DecoderMessages; // the RAW decoder's own messages, also on failure
};

// Loads Input and writes Output (format by Output's extension, or FileType when not 0). Never
// throws; the output is either complete or absent (an existing Output stays as it was on
// failure). Cancel, when given and set while the writer runs, stops the save and removes the
// temporary file.
TKConvertResult TKConvertFile(const TKConvertSettings& Settings, const std::string& Input,
                              const std::string& Output, int32_t FileType = 0,
                              const std::atomic<bool>* Cancel = nullptr);
