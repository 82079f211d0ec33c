#include "cli/Folders.h"

#include <algorithm>
#include <filesystem>
#include <string_view>

#include "inspect/Pipeline.h"

namespace ostrin {

namespace {

// Where Wine's layouts put the PE DLL folders, from an installation root or
// from its lib/wine folder: Debian's and Ubuntu's multiarch folders, lib64
// (Fedora, WineHQ's packages in /opt, older Proton) and lib32 (older Arch)
// beside lib for the other bitness, and the WoW64 layout (Proton 8 and
// later, Wine's own new-WoW64 install) where both sit in lib/wine.
constexpr const char* kX86_64Folders[] = {"x86_64-windows", "lib/x86_64-linux-gnu/wine/x86_64-windows",
                                          "lib64/wine/x86_64-windows", "lib/wine/x86_64-windows"};
constexpr const char* kI386Folders[] = {"i386-windows", "lib/i386-linux-gnu/wine/i386-windows",
                                        "lib32/wine/i386-windows", "lib/wine/i386-windows"};

// Appends `folder` to `list` unless it is there already.
void AddOnce(std::vector<std::string>& list, std::string folder) {
  if (std::find(list.begin(), list.end(), folder) == list.end()) list.push_back(std::move(folder));
}

}  // namespace

// Collapsing "dir/.." would name another file where dir is a link, and
// dropping a trailing "/" would open a file that the path, as given, does
// not name.
void SplitPick(const std::string& arg, std::string& folder, std::string& name) {
  std::string path = arg;
  if (!path.starts_with('/')) {
    std::error_code ec;
    const std::filesystem::path here = std::filesystem::current_path(ec);
    // A current folder that is gone still opens relative names.
    std::string cwd = ec ? std::string(1, '.') : here.string();
    if (!cwd.ends_with('/')) cwd += '/';
    path = cwd.append(arg);
  }
  // FullPath puts the "/" back between the two.
  const size_t slash = path.rfind('/');
  folder = path.substr(0, slash);
  name = path.substr(slash + 1);
}

// Every path to a module is spelt one way, so that it is read once.
std::string AbsoluteFolder(const std::string& folder) {
  std::string folderPart, name;
  SplitPick(folder, folderPart, name);
  std::string out = name.empty() ? folderPart : FullPath(folderPart, name);
  while (out.size() > 1 && out.ends_with('/')) out.pop_back();
  return out.empty() ? std::string(1, '/') : out;
}

WineInstallation FindWineInstallation(const std::string& dir, const IsFolder& isFolder) {
  WineInstallation out;
  const std::string root = AbsoluteFolder(dir);
  for (const char* sub : kX86_64Folders)
    if (const std::string f = FullPath(root, sub); isFolder(f)) AddOnce(out.x86_64, f);
  for (const char* sub : kI386Folders)
    if (const std::string f = FullPath(root, sub); isFolder(f)) AddOnce(out.i386, f);
  return out;
}

const std::vector<std::string>& UsualWineInstallations() {
  static const std::vector<std::string> roots = {"/usr", "/usr/local", "/opt/wine-stable", "/opt/wine-devel",
                                                 "/opt/wine-staging"};
  return roots;
}

pe::DependencySearch DependencyFolders(const DependencyOptions& options, const DependencyEnvironment& env,
                                       const IsFolder& isFolder) {
  pe::DependencySearch out;
  for (const std::string& f : options.search) out.first.push_back(AbsoluteFolder(f));
  std::string prefix = options.prefix;
  if (prefix.empty()) {
    if (env.winePrefix != nullptr && *env.winePrefix != '\0')
      prefix = env.winePrefix;
    else if (env.home != nullptr && *env.home != '\0')
      prefix = std::string(env.home) + "/.wine";
  }
  out.prefix = prefix.empty() ? prefix : AbsoluteFolder(prefix);
  // Named installations stand in for the usual ones, which are then not
  // looked at at all.
  for (const std::string& dir : options.wine.empty() ? UsualWineInstallations() : options.wine) {
    WineInstallation w = FindWineInstallation(dir, isFolder);
    for (std::string& f : w.x86_64) AddOnce(out.wine64, std::move(f));
    for (std::string& f : w.i386) AddOnce(out.wine32, std::move(f));
  }
  auto add = [&isFolder](std::vector<std::string>& list, const std::string& folder) {
    if (isFolder(folder)) AddOnce(list, AbsoluteFolder(folder));
  };
  if (env.wineDllPath != nullptr) {
    std::string_view rest = env.wineDllPath;
    while (!rest.empty()) {
      const size_t colon = rest.find(':');
      const std::string dir(rest.substr(0, colon));
      rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
      if (dir.empty()) continue;
      add(out.wine64, dir + "/x86_64-windows");
      add(out.wine64, dir);
      add(out.wine32, dir + "/i386-windows");
      add(out.wine32, dir);
    }
  }
  return out;
}

}  // namespace ostrin
