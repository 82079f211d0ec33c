// DLLs laid out as winebuild lays out a Wine DLL: the exports' code in
// ".text" (each stub a thunk that passes the DLL's name and its own name or
// ordinal to the DLL's one unimplemented-function handler, each real
// function a `ret`), the export directory and the thunks' strings in
// ".rdata". Each export can be made to pass or call something else, for
// the thunks that must not be taken for stubs.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "pe_builder.h"

namespace petest {

// The code at an export's address.
enum class WineCode {
  X64Stub,       // sub $0x28,%rsp; lea DLL(%rip),%rcx; lea NAME(%rip),%rdx | mov $ORD,%rdx; call
  I386Stub,      // NOPs; sub $12,%esp; movl $NAME,4(%esp); movl $DLL,(%esp); call
  I386PushStub,  // older winebuild: NOPs; sub $4,%esp; push $NAME (push $imm8 for a small ordinal); push $DLL; call
  Function,      // a real function: ret
};

struct WineExport {
  std::string name;  // empty for an export by ordinal only
  WineCode code = WineCode::X64Stub;
  // The name the thunk passes when not the export's own: for an export by
  // ordinal only, the name of a "-noname" export (else its ordinal goes).
  std::optional<std::string> passesName;
  std::optional<uint32_t> passesOrdinal;  // an ordinal passed instead of the export's own
  std::optional<std::string> passesDll;   // a DLL name passed instead of the DLL's own
  // A DLL name of its own: the same text as the others', at another address.
  bool ownDllString = false;
  unsigned callee = 0;  // which of the two handlers it calls
  // RVAs the thunk's operands name instead of its strings and its handler.
  std::optional<uint32_t> nameAt, dllAt, calleeAt;
  unsigned nops = 9;  // before an i386 thunk
  // A forwarder ("ntdll.RtlFoo") in place of code.
  std::string forwarder;
  // Its address is that of export `sharesCodeOf`'s code, which it passes
  // nothing of its own.
  std::optional<size_t> sharesCodeOf;
};

// An export named `name` (empty for one by ordinal only) whose code is `code`.
WineExport Export(std::string name, WineCode code);

struct WineDll {
  bool pe32plus = true;
  std::string name = "wstubs.dll";  // the export directory's Name and, by default, what thunks pass
  uint32_t base = 1;                // the ordinal of the first export
  std::vector<WineExport> exports;
};

// Records: wine.code.<i> (file offset of export i's code), wine.callee.0 and
// .1, wine.dllname (the string thunks pass), wine.zeros (64 zero bytes in
// ".rdata"), wine.name.<i> (the string export i's thunk passes); sechdr.0 is
// ".text", sechdr.1 ".rdata".
Image BuildWineDll(const WineDll& dll);

// `count` exports, each a stub of its own: f0, f1, ... for the first half,
// then by ordinal only (an ordinal table reaches 65,536 entries). Wine's
// DLLs hold under a thousand.
WineDll ManyStubs(uint32_t count, bool pe32plus = true);

// The DLL of fuzz_stubs: 64 exports 32 bytes apart, s0 ... s31 by name, the
// rest by ordinal (n48 ... n63 of them -noname ones), all stubs but s10, a
// function, and s20, a forwarder; i386 stubs in both forms by turns.
WineDll StubFuzzDll(bool pe32plus);

// Writes into `dir` the seeds of fuzz_stubs: for each of its DLLs, the byte
// that picks it and its code from the first thunk on (stubs-x64,
// stubs-i386).
void WriteStubFuzzSeeds(const std::string& dir);

// Writes into `dir` small DLLs of winebuild's thunks, as kept inputs and
// seeds for the fuzzers: each form (wine-stubs-x64.dll, marked as Wine's
// own, wine-stubs-i386.dll, wine-stubs-i386-push.dll), 2,000 exports at one
// thunk that passes a name of 1,000 bytes (wine-stubs-shared-thunk.dll) and
// stubs that call two handlers (wine-stubs-two-handlers.dll).
void WriteWineStubLayouts(const std::string& dir);

}  // namespace petest
