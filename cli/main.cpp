// ostrin-report FILE...: the window's clipboard report for each FILE, on
// standard output, for scripts.
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/Folders.h"
#include "inspect/Messages.h"
#include "inspect/Pipeline.h"
#include "model/MemoryWindow.h"
#include "pe/Dependencies.h"
#include "report/Dependencies.h"
#include "report/Json.h"
#include "report/Report.h"
#include "support/basQuandel.h"

#ifndef OSTRIN_VERSION
// Has to stay a string literal, since --version joins it to the literals on either side of it.
#define OSTRIN_VERSION "0.0.0"
#endif

namespace {

// The status table at its end repeats the constants below and the order of the tests that end
// main, so a change to either belongs here too.
constexpr const char* kUsage =
    "Usage: ostrin-report [--json [--digests]]\n"
    "                     [--deps [--prefix DIR] [--search DIR]... [--wine DIR]...]\n"
    "                     [--help] [--version] [--] FILE...\n"
    "\n"
    "Prints for each FILE (a Windows EXE or DLL) the report that Ostrin's\n"
    "\"Copy To Clipboard\" makes: the title, the version summary, the header\n"
    "flags, image base and section names, the exported names, and the\n"
    "functions imported by name with their DLL. The text is UTF-8 with CR LF\n"
    "line ends, byte for byte what the clipboard holds.\n"
    "\n"
    "  --json     write one JSON object per FILE instead, one line each (JSON\n"
    "             Lines, UTF-8, LF): headers, sections, version strings,\n"
    "             exports with ordinals and forwarders, imports by name and by\n"
    "             ordinal, delay-load imports, import and export hashes, the\n"
    "             Rich header, debug entries with the PDB, TLS callbacks, the\n"
    "             load configuration, the checksum, the overlay, every\n"
    "             resource with the manifest, the Authenticode signatures\n"
    "             (their signers and digests; trust is not evaluated), a\n"
    "             .NET image's CLR header with the assemblies it names, and\n"
    "             every damaged table\n"
    "  --digests  with --json: also the MD5, SHA-1 and SHA-256 of each FILE\n"
    "             and the entropy and SHA-256 of each section's raw data\n"
    "             (reads every byte of the file)\n"
    "  --deps     instead of the report, the DLLs each FILE loads under Wine,\n"
    "             as Wine's loader finds them, and every function it imports\n"
    "             checked against their exports, forwarders followed: a tree\n"
    "             of modules with their paths, what is missing, and a summary\n"
    "             line; with --json, the \"dependencies\" field. DLLs are\n"
    "             looked for in the --search folders, the importer's folder,\n"
    "             the prefix's system32 (syswow64 for 32-bit modules, when the\n"
    "             prefix has one), its windows folder, then the PE DLL\n"
    "             folders (x86_64-windows, i386-windows) of the Wine\n"
    "             installations, then each WINEDLLPATH folder\n"
    "  --prefix DIR  the Wine prefix (else $WINEPREFIX, else ~/.wine)\n"
    "  --search DIR  a folder to look in first (repeatable)\n"
    "  --wine DIR    a Wine installation to use, in place of the ones found\n"
    "             in /usr, /usr/local and /opt/wine-{stable,devel,staging}\n"
    "             (repeatable, in order): its root (/usr, /opt/wine-staging,\n"
    "             Proton's files) or its lib/wine folder\n"
    "  -h, --help print this text\n"
    "  --version  print the version\n"
    "\n"
    "A FILE that cannot be opened, a FILE that is not a PE file, a damaged\n"
    "table and a failed write each give one line \"ostrin-report: FILE:\n"
    "message\" on standard error: \"not a regular file\" for a directory,\n"
    "device, FIFO or socket; \"not a PE file (no MZ header)\" or another short\n"
    "reason for a file without a PE signature; for a damaged table the words\n"
    "and offset of the --json diagnostic. A closed pipe on standard output\n"
    "ends the run with status 4 but no message.\n"
    "\n"
    "Exit status:\n"
    "  0  every FILE was read cleanly\n"
    "  1  a FILE could not be opened (its report is still written)\n"
    "  2  usage error\n"
    "  3  a FILE was read, but a table of it is damaged or cut short\n"
    "  4  standard output could not be written (the run stops there)\n"
    "  5  a FILE is not a PE file (its report is still written)\n"
    "  6  with --deps: a DLL or a function that a FILE needs when it starts\n"
    "     is missing (only delay-load imports missing: a warning, not 6)\n"
    "Over several FILEs, 1 wins over 5, 5 over 6, and 6 over 3.\n";

// The exit statuses.
constexpr int kClean = 0;
// The values are what scripts see, not a ranking: main picks between them by the order of its last
// tests, where 6 beats 3.
constexpr int kCannotOpen = 1;
constexpr int kUsageError = 2;
constexpr int kDamaged = 3;
constexpr int kWriteError = 4;
constexpr int kNotPe = 5;
constexpr int kMissingDependency = 6;

// Standard output through a buffer of our own, handed to the system whole:
// a report is put in small pieces, each a copy into the buffer rather than a
// locked call into stdio, and goes out in writes of 64 KiB.
class Output {
 public:
  // Copies `s` behind what is held, after making room if need be. With 65,000 bytes held, a piece
  // of 1,000 does not fit the 536 left, so the 65,000 go out and the piece starts the buffer
  // again. A piece of 70,000 is larger than the whole buffer and is written directly, after the
  // flush, so that the bytes keep their order. A failure shows only in Flush.
  void Put(std::string_view s) {
    // used_ stays at or below the buffer's size, so this subtraction cannot wrap.
    if (s.size() > sizeof buf_ - used_) {
      Flush();
      if (s.size() > sizeof buf_) {
        Write(s.data(), s.size());
        return;
      }
    }
    std::memcpy(buf_ + used_, s.data(), s.size());
    used_ += s.size();
  }
  // False once any write has failed.
  bool Flush() {
    // After a failure Write does nothing, but used_ still goes back to 0: later pieces are
    // dropped, and there is room to take them.
    Write(buf_, used_);
    used_ = 0;
    return ok_;
  }
  // The errno value of the first failed write.
  int error() const { return error_; }

