#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>

#include "core/api/BillingTransport.h"
#include "core/api/Request.h"
#include "core/catalog/ProductCatalog.h"
#include "core/model/BillingSnapshot.h"
#include "core/model/Records.h"

namespace spendlark {

// The billing API's client: reads one account's billing data for one cycle, request after
// request, and returns its snapshot. Immutable; one service serves any number of fetches,
// also at the same time, and nothing is carried from one fetch to the next.
class BillingService {
public:
    // Zones are asked for 50 at a time. Paging stops after this many pages (50,000 zones)
    // whatever the answers claim, and the snapshot then says it is incomplete.
    static constexpr std::int64_t maxZonePages = 1000;
    static constexpr const char* zonesPerPage = "50";

    // Throws std::invalid_argument for a missing transport or an unacceptable base address.
    // recordBudget: what the records of all the answers of one fetch may take together.
    explicit BillingService(std::shared_ptr<BillingTransport> transport,
                            std::optional<ProductCatalog> catalog = std::nullopt,
                            std::string apiBaseURL = std::string(defaultAPIBaseURL),
                            Sleeper sleeper = sleepFor,
                            std::size_t recordBudget = maxFetchRecordBytes);

    // The snapshot of the requested cycle, or of the latest cycle the account's anchors give
    // at now. Throws what the first two requests throw (BillingError, transport errors,
    // CancellationError), BillingError::unsupportedAccount (also for an account without an
    // id, before any request) and noBillingCycle, and
    // BillingError::invalidToken or CancellationError from any later request; every other
    // failure of a later request becomes an issue of the snapshot. A fetch that throws gives
    // the memory it freed back to the system first; one that returns leaves that to the
    // caller's releaseFreedMemory() once its pass of fetches is over.
    BillingSnapshot fetchSnapshot(const AccountProfile& account, const std::string& token,
                                  const std::optional<Cycle>& cycle, Instant now,
                                  std::stop_token stop = {}) const;

    const std::shared_ptr<BillingTransport>& transport() const { return client_.transport(); }
    const std::optional<ProductCatalog>& catalog() const { return catalog_; }

private:
    // fetchSnapshot without giving memory back on failure.
    BillingSnapshot fetch(const AccountProfile& account, const std::string& token,
                          const std::optional<Cycle>& cycle, Instant now,
                          std::stop_token stop) const;

    BillingClient client_;
    std::optional<ProductCatalog> catalog_;
    std::size_t recordBudget_;
};

}  // namespace spendlark
