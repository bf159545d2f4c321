#pragma once

#include <optional>
#include <string>

#include <QIcon>
#include <QPushButton>
#include <QUrl>
#include <QWidget>

namespace spendlark {

class AppModel;

// The donation page; none when its fixed address does not parse.
namespace DistributionChannel {
const std::optional<QUrl>& supportURL();
}

// The fixed addresses the About page links to.
namespace AboutLinks {
const QUrl& sourceRepository();
const QUrl& issueTracker();
const QUrl& authorWebPage();
const QUrl& authorProfile();
}  // namespace AboutLinks

// "Version x · Build y" in the interface language; "—" for a missing value.
QString versionLine(const std::string& version, const std::string& build);

// A text link in the accent colour that opens its address through the link opener.
class LinkButton : public QPushButton {
    Q_OBJECT
public:
    LinkButton(const QString& label, QUrl url, QWidget* parent = nullptr);

    const QUrl& url() const { return url_; }
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return sizeHint(); }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    int symbolSide() const;

    QUrl url_;
    QIcon symbol_;
};

// The fifth page of the main window: the app's description, trademark notice, version and
// build, its source and issue links, the author card and the optional support link.
class AboutPage : public QWidget {
    Q_OBJECT
public:
    explicit AboutPage(AppModel& model, QWidget* parent = nullptr);

private:
    AppModel& model_;
};

}  // namespace spendlark
