/*
 * Gives fuzzing code a real file on disk to read, and checks for what was read from it. WriteInput
 * puts each input into the same file, which is made on first use, kept open and given a fixed
 * date. The Check functions hold a result against rules meant for any input, however damaged; the
 * table checks know only the input's size and a budget. Fail prints a broken rule and aborts, so a
 * Check function returns only when its rules held.
 */
#include "fuzz/FuzzInput.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <set>
#include <tuple>

namespace ostrinfuzz {

namespace {

bool UsableFolder(const char* dir) {
  struct stat st {};
  return dir != nullptr && *dir != '\0' && ::stat(dir, &st) == 0 && S_ISDIR(st.st_mode) && ::access(dir, W_OK) == 0;
}

// Made on first use; libFuzzer's forked workers each make their own.
struct Input {
  InputFile file;
  int fd = -1;

  Input() {
    if (const char* fixed = std::getenv("OSTRIN_FUZZ_INPUT_DIR"); fixed != nullptr && *fixed != '\0') {
      // The path is in the report and hashed into the tables that hold it:
      // a path of its own each run would run other code.
      if (::mkdir(fixed, 0700) != 0 && errno != EEXIST) Fail("the input folder can be made", std::strerror(errno));
      file.folder = fixed;
    } else {
      const char* base = std::getenv("TMPDIR");
      if (!UsableFolder(base)) base = UsableFolder("/dev/shm") ? "/dev/shm" : "/tmp";
      // mkdtemp writes the chosen name over the six X, so it needs a buffer it may change, and
      // `tmpl` then holds the folder's real name.
      std::string tmpl = std::string(base) + "/ostrin-fuzz-XXXXXX";
      if (::mkdtemp(tmpl.data()) == nullptr) Fail("a temporary folder can be made", std::strerror(errno));
      file.folder = tmpl;
    }
    file.name = "input.exe";
    file.path = file.folder + "/" + file.name;
    fd = ::open(file.path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) Fail("the input file can be made", std::strerror(errno));
  }
  // Runs at a normal exit. Fail aborts, which runs no destructors, so the failing input stays on
  // disk.
  ~Input() {
    if (fd >= 0) ::close(fd);
    std::error_code ec;
    std::filesystem::remove_all(file.folder, ec);
  }
};

Input& TheInput() {
  static Input input;
  return input;
}

}  // namespace

// The reference is to the one static file: its path stays the same, and its contents last until
// the next call.
const InputFile& WriteInput(const uint8_t* data, size_t size) {
  Input& in = TheInput();
  // Without this a 10-byte input after one of 100 would keep 90 bytes of the old one.
  if (::ftruncate(in.fd, 0) != 0) Fail("the input file can be emptied", std::strerror(errno));
  size_t done = 0;
  while (done < size) {
    const ssize_t n = ::pwrite(in.fd, data + done, size - done, static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) Fail("the input file can be written", std::strerror(errno));
    done += static_cast<size_t>(n);
  }
  // The file date the report shows is the same for every input, so that
  // the same inputs run the same code whenever they run.
  const struct timespec fixed[2] = {{1700000000, 0}, {1700000000, 0}};
  // Set after the writes, as they would change the date again.
  if (::futimens(in.fd, fixed) != 0) Fail("the input file's date can be set", std::strerror(errno));
  return in.file;
}

// `rule` says what should hold, and `seen` what was found instead, cut to 2,000 bytes.
void Fail(std::string_view rule, std::string_view seen) {
  std::fprintf(stderr, "\n==ostrin-fuzz== broken rule: %.*s\n==ostrin-fuzz== seen: %.*s\n",
               static_cast<int>(rule.size()), rule.data(), static_cast<int>(seen.size() > 2000 ? 2000 : seen.size()),
               seen.data());
  std::abort();
}

// Takes the length from the lead byte and narrows the second byte's range where needed, so that
// overlong forms, surrogates and values above U+10FFFF fail too. E2 82 AC passes; E0 80 80 fails,
// since after E0 the second byte starts at A0. C0, C1 and F5 to FF match no branch.
bool IsUtf8(std::string_view text) {
  size_t i = 0;
  const auto at = [&](size_t k) { return static_cast<unsigned char>(text[k]); };
  while (i < text.size()) {
    const unsigned char c = at(i);
    size_t n = 0;
    unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
    if (c < 0x80) {
      ++i;
      continue;
    } else if (c >= 0xC2 && c <= 0xDF) {
      n = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      n = 3;
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      n = 4;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
    } else {
      return false;
    }
    // The length is tested first, so that a sequence cut off by the end, such as E2 82, is refused
    // before at() could read past it.
    if (text.size() - i < n || at(i + 1) < lo || at(i + 1) > hi) return false;
    for (size_t k = 2; k < n; ++k)
      if ((at(i + k) & 0xC0) != 0x80) return false;
    i += n;
  }
  return true;
}

void CheckTextsAreUtf8(const ostrin::QuandelWindow& frm) {
  for (const std::string& t :
       {frm.Caption(), frm.VersionText(), frm.DetailsText(), frm.ExportsCaption(), frm.ImportsCaption()})
    if (!IsUtf8(t)) Fail("every text of the window is UTF-8", t);
  for (size_t i = 0; i < frm.ExportCount(); ++i)
    if (!IsUtf8(frm.ExportText(i))) Fail("every export name is UTF-8", frm.ExportText(i));
  for (size_t i = 0; i < frm.ImportCount(); ++i) {
    const std::string function = frm.ImportText(i, 0), dll = frm.ImportText(i, 1);
    if (!IsUtf8(function) || !IsUtf8(dll)) Fail("every import row is UTF-8", function + " (" + dll + ")");
  }
}

// The number in a caption of the form "WORD: N", else -1. With the word "Exports", "Exports: 12"
// gives 12, while "Exports: 12 x" and "Exports: " give -1.
long long CaptionCount(const std::string& caption, std::string_view word) {
  const std::string_view c = caption;
  if (c.size() <= word.size() + 2 || c.substr(0, word.size()) != word || c.substr(word.size(), 2) != ": ") return -1;
  const std::string_view digits = c.substr(word.size() + 2);
  // from_chars would take a minus sign, so the first character has to be a digit. The size test
  // above makes front() valid.
  if (digits.front() < '0' || digits.front() > '9') return -1;
  long long n = -1;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  if (ec != std::errc() || end != digits.data() + digits.size()) return -1;
  return n;
}

void CheckImportTable(const ostrin::pe::ImportTable& t, size_t size, uint64_t budget) {
  if (t.dllNames.size() != t.dlls.size()) Fail("every DLL has its name", std::to_string(t.dlls.size()));
  uint64_t next = 0;
  // `next` is where the next DLL's entries have to begin. DLLs with 3 and 2 entries start at 0 and
  // 3 and leave 5, which has to be the number of entries: no gap and no overlap.
  for (const auto& dll : t.dlls) {
    if (dll.first != next) Fail("the DLLs cover the entries in order", std::to_string(dll.first));
    next = uint64_t{dll.first} + dll.count;
  }
  if (next != t.entries.size()) Fail("every entry belongs to a DLL", std::to_string(t.entries.size()));
  uint64_t named = 0;
  for (const auto& e : t.entries) {
    if (e.byOrdinal()) continue;
    // `name` counts only the entries imported by name: for name, ordinal, name it is 0 in the
    // first and 1 in the third.
    if (e.name != named++) Fail("names are listed in table order", std::to_string(e.name));
  }
  if (named != t.functions.size()) Fail("every name read belongs to an entry", std::to_string(t.functions.size()));
  if (t.entries.size() > size / 4 + 1) Fail("entries are bounded by the file", std::to_string(t.entries.size()));
  if (t.functions.text().size() + t.dllNames.text().size() > budget)
    Fail("names stay within the walk's budget", std::to_string(t.functions.text().size()));
  if (t.damage.size() > 1) Fail("the walk ends at its first damage", std::to_string(t.damage.size()));
}

void CheckCertificateTable(const ostrin::pe::CertificateTable& t, size_t size, uint64_t budget) {
  namespace pe = ostrin::pe;
  if (!t.present && (!t.certificates.empty() || !t.signatures.empty() || !t.damage.empty()))
    Fail("no certificate table, no entries", "");
  if (t.certificates.size() > size / 8 + 1) Fail("certificate entries are bounded by the file", "");
  for (const auto& c : t.certificates)
    if (c.dwLength < 8 || c.offset + c.dwLength > size) Fail("a certificate entry lies in the file", "");
  uint64_t names = 0;
  for (size_t i = 0; i < t.signatures.size(); ++i) {
    const auto& sig = t.signatures[i];
    if (sig.certificate >= t.certificates.size()) Fail("a signature lies in an entry that was read", "");
    if (sig.depth > pe::kSignatureDepthLimit) Fail("signatures nest no deeper than the limit", "");
    if ((sig.depth == 0) != !sig.nestedIn) Fail("only a nested signature names the one it is nested in", "");
    // The index is compared first, so that the lookup of the outer signature stays in range.
    if (sig.nestedIn && (*sig.nestedIn >= i || t.signatures[*sig.nestedIn].depth + 1 != sig.depth))
      Fail("a nested signature follows the one it is nested in, one level deeper", "");
    if (sig.fileDigest.has_value() != sig.digestsMatch.has_value()) Fail("digests compared only when both known", "");
    // Below the limit an answer has to be there, though it may be false; from the limit on there
    // has to be none.
    if (sig.signatureVerifies.has_value() != (i < pe::kVerifiedLimit)) Fail("the first signatures are checked", "");
    if (sig.signatureVerifies.value_or(false) && sig.signers.size() > 1)
      Fail("no signature of more than one signer holds", std::to_string(sig.signers.size()));
    for (const auto& signer : sig.signers)
      names += signer.issuer.size() + signer.serialNumber.size() + (signer.subject ? signer.subject->size() : 0);
  }
  if (names > budget) Fail("the signers' names stay within the walk's budget", std::to_string(names));
  // The count is left out of the key: the same damage listed twice fails even when the counts
  // differ.
  std::set<std::tuple<pe::Table, pe::Fault, pe::Where, uint64_t>> named;
  for (const auto& d : t.damage) {
    if (d.table != pe::Table::Certificates) Fail("certificate damage is the certificate table's", "");
    if (d.count == 0) Fail("damage is met at least once", "");
    if (!named.emplace(d.table, d.fault, d.where, d.at).second) Fail("each damage is named once, with its count", "");
  }
}

}  // namespace ostrinfuzz
