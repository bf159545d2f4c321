/*
 * Keeps one process-wide argument list, which the setter replaces whole and the getter exposes by
 * reference, beside two exact-match searches that work on whatever list they are given.
 */
#include "Spendlark/base/LaunchArguments.h"

#include <algorithm>

namespace spendlark {

namespace {
std::vector<std::string>& stored() {
    static std::vector<std::string> arguments;
    return arguments;
}
}  // namespace

const std::vector<std::string>& launchArguments() {
    return stored();
}

void setLaunchArguments(std::vector<std::string> arguments) {
    stored() = std::move(arguments);
}

bool hasArgument(const std::vector<std::string>& arguments, const std::string& text) {
    return std::find(arguments.begin(), arguments.end(), text) != arguments.end();
}

const std::string* argumentAfter(const std::vector<std::string>& arguments,
                                 const std::string& option) {
    auto it = std::find(arguments.begin(), arguments.end(), option);
    if (it == arguments.end() || std::next(it) == arguments.end()) {
        return nullptr;
    }
    // Points into the caller's vector, so it holds only until that vector changes or dies.
    return &*std::next(it);
}

}  // namespace spendlark
