// Runs one Image-menu operation by name on an image, as the converter's --op NAME[:ARG,...]
// does. Returns false with a message in Error when the name or the arguments are bad or the
// operation fails.
#pragma once

#include <string>

class TIEBitmap;

bool TKRunOperation(TIEBitmap& Bitmap, const std::string& Spec, std::string& Error);
