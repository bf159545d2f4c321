/*
 * Builds billing API answers as JSON text and registers them as GET handlers on an ApiServer. A
 * test fills in the model's fields, often with the static row builders, scripts page faults and
 * then calls install(), which copies the model and registers a handler for each path. On a
 * request, the handler checks the token, then any query it needs, and wraps the data in the
 * success or failure envelope. The fields are frozen by that copy, but the queue of page faults is
 * shared between copies and has its own mutex. Paths and the account id in queries are compared in
 * percent-encoded form.
 */
#include "support/BillingApiModel.h"

#include <algorithm>
#include <cstdio>
#include <deque>
#include <map>
#include <memory>
#include <mutex>

namespace spendlark::test {

namespace {

// The "per_page" number in the zones answer is written out as text, so the two must change
// together.
constexpr std::size_t kZonesPerPage = 50;

// Escapes only the quote and the backslash: a"b becomes "a\"b". Other characters are copied as
// they are, so the text must hold no control characters.
std::string quoted(const std::string& text) {
    std::string out = "\"";
    for (char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
        }
        out += c;
    }
    return out + "\"";
}

// The items must already be JSON; they are not quoted here. An empty list gives "[]".
std::string joined(const std::vector<std::string>& items) {
    std::string out = "[";
    for (std::size_t i = 0; i < items.size(); ++i) {
        out += (i ? "," : "") + items[i];
    }
    return out + "]";
}

// The value of one query item, as sent (the model's values need no decoding).
std::optional<std::string> queryValue(const ReceivedRequest& request, const std::string& name) {
    if (!request.query) {
        return std::nullopt;
    }
    const std::string& q = *request.query;
    std::size_t at = 0;
    // In "page=2&per_page=50" the items start at 0 and 7. After the last one, at is 19, past the
    // size of 18, which ends the loop.
    while (at <= q.size()) {
        const auto end = std::min(q.find('&', at), q.size());
        const std::string item = q.substr(at, end - at);
        const auto eq = item.find('=');
        // With no "=" the position is npos and substr takes the whole item, so a bare "page"
        // counts as present with an empty value. When a name is repeated, the first one wins.
        if (item.substr(0, eq) == name) {
            return eq == std::string::npos ? "" : item.substr(eq + 1);
        }
        at = end + 1;
    }
    return std::nullopt;
}

}  // namespace

// Letters, digits, "-", "_" and "~" pass through and every other byte is escaped, the dot
// included: "a.b/c" becomes "a%2Eb%2Fc". The server matches paths exactly as sent, so a difference
// from the client's encoding here would turn its requests into 404s.
std::string encodedSegment(const std::string& id) {
    std::string out;
    // The unsigned type keeps bytes above 127 positive, so each prints as exactly two hex digits
    // and fits the four-char buffer with its terminator.
    for (unsigned char c : id) {
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
            c == '-' || c == '_' || c == '~') {
            out += static_cast<char>(c);
        } else {
            char escaped[4];
            std::snprintf(escaped, sizeof escaped, "%%%02X", c);
            out += escaped;
        }
    }
    return out;
}

// Held through a shared pointer because a mutex cannot be copied while the model is. All copies
// therefore draw on one queue, and an answer taken by a handler is gone for every copy.
struct BillingApiModel::PageFaults {
    std::mutex mutex;
    std::map<long long, std::deque<ApiResponse>> answers;

    // Empty when the page has no scripted answer or all of them are used up; the caller then
    // serves the real page.
    std::optional<ApiResponse> take(long long page) {
        std::lock_guard lock(mutex);
        auto found = answers.find(page);
        if (found == answers.end() || found->second.empty()) {
            return std::nullopt;
        }
        ApiResponse r = std::move(found->second.front());
        found->second.pop_front();
        return r;
    }
};

// Only the server's address is kept, so the server must still exist when install() is called.
BillingApiModel::BillingApiModel(ApiServer& server, std::string accountId, std::string token)
    : accountId(std::move(accountId)),
      token(std::move(token)),
      server_(&server),
      pageFaults_(std::make_shared<PageFaults>()) {}

void BillingApiModel::failZonePage(long long page, ApiResponse response) {
    std::lock_guard lock(pageFaults_->mutex);
    // Two calls for page 2 replace the answers to its first two valid requests; the third gets the
    // model's page.
    pageFaults_->answers[page].push_back(std::move(response));
}

std::string BillingApiModel::infoPath() const {
    return "/accounts/" + encodedSegment(accountId) + "/billable-usage/info";
}
std::string BillingApiModel::usagePath() const {
    return "/accounts/" + encodedSegment(accountId) + "/billable-usage";
}
std::string BillingApiModel::subscriptionsPath() const {
    return "/accounts/" + encodedSegment(accountId) + "/subscriptions";
}
std::string BillingApiModel::zoneSubscriptionPath(const std::string& zoneId) const {
    return "/zones/" + encodedSegment(zoneId) + "/subscription";
}

