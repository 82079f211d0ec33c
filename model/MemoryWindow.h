// The window model held in memory, for the command line, the tests and the
// fuzzer. It starts as a new window does.
#pragma once

#include "model/QuandelWindow.h"

namespace ostrin {

class MemoryWindow : public QuandelWindow {
 public:
  MemoryWindow() = default;
  MemoryWindow(std::string folder, std::string name) : folder_(std::move(folder)), name_(std::move(name)) {}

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
  void AddExports(std::vector<std::string> names) override {
    if (exports_.empty()) {
      exports_ = std::move(names);
    } else {
      for (auto& n : names) exports_.push_back(std::move(n));
    }
  }
  size_t ExportCount() const override { return exports_.size(); }
  const std::string& ExportText(size_t row) const override { return exports_.at(row); }

  std::string ImportsCaption() const override { return importsCaption_; }
  void SetImportsCaption(const std::string& text) override { importsCaption_ = text; }
  void ClearImports() override { imports_.clear(); }
  void AddImports(std::vector<ImportRow> rows) override {
    if (imports_.empty()) {
      imports_ = std::move(rows);
    } else {
      for (auto& r : rows) imports_.push_back(std::move(r));
    }
  }
  size_t ImportCount() const override { return imports_.size(); }
  const ImportRow& ImportAt(size_t row) const override { return imports_.at(row); }

  std::string FileFolder() const override { return folder_; }
  std::string FileName() const override { return name_; }

  const std::vector<std::string>& Exports() const { return exports_; }
  const std::vector<ImportRow>& Imports() const { return imports_; }

 private:
  std::string caption_ = kNewCaption;
  std::string version_;
  std::string details_;
  std::string exportsCaption_ = kExportsCaption;
  std::vector<std::string> exports_;
  std::string importsCaption_ = kImportsCaption;
  std::vector<ImportRow> imports_;
  std::string folder_;
  std::string name_;
};

}  // namespace ostrin