 private:
  // Goes on until all `n` bytes are out, as write may take only a part: if it takes 4,096 of
  // 65,536 bytes, the loop comes back with the remaining 61,440.
  void Write(const char* p, size_t n) {
    while (ok_ && n > 0) {
      const ssize_t w = ::write(STDOUT_FILENO, p, n);
      if (w < 0 && errno == EINTR) continue;
      // A result of 0 counts as failed too, or the loop could spin without progress. EIO then
      // stands in, so that error_ is not 0 once ok_ is false.
      if (w <= 0) {
        ok_ = false;
        error_ = w < 0 && errno != 0 ? errno : EIO;
        return;
      }
      p += w;
      n -= static_cast<size_t>(w);
    }
  }
  int error_ = 0;
  char buf_[64 * 1024];
  size_t used_ = 0;
  // Once false it stays false, so error_ keeps the first failure and nothing is written after a
  // gap.
  bool ok_ = true;
};

// The system's answer to whether a path names a folder.
bool IsSystemFolder(const std::string& path) {
  // With an error_code the call does not throw for a path that is missing or cannot be looked at;
  // the answer is then false.
  std::error_code ec;
  return std::filesystem::is_directory(path, ec);
}

// One line on standard error about `file`: its name as the report's title
// shows it, so that it stays on one line whatever its bytes.
void Complain(const std::string& file, const std::string& message) {
  std::fprintf(stderr, "ostrin-report: %s: %s\n", ostrin::EscapeControls(ostrin::ReplaceInvalidUtf8(file)).c_str(),
               message.c_str());
}

// The line's message for a file without a PE signature, and why.
std::string NotPeMessage(const std::string& reason) { return "not a PE file (" + reason + ")"; }

}  // namespace

