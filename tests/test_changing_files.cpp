// Files that shrink or change while they are read: whatever a pick lists is
// the start of what the file held.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "inspect/Pipeline.h"
#include "model/MemoryWindow.h"
#include "report/Report.h"
#include "support/pe_builder.h"
#include "support/template_image.h"
#include "support/test_files.h"
#include "support/window_lists.h"

using namespace ostrin;
using ostrintest::ExpectImportsCaptionCounts;
using ostrintest::ExportRows;
using ostrintest::ImportRowTexts;
using ostrintest::IsPrefix;
using ostrintest::Pick;
using ostrintest::TempDir;
using petest::Image;
using petest::kExports;
using petest::kImports;
using petest::PeBuilder;

namespace {

double SecondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// A window that cuts its file to `cut` bytes when the pick writes to it for
// the `when`-th time: the file shrinks between the routines and inside them.
class ShrinkingWindow : public MemoryWindow {
 public:
  ShrinkingWindow(const std::string& path, int when, uint64_t cut)
      : MemoryWindow(std::filesystem::path(path).parent_path().string(),
                     std::filesystem::path(path).filename().string()),
        path_(path),
        when_(when),
        cut_(cut) {}

  void SetVersionText(const std::string& t) override {
    Tick();
    MemoryWindow::SetVersionText(t);
  }
  void SetDetailsText(const std::string& t) override {
    Tick();
    MemoryWindow::SetDetailsText(t);
  }
  void SetExportsCaption(const std::string& t) override {
    Tick();
    MemoryWindow::SetExportsCaption(t);
  }
  void SetImportsCaption(const std::string& t) override {
    Tick();
    MemoryWindow::SetImportsCaption(t);
  }
  void ClearExports() override {
    Tick();
    MemoryWindow::ClearExports();
  }
  void ClearImports() override {
    Tick();
    MemoryWindow::ClearImports();
  }
  void AddExports(NameList names) override {
    Tick();
    MemoryWindow::AddExports(std::move(names));
  }
  void AddImports(ImportRows rows) override {
    Tick();
    MemoryWindow::AddImports(std::move(rows));
  }
  int writes() const { return writes_; }

 private:
  void Tick() {
    if (++writes_ == when_) {
      ASSERT_EQ(::truncate(path_.c_str(), static_cast<off_t>(cut_)), 0);
    }
  }
  std::string path_;
  int when_;
  uint64_t cut_;
  int writes_ = 0;
};

}  // namespace

TEST(ChangingFiles, AFileCutBetweenOrInsideTheRoutinesGivesAReportOfWhatItHeld) {
  // Exports and imports sit past the first 64 KiB block, so some are read
  // after the cut and some before.
  const Image full = PeBuilder()
                         .section(".text", {1})
                         .section(".pad", std::vector<uint8_t>(0x12000, 0xCC))
                         .exports(kExports)
                         .imports({{"KERNEL32.dll", {{"Sleep"}, {"ExitProcess"}}}})
                         .build();
  TempDir dir;
  const std::string path = dir.path() / "shrink.dll";
  ShrinkingWindow count(path, 0, 0);
  full.writeTo(path);
  File1_Click(count);
  ASSERT_EQ(ExportRows(count), kExports);
  ASSERT_EQ(ImportRowTexts(count), kImports);
  const std::vector<uint64_t> cuts = {0,
                                      0x40,
                                      full.where("nt") + 2,
                                      0x400,
                                      full.where("export.dir") + 8,
                                      full.where("import.desc"),
                                      full.bytes.size() - 1};
  for (int when = 1; when <= count.writes(); ++when) {
    for (uint64_t cut : cuts) {
      full.writeTo(path);
      ShrinkingWindow frm(path, when, cut);
      EXPECT_EQ(File1_Click(frm), 0) << when << " " << cut;
      EXPECT_TRUE(ReportText(frm).starts_with("vokOstrin: " + path + "\r\n**********\r\n")) << when << " " << cut;
      EXPECT_TRUE(IsPrefix(ExportRows(frm), kExports)) << when << " " << cut;
      EXPECT_TRUE(IsPrefix(ImportRowTexts(frm), kImports)) << when << " " << cut;
      ExpectImportsCaptionCounts(frm.ImportsCaption(), frm.ImportCount(), std::to_string(when));
      EXPECT_FALSE(frm.VersionText().starts_with("Error in ")) << frm.VersionText();
    }
  }
}

TEST(ChangingFiles, AFileRewrittenWhileItIsReadNeverShowsForeignRows) {
  // Another thread keeps cutting the file short and writing it back whole;
  // every pick sees some mix of the image and missing bytes, so whatever it
  // lists must be the start of the image's own lists. The cuts fall on page
  // boundaries: a cut inside a page makes the kernel zero the rest of that
  // page, and a read copying the page at that moment returns zeros that the
  // file never held, which no reader can tell from data.
  const Image full = PeBuilder()
                         .section(".text", {1})
                         .exports(kExports)
                         .section(".pad", std::vector<uint8_t>(0x24000, 0xCC))
                         .imports({{"KERNEL32.dll", {{"Sleep"}, {"ExitProcess"}}}})
                         .build();
  TempDir dir;
  const std::string path = dir.path() / "busy.dll";
  full.writeTo(path);
  const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  const uint64_t page = static_cast<uint64_t>(::sysconf(_SC_PAGESIZE));
  // So no cut falls inside a name either (that would list the name as far as
  // the file goes, which is right, but not one of the image's own rows).
  const auto onOnePage = [&](const std::string& key, size_t size) {
    return full.where(key) / page == (full.where(key) + size - 1) / page;
  };
  ASSERT_TRUE(onOnePage("export.name.0", 6) && onOnePage("export.name.1", 5) && onOnePage("import.dllname.0", 13) &&
              onOnePage("import.hintname.0.0", 2 + 6) && onOnePage("import.hintname.0.1", 2 + 12));
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    for (uint64_t k = 0; !stop; ++k) {
      const uint64_t cut = (k * 7919) % full.bytes.size() / page * page;
      if (::ftruncate(fd, static_cast<off_t>(cut)) != 0) break;
      for (size_t done = 0; done < full.bytes.size();) {
        const ssize_t n = ::pwrite(fd, full.bytes.data() + done, full.bytes.size() - done, static_cast<off_t>(done));
        if (n <= 0) break;
        done += static_cast<size_t>(n);
      }
    }
  });
  // Stops the writer and closes its file on every way out, a failed ASSERT
  // included.
  struct StopWriter {
    std::atomic<bool>& stop;
    std::thread& writer;
    int fd;
    ~StopWriter() {
      stop = true;
      writer.join();
      ::close(fd);
    }
  } const stopWriter{stop, writer, fd};
  const auto start = std::chrono::steady_clock::now();
  int picks = 0;
  for (; picks < 2000 && SecondsSince(start) < 2.0; ++picks) {
    MemoryWindow frm = Pick(path);
    ASSERT_TRUE(ReportText(frm).starts_with("vokOstrin: " + path + "\r\n")) << picks;
    ASSERT_TRUE(IsPrefix(ExportRows(frm), kExports)) << picks;
    ASSERT_TRUE(IsPrefix(ImportRowTexts(frm), kImports)) << picks;
    ASSERT_FALSE(frm.VersionText().starts_with("Error in ")) << frm.VersionText();
  }
  EXPECT_GT(picks, 10);
}
