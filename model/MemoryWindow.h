// The window model held in memory, for the command line, the tests and the
// fuzzer. It starts as a new window does.
#pragma once

#include "model/QuandelWindow.h"

namespace ostrin {

// Plain members stand in for the controls, so whatever a routine writes can be read back
// unchanged. To inspect a file, name it through the constructor or SelectFile, then run
// File1_Click on the window.
class MemoryWindow : public QuandelWindow {
 public:
  MemoryWindow() = default;
  MemoryWindow(std::string folder, std::string name) : folder_(std::move(folder)), name_(std::move(name)) {}

  // Changes only what the next File1_Click reads; the lists, texts and captions keep the previous
  // file's content until that call clears them.
  void SelectFile(std::string folder, std::string name) {
    folder_ = std::move(folder);
    name_ = std::move(name);
  }

  std::string Caption() const override { return caption_; }
  void SetCaption(const std::string& text) override { caption_ = text; }
  std::string VersionText() const override { return version_; }
  void SetVersionText(const std::string& text) override { version_ = text; }
  std::string DetailsText() const override { return details_; }
  void SetDetailsText(const std::string& text) override { details_ = text; }

  std::string ExportsCaption() const override { return exportsCaption_; }
  void SetExportsCaption(const std::string& text) override { exportsCaption_ = text; }
  void ClearExports() override { exports_.clear(); }
  void AddExports(NameList names) override {
    if (exports_.empty())
      exports_ = std::move(names);
    else
      exports_.append(names);
  }
  size_t ExportCount() const override { return exports_.size(); }
  std::string_view ExportName(size_t row) const override { return exports_[row]; }
  bool ExportsArePlain() const override { return exports_.AllPlain(); }

  std::string ImportsCaption() const override { return importsCaption_; }
  void SetImportsCaption(const std::string& text) override { importsCaption_ = text; }
  // Resets functions, dllOf and dlls together, since an index left in dllOf would point into a DLL
  // list that is gone.
  void ClearImports() override { imports_ = {}; }
  void AddImports(ImportRows rows) override {
    if (imports_.size() == 0) {
      imports_ = std::move(rows);
      return;
    }
    // A later batch gives each row its own DLL entry instead of sharing one per descriptor. With 3
    // functions from 1 DLL held, two more rows get dllOf 1 and 2, and dlls grows to 3 even if both
    // name the same DLL.
    for (size_t i = 0; i < rows.size(); ++i) {
      imports_.functions.push_back(rows.function(i));
      // Taken before the push below, while the size is still the index the new name will get.
      imports_.dllOf.push_back(static_cast<uint32_t>(imports_.dlls.size()));
      imports_.dlls.push_back(rows.dll(i));
    }
  }
  size_t ImportCount() const override { return imports_.size(); }
  // `row` must be below ImportCount(), as dllOf is indexed without a check.
  ImportRow ImportAt(size_t row) const override { return {imports_.function(row), imports_.dll(row)}; }
  bool ImportsArePlain() const override { return imports_.AllPlain(); }

  // Every row as the lists show it, in list order; import rows view the
  // window's own names.
  std::vector<std::string> Exports() const {
    std::vector<std::string> rows;
    for (size_t i = 0; i < exports_.size(); ++i) rows.push_back(ExportText(i));
    return rows;
  }
  // Gives the names as the file holds them, where Exports() gives the shown text. The views last
  // only until the import list changes or the window goes.
  std::vector<ImportRow> Imports() const {
    std::vector<ImportRow> rows;
    for (size_t i = 0; i < imports_.size(); ++i) rows.push_back(ImportAt(i));
    return rows;
  }

  std::string FileFolder() const override { return folder_; }
  std::string FileName() const override { return name_; }

  // The damage noted since the window was made, in order.
  void NoteDamage(const std::string& message) override { damage_.push_back(message); }
  const std::vector<std::string>& Damage() const { return damage_; }
  // Why the picked file is no PE image; empty while nothing says so.
  void NoteNotPe(const std::string& reason) override { notPe_ = reason; }
  const std::string& NotPe() const { return notPe_; }

 private:
  std::string caption_ = kNewCaption;
  std::string version_;
  std::string details_;
  std::string exportsCaption_ = kExportsCaption;
  NameList exports_;
  std::string importsCaption_ = kImportsCaption;
  ImportRows imports_;
  std::string folder_;
  // ClearAll leaves this alone, so notes add up over several picks.
  std::vector<std::string> damage_;
  std::string notPe_;
  std::string name_;
};

}  // namespace ostrin
