// The paths ostrin-report opens: each FILE as given, and the folders --deps
// searches for DLLs, from its options, the environment and the Wine
// installations it names or finds.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "pe/Dependencies.h"

namespace ostrin {

// The folder File1 would list and the name it would select for `arg`, so
// that the pipeline opens exactly `arg`: a relative path is put behind the
// current folder, and nothing else is changed.
void SplitPick(const std::string& arg, std::string& folder, std::string& name);

// `folder` as an absolute path, behind the current folder when relative,
// without a trailing '/', and nothing else changed.
std::string AbsoluteFolder(const std::string& folder);

// Whether a path names a folder: the system's answer in ostrin-report, a
// test's own in the tests.
using IsFolder = std::function<bool(const std::string&)>;

// The PE DLL folders of one Wine installation, each as an absolute path.
struct WineInstallation {
  std::vector<std::string> x86_64;  // x86_64-windows, for PE32+ modules
  std::vector<std::string> i386;    // i386-windows, for PE32 modules
  bool empty() const { return x86_64.empty() && i386.empty(); }
};

// The PE DLL folders of the installation `dir` names: an installation root
// (/usr, /opt/wine-staging, Proton's files) or the lib/wine folder of one,
// looked for where Wine's layouts put them.
WineInstallation FindWineInstallation(const std::string& dir, const IsFolder& isFolder);

// The installation roots --deps looks in when no --wine names one.
const std::vector<std::string>& UsualWineInstallations();

// What --deps was told on the command line.
struct DependencyOptions {
  std::vector<std::string> search;  // --search, in order
  std::string prefix;               // --prefix; empty: $WINEPREFIX, else $HOME/.wine
  std::vector<std::string> wine;    // --wine, in order; empty: the usual installations
};

// The variables --deps reads; nullptr for one that is not set.
struct DependencyEnvironment {
  const char* winePrefix = nullptr;
  const char* home = nullptr;
  const char* wineDllPath = nullptr;
};

// Where --deps looks for DLLs: the --search folders, the prefix, the PE DLL
// folders of the --wine installations (else of the usual ones that exist),
// then each WINEDLLPATH folder and its <arch>-windows subfolder.
pe::DependencySearch DependencyFolders(const DependencyOptions& options, const DependencyEnvironment& env,
                                       const IsFolder& isFolder);

}  // namespace ostrin
