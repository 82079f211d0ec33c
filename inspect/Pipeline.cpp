#include "inspect/Pipeline.h"

#include <exception>
#include <new>

#include "inspect/GetExports.h"
#include "inspect/GetImports.h"
#include "inspect/GetPEFileChars.h"
#include "inspect/GetVersionInfo.h"
#include "support/basQuandel.h"

namespace ostrin {

std::string FullPath(const std::string& folder, const std::string& name) {
  if (folder.empty() || folder.back() != '/') return folder + "/" + name;
  return folder + name;
}

void ClearAll(QuandelWindow& frm) {
  frm.ClearExports();
  frm.ClearImports();
  frm.SetVersionText("");
  frm.SetDetailsText("");
  frm.SetExportsCaption(kExportsCaption);
  frm.SetImportsCaption(kImportsCaption);
}

namespace {
// A routine reports its own failures into the window; anything that still
// escapes one (memory running out, say) is shown the same way and the pick
// goes on, so the window stays usable.
template <typename Step>
bool Guarded(QuandelWindow& frm, const char* name, Step step) {
  try {
    return step();
  } catch (const std::bad_alloc&) {
    frm.SetVersionText(std::string("Error in ") + name + ": out of memory.");
  } catch (const std::exception& e) {
    frm.SetVersionText(std::string("Error in ") + name + ": " + e.what());
  }
  return false;
}
}  // namespace

int File1_Click(QuandelWindow& frm) {
  const std::string path = FullPath(frm.FileFolder(), frm.FileName());
  // The path is the file's name, not Ostrin's: a line break in it must not
  // start a line of the report. Bytes that are no UTF-8 show as U+FFFD, as
  // the window's title has always shown them, so that the command line's
  // report says what the clipboard says.
  frm.SetCaption(std::string(kNewCaption) + ": " + EscapeControls(ReplaceInvalidUtf8(path)));
  ClearAll(frm);
  Guarded(frm, "GetVersionInfo", [&] {
    GetVersionInfo(frm, path);
    return true;
  });
  int openError = 0;
  const bool isPe = Guarded(frm, "GetPEFileChars", [&] { return GetPEFileChars(frm, &openError); });
  if (isPe) {
    Guarded(frm, "GetExports", [&] {
      GetExports(frm, path);
      return true;
    });
    Guarded(frm, "GetImports", [&] {
      GetImports(frm, path);
      return true;
    });
  }
  return openError;
}

}  // namespace ostrin
