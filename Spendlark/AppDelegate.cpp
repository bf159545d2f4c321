/*
 * Decides how a start proceeds and carries that decision out. The refusal functions judge the
 * arguments, bundle identifier and environment, and answer none to go on or an exit status.
 * handleLaunch then claims the single instance, asks for the model, turns the arguments into a
 * plan, and either exports and ends or shows the tray item and perhaps a window. The order
 * matters: the claim comes before the model is built, and the plan needs the model's
 * design-preview flag. The model pointer kept on the way serves later reopen requests.
 */
#include "Spendlark/AppDelegate.h"

#include <cstdio>
#include <cstdlib>
#include <exception>

#include <QVBoxLayout>

#include "Spendlark/MainWindowPresenter.h"
#include "Spendlark/SingleInstance.h"
#include "Spendlark/TrayItem.h"
#include "Spendlark/base/BundleInfo.h"
#include "Spendlark/base/LaunchArguments.h"
#include "Spendlark/model/AppModel.h"
#include "Spendlark/platform/AutostartLoginItem.h"
#include "Spendlark/views/PanelHost.h"
#include "Spendlark/views/PreviewExport.h"

namespace spendlark {

namespace {

bool isDesignPreviewBuild(const std::optional<std::string>& identifier) {
    return identifier && *identifier == bundle::designPreviewID;
}

}  // namespace

bool refusesPreviewOptions(const std::vector<std::string>& arguments,
                           const std::optional<std::string>& bundleIdentifier) {
    if (isDesignPreviewBuild(bundleIdentifier)) {
        return false;
    }
    return hasArgument(arguments, "--export-previews") || hasArgument(arguments, "--show-preview");
}

std::optional<int> refusePreviewOptions(const std::vector<std::string>& arguments) {
    if (!refusesPreviewOptions(arguments, bundle::identifier())) {
        return std::nullopt;
    }
    std::fputs(previewRefusalText, stderr);
    return 2;
}

// An empty variable counts as unset: with DISPLAY="" and the other two unset, the answer rests on
// the arguments alone.
bool lacksGraphicalSession(const std::vector<std::string>& arguments,
                           const std::function<const char*(const char*)>& environment) {
    const auto set = [&](const char* name) {
        const char* value = environment(name);
        return value != nullptr && *value != '\0';
    };
    if (set("DISPLAY") || set("WAYLAND_DISPLAY") || set("QT_QPA_PLATFORM")) {
        return false;
    }
    // Qt takes this option with one dash or two, so both spellings count.
    return !hasArgument(arguments, "-platform") && !hasArgument(arguments, "--platform");
}

std::optional<int> refuseWithoutGraphicalSession(const std::vector<std::string>& arguments) {
    if (!lacksGraphicalSession(arguments, [](const char* name) { return std::getenv(name); })) {
        return std::nullopt;
    }
    std::fputs(noGraphicalSessionText, stderr);
    return 1;
}

bool takesInstanceLock(const std::vector<std::string>& arguments,
                       const std::optional<std::string>& bundleIdentifier) {
    // The export counts only when a value follows the option, the same test planLaunch makes for
    // exportDirectory, so both agree on what an export is.
    return !(isDesignPreviewBuild(bundleIdentifier) &&
             argumentAfter(arguments, "--export-previews") != nullptr);
}

std::optional<int> refuseUnsafeRuntimeFolder(const std::vector<std::string>& arguments) {
    if (!takesInstanceLock(arguments, bundle::identifier())) {
        return std::nullopt;
    }
    const auto problem = SingleInstance::runtimeFolderProblem(std::getenv("XDG_RUNTIME_DIR"));
    if (!problem) {
        return std::nullopt;
    }
    // The temporary byte array lives until the end of this statement, so the pointer stays valid
    // for the whole fprintf call.
    std::fprintf(stderr, "%s\n", SingleInstance::refusalText(*problem).toLocal8Bit().constData());
    return 1;
}

bool launchedAsLoginItem(const std::vector<std::string>& arguments) {
    return hasArgument(arguments, autostartArgument);
}

LaunchPlan planLaunch(const std::vector<std::string>& arguments, bool isDesignPreview) {
    LaunchPlan plan;
    if (isDesignPreview) {
        plan.productFallback = hasArgument(arguments, "--preview-product-fallback");
        // The export wins over --show-preview and leaves both window flags false; productFallback
        // is read before it, so an export can use the fallback data too.
        if (const std::string* directory = argumentAfter(arguments, "--export-previews")) {
            plan.exportDirectory = *directory;
            return plan;
        }
        plan.showPreview = hasArgument(arguments, "--show-preview");
    }
    if (plan.showPreview) {
        return plan;
    }
    const bool settings = hasArgument(arguments, "--show-settings");
    // Only a login start of the normal build stays without a window: the autostart marker alone
    // gives false, the marker with --show-settings gives true, and a design preview gives true
    // even with the marker.
    plan.showMainWindow = !(launchedAsLoginItem(arguments) && !settings && !isDesignPreview);
    return plan;
}

StartupDelegate::StartupDelegate(std::vector<std::string> arguments, ModelSource model,
                                 QObject* parent)
    : QObject(parent), arguments_(std::move(arguments)), modelSource_(std::move(model)) {}

// Defined here, where SingleInstance and TrayItem are complete types, as their unique_ptr members
// require. Members go in reverse order, so the instance lock is released after the window and the
// tray item.
StartupDelegate::~StartupDelegate() = default;

std::optional<int> StartupDelegate::handleLaunch() {
    if (auto status = refusePreviewOptions(arguments_)) {
        return status;
    }
    const auto identifier = bundle::identifier();

    // An export is a run of its own that ends by itself; every other start is the one
    // instance, or hands over to it before the model starts refreshing.
    if (takesInstanceLock(arguments_, identifier)) {
        // The identifier names the lock and the socket, so builds with different identifiers do
        // not block each other; a build without one uses the application ID.
        instance_ = std::make_unique<SingleInstance>(
            QString::fromStdString(identifier.value_or(std::string(bundle::applicationID))));
        switch (instance_->claim()) {
            case SingleInstance::Outcome::handedOver:
                return 0;
            case SingleInstance::Outcome::busy:
                // Exactly one instance runs; it is there but did not take the request.
                return 1;
            case SingleInstance::Outcome::unavailable:
                // Running unguarded could mean two instances writing the same settings.
                return 1;
            case SingleInstance::Outcome::primary:
                break;
        }
        connect(instance_.get(), &SingleInstance::reopenRequested, this,
                &StartupDelegate::handleReopen);
    }

    // The delegate keeps a plain pointer to the model and does not own it, so the model must
    // outlive the delegate.
    AppModel& model = modelSource_();
    model_ = &model;
    const LaunchPlan plan = planLaunch(arguments_, model.isDesignPreview());
    if (plan.productFallback) {
        // Both seeds run before an export, the tray item or a window reads the model.
        model.seedDesignPreview(true);
        model.seedProductFallbackPreview();
    }
    if (plan.exportDirectory) {
        // A failed export becomes exit status 1 with its reason on standard error, instead of an
        // exception leaving handleLaunch.
        try {
            exportPreviews(std::filesystem::path(*plan.exportDirectory), model);
        } catch (const std::exception& error) {
            std::fprintf(stderr, "Preview export failed: %s\n", error.what());
            return 1;
        }
        return 0;
    }

    tray_ = std::make_unique<TrayItem>(model);
    // False when no tray host is running. A login start, whose plan shows no window, then opens
    // the main one, while the tray item goes on looking for a host.
    const bool hosted = tray_->show();

    if (plan.showPreview) {
        openPreviewWindow(model);
    } else if (plan.showMainWindow || !hosted) {
        // Without a tray host the main window is the only way in.
        MainWindowPresenter::shared().showMainWindow(model);
    }
    return std::nullopt;
}

void StartupDelegate::handleReopen() {
    // The pointer is null until modelSource_ has returned; before that there is nothing to show.
    if (model_ != nullptr) {
        MainWindowPresenter::shared().showMainWindow(*model_);
    }
}

void StartupDelegate::openPreviewWindow(AppModel& model) {
    auto window = std::make_unique<QWidget>();
    window->setWindowTitle(
        QString::fromUtf8(model.isDesignPreview() ? designPreviewWindowTitle : mainWindowTitle));
    auto* layout = new QVBoxLayout(window.get());
    layout->setContentsMargins(0, 0, 0, 0);
    // The lambda refers to the model itself, not to this function's parameter, so it stays valid
    // after the return for as long as the model lives.
    layout->addWidget(
        makePanel(
            model, [&model] { MainWindowPresenter::shared().showMainWindow(model); }, window.get()),
        0, Qt::AlignTop | Qt::AlignHCenter);
    window->resize(370, 620);
    // Centring uses the window's current size, so it follows the resize.
    centerOnScreen(window.get());
    window->show();
    window->raise();
    window->activateWindow();
    window_ = std::move(window);
}

}  // namespace spendlark