std::vector<std::string> BillingApiModel::targets(const ApiServer& server) {
    std::vector<std::string> out;
    for (const auto& r : server.requests()) {
        // Tests for presence, not for empty text, so a target that ends in a bare "?" comes back
        // unchanged.
        out.push_back(r.path + (r.query ? "?" + *r.query : ""));
    }
    return out;
}

// Both arguments are inserted as they stand and must be valid JSON. An empty resultInfoJson leaves
// the "result_info" key out altogether.
std::string BillingApiModel::success(const std::string& resultJson,
                                     const std::string& resultInfoJson) {
    std::string body = R"({"success":true,"errors":[],"messages":[],"result":)" + resultJson;
    if (!resultInfoJson.empty()) {
        body += R"(,"result_info":)" + resultInfoJson;
    }
    return body + "}";
}

std::string BillingApiModel::failure(int code, const std::string& message) {
    return R"({"success":false,"errors":[{"code":)" + std::to_string(code) + R"(,"message":)" +
           quoted(message) + R"(}],"messages":[],"result":null})";
}

// cost and cumulative are inserted unquoted, so they must be JSON number texts; passing text keeps
// their digits exact, with no rounding through a double. The strings go through quoted().
std::string BillingApiModel::usageRow(const std::string& service, const std::string& unit,
                                      const std::string& chargeStart, const std::string& chargeEnd,
                                      const std::string& billingStart, const std::string& cost,
                                      const std::string& cumulative, const std::string& currency) {
    std::string row = "{";
    row += R"("BillingAccountId":"acc","BillingCurrency":)" + quoted(currency);
    row += R"(,"BillingPeriodStart":)" + quoted(billingStart);
    row += R"(,"ChargePeriodStart":)" + quoted(chargeStart);
    row += R"(,"ChargePeriodEnd":)" + quoted(chargeEnd);
    row += R"(,"ChargeCategory":"Usage","ChargeDescription":)" + quoted(service + " " + unit);
    // One cost fills all four cost columns, so a test cannot tell from the amount which of them
    // the client read.
    if (!cost.empty()) {
        row += R"(,"ContractedCost":)" + cost + R"(,"BilledCost":)" + cost +
               R"(,"EffectiveCost":)" + cost + R"(,"ListCost":)" + cost;
    }
    if (!cumulative.empty()) {
        row += R"(,"CumulatedContractedCost":)" + cumulative;
    }
    // The quantities are fixed and unrelated to the cost passed in.
    row += R"(,"ConsumedQuantity":1250.5,"ConsumedUnit":)" + quoted(unit);
    row += R"(,"PricingQuantity":2,"PricingUnit":)" + quoted(unit);
    row += R"(,"CumulatedPricingQuantity":7,"ServiceName":)" + quoted(service);
    row += R"(,"ServiceFamilyName":null,"SubscriptionId":"sub-usage","ZoneId":null)";
    row += R"(,"ZoneName":null,"ProviderName":"Cloudflare","PublisherName":"Cloudflare")";
    row += R"(,"InvoiceIssuerName":"Cloudflare"})";
    return row;
}

// A missing end is written as an explicit null, so the "end_timestamp" key is present either way.
std::string BillingApiModel::anchor(const std::string& id, const std::string& anchorTimestamp,
                                    const std::string& start,
                                    const std::optional<std::string>& end) {
    return R"({"id":)" + quoted(id) + R"(,"billing_cycle_anchor_timestamp":)" +
           quoted(anchorTimestamp) + R"(,"start_timestamp":)" + quoted(start) +
           R"(,"end_timestamp":)" + (end ? quoted(*end) : "null") + R"(,"product":"paygo"})";
}

// price is inserted unquoted and must be a JSON number text. The currency argument sets only the
// outer field; the one inside "rate_plan" stays USD.
std::string BillingApiModel::subscription(const std::string& id, const std::string& price,
                                          const std::string& periodStart,
                                          const std::string& periodEnd,
                                          const std::string& frequency, const std::string& state,
                                          const std::string& currency) {
    return R"({"id":)" + quoted(id) + R"(,"currency":)" + quoted(currency) + R"(,"price":)" +
           price + R"(,"current_period_start":)" + quoted(periodStart) +
           R"(,"current_period_end":)" + quoted(periodEnd) + R"(,"initial_period_start":)" +
           quoted(periodStart) + R"(,"state":)" + quoted(state) + R"(,"frequency":)" +
           quoted(frequency) +
           R"(,"rate_plan":{"id":"pro","public_name":"Pro Plan","currency":"USD",)"
           R"("externally_managed":false,"is_contract":false,"scope":"zone"},)"
           R"("component_values":[]})";
}

