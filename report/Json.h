// What ostrin-report --json writes for a file: one JSON object on one line,
// read straight from the format layer. docs/ostrin-report.schema.json
// describes it field by field.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace ostrin {

namespace pe {
class DependencyWalker;
}

// A table that is damaged or cut short: where ("exports", "imports",
// "delay_imports", "version", "headers", "sections") and what.
struct JsonDiagnostic {
  std::string where;
  std::string message;
};

struct JsonReport {
  int openError = 0;                        // the errno value when the file could not be opened
  std::string notPe;                        // why the file is no PE image ("no MZ header"); empty for an image
  std::vector<JsonDiagnostic> diagnostics;  // as the line lists them
  // With a dependency walk: what the program lacks when it starts (DLLs
  // and functions not imported through delay-load imports only), and the
  // messages of the damaged modules of its tree.
  uint64_t missingDependencies = 0;
  std::vector<std::string> damagedDependencies;
};

// What --json writes besides what it always writes.
struct JsonOptions {
  // The MD5, SHA-1 and SHA-256 of the whole file, and the entropy and the
  // SHA-256 of each section's raw data: every byte of the file is read.
  bool digests = false;
  // The walker of a "dependencies" field (ostrin-report --deps); without
  // one the field is null.
  pe::DependencyWalker* dependencies = nullptr;
};

// Takes the line piece by piece, in order; the pieces joined are the line.
using JsonSink = std::function<void(std::string_view)>;

// Appends `text`, which is UTF-8, as a JSON string: in quotation marks,
// with the quotation mark, the reverse solidus and the control characters
// below U+0020 escaped (the five that JSON names by letter as \b, \f, \n,
// \r and \t, the others as \u00XX), every other character as it is.
void AppendJsonString(std::string& out, std::string_view text);

// Reads the file at `path` once and hands its object, ended by LF, to
// `sink` as it is written, in pieces of about 64 KiB. `shownPath` is the
// "path" field: the name as the text report's title shows it.
JsonReport WriteJsonReport(const std::string& path, const std::string& shownPath, const JsonSink& sink,
                           const JsonOptions& options = {});

}  // namespace ostrin
