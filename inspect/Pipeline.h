// What a pick in the file list does: the full path, the title, an empty
// window, then the inspection routines in their fixed order.
#pragma once

#include <string>

#include "model/QuandelWindow.h"

namespace ostrin {

// The folder, a "/" unless the folder already ends in one, then the name.
std::string FullPath(const std::string& folder, const std::string& name);

// Empties both lists and both text boxes and puts the list captions back to
// "Exports" and "Imports", so no caption outlives the file it counted.
void ClearAll(QuandelWindow& frm);

// The selection pipeline, run on every pick of a file in File1. Returns 0,
// or the errno value when the picked file could not be opened at all.
int File1_Click(QuandelWindow& frm);

}  // namespace ostrin
