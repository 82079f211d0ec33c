// The core on generated images of 1k, 10k and 100k exported names (and as
// many functions imported by name from 50 DLLs): each list walk, the header
// summary, the version reader, the report text and a whole pick. Rates are
// in names per second, so a cost per name that grows with the list shows at
// once; the fitted complexity should read O(N).
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <stdlib.h>

#include <filesystem>
#include <map>
#include <string>

#include "big_pe.h"
#include "inspect/GetExports.h"
#include "inspect/GetImports.h"
#include "inspect/GetPEFileChars.h"
#include "inspect/GetVersionInfo.h"
#include "inspect/Pipeline.h"
#include "model/MemoryWindow.h"
#include "report/Report.h"

namespace {

// The images, written once into a temporary folder removed at exit.
class Images {
 public:
  ~Images() {
    std::error_code ec;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
  }
  const std::string& Folder() {
    if (dir_.empty()) {
      std::string tmpl = (std::filesystem::temp_directory_path() / "ostrin-bench-XXXXXX").string();
      if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("cannot create a temporary folder");
      dir_ = tmpl;
    }
    return dir_;
  }
  // The bare name of the image with `names` exports and imports.
  const std::string& Name(int64_t names) {
    auto it = files_.find(names);
    if (it != files_.end()) return it->second;
    // Built by appending: GCC 12 at -O3 warns falsely on "literal" + string.
    std::string name = "n";
    name += std::to_string(names);
    name += ".dll";
    bigpe::Layout l;
    l.exports = static_cast<uint32_t>(names);
    l.imports = static_cast<uint32_t>(names);
    l.dlls = 50;
    bigpe::WriteImage(Folder() + "/" + name, l);
    return files_.emplace(names, name).first->second;
  }
  std::string Path(int64_t names) { return Folder() + "/" + Name(names); }

 private:
  std::string dir_;
  std::map<int64_t, std::string> files_;
};

Images& TheImages() {
  static Images images;
  return images;
}

void ExportWalk(benchmark::State& state) {
  const std::string path = TheImages().Path(state.range(0));
  for (auto _ : state) {
    ostrin::MemoryWindow frm;
    ostrin::GetExports(frm, path);
    benchmark::DoNotOptimize(frm.ExportCount());
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
  state.SetComplexityN(state.range(0));
}

void ImportWalk(benchmark::State& state) {
  const std::string path = TheImages().Path(state.range(0));
  for (auto _ : state) {
    ostrin::MemoryWindow frm;
    ostrin::GetImports(frm, path);
    benchmark::DoNotOptimize(frm.ImportCount());
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
  state.SetComplexityN(state.range(0));
}

// Independent of the list sizes: one summary per iteration.
void HeaderSummary(benchmark::State& state) {
  ostrin::MemoryWindow frm(TheImages().Folder(), TheImages().Name(state.range(0)));
  for (auto _ : state) {
    frm.SetDetailsText("");
    int openError = 0;
    benchmark::DoNotOptimize(ostrin::GetPEFileChars(frm, &openError));
  }
  state.SetItemsProcessed(state.iterations());
}

void VersionReader(benchmark::State& state) {
  const std::string path = TheImages().Path(state.range(0));
  for (auto _ : state) {
    ostrin::MemoryWindow frm;
    ostrin::GetVersionInfo(frm, path);
    benchmark::DoNotOptimize(frm.DetailsText().size());
  }
  state.SetItemsProcessed(state.iterations());
}

// Both lists of a filled window into one text.
void ReportText(benchmark::State& state) {
  ostrin::MemoryWindow frm(TheImages().Folder(), TheImages().Name(state.range(0)));
  ostrin::File1_Click(frm);
  for (auto _ : state) {
    std::string text = ostrin::ReportText(frm);
    benchmark::DoNotOptimize(text.data());
  }
  state.SetItemsProcessed(state.iterations() * 2 * state.range(0));
  state.SetComplexityN(state.range(0));
}

// A whole pick, as ostrin-report does it: the pipeline and the report text.
void PickAndReport(benchmark::State& state) {
  const std::string folder = TheImages().Folder();
  const std::string name = TheImages().Name(state.range(0));
  for (auto _ : state) {
    ostrin::MemoryWindow frm(folder, name);
    ostrin::File1_Click(frm);
    std::string text = ostrin::ReportText(frm);
    benchmark::DoNotOptimize(text.data());
  }
  state.SetItemsProcessed(state.iterations() * 2 * state.range(0));
  state.SetComplexityN(state.range(0));
}

void Sizes(benchmark::internal::Benchmark* b) { b->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMicrosecond); }

BENCHMARK(ExportWalk)->Apply(Sizes)->Complexity(benchmark::oN);
BENCHMARK(ImportWalk)->Apply(Sizes)->Complexity(benchmark::oN);
BENCHMARK(HeaderSummary)->Apply(Sizes);
BENCHMARK(VersionReader)->Apply(Sizes);
BENCHMARK(ReportText)->Apply(Sizes)->Complexity(benchmark::oN);
BENCHMARK(PickAndReport)->Apply(Sizes)->Complexity(benchmark::oN);

}  // namespace

int main(int argc, char** argv) {
  // Freed rows stay with the process. Otherwise glibc gives the pages of a
  // 100,000-name pick back to the kernel at the end of each iteration and
  // the next one faults them in again, which times the kernel rather than
  // the code (ostrin-report faults its rows in once; bench/run.sh times it).
  mallopt(M_MMAP_THRESHOLD, 256 << 20);
  mallopt(M_TRIM_THRESHOLD, 1 << 30);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
