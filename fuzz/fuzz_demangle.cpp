// The demangler behind --json's "demangled", on the input as a name (an
// Itanium one, or a Microsoft one when it starts with "?"): the
// text it prints never passes the bound worked out before printing, nor the
// limit of one name, and it is what LLVM's own demangler prints for the
// same name. The reference runs only on names whose bound is within the
// limit, so it costs no more than the demangler under test.
#include <llvm/Demangle/Demangle.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "fuzz/FuzzInput.h"
#include "report/Demangle.h"

using namespace ostrinfuzz;

namespace {
// A Microsoft name: the same promises, against LLVM's microsoftDemangle.
int Microsoft(const std::string& name) {
  const ostrin::DemangledName d = ostrin::DemangleMicrosoft(name, ostrin::kMaxDemangledLength);
  if (d.text.empty()) return 0;
  if (d.text.size() > d.bound) Fail("the text is within its bound", name);
  if (d.bound > ostrin::kMaxDemangledLength) Fail("the bound is within the limit of one name", name);
  if (name.size() > ostrin::kMaxMangledLength) Fail("only names within the length limit are demangled", name);
  if (name.find('\0') != std::string::npos) return 0;
  int status = 0;
  char* reference = llvm::microsoftDemangle(name.c_str(), nullptr, nullptr, nullptr, &status);
  const bool same = reference != nullptr && d.text == reference;
  std::free(reference);
  if (!same) Fail("the text is what LLVM's demangler prints", name);
  return 0;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string name(reinterpret_cast<const char*>(data), size);
  if (name.starts_with("?")) return Microsoft(name);
  const ostrin::DemangledName d = ostrin::DemangleItanium(name, ostrin::kMaxDemangledLength);
  if (d.text.empty()) return 0;
  if (d.text.size() > d.bound) Fail("the text is within its bound", name);
  if (d.bound > ostrin::kMaxDemangledLength) Fail("the bound is within the limit of one name", name);
  if (name.size() > ostrin::kMaxMangledLength || !name.starts_with("_Z"))
    Fail("only Itanium names are demangled", name);
  // The reference stops at a NUL, as a name read from a file does.
  if (name.find('\0') != std::string::npos) return 0;
  char* reference = llvm::itaniumDemangle(name.c_str(), nullptr, nullptr, nullptr);
  const bool same = reference != nullptr && d.text == reference;
  std::free(reference);
  if (!same) Fail("the text is what LLVM's demangler prints", name);
  return 0;
}
