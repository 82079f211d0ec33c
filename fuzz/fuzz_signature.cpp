// The certificate table's reader on the input as the PKCS#7 SignedData of
// its one WIN_CERTIFICATE, in a small image of the test builder, so that
// every mutation reaches libcrypto's parse and the reader's walk over the
// signers, certificates and nested signatures at once; then the --json line
// of that image. Checked: what the reader promises (CheckCertificateTable),
// and a --json line that grows no faster than the image.
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz/FuzzInput.h"
#include "pe/Reader.h"
#include "pe/Signature.h"
#include "report/Json.h"
#include "support/signed_data.h"

using namespace ostrinfuzz;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace pe = ostrin::pe;
  static const petest::Image unsigned_ = petest::Unsigned();
  petest::Image img = unsigned_;
  petest::AppendTable(img, petest::WinCertificate(2, std::string(reinterpret_cast<const char*>(data), size)));
  const std::vector<uint8_t>& bytes = img.bytes;

  pe::Reader reader;
  if (reader.Open(bytes.data(), bytes.size()) != 0) Fail("the image opens", "");
  const uint64_t budget = pe::WalkBudget(reader.bytes()).left();
  const pe::CertificateTable t = pe::ReadCertificateTable(reader);
  if (!t.present || t.certificates.size() != 1) Fail("the one entry is read", std::to_string(t.certificates.size()));
  CheckCertificateTable(t, bytes.size(), budget);

  // The signers' names, written twice at most over for JSON's escapes, and
  // a row's keys for every few bytes.
  const InputFile& file = WriteInput(bytes.data(), bytes.size());
  uint64_t written = 0;
  ostrin::WriteJsonReport(file.path, file.path, [&written](std::string_view s) { written += s.size(); });
  if (written > 2 * budget + 64 * bytes.size()) Fail("the --json line grows with the image", std::to_string(written));
  return 0;
}
