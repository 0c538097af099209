#pragma once
// A small indeterminate spinner: an arc turning while the widget is shown. Main thread only.
#include <QTimer>
#include <QWidget>

namespace quillmere {

class BusyIndicator final : public QWidget {
    Q_OBJECT
public:
    // side: the square's edge in device-independent pixels (16 for the small style).
    explicit BusyIndicator(int side = 16, QWidget *parent = nullptr);

    QSize sizeHint() const override { return {m_side, m_side}; }
    // Whether the arc is turning (only while the widget is visible).
    bool isSpinning() const { return m_timer.isActive(); }

protected:
    void paintEvent(QPaintEvent *) override;
    void showEvent(QShowEvent *) override;
    void hideEvent(QHideEvent *) override;

private:
    int m_side;
    int m_angle = 0;
    QTimer m_timer;
};

} // namespace quillmere
