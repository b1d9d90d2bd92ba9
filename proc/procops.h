// The operations table: every operation the Image menu, the preview pages and the converter's
// --op NAME[:ARG,...] run, one record each with its typed arguments (default and range) and its
// call. The menu takes its arguments from here, the pages build their controls from here, --op
// parses and checks against here, and the converter's usage text lists it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "proc/imageproc.h"

class TIEBitmap;

enum class TKArgKind : uint8_t {
  Int,    // whole number
  Double, // any number
  Bool,   // 0 or 1 (also true/false, yes/no on the command line)
  Choice, // index into Choices
};

struct TKOpArg {
  std::string Name; // in messages, the usage text and as the page's label
  TKArgKind Kind = TKArgKind::Int;
  double Default = 0;
  double Min = 0, Max = 0; // inclusive
  std::vector<std::string> Choices;
  bool Required = false; // --op must give it (the dialog starts at Default)
};

// Argument values in the order of the record's arguments (choices and flags as 0, 1, ...).
using TKOpValues = std::vector<double>;

struct TKOperation {
  std::string Name;    // the --op name, lower case
  std::string Caption; // the menu item's or the page's title
  std::vector<TKOpArg> Args;
  // Preview page showing the operation (peAll: none).
  TPreviewEffect Page = peAll;
  // One of the two calls is set. Run works in place through the processor (undo copy, selection
  // and refresh included); Make returns the result for an ie24RGB source, with size-dependent
  // arguments multiplied by Scale (a preview on a reduced copy passes the ratio, else 1).
  std::function<void(TImageProc& Proc, const TKOpValues& V)> Run;
  std::function<std::unique_ptr<TIEBitmap>(const TIEBitmap& Source, const TKOpValues& V,
                                           double Scale)>
      Make;
};

// Every operation: the Image menu's first, then the pages' in page order.
const std::vector<TKOperation>& TKOperations();
// By --op name (any case); null when unknown.
const TKOperation* TKFindOperation(std::string_view Name);
// The operation of a preview page; null when the page has none.
const TKOperation* TKPageOperation(TPreviewEffect Page);
TKOpValues TKDefaults(const TKOperation& Op);
// The usage text: per operation a line "NAME  Caption", then its arguments in order as
// "Name=Default (range or choices)", wrapped at 100 columns.
std::string TKOperationsUsage();

// Runs an Image-menu operation on the processor with the table's arguments.
void TKRunMenuOperation(TImageProc& Proc, std::string_view Name);

// Runs one operation by name on an image, as the converter's --op NAME[:ARG,...] does: omitted
// trailing arguments take their defaults. Returns false with a message in Error when the name or
// the arguments are bad or the operation fails.
bool TKRunOperation(TIEBitmap& Bitmap, const std::string& Request, std::string& Error);
// The checks of TKRunOperation that need no image (name, argument count, types and ranges).
bool TKCheckOperation(const std::string& Request, std::string& Error);
