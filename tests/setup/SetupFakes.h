/*
 * Stands in for the desktop and the sound server with answers held in plain public members: a test
 * sets a member and the next query through the Platform sees it. ScriptedPlatform puts the same
 * shared objects into its Platform, so a change made through its desktop or audio pointer, or by
 * grantAll(), also reaches a wizard state that is already open.
 */
#pragma once
// The desktop and sound server as the wizard sees them, answered by the test.
#include "platform/AudioInput.h"
#include "platform/Desktop.h"
#include "platform/Platform.h"

#include <memory>

namespace quillmere::test {

class ScriptedDesktop : public Desktop {
public:
    bool inputAccess = false;
    QString problem = QStringLiteral("Input access needs an X11 session with the XInput 2.2 and XTest extensions.");
    bool soundSettings = true;
    int soundSettingsOpened = 0;

    bool inputAccessAvailable() const override { return inputAccess; }
    QString inputAccessProblem() const override { return inputAccess ? QString() : problem; }
    bool openFolder(const QString &) override { return true; }
    bool soundSettingsAvailable() const override { return soundSettings; }
    bool openSoundSettings() override
    {
        ++soundSettingsOpened;
        return true;
    }
};

class ScriptedAudioSystem : public AudioSystem {
public:
    std::vector<AudioInputDevice> devices;
    bool defaultInput = false;

    std::vector<AudioInputDevice> inputDevices() const override { return devices; }
    bool defaultInputAvailable() const override { return defaultInput; }
    // No test double for recording: a caller gets a null input here.
    std::unique_ptr<AudioInput> makeInput() const override { return nullptr; }
};

// A platform whose desktop and audio system the test scripts.
struct ScriptedPlatform {
    std::shared_ptr<ScriptedDesktop> desktop = std::make_shared<ScriptedDesktop>();
    std::shared_ptr<ScriptedAudioSystem> audio = std::make_shared<ScriptedAudioSystem>();
    // Declared after desktop and audio, because members initialise in declaration order and this
    // one copies both pointers.
    Platform platform{{}, {}, {}, {}, {}, audio, desktop};

    void grantAll()
    {
        desktop->inputAccess = true;
        audio->defaultInput = true;
    }
};

} // namespace quillmere::test
