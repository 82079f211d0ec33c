// winebuild's stub thunks (pe/WineStubs.h) on code from the input: its
// first byte picks a small Wine DLL of the test builder (tests/support/
// wine_dll.h), 64-bit when odd, else 32-bit, of 64 stubs 32 bytes apart
// whose strings lie in its .rdata; the rest of the input is that DLL's
// code from the first thunk on, so that every mutation is a thunk that
// passes, or misses, the strings and the one handler. Checked: stubs are
// function entries, ascending, each a thunk that begins as one of
// winebuild's forms and paid for; the budget's damage alone; the same
// answer twice.
#include <cstdint>
#include <cstring>
#include <vector>

#include "fuzz/FuzzInput.h"
#include "pe/Exports.h"
#include "pe/Reader.h"
#include "pe/WineStubs.h"
#include "support/wine_dll.h"

using namespace ostrinfuzz;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace pe = ostrin::pe;
  if (size == 0) return 0;
  static const petest::Image dlls[2] = {petest::BuildWineDll(petest::StubFuzzDll(false)),
                                        petest::BuildWineDll(petest::StubFuzzDll(true))};
  const bool pe32plus = (data[0] & 1) != 0;
  petest::Image img = dlls[pe32plus];
  const uint64_t code = img.where("wine.code.0");
  const uint64_t end = img.where("section..text") + img.get32(img.where("sechdr.0") + 16);  // SizeOfRawData
  const size_t n = static_cast<size_t>(std::min<uint64_t>(size - 1, end - code));
  std::memcpy(img.bytes.data() + code, data + 1, n);

  pe::Reader reader;
  if (reader.Open(img.bytes.data(), img.bytes.size()) != 0) Fail("the image opens", "");
  const uint64_t budget = pe::WalkBudget(reader.bytes()).left();
  const pe::ExportTable e = pe::ReadExports(reader);
  if (e.entries.size() != 64 || !e.damage.empty()) Fail("the export table is the builder's", "");
  const pe::WineStubs w = pe::ReadWineStubs(reader, e);
  for (size_t i = 0; i < w.entries.size(); ++i) {
    if (w.entries[i] >= e.entries.size()) Fail("a stub is an entry of the export table", "");
    if (i > 0 && w.entries[i - 1] >= w.entries[i]) Fail("stubs ascend, each once", "");
    const auto& entry = e.entries[w.entries[i]];
    if (entry.forwarder != pe::ExportTable::kNone) Fail("a forwarder is no stub", "");
    unsigned char first[4];
    if (!reader.image().Read(entry.rva, first, sizeof first)) Fail("a stub's code is in the image", "");
    const bool x64 = std::memcmp(first, "\x48\x83\xEC\x28", 4) == 0;
    const bool i386 = first[0] == 0x90 || first[0] == 0x83;
    if (pe32plus ? !x64 : !i386) Fail("a stub begins as winebuild's thunks do", "");
  }
  if (w.entries.size() * 15 > budget) Fail("each stub's thunk is paid for", "");
  for (const auto& d : w.damage)
    if (d.table != pe::Table::WineStubs || d.fault != pe::Fault::WineStubsBudget)
      Fail("the stubs' damage is their budget's", "");
  const pe::WineStubs again = pe::ReadWineStubs(reader, e);
  if (again.entries != w.entries || again.damage != w.damage) Fail("the same bytes give the same stubs", "");
  return 0;
}
