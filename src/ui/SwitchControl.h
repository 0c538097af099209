#pragma once
// An on/off switch: a checkable button drawn as a rounded track with a sliding knob.
// Clicking or Space toggles it; toggled(bool) reports the new state. Main thread only.
#include <QAbstractButton>

namespace quillmere {

class SwitchControl final : public QAbstractButton {
    Q_OBJECT
public:
    // label: the accessible name (the switch shows no text).
    explicit SwitchControl(const QString &label = {}, QWidget *parent = nullptr);

    QSize sizeHint() const override { return {38, 22}; }
    QSize minimumSizeHint() const override { return sizeHint(); }

protected:
    void paintEvent(QPaintEvent *) override;
};

} // namespace quillmere
