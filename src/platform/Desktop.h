#pragma once
// What the desktop offers around the application: whether keys can be watched and posted
// (stands in for the accessibility permission), opening folders, and the sound settings.
#include <QString>

namespace quillmere {

class Desktop {
public:
    virtual ~Desktop() = default;
    // The X server is reachable and offers XInput 2.2 and XTest: the hotkey watch and the
    // paste keystroke can work.
    virtual bool inputAccessAvailable() const = 0;
    // Why input access is missing, in one sentence for the user (empty when available).
    virtual QString inputAccessProblem() const = 0;
    // Opens a folder in the file manager.
    virtual bool openFolder(const QString &path) = 0;
    // Whether a sound-settings program is installed, and starting it (no shell).
    virtual bool soundSettingsAvailable() const = 0;
    virtual bool openSoundSettings() = 0;
};

} // namespace quillmere
