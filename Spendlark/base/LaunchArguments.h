#pragma once

#include <string>
#include <vector>

namespace spendlark {

// The command line as the user typed it, program path first, copied before QApplication
// removes its own options. Empty until the entry sets it (tests never do).
const std::vector<std::string>& launchArguments();
void setLaunchArguments(std::vector<std::string> arguments);

// Whether an argument equals text (whole-string comparison, at any position).
bool hasArgument(const std::vector<std::string>& arguments, const std::string& text);
// The argument right after the first occurrence of option; none when absent or last.
const std::string* argumentAfter(const std::vector<std::string>& arguments,
                                 const std::string& option);

}  // namespace spendlark
