// A check of a JSON text that JSON readers cannot make once they have read
// it: whether any object names a member twice (readers keep one of the
// two).
#pragma once

#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace petest {

// Parses `text`; false when it is no JSON. `repeated` gets every member
// name that an object holds more than once.
inline bool FindRepeatedMembers(std::string_view text, std::vector<std::string>& repeated) {
  struct Sax : nlohmann::json_sax<nlohmann::json> {
    std::vector<std::set<std::string>> open;
    std::vector<std::string>& found;
    explicit Sax(std::vector<std::string>& f) : found(f) {}
    bool null() override { return true; }
    bool boolean(bool) override { return true; }
    bool number_integer(number_integer_t) override { return true; }
    bool number_unsigned(number_unsigned_t) override { return true; }
    bool number_float(number_float_t, const string_t&) override { return true; }
    bool string(string_t&) override { return true; }
    bool binary(binary_t&) override { return true; }
    bool start_object(std::size_t) override {
      open.emplace_back();
      return true;
    }
    bool key(string_t& name) override {
      if (!open.back().insert(name).second) found.push_back(name);
      return true;
    }
    bool end_object() override {
      open.pop_back();
      return true;
    }
    bool start_array(std::size_t) override { return true; }
    bool end_array() override { return true; }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }
  } sax(repeated);
  return nlohmann::json::sax_parse(text, &sax);
}

}  // namespace petest
