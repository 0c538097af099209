#pragma once
// The Linux desktop: input access is a reachable X display with XInput 2.2 and XTest (what
// the hotkey watch and the paste keystroke need; nothing is prompted), folders open in the
// file manager, and the sound settings are the first sound-settings program on PATH.
#include "platform/Desktop.h"

#include <QString>
#include <QStringList>

namespace quillmere {

class X11Desktop final : public Desktop {
public:
    // displayName empty: $DISPLAY.
    explicit X11Desktop(QString displayName = {});

    bool inputAccessAvailable() const override;
    QString inputAccessProblem() const override;
    bool openFolder(const QString &path) override;
    bool soundSettingsAvailable() const override;
    bool openSoundSettings() override;

    // The program and arguments that open the sound settings, or empty: pavucontrol,
    // gnome-control-center sound, systemsettings kcm_pulseaudio, in that order.
    static QStringList soundSettingsCommand();

private:
    QString m_displayName;
};

// The same check without an object (start-up, tests).
bool x11InputAccessAvailable(const QString &displayName = {});

} // namespace quillmere
