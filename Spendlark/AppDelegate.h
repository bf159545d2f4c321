#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QObject>
#include <QWidget>

namespace spendlark {

class AppModel;
class SingleInstance;
class TrayItem;

inline constexpr const char* previewRefusalText =
    "Preview export and preview windows are available only in DesignPreview.\n";

// The normal build (any identifier but the design preview's, or none) refuses the preview
// options.
bool refusesPreviewOptions(const std::vector<std::string>& arguments,
                           const std::optional<std::string>& bundleIdentifier);

// The normal build's answer to the preview options: the refusal on standard error and exit
// status 2 (a usage error); none when the launch goes on. Needs no display, so the entry asks
// it first.
std::optional<int> refusePreviewOptions(const std::vector<std::string>& arguments);

inline constexpr const char* noGraphicalSessionText =
    "Spendlark is a desktop application and needs a graphical session "
    "(neither DISPLAY nor WAYLAND_DISPLAY is set).\n";

// Whether a start would find no display: neither DISPLAY nor WAYLAND_DISPLAY is set and
// nobody chose a Qt platform (QT_QPA_PLATFORM, which a design-preview export sets for itself,
// or "-platform"). environment reads a variable, nullptr when unset.
bool lacksGraphicalSession(const std::vector<std::string>& arguments,
                           const std::function<const char*(const char*)>& environment);

// Says so in one line on standard error and gives exit status 1 when the start has no display;
// Qt would abort instead. None when the launch goes on.
std::optional<int> refuseWithoutGraphicalSession(const std::vector<std::string>& arguments);

// Whether the launch is the one instance or hands over to it, so takes the single-instance
// lock; a design-preview export is a run of its own and does not.
bool takesInstanceLock(const std::vector<std::string>& arguments,
                       const std::optional<std::string>& bundleIdentifier);

// Says why in one line on standard error and gives exit status 1 when the launch would take
// the lock and XDG_RUNTIME_DIR names a folder that cannot hold it. Called before QApplication
// exists, which would otherwise choose a folder of its own. None when the launch goes on.
std::optional<int> refuseUnsafeRuntimeFolder(const std::vector<std::string>& arguments);

// Whether the process was started by the login item: its autostart entry adds a marker.
bool launchedAsLoginItem(const std::vector<std::string>& arguments);

// What a launch does once the refusal is behind it.
struct LaunchPlan {
    bool productFallback = false;                // design preview: reseed with the fallback
    std::optional<std::string> exportDirectory;  // design preview: export, then end
    bool showPreview = false;                    // design preview: the panel in a window
    bool showMainWindow = false;                 // otherwise: the main window, or nothing
    friend bool operator==(const LaunchPlan&, const LaunchPlan&) = default;
};
LaunchPlan planLaunch(const std::vector<std::string>& arguments, bool isDesignPreview);

// Takes every launch decision and answers reopen requests. Owns what lives as long as the
// application: the single-instance guard, the tray item and the design-preview panel window.
class StartupDelegate : public QObject {
    Q_OBJECT
public:
    // Gives the model the launch runs over. Asked only once the launch goes on, so a start that
    // hands over to the running instance or is refused never builds one.
    using ModelSource = std::function<AppModel&()>;

    StartupDelegate(std::vector<std::string> arguments, ModelSource model,
                    QObject* parent = nullptr);
    ~StartupDelegate() override;

    // Runs the launch decisions. An exit status when the process should end now, else none
    // and the event loop runs.
    std::optional<int> handleLaunch();
    // A second start of the application: show the main window.
    void handleReopen();

    TrayItem* trayItem() const { return tray_.get(); }
    QWidget* window() const { return window_.get(); }

private:
    void openPreviewWindow(AppModel& model);

    std::vector<std::string> arguments_;
    ModelSource modelSource_;
    AppModel* model_ = nullptr;
    std::unique_ptr<SingleInstance> instance_;
    std::unique_ptr<TrayItem> tray_;
    std::unique_ptr<QWidget> window_;
};

}  // namespace spendlark
