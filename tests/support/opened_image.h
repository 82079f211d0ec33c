// A builder image opened by a reader, for the tests of the format layer's
// readers.
#pragma once

#include <stdexcept>
#include <utility>

#include "pe/Reader.h"
#include "support/pe_builder.h"

namespace ostrintest {

// A reader open on the image's bytes, which it reads in place.
struct Opened {
  petest::Image img;
  ostrin::pe::Reader reader;
  explicit Opened(petest::Image image) : img(std::move(image)) {
    if (reader.Open(img.bytes.data(), img.bytes.size()) != 0) throw std::runtime_error("not opened as an image");
  }
};

}  // namespace ostrintest
