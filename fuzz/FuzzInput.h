// What the fuzz targets share: the one file per process that each input is
// written to by the targets that run a routine (the routines take a path, as
// a pick in the file list gives them; the format readers take the bytes in
// memory), and the checks that end a run as a finding.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "model/QuandelWindow.h"
#include "pe/Imports.h"
#include "pe/Signature.h"

namespace ostrinfuzz {

// The input file: a fresh folder per process under $TMPDIR, else /dev/shm,
// else /tmp, or the folder $OSTRIN_FUZZ_INPUT_DIR names (one process's own,
// so that every run names the same path), removed when the process exits
// normally.
struct InputFile {
  std::string folder;
  std::string name;
  std::string path;
};

// Replaces the input file's contents with `size` bytes and returns where it
// is. Aborts when the file cannot be written: no run may go on silently
// reading the previous input.
const InputFile& WriteInput(const uint8_t* data, size_t size);

// Ends the run as a finding (abort, which libFuzzer reports as a crash and
// keeps the input), naming the broken rule and what was seen.
[[noreturn]] void Fail(std::string_view rule, std::string_view seen);

// Whether `text` is well-formed UTF-8: every text Ostrin shows is decoded
// from the file's bytes, so anything else is bytes passed through raw.
bool IsUtf8(std::string_view text);

// Checks that every text of the window is well-formed UTF-8.
void CheckTextsAreUtf8(const ostrin::QuandelWindow& frm);

// The number after "<word>: " in a list caption, or -1 when the caption is
// not of that form.
long long CaptionCount(const std::string& caption, std::string_view word);

// Checks what an import table's reader promises for a file of `size` bytes
// and a walk of `budget`: the DLLs cover the entries in order, every name an
// entry names was read, the entries are bounded by the file and the names
// by the budget.
void CheckImportTable(const ostrin::pe::ImportTable& t, size_t size, uint64_t budget);

// Checks what the certificate table's reader promises for a file of `size`
// bytes and a walk of `budget`: entries within the file, each signature in
// an entry that was read and nested one level deeper in one read before it,
// the first signatures checked and none of more than one signer holding, the
// signers' names within the budget, and each damage named once.
void CheckCertificateTable(const ostrin::pe::CertificateTable& t, size_t size, uint64_t budget);

}  // namespace ostrinfuzz
