#pragma once
// The wizard's progress dots: one 8-point dot per step, those up to the current one in the
// accent colour, the rest grey. Main thread only.
#include <QWidget>

namespace quillmere {

class StepIndicator : public QWidget {
    Q_OBJECT
public:
    static constexpr int dotSize = 8;
    static constexpr int spacing = 8;

    explicit StepIndicator(QWidget *parent = nullptr);

    void setSteps(int currentIndex, int totalSteps);
    int currentIndex() const { return m_currentIndex; }
    int totalSteps() const { return m_totalSteps; }
    // Whether the dot at that position is drawn in the accent colour.
    bool isDotFilled(int position) const { return position <= m_currentIndex; }

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return sizeHint(); }

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    int m_currentIndex = 0;
    int m_totalSteps = 0;
};

} // namespace quillmere
