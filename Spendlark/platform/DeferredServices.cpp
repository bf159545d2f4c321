/*
 * Puts the loading of the services module behind the ordinary transport and token store
 * interfaces. Each wrapper holds a Deferred, which on the first call asks factories() for the
 * module's table, makes its one service from it and forwards that call and the later ones. The
 * table is shared by the whole process, while each wrapper makes a service of its own. Making a
 * wrapper loads nothing, so a missing module shows only as an exception from the first call that
 * needs it.
 */
#include "Spendlark/platform/DeferredServices.h"

#include <dlfcn.h>

#include <filesystem>
#include <mutex>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include <QtGlobal>

namespace spendlark {

namespace {

// The installed module beside the installed program, else the one of the build tree.
std::vector<std::filesystem::path> modulePaths() {
    std::vector<std::filesystem::path> paths;
    std::error_code error;
    const auto program = std::filesystem::read_symlink("/proc/self/exe", error);
    // When the link cannot be read, the build tree's path is the only candidate left.
    if (!error) {
        paths.push_back(program.parent_path() / SPENDLARK_SERVICES_INSTALLED);
    }
    paths.emplace_back(SPENDLARK_SERVICES_MODULE);
    return paths;
}

// The error types of the services live in the module too; the program names neither.
std::runtime_error moduleMissing() {
    return std::runtime_error("the network and keyring module of Spendlark is missing");
}

// Loaded once, by whichever thread asks first; never unloaded, as what it made outlives any
// one user.
const ServiceFactories* factories() {
    static const ServiceFactories* loaded = []() -> const ServiceFactories* {
        std::string failures;
        for (const auto& path : modulePaths()) {
            // A path with no file is passed over silently; only a failed dlopen adds its reason to
            // the warning below.
            if (!std::filesystem::exists(path)) {
                continue;
            }
            // RTLD_NOW resolves the module's functions here, so an unresolved one fails this load
            // instead of a later call. RTLD_LOCAL keeps its symbols out of the lookup for
            // libraries loaded afterwards.
            void* module = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
            if (module == nullptr) {
                failures += std::string(" ") + dlerror();
                continue;
            }
            using Entry = const ServiceFactories* (*)();
            // A module that loads but lacks the entry symbol does not end the search; the next
            // path is tried.
            if (auto entry = reinterpret_cast<Entry>(dlsym(module, serviceFactoriesSymbol))) {
                return entry();
            }
        }
        qWarning("Spendlark: the network and keyring module is missing:%s", failures.c_str());
        // The null result is kept in the static like a table would be, so a failed load is neither
        // retried nor warned about again in this process.
        return nullptr;
    }();
    return loaded;
}

// Holds one service and the ServiceFactories field that makes it; the pointer to member lets the
// same code serve each factory of the table.
template <class Service>
class Deferred {
public:
    using Make = std::shared_ptr<Service> (*ServiceFactories::*)();
    explicit Deferred(Make make) : make_(make) {}

    // The service, made on first use; throws when the module cannot be loaded.
    Service& get() {
        // Concurrent first calls wait here until one of them has made the service. If the factory
        // throws, the flag stays unset and the next call tries again; if there is no table, the
        // flag is set and later calls go straight to the throw below.
        std::call_once(made_, [this] {
            if (const ServiceFactories* made = factories()) {
                service_ = (made->*make_)();
            }
        });
        if (service_ == nullptr) {
            throw moduleMissing();
        }
        return *service_;
    }

private:
    Make make_;
    std::once_flag made_;
    std::shared_ptr<Service> service_;
};

class DeferredTransport final : public BillingTransport {
public:
    explicit DeferredTransport(Deferred<BillingTransport>::Make make) : transport_(make) {}

    HttpResponse data(const HttpRequest& request, std::stop_token stop) override {
        return transport_.get().data(request, std::move(stop));
    }

private:
    Deferred<BillingTransport> transport_;
};

class DeferredTokenStore final : public TokenStore {
public:
    void save(const std::string& token, const std::string& accountID) override {
        store_.get().save(token, accountID);
    }
    std::optional<std::string> load(const std::string& accountID) override {
        return store_.get().load(accountID);
    }
    void remove(const std::string& accountID) override { store_.get().remove(accountID); }
    std::optional<std::vector<std::string>> storedAccountIDs() override {
        return store_.get().storedAccountIDs();
    }

private:
    Deferred<TokenStore> store_{&ServiceFactories::tokenStore};
};

}  // namespace

std::shared_ptr<BillingTransport> makeDeferredBillingTransport() {
    return std::make_shared<DeferredTransport>(&ServiceFactories::billingTransport);
}

std::shared_ptr<BillingTransport> makeDeferredDiscoveryTransport() {
    return std::make_shared<DeferredTransport>(&ServiceFactories::discoveryTransport);
}

std::shared_ptr<TokenStore> makeDeferredTokenStore() {
    return std::make_shared<DeferredTokenStore>();
}

}  // namespace spendlark
