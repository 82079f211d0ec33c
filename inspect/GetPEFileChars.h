#pragma once

#include "model/QuandelWindow.h"

namespace ostrin {

// Appends the file header summary of the file picked in File1 to
// txtDetails: the characteristics flags, the image base and the section
// names. True when the file carries the PE signature; when it does not,
// the window is told why (NoteNotPe). When the file cannot be opened,
// txtDetails becomes "Error <n>: <description>" and, if `openError` is
// given, it receives the errno value.
bool GetPEFileChars(QuandelWindow& frm, int* openError = nullptr);

}  // namespace ostrin
