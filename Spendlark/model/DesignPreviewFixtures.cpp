#include "Spendlark/model/AppModel.h"

namespace spendlark {

void AppModel::seedDesignPreview(bool) {}
UsageTrend AppModel::makePreviewTrend(const std::string& serviceName, const std::vector<std::string>&, Instant) { return UsageTrend{"USD", serviceName, {}, true, "cumulative"}; }
void AppModel::seedStoreScreenshot() {}
void AppModel::seedProductFallbackPreview() {}
void AppModel::persistDemoSelection() {}
void AppModel::resetDesignPreview() {}

}  // namespace spendlark
