#include <sys/prctl.h>

#include <string>
#include <vector>

#include <QApplication>

#include "Spendlark/AppDelegate.h"
#include "Spendlark/base/BundleInfo.h"
#include "Spendlark/base/LaunchArguments.h"
#include "Spendlark/components/BrandComponents.h"
#include "Spendlark/model/AppModel.h"
#include "Spendlark/platform/QuitSignals.h"
#include "Spendlark/views/PreviewExport.h"

int main(int argc, char** argv) {
    // Before any token is read: a crash leaves no core dump that holds one, and other processes
    // of the user cannot read this one's memory through ptrace.
    ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
    // Copied before QApplication removes its own options: launch decisions read the command
    // line as the user typed it.
    std::vector<std::string> arguments(argv, argv + argc);
    spendlark::setLaunchArguments(arguments);
    spendlark::bundle::setIdentifier(std::string(SPENDLARK_BUNDLE_ID));
    if (auto status = spendlark::refusePreviewOptions(arguments)) {
        return *status;
    }
    // The design-preview export draws offscreen unless the user chose a platform.
    spendlark::selectExportPlatform(arguments);
    if (auto status = spendlark::refuseWithoutGraphicalSession(arguments)) {
        return *status;
    }
    if (auto status = spendlark::refuseUnsafeRuntimeFolder(arguments)) {
        return *status;
    }

    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Spendlark"));
    QGuiApplication::setDesktopFileName(QStringLiteral(SPENDLARK_BUNDLE_ID));
    // The same families as the exported previews, so Chinese emphasis keeps its weight.
    spendlark::applyApplicationFonts();
    // Closing the last window leaves the application in the tray.
    QApplication::setQuitOnLastWindowClosed(false);
    // A logout (SIGTERM), Ctrl-C or a closed terminal ends the run as Quit does: the last
    // settings write finishes and nothing is left behind.
    spendlark::QuitSignals quitSignals;
    QObject::connect(&quitSignals, &spendlark::QuitSignals::quitRequested, &app,
                     &QCoreApplication::quit);

    spendlark::StartupDelegate delegate(std::move(arguments), spendlark::AppModel::shared);
    if (auto status = delegate.handleLaunch()) {
        return *status;
    }
    if (quitSignals.received()) {
        // Heard while the launch ran an event loop of its own, where a quit does nothing.
        QMetaObject::invokeMethod(&app, &QCoreApplication::quit, Qt::QueuedConnection);
    }
    return app.exec();
}