// Changes to the fields after this call do not reach the handlers until it is called again, which
// replaces the handlers of the same paths. The handlers hold the copy, not this object, so they
// keep working after it is destroyed.
void BillingApiModel::install() {
    // A snapshot of the model's data at install time, shared by its handlers.
    auto model = std::make_shared<BillingApiModel>(*this);
    // A missing header compares unequal and so is refused too. The header name may be in any case,
    // but its value must match exactly, including "Bearer".
    auto authorised = [model](const ReceivedRequest& r) {
        return r.header("Authorization") == "Bearer " + model->token;
    };
    const auto unauthorised = ApiResponse::json(401, failure(10000, "Authentication error"));

    server_->on(infoPath(), [=](const ReceivedRequest& r) {
        if (!authorised(r)) {
            return unauthorised;
        }
        return ApiResponse::json(
            200, success(std::string(R"({"covered":)") + (model->covered ? "true" : "false") +
                         R"(,"subscriptions":)" + joined(model->anchorsJson) + "}"));
    });
    server_->on(usagePath(), [=](const ReceivedRequest& r) {
        if (!authorised(r)) {
            return unauthorised;
        }
        // Only the presence of both items is checked.
        if (!queryValue(r, "from") || !queryValue(r, "to")) {
            return ApiResponse::json(400, failure(1001, "Invalid date range"));
        }
        return ApiResponse::json(200, success(joined(model->usageRowsJson)));
    });
    server_->on(subscriptionsPath(), [=](const ReceivedRequest& r) {
        if (!authorised(r)) {
            return unauthorised;
        }
        return ApiResponse::json(200, success(joined(model->accountSubscriptionsJson)));
    });
    server_->on(zonesPath(), [=](const ReceivedRequest& r) {
        if (!authorised(r)) {
            return unauthorised;
        }
        // Query values are not decoded, so the account id is compared in encoded form: "acc.1"
        // must arrive as "acc%2E1". A missing item also compares unequal and gives the 400.
        if (queryValue(r, "account.id") != encodedSegment(model->accountId) ||
            queryValue(r, "per_page") != std::to_string(kZonesPerPage)) {
            return ApiResponse::json(400, failure(1002, "Invalid query"));
        }
        // Pages count from 1, and a request without "page" gets the first. std::stoll throws on
        // text that is not a number.
        const long long page = std::stoll(queryValue(r, "page").value_or("1"));
        // Taken only after the token and query checks, so a rejected request does not use up a
        // scripted fault.
        if (auto fault = model->pageFaults_->take(page)) {
            return *fault;
        }
        const std::size_t total = model->zones.size();
        // Rounds up: 120 zones give 169 / 50 = 3 pages, 50 give 1 and none give 0.
        const long long pages = static_cast<long long>((total + kZonesPerPage - 1) / kZonesPerPage);
        std::vector<std::string> items;
        // Page 3 of 120 zones covers indexes 100 to 119. A page past the end gives an empty list,
        // not an error.
        for (std::size_t i = static_cast<std::size_t>(page - 1) * kZonesPerPage;
             i < total && i < static_cast<std::size_t>(page) * kZonesPerPage; ++i) {
            const auto& z = model->zones[i];
            items.push_back(R"({"id":)" + quoted(z.id) + R"(,"name":)" + quoted(z.name) +
                            R"(,"status":"active","paused":false,"type":"full",)"
                            R"("account":{"id":"acc","name":"Main"}})");
        }
        std::string info;
        if (!model->omitResultInfo) {
            // "count" is the number of items on this page and "total_count" that of all zones. The
            // override changes only the announced number of pages, never which zones are served,
            // so the two can be made to disagree.
            info = R"({"page":)" + std::to_string(page) + R"(,"per_page":50,"count":)" +
                   std::to_string(items.size()) + R"(,"total_count":)" + std::to_string(total) +
                   R"(,"total_pages":)" +
                   std::to_string(model->totalPagesOverride.value_or(pages)) + "}";
        }
        return ApiResponse::json(200, success(joined(items), info));
    });
    for (const auto& zone : zones) {
        // The capture copies the zone itself, not the loop's reference, so each handler owns its
        // data. A zone id not in the list has no handler and gets the server's plain-text 404.
        server_->on(zoneSubscriptionPath(zone.id), [=](const ReceivedRequest& r) {
            if (!authorised(r)) {
                return unauthorised;
            }
            switch (zone.plan) {
                case ModelZone::Plan::noActiveSubscription:
                    // Unlike the 404 for an unscripted path, this one carries a JSON envelope, so
                    // the client can recognise it by its code.
                    return ApiResponse::json(
                        404, failure(1207, "The zone does not have an active subscription."));
                case ModelZone::Plan::nullResult:
                    return ApiResponse::json(200, success("null"));
                case ModelZone::Plan::subscription:
                    break;
            }
            // Reached only for Plan::subscription; subscriptionJson goes in as it stands, so it
            // must have been filled with a JSON object.
            return ApiResponse::json(200, success(zone.subscriptionJson));
        });
    }
}

}  // namespace spendlark::test
