#pragma once
#include <string>
#include <vector>

namespace velmorant::util {

// Joins `args` into one Windows command line that CommandLineToArgvW splits back into them:
// an argument with a blank, a tab, a line break or a double quote, or an empty one, is put in
// double quotes, with backslashes before a quote (and at the end) doubled.
std::string windows_command_line(const std::vector<std::string>& args);

}  // namespace velmorant::util
