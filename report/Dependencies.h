// The words of a dependency walk (ostrin-report --deps): the tree of
// modules for people, and the words the JSON of the walk shares with it.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "pe/Dependencies.h"

namespace ostrin {

// A name or path as read from a file or a folder, on one line, valid UTF-8.
std::string ShownName(std::string_view name);
// What became of a module: "found", "damaged", "missing", "api set not
// resolved", "not a PE file", "cannot be opened".
std::string_view ModuleStateWord(pe::ModuleState state);
// Why a function is missing, in words: "not exported", "forwarded to
// X.Func, whose DLL is not found", ...
std::string FunctionFaultText(const pe::DependencyWalk::MissingFunction& f);
// The fault in one word for scripts: "not_exported", "forward_dll_missing",
// "forward_not_found", "forward_loop", "forward_malformed", "forward_too_long".
std::string_view FunctionFaultWord(pe::FunctionFault fault);
// The function as imported: its name, or "#ordinal".
std::string FunctionShown(const pe::DependencyWalk::MissingFunction& f);

// The walk for people, LF lines: the folders searched, the tree of modules
// with the path each resolved to, what is missing, and one summary line.
void WriteDependencyText(const pe::DependencyWalk& walk, const std::function<void(std::string_view)>& sink);

}  // namespace ostrin
