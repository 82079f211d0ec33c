// The export directory of an image: the names it exports, as its name
// pointer table lists them.
#pragma once

#include <cstdint>

#include "pe/Image.h"
#include "support/NameList.h"

namespace ostrin::pe {

struct ExportNames {
  enum class Fault {
    None,
    NoDirectory,  // data directory 0 is empty or not declared
    Directory,    // the IMAGE_EXPORT_DIRECTORY is not in the file
    NameTable,    // the name pointer table is not in the file, or ends early
    Names,        // a name is not in the file, has no NUL, or the walk's budget ran out
  };
  Fault fault = Fault::None;
  uint64_t faultAt = 0;  // the file offset (or, when it maps nowhere, the RVA) of the damage

  uint32_t NumberOfNames = 0;  // as declared; set once the directory is read
  // The names as the file holds them (bytes, no decoding), in table order,
  // up to the damage if any.
  NameList names;
};

// Reads the export names of `image`. The declared count is only a claim:
// the walk reserves no more than the file and its budget can pay for, and
// ends as damaged where either runs out.
ExportNames ReadExportNames(const Image& image);

}  // namespace ostrin::pe
