#include "Spendlark/views/PreviewExport.h"

#include <stdexcept>

namespace spendlark {

void exportPreviews(const std::filesystem::path& directory, AppModel& model) {
    (void)directory;
    (void)model;
    throw std::runtime_error("not available");
}

}  // namespace spendlark
