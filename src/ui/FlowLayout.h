#pragma once
// A layout that sets its items side by side, left to right, and starts a new line where the
// next one would not fit: a row of short texts that wraps instead of widening its window.
#include <QLayout>
#include <QList>

namespace quillmere {

class FlowLayout final : public QLayout {
public:
    // Spacings between the items of a line and between lines.
    FlowLayout(int itemSpacing, int lineSpacing, QWidget *parent = nullptr);
    ~FlowLayout() override;

    void addItem(QLayoutItem *item) override;
    int count() const override { return int(m_items.size()); }
    QLayoutItem *itemAt(int index) const override { return m_items.value(index); }
    QLayoutItem *takeAt(int index) override;

    Qt::Orientations expandingDirections() const override { return {}; }
    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override { return arrange(QRect(0, 0, width, 0), false); }
    // As narrow as its widest item; as wide as all of them on one line.
    QSize minimumSize() const override;
    QSize sizeHint() const override;
    void setGeometry(const QRect &rect) override;

private:
    // Places the items in the rect (when place is set); returns the height they take.
    int arrange(const QRect &rect, bool place) const;

    QList<QLayoutItem *> m_items;
    int m_lineSpacing;
};

} // namespace quillmere
