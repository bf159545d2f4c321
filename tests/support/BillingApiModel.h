#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/ApiServer.h"

namespace spendlark::test {

// A small model of the billing API, played by an ApiServer: one account with billing
// anchors, its usage rows, its own subscriptions and its zones with theirs, in the answer
// shapes of the real API (envelopes with "errors" and "messages", usage rows with the extra
// cost-and-usage columns the client ignores, zones 50 to a page with "result_info").
//
// Faults are scripted on the server itself: ApiServer::enqueue() answers take precedence
// over the model, one request each. Every answer of the model checks the bearer token and
// answers 401 to any other.
class BillingApiModel {
public:
    struct ModelZone {
        enum class Plan {
            // 404 with the single code 1207: the zone has no active subscription.
            noActiveSubscription,
            // A success whose result is null.
            nullResult,
            // The subscription object below.
            subscription,
        };
        std::string id;
        std::string name;
        Plan plan = Plan::noActiveSubscription;
        std::string subscriptionJson;  // a JSON object, for Plan::subscription
    };

    BillingApiModel(ApiServer& server, std::string accountId, std::string token);

    std::string accountId;
    std::string token;
    bool covered = true;
    // JSON objects of the "subscriptions" list of the billable-usage information.
    std::vector<std::string> anchorsJson;
    // JSON objects: the usage rows, answered whatever "from" and "to" say.
    std::vector<std::string> usageRowsJson;
    // JSON objects: the account's own subscriptions.
    std::vector<std::string> accountSubscriptionsJson;
    std::vector<ModelZone> zones;
    // What "result_info" says about the zone pages: the real count unless overridden; no
    // "result_info" at all when omitted.
    std::optional<long long> totalPagesOverride;
    bool omitResultInfo = false;

    // Answers the next request for that zones page in place of the model (one per request,
    // in order). Before install().
    void failZonePage(long long page, ApiResponse response);

    // Puts the model's answers on the server.
    void install();

    // Paths as the client sends them (ids percent-encoded).
    std::string infoPath() const;
    std::string usagePath() const;
    std::string subscriptionsPath() const;
    static std::string zonesPath() { return "/zones"; }
    std::string zoneSubscriptionPath(const std::string& zoneId) const;

    // "path?query" of every request the server received, in order.
    static std::vector<std::string> targets(const ApiServer& server);

    // The billing API's envelopes.
    static std::string success(const std::string& resultJson,
                               const std::string& resultInfoJson = "");
    static std::string failure(int code, const std::string& message);

    // Usage row in the API's shape; ContractedCost and CumulatedContractedCost are left out
    // when given as empty texts.
    static std::string usageRow(const std::string& service, const std::string& unit,
                                const std::string& chargeStart, const std::string& chargeEnd,
                                const std::string& billingStart, const std::string& cost,
                                const std::string& cumulative, const std::string& currency = "USD");
    static std::string anchor(const std::string& id, const std::string& anchorTimestamp,
                              const std::string& start,
                              const std::optional<std::string>& end = std::nullopt);
    static std::string subscription(const std::string& id, const std::string& price,
                                    const std::string& periodStart, const std::string& periodEnd,
                                    const std::string& frequency = "monthly",
                                    const std::string& state = "Paid",
                                    const std::string& currency = "USD");

private:
    struct PageFaults;

    ApiServer* server_;
    std::shared_ptr<PageFaults> pageFaults_;
};

// Percent-encodes a path segment the way the client does.
std::string encodedSegment(const std::string& id);

}  // namespace spendlark::test
