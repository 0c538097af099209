#pragma once
// A picker whose closed field shows a long entry (an input device's name) cut with an
// ellipsis where the field ends, instead of clipped; the open list shows every entry whole.
// It asks for room for its longest entry but makes do with its minimum contents length.
// Main thread only.
#include <QComboBox>

namespace quillmere {

class ElidingComboBox final : public QComboBox {
    Q_OBJECT
public:
    using QComboBox::QComboBox;

    // The current entry as the closed field draws it at its width.
    QString shownText() const;

    QSize minimumSizeHint() const override;

protected:
    void paintEvent(QPaintEvent *event) override;
};

} // namespace quillmere
