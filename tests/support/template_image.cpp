/*
 * Builds the shared four-section starting image and finds a section's header through the offset
 * recorded for it at build time.
 */
#include "support/template_image.h"

namespace petest {

Image Template() {
  return PeBuilder()
      .section(".text", {1})
      .exports(kExports)
      .imports({{"KERNEL32.dll", {{"Sleep"}, {"ExitProcess"}}}})
      .section(".junk", std::vector<uint8_t>(0x200, 0xCC))
      .build();
}

uint64_t SectionHeader(const Image& img, int index) { return img.where("sechdr." + std::to_string(index)); }

}  // namespace petest