// Reads the arguments, then checks how the options go together, and only then turns to the FILEs,
// so a usage error leaves standard output empty. Each FILE goes one of three ways: JSON,
// dependency tree or clipboard report. Trouble with a FILE sets a flag and the run goes on; a
// failed write ends it.
int main(int argc, char** argv) {
  // A closed pipe is a write error, ended by its own status rather than by
  // a death by signal; as with other tools, it goes without a message.
  std::signal(SIGPIPE, SIG_IGN);
  std::vector<std::string> files;
  bool options = true;
  bool json = false;
  ostrin::JsonOptions jsonOptions;
  bool deps = false;
  ostrin::DependencyOptions depOptions;
  // Options and FILEs may be mixed. --help and --version end the run where they are met, so an
  // unknown option before them gives status 2 and one after them is not seen.
  for (int i = 1; i < argc; ++i) {
    const std::string_view a = argv[i];
    if (options && a == "--") {
      options = false;
    } else if (options && (a == "--help" || a == "-h")) {
      std::fputs(kUsage, stdout);
      return std::fflush(stdout) == 0 ? kClean : kWriteError;
    } else if (options && a == "--version") {
      std::fputs("ostrin-report " OSTRIN_VERSION "\n", stdout);
      return std::fflush(stdout) == 0 ? kClean : kWriteError;
    } else if (options && a == "--json") {
      json = true;
    } else if (options && a == "--digests") {
      jsonOptions.digests = true;
    } else if (options && a == "--deps") {
      deps = true;
    } else if (options && (a == "--prefix" || a == "--search" || a == "--wine")) {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "ostrin-report: %s needs a folder\n%s", argv[i], kUsage);
        return kUsageError;
      }
      // The next argument is the folder whatever it looks like, even "--". `a` still names the
      // option after `i` has moved on.
      const std::string folder = argv[++i];
      if (!IsSystemFolder(folder)) {
        std::fprintf(stderr, "ostrin-report: %s %s: no such folder\n", a.data(), ostrin::ShownName(folder).c_str());
        return kUsageError;
      }
      // Looks with the same function as DependencyFolders does later, so that a mistyped folder
      // ends the run here instead of adding no DLL folders to the search.
      if (a == "--wine" && ostrin::FindWineInstallation(folder, IsSystemFolder).empty()) {
        std::fprintf(stderr,
                     "ostrin-report: --wine %s: no Wine installation (no x86_64-windows or i386-windows folder"
                     " where Wine puts them)\n",
                     ostrin::ShownName(folder).c_str());
        return kUsageError;
      }
      // A second --prefix replaces the first; --search and --wine add up in the order given.
      if (a == "--prefix")
        depOptions.prefix = folder;
      else
        (a == "--search" ? depOptions.search : depOptions.wine).push_back(folder);
    } else if (options && a.size() > 1 && a[0] == '-') {
      // A lone "-" does not get here: it is taken as a FILE of that name, not as standard input.
      std::fprintf(stderr, "ostrin-report: unknown option '%s'\n%s", argv[i], kUsage);
      return kUsageError;
    } else {
      files.emplace_back(a);
    }
  }
  // Tested after the loop, so that --digests may stand before --json.
  if (jsonOptions.digests && !json) {
    std::fprintf(stderr, "ostrin-report: --digests needs --json\n%s", kUsage);
    return kUsageError;
  }
  if ((!depOptions.prefix.empty() || !depOptions.search.empty() || !depOptions.wine.empty()) && !deps) {
    std::fprintf(stderr, "ostrin-report: --prefix, --search and --wine need --deps\n%s", kUsage);
    return kUsageError;
  }
  if (files.empty()) {
    std::fputs("ostrin-report: no FILE given\n", stderr);
    std::fputs(kUsage, stderr);
    return kUsageError;
  }
  bool cannotOpen = false;
  bool notPe = false;
  bool damaged = false;
  bool missingDependency = false;
  Output out;
  ostrin::pe::DiskFiles disk;
  // One walker serves all the FILEs. It is declared after `disk`, which it is given, and so is
  // destroyed before it.
  std::optional<ostrin::pe::DependencyWalker> walker;
  if (deps) {
    const ostrin::DependencyEnvironment env{std::getenv("WINEPREFIX"), std::getenv("HOME"), std::getenv("WINEDLLPATH")};
    walker.emplace(disk, ostrin::DependencyFolders(depOptions, env, IsSystemFolder));
    // Points into `walker`, which has to stay in place for as long as jsonOptions is used.
    jsonOptions.dependencies = &*walker;
  }
  for (size_t i = 0; i < files.size(); ++i) {
    std::string folder, name;
    ostrin::SplitPick(files[i], folder, name);
    if (json) {
      const std::string path = ostrin::FullPath(folder, name);
      // The path goes in twice, as its own bytes and with invalid UTF-8 replaced: a file name need
      // not be UTF-8, but JSON has to be.
      const ostrin::JsonReport r = ostrin::WriteJsonReport(
          path, ostrin::ReplaceInvalidUtf8(path), [&out](std::string_view piece) { out.Put(piece); }, jsonOptions);
      // No early exit: the report has been written all the same, and the findings below are still
      // looked at.
      if (r.openError != 0) {
        cannotOpen = true;
        Complain(files[i], ostrin::OpenErrorText(r.openError));
      }
      if (!r.notPe.empty()) {
        notPe = true;
        Complain(files[i], NotPeMessage(r.notPe));
      }
      for (const ostrin::JsonDiagnostic& d : r.diagnostics) {
        damaged = true;
        Complain(files[i], d.message);
      }
      for (const std::string& d : r.damagedDependencies) {
        damaged = true;
        Complain(files[i], d);
      }
      if (r.missingDependencies > 0) missingDependency = true;
    } else if (deps) {
      const ostrin::pe::DependencyWalk walk = walker->Walk(ostrin::FullPath(folder, name));
      const ostrin::pe::DependencyWalk::Module& root = walk.modules.front();
      if (root.state == ostrin::pe::ModuleState::CannotOpen) {
        cannotOpen = true;
        Complain(files[i], ostrin::OpenErrorText(root.openError));
      } else if (root.state == ostrin::pe::ModuleState::NotPe) {
        notPe = true;
        Complain(files[i], "not a PE file");
      }
      // Covers the FILE and the modules found for it. The address tells them apart: the FILE's own
      // damage goes without a module name, since Complain puts the FILE first, while another
      // module's gets "NAME: " before it.
      for (const ostrin::pe::DependencyWalk::Module& m : walk.modules) {
        for (const ostrin::pe::Damage& d : m.damage) {
          damaged = true;
          Complain(files[i], (&m == &root ? std::string() : ostrin::ShownName(m.name) + ": ") + ostrin::DamageText(d));
        }
      }
      if (walk.missingDlls + walk.missingFunctions > 0) missingDependency = true;
      if (i > 0) out.Put("\n");
      ostrin::WriteDependencyText(walk, [&out](std::string_view piece) { out.Put(piece); });
    } else {
      // File1_Click has to run before NotPe, Damage and the report pieces are asked for, as it
      // reads the file into `frm`.
      ostrin::MemoryWindow frm(folder, name);
      if (const int err = ostrin::File1_Click(frm); err != 0) {
        cannotOpen = true;
        Complain(files[i], ostrin::OpenErrorText(err));
      }
      if (!frm.NotPe().empty()) {
        notPe = true;
        Complain(files[i], NotPeMessage(frm.NotPe()));
      }
      for (const std::string& message : frm.Damage()) {
        damaged = true;
        Complain(files[i], message);
      }
      // Byte for byte ReportText(frm), without holding the whole text.
      ostrin::ForEachReportPiece(frm, [&out](std::string_view piece) { out.Put(piece); });
    }
    // Flushed after each FILE, so that a report is out before the next FILE is read and a failed
    // write is put down to the FILE being reported.
    if (!out.Flush()) {
      // The reader went away (`| head`): nothing more is wanted, nothing
      // is wrong to tell it.
      if (out.error() != EPIPE)
        Complain(files[i], std::string("cannot write the report: ") + std::strerror(out.error()));
      return kWriteError;
    }
  }
  // The order of the tests is the ranking. With one FILE that cannot be opened and another that is
  // damaged the status is 1; with a missing DLL and a damaged table it is 6.
  if (cannotOpen) return kCannotOpen;
  if (notPe) return kNotPe;
  if (missingDependency) return kMissingDependency;
  return damaged ? kDamaged : kClean;
}
