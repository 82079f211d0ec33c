// Lists what pe/WineStubs.h finds in each FILE, for tests/check_wine_stubs.py
// to compare with the COFF symbols of Wine's DLLs: one line
// "FILE<TAB>marker<TAB>none|builtin|placeholder", then one line
// "FILE<TAB>stub<TAB>ORDINAL<TAB>NAME" for each stub (NAME empty for an
// export by ordinal only), and the damage of its reading on standard
// error. With --time, the time ReadWineStubs took over all FILEs goes to
// standard error at the end: the tests print it, and never judge it.
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>

#include "inspect/Messages.h"
#include "pe/Exports.h"
#include "pe/Reader.h"
#include "pe/WineStubs.h"

namespace pe = ostrin::pe;

int main(int argc, char** argv) {
  int first = 1;
  const bool timed = argc > 1 && std::strcmp(argv[1], "--time") == 0;
  if (timed) ++first;
  if (first >= argc) {
    std::fprintf(stderr, "usage: %s [--time] FILE...\n", argv[0]);
    return 2;
  }
  std::chrono::steady_clock::duration spent{};
  uint64_t stubs = 0;
  for (int i = first; i < argc; ++i) {
    pe::Reader reader;
    if (reader.Open(argv[i]) != 0) {
      std::printf("%s\tmarker\tnone\n", argv[i]);
      continue;
    }
    const pe::WineMarker marker = pe::ReadWineMarker(reader);
    std::printf("%s\tmarker\t%s\n", argv[i],
                marker == pe::WineMarker::Builtin       ? "builtin"
                : marker == pe::WineMarker::Placeholder ? "placeholder"
                                                        : "none");
    const pe::ExportTable exports = pe::ReadExports(reader);
    const auto start = std::chrono::steady_clock::now();
    const pe::WineStubs found = pe::ReadWineStubs(reader, exports);
    spent += std::chrono::steady_clock::now() - start;
    for (const pe::Damage& d : found.damage) std::fprintf(stderr, "%s: %s\n", argv[i], ostrin::DamageText(d).c_str());
    // The first name of each entry: rows come in entry order.
    size_t row = 0;
    for (const uint32_t e : found.entries) {
      while (row < exports.rows.size() && exports.rows[row].entry < e) ++row;
      const bool named =
          row < exports.rows.size() && exports.rows[row].entry == e && exports.rows[row].name != pe::ExportTable::kNone;
      const std::string name = named ? std::string(exports.names[exports.rows[row].name]) : std::string();
      std::printf("%s\tstub\t%u\t%s\n", argv[i], exports.entries[e].ordinal(exports.Base), name.c_str());
    }
    stubs += found.entries.size();
  }
  if (timed)
    std::fprintf(stderr, "ReadWineStubs: %d files, %llu stubs, %.1f ms\n", argc - first,
                 static_cast<unsigned long long>(stubs), std::chrono::duration<double, std::milli>(spent).count());
  return std::fflush(stdout) == 0 ? 0 : 1;
}
