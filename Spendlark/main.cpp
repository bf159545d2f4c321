#include <cstdio>

#include <QApplication>

#include "Spendlark/model/AppModel.h"
#include "Spendlark/model/BundleInfo.h"

int main(int argc, char** argv) {
    spendlark::bundle::setIdentifier(std::string(SPENDLARK_BUNDLE_ID));
    QApplication app(argc, argv);
    app.setQuitOnLastWindowClosed(false);
    spendlark::AppModel::shared();
    std::fputs("Spendlark's model is running; its windows are not built yet.\n", stderr);
    return app.exec();
}
