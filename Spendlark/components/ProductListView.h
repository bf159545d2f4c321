#pragma once

#include <utility>
#include <vector>

#include <QListView>
#include <QStyledItemDelegate>

class QScrollArea;

namespace spendlark {

class ProductListModel;

// Paints one line of the products card: headings, notes, a product's name, amount, share bar,
// share text, "Details" and sparkline, the zero-cost toggles and the fixed subscriptions.
class ProductRowDelegate : public QStyledItemDelegate {
    Q_OBJECT
public:
    static constexpr int trendColumnWidth = 140;
    static constexpr int indentOfContent = 18;

    using QStyledItemDelegate::QStyledItemDelegate;

    // The line's height at a width, the gap above it included.
    int lineHeight(const QModelIndex& index, int width) const;
    // That height without measuring the line's texts: exact unless its name wraps.
    int estimatedLineHeight(const QModelIndex& index, int width) const;
    // The track of a product's share bar inside the line's rectangle; empty without a share.
    // Every bar of a list ends at the same x: the share text has a slot of one width.
    QRect shareBarRect(const QModelIndex& index, const QRect& lineRect) const;
    // Measures kept across lines (the share text's slot) are taken again: the font or the
    // locale may have changed.
    void forgetMeasures() {
        shareSlot_ = QSize();
        detailsToggle_ = QSize();
        titles_.clear();
    }
    // What a click or Space opens on the line: the "Details" label, the group's label.
    QRect toggleRect(const QModelIndex& index, const QRect& lineRect) const;

    void paint(QPainter* painter, const QStyleOptionViewItem& option,
               const QModelIndex& index) const override;
    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override;

private:
    struct ProductGeometry;
    ProductGeometry productGeometry(const QModelIndex& index, const QRect& lineRect,
                                    bool estimate = false) const;
    int gapAbove(const QModelIndex& index) const;

    // A product's name and amount on one line each, as laid out with the fonts that draw them.
    struct TitleMeasure {
        int nameWidth = -1;
        int nameHeight = 0;
        int amountWidth = 0;
        int amountHeight = 0;
    };

    mutable QSize shareSlot_;
    mutable QSize detailsToggle_;
    mutable std::vector<TitleMeasure> titles_;  // by line
};

// The products card as one list: as tall as its lines while the page shows them at once; a
// longer list is as tall as the page's view and scrolls its own lines, so its cost follows
// what is on screen whatever its length. Each line's height is worked out once per width.
class ProductListView : public QListView {
    Q_OBJECT
public:
    explicit ProductListView(ProductListModel* model, QWidget* parent = nullptr);

    ProductListModel* productModel() const { return model_; }
    ProductRowDelegate* rowDelegate() const { return delegate_; }

    int lineHeight(int row) const;
    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

    void scrollTo(const QModelIndex& index, ScrollHint hint = EnsureVisible) override;

protected:
    QModelIndex moveCursor(CursorAction cursorAction, Qt::KeyboardModifiers modifiers) override;
    bool eventFilter(QObject* watched, QEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseDoubleClickEvent(QMouseEvent* event) override;
    void wheelEvent(QWheelEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void changeEvent(QEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

private:
    // Line heights of the last few widths a layout asked for: a layout may ask for two widths
    // in turn. The first lines are measured; the rest are estimated until they come into view.
    struct Heights {
        int width = -1;
        int total = 0;
        std::vector<int> lines;
        std::vector<char> measured;
    };

    void linesChanged();
    // The scroll area the list is a part of; none outside one.
    QScrollArea* page() const;
    // The height past which the list scrolls its own lines.
    int tallestHeight() const;
    const Heights& heightsAt(int width) const;
    // Measures the estimated lines of first ... last; whether a height changed.
    bool measure(int first, int last) const;
    bool measureAround(int row) const;
    // The first line from `row` on, going by `step`, that takes focus; -1 when none does.
    int focusableLine(int row, int step) const;

    ProductListModel* model_;
    ProductRowDelegate* delegate_;
    mutable std::vector<Heights> heights_;
    QWidget* watchedPage_ = nullptr;
};

}  // namespace spendlark
