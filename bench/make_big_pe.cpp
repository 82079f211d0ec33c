// make_big_pe: writes the large inputs the benchmarks compare on.
//
//   make_big_pe dll FILE [EXPORTS [IMPORTS [DLLS]]]
//       a PE32 DLL, by default 100000 exported names and 100000 functions
//       imported by name from 50 DLLs
//   make_big_pe huge FILE SIZE
//       a PE32 DLL of exactly SIZE bytes (a multiple of 512): small headers,
//       tables and names, then one data section filling the rest, written
//       as a hole so it takes almost no disk
//   make_big_pe folder DIR COUNT
//       DIR holding COUNT small DLLs
//   make_big_pe system32 HOME COUNT
//       HOME/.wine/drive_c/windows/system32 holding COUNT small DLLs
//   make_big_pe worst OUTDIR
//       the worst-case layouts at full size: repeated.dll (26,000 import
//       descriptors naming one 512 KiB DLL name, 1 MiB), scattered.dll
//       (names in 140 blocks of 64 KiB read in turn through one table of a
//       million entries, 9 MiB), shared.dll (one table of a million entries
//       naming one 42-byte name, 4 MiB), sparse.dll (5 GiB storing a few KiB,
//       NumberOfNames 0xFFFFFFFF over the hole)
//   make_big_pe deps OUTDIR
//       the trees that --deps finds hostile, each in a folder of its own
//       with its program app/p.exe and its prefix wine: apiset-count (an
//       API-set schema that stores one sector and declares 178 million
//       entries over 4 GiB of zeros), apiset-name (a name of two billion
//       units there), forwarder-hops (200,000 imports of a function 64
//       forwarders away, 800 KiB), shared-names (100 DLLs of 26 KiB
//       holding 5 MiB of names each), distinct-dlls (200,000 DLLs of
//       distinct names imported, none there, 4.4 MB) and shared-missing
//       (1,000 programs of 1.5 KiB importing one DLL that lacks 1.7 MB of
//       names: p.exe, p1.exe, ... to be given together)
//   make_big_pe all OUTDIR
//       big.dll, huge.dll (1 GiB), cut.dll (the same, 1 MiB), files/ (10000),
//       home/ (3000 DLLs in its system folder)
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "big_pe.h"
#include "support/worst_cases.h"

namespace {

constexpr const char* kUsage =
    "Usage: make_big_pe dll FILE [EXPORTS [IMPORTS [DLLS]]]\n"
    "       make_big_pe huge FILE SIZE\n"
    "       make_big_pe folder DIR COUNT\n"
    "       make_big_pe system32 HOME COUNT\n"
    "       make_big_pe worst OUTDIR\n"
    "       make_big_pe deps OUTDIR\n"
    "       make_big_pe all OUTDIR\n";

uint32_t Count(const char* s) {
  char* end = nullptr;
  const unsigned long long v = std::strtoull(s, &end, 10);
  if (end == s || *end != '\0' || v > 0xFFFFFFFFull) throw std::runtime_error(std::string("not a count: ") + s);
  return static_cast<uint32_t>(v);
}

uint64_t Size(const char* s) {
  char* end = nullptr;
  const unsigned long long v = std::strtoull(s, &end, 10);
  if (end == s || *end != '\0' || v % 512 != 0)
    throw std::runtime_error(std::string("not a size in 512-byte units: ") + s);
  return v;
}

void Dll(const std::string& file, uint32_t exports, uint32_t imports, uint32_t dlls) {
  bigpe::Layout l;
  l.exports = exports;
  l.imports = imports;
  l.dlls = dlls;
  bigpe::WriteImage(file, l);
}

void Huge(const std::string& file, uint64_t size) {
  bigpe::Layout l;
  l.exports = 100;
  l.imports = 100;
  l.dlls = 5;
  l.dataSize = bigpe::DataSizeForFileSize(l, size);
  if (l.dataSize == 0) throw std::runtime_error("size too small for the tables: " + std::to_string(size));
  bigpe::WriteImage(file, l);
  if (std::filesystem::file_size(file) != size) throw std::runtime_error("size mismatch for " + file);
}

// COUNT copies of one small DLL, named like the files of a system folder.
void Folder(const std::string& dir, uint32_t count, const char* stem) {
  std::filesystem::create_directories(dir);
  bigpe::Layout l;
  l.exports = 8;
  l.imports = 8;
  l.dlls = 2;
  const std::vector<uint8_t> bytes = bigpe::BuildImage(l);
  char name[64];
  for (uint32_t i = 0; i < count; ++i) {
    std::snprintf(name, sizeof name, "%s%05u.dll", stem, i);
    bigpe::WriteBytes(dir + "/" + name, bytes);
  }
}

std::string SystemFolder(const std::string& home) { return home + "/.wine/drive_c/windows/system32"; }

}  // namespace

int main(int argc, char** argv) {
  try {
    const std::string_view cmd = argc > 1 ? argv[1] : "";
    if (cmd == "dll" && argc >= 3 && argc <= 6) {
      Dll(argv[2], argc > 3 ? Count(argv[3]) : 100000, argc > 4 ? Count(argv[4]) : 100000,
          argc > 5 ? Count(argv[5]) : 50);
    } else if (cmd == "huge" && argc == 4) {
      Huge(argv[2], Size(argv[3]));
    } else if (cmd == "folder" && argc == 4) {
      Folder(argv[2], Count(argv[3]), "file");
    } else if (cmd == "system32" && argc == 4) {
      Folder(SystemFolder(argv[2]), Count(argv[3]), "sys");
    } else if (cmd == "worst" && argc == 3) {
      const std::string out = argv[2];
      std::filesystem::create_directories(out);
      petest::RepeatedDllName(26'000, 512 * 1024).writeTo(out + "/repeated.dll");
      petest::ScatteredNames(140, 1'000'000).writeTo(out + "/scattered.dll");
      petest::SharedNameTable(1'000'000, 42).writeTo(out + "/shared.dll");
      petest::WriteSparseNameTable(out + "/sparse.dll", uint64_t{5} << 30);
    } else if (cmd == "deps" && argc == 3) {
      const std::string out = argv[2];
      petest::ApiSetSchemaOverZeros(0xFFFFF000u, 0xFFFFFFFFu, 0).WriteTo(out + "/apiset-count");
      petest::ApiSetSchemaOverZeros(0xFFFFF000u, 2, 0xFFFF0000u).WriteTo(out + "/apiset-name");
      petest::ForwarderChainImportedOften(200'000).WriteTo(out + "/forwarder-hops");
      petest::DllsOfSharedNames(100, 1200, 2000).WriteTo(out + "/shared-names");
      petest::DistinctDllNames(200'000).WriteTo(out + "/distinct-dlls");
      petest::ProgramsSharingMissingImports(1000, 1200, 2000).WriteTo(out + "/shared-missing");
    } else if (cmd == "all" && argc == 3) {
      const std::string out = argv[2];
      std::filesystem::create_directories(out);
      Dll(out + "/big.dll", 100000, 100000, 50);
      Huge(out + "/huge.dll", uint64_t{1} << 30);
      Huge(out + "/cut.dll", uint64_t{1} << 20);
      Folder(out + "/files", 10000, "file");
      Folder(SystemFolder(out + "/home"), 3000, "sys");
    } else {
      std::fputs(kUsage, stderr);
      return 2;
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "make_big_pe: %s\n", e.what());
    return 1;
  }
  return 0;
}
