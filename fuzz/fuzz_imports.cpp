// The import walk alone: descriptors, lookup tables and hint/name entries,
// with the outcome checked against what GetImports promises.
#include <cstdint>
#include <string>

#include "model/MemoryWindow.h"
#include "fuzz/FuzzInput.h"
#include "inspect/FileBytes.h"
#include "inspect/GetImports.h"
#include "inspect/PeImage.h"
#include "support/basQuandel.h"

using namespace ostrinfuzz;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const InputFile& in = WriteInput(data, size);
  ostrin::MemoryWindow frm;
  ostrin::GetImports(frm, in.path);
  CheckTextsAreUtf8(frm);

  const std::string& status = frm.VersionText();
  const long long rows = CaptionCount(frm.ImportsCaption(), "Imports");
  if (rows < 0) {
    // No walk: either no directory or no PE at all, and nothing listed.
    if (frm.ImportsCaption() != ostrin::kImportsCaption || frm.ImportCount() != 0)
      Fail("without a walk the list stays empty", frm.ImportsCaption());
    if (status != "No import directory." &&
        status != "MapAndLoad failed for imports." + ostrin::GetAPIErrorText(ENOEXEC))
      Fail("without a walk the status line says why", status);
    return 0;
  }
  if (frm.ImportCount() != static_cast<unsigned long long>(rows))
    Fail("the caption counts the rows listed", frm.ImportsCaption());
  if (!status.empty() && status != "Import table is damaged.") Fail("a walk ends cleanly or says damaged", status);

  ostrin::FileBytes file;
  if (file.Open(in.path) != 0) Fail("the input file opens again", in.path);
  if (frm.ImportCount() > size / 4 + 1) Fail("rows are bounded by the file", std::to_string(frm.ImportCount()));
  uint64_t bytes = 0;
  for (const ostrin::ImportRow& r : frm.Imports()) bytes += r.function.size() + r.dll.size();
  if (bytes > ostrin::WalkBudget(file).left()) Fail("rows stay within the row budget", std::to_string(bytes));
  return 0;
}
