/*
 * Opens the image first, since the new walk's budget is sized from its stored bytes.
 */
#include "pe/Reader.h"

namespace ostrin::pe {

int Reader::Open(const std::string& path) {
  const int err = OpenImage(path, image_);
  NewWalk();
  return err;
}

int Reader::Open(const void* data, size_t size) {
  const int err = OpenImage(data, size, image_);
  NewWalk();
  return err;
}

}  // namespace ostrin::pe
