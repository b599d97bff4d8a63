// Where files from the operator land and under which name: a folder named
// "Tandro" on the user's desktop, a name cleaned of everything that could
// lead out of that folder or confuse a file manager, and a " (2)" style
// suffix when the name is taken.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <utility>

#include "core/error.h"

namespace tandro::files {

inline constexpr std::string_view kNamelessFile = "файл-без-имени";
inline constexpr int kLastNumberedCopy = 9999;

// The last component after any slash or backslash, without control
// characters (below 32, 127 to 159) and without | " * : < > ?, trimmed of
// white space and then of dots at both ends; "файл-без-имени" when nothing
// remains. Invalid UTF-8 is first replaced by U+FFFD.
std::string clean_name(std::string_view raw);

// "report.pdf" -> {"report", ".pdf"}; "a.tar.gz" -> {"a.tar", ".gz"};
// ".bashrc" and "README" have no extension.
std::pair<std::string, std::string> split_extension(std::string_view name);

// `name` when the folder holds nothing of that name (a dangling link counts
// as something), else the first free of "stem (2).ext" ... "stem (9999).ext",
// else "stem-<pid>.ext".
std::string free_name(const std::filesystem::path& folder, const std::string& name);

// The desktop: what `xdg-user-dir DESKTOP` answers when that is an existing
// directory; else the "Desktop" directory of the home folder (USERPROFILE,
// else HOME) when there is one, else the home folder itself.
// Error: "нет ни USERPROFILE, ни HOME".
Result<std::filesystem::path> desktop();

// desktop()/"Tandro", created with its missing parents. Error "создать {}".
Result<std::filesystem::path> target_folder();

}  // namespace tandro::files
