// The window model: the slots that the inspection routines write and the
// report reads back, plus the two values of the file list that a pick
// reads. The Qt window implements it with its real controls; the command
// line, the tests and the fuzzer use MemoryWindow. Texts are UTF-8; line
// breaks inside them are CR LF. The lists hold names as the file holds
// them, and show each as ShownText makes it.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "model/ImportRows.h"
#include "support/NameList.h"
#include "support/basQuandel.h"

namespace ostrin {

// One row of lvImports, as the file holds its names.
struct ImportRow {
  std::string_view function;  // the row's text
  std::string_view dll;       // its sub-item 1, the "DLL" column
};

class QuandelWindow {
 public:
  virtual ~QuandelWindow() = default;

  // The window's caption.
  virtual std::string Caption() const = 0;
  virtual void SetCaption(const std::string& text) = 0;
  // txtVersion, the status line.
  virtual std::string VersionText() const = 0;
  virtual void SetVersionText(const std::string& text) = 0;
  // txtDetails.
  virtual std::string DetailsText() const = 0;
  virtual void SetDetailsText(const std::string& text) = 0;

  // lblExports and lvExports. Rows arrive in bulk, in list order; row
  // numbers count from 0 in the order the list shows them.
  virtual std::string ExportsCaption() const = 0;
  virtual void SetExportsCaption(const std::string& text) = 0;
  virtual void ClearExports() = 0;
  virtual void AddExports(NameList names) = 0;
  virtual size_t ExportCount() const = 0;
  // The name of row `row` as the file holds it.
  virtual std::string_view ExportName(size_t row) const = 0;
  // The text row `row` shows.
  std::string ExportText(size_t row) const { return StringFromLPSTR(ExportName(row)); }
  // Whether every export name is plain printable ASCII, and so shown as it is.
  virtual bool ExportsArePlain() const = 0;

  // lblImports and lvImports.
  virtual std::string ImportsCaption() const = 0;
  virtual void SetImportsCaption(const std::string& text) = 0;
  virtual void ClearImports() = 0;
  virtual void AddImports(ImportRows rows) = 0;
  virtual size_t ImportCount() const = 0;
  // Row `row` as the file holds its names.
  virtual ImportRow ImportAt(size_t row) const = 0;
  // Whether every name of the list is plain printable ASCII.
  virtual bool ImportsArePlain() const = 0;
  // The text row `row` shows in its column `column` (0 the function, 1 the DLL).
  std::string ImportText(size_t row, int column) const {
    const ImportRow r = ImportAt(row);
    return StringFromLPSTR(column == 1 ? r.dll : r.function);
  }

  // A table of the picked file is damaged or cut short: `message` names it
  // with where the damage lies, in the words of the JSON diagnostics. The
  // window's status line says so already, in its own shorter words;
  // ostrin-report names it on standard error.
  virtual void NoteDamage(const std::string& message) { (void)message; }
  // The picked file carries no PE signature: `reason` says why in a few
  // words ("no MZ header"). The window's txtDetails says "No PE signature"
  // already; ostrin-report names it on standard error.
  virtual void NoteNotPe(const std::string& reason) { (void)reason; }

  // File1: the folder it lists and the bare name of its selected file.
  virtual std::string FileFolder() const = 0;
  virtual std::string FileName() const = 0;
};

// Captions of a new window.
inline constexpr const char* kNewCaption = "vokOstrin";
inline constexpr const char* kExportsCaption = "Exports";
inline constexpr const char* kImportsCaption = "Imports";

}  // namespace ostrin
