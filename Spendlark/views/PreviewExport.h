#pragma once

#include <filesystem>

namespace spendlark {

class AppModel;

// Writes the design-preview PNG that the command line asks for into directory. Throws a
// std::exception whose what() is the failure's description.
void exportPreviews(const std::filesystem::path& directory, AppModel& model);

}  // namespace spendlark
