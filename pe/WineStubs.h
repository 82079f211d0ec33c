// What Wine's DLL builder, winebuild, leaves in the files it writes: the
// marker in the DOS stub by which Wine's loader tells its own DLLs and the
// placeholders wineboot leaves for them, and the thunks it writes for the
// exports a DLL declares but does not implement ("unimplemented function
// X called" when a program calls one).
#pragma once

#include <cstdint>
#include <vector>

#include "pe/Damage.h"
#include "pe/Exports.h"
#include "pe/Reader.h"

namespace ostrin::pe {

// A file's marker in its DOS stub at offset 0x40, which winebuild writes.
enum class WineMarker : uint8_t { None, Builtin /* "Wine builtin DLL" */, Placeholder /* "Wine placeholder DLL" */ };
// The marker as Wine's loader compares it: the text and its NUL right after
// the 64-byte DOS header, with e_lfanew past both.
WineMarker ReadWineMarker(const Reader& reader);

// The exports of a Wine DLL that winebuild wrote as stubs.
struct WineStubs {
  std::vector<uint32_t> entries;  // indexes into ExportTable::entries whose code is a stub thunk, ascending
  Damages damage;                 // usually none: stub-like bytes that are not a stub are simply not stubs
};
// Recognises winebuild's stub thunks (x86_64 and i386, old and current winebuild) at the exports' addresses:
// the thunk passes the DLL's own name and the export's name (or ordinal) to one callee shared by every stub
// of the DLL. Linear in the exports, within the reader's budget. Forwarders are left out (a caller follows
// them first); a DLL whose thunks disagree on the callee or the DLL string has none (WineStubs.cpp says
// what else must hold). The thunks are a walk of their own: one that runs out keeps what it found.
WineStubs ReadWineStubs(Reader& reader, const ExportTable& exports);

}  // namespace ostrin::pe
