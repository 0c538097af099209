#pragma once
// The setup wizard's model: its steps, the four requirements that decide whether dictation
// can work, the steps chosen for this run, and the moves between them. One instance per
// wizard window; it stores nothing of its own. Main thread only.
#include <QHash>
#include <QList>
#include <QObject>
#include <QSet>
#include <QString>
#include <QCoro/QCoroTask>

#include <optional>

namespace quillmere {

class ModelsFeature;
class SettingsFeature;
struct Platform;

enum class SetupStep {
    welcome = 0,
    accessibility = 1,
    microphone = 2,
    speechRecognition = 3,
    llmCorrection = 4,
    shortcutSetup = 5,
    ready = 6,
};

// None for a raw value outside 0 to 6.
std::optional<SetupStep> setupStepFromRaw(int raw);
// Every step in raw-value order.
QList<SetupStep> allSetupSteps();

struct RequirementsStatus {
    bool accessibility = false; // the hotkey watch and the paste keystroke can work
    bool microphone = false;    // the sound server offers a default input
    bool asrConfigured = false; // SetupState::isASRConfigured
    bool hotkey = false;        // the stored hotkey code is 0 or more
    // Speech recognition was never set up: no speech provider is active and none is stored.
    // On Linux input access and a default microphone are there from the start, so this is
    // what marks a first run, also the next one after a wizard left before its speech step
    // was done.
    bool speechNeverSetUp = false;

    friend bool operator==(const RequirementsStatus &, const RequirementsStatus &) = default;
};

class SetupState : public QObject {
    Q_OBJECT
public:
    // What the keyring said of API keys, by account: whether a non-empty key is stored.
    using StoredKeys = QHash<QString, bool>;

    // Evaluates the requirements, builds the step list and selects its first step. The
    // platform's desktop answers the accessibility requirement and its audio system the
    // microphone one (missing parts count as not granted); it must outlive the state.
    // knownKeys: keys already read (start-up's); a key not among them is read off the main
    // thread, counts as not stored until the keyring answers, and its answer is published
    // as a refresh is.
    SetupState(SettingsFeature &settings, ModelsFeature &models, const Platform &platform,
               QObject *parent = nullptr, StoredKeys knownKeys = {});

    SetupStep currentStep() const { return m_currentStep; }
    const RequirementsStatus &requirements() const { return m_requirements; }
    // Fixed after construction; never empty, always ends with ready.
    const QList<SetupStep> &stepsToShow() const { return m_stepsToShow; }
    // True only while prepareForNextStep loads a model.
    bool isSettingUp() const { return m_isSettingUp; }
    SettingsFeature &settings() const { return m_settings; }
    ModelsFeature &models() const { return m_models; }

    // Re-evaluates the four requirements and publishes the record (also an unchanged one).
    // The step list stays as it is. A key the keyring has not answered for yet is read off
    // the main thread, and the record is published again when the answer changes it; so is a
    // sound server that may not answer at once (setMicrophoneAvailable).
    void refreshRequirements();
    // A key the wizard itself has just stored (or removed): counted as it is, at once.
    void noteStoredKey(const QString &account, bool stored);
    // The sound server's answer: publishes the record when it changes the requirement.
    void setMicrophoneAvailable(bool available);
    // Whether leaving the current step must first load an on-device model.
    bool needsModelLoad() const;
    // Loads the model the current step configured, if any, with isSettingUp true meanwhile.
    // Never fails; reads the settings again after raising isSettingUp.
    QCoro::Task<> prepareForNextStep();
    // Whether the requirement the current step exists for is met.
    bool canProceed() const;
    // One entry forward or back in stepsToShow; nothing past either end.
    void goNext();
    void goBack();
    bool isFirstStep() const;
    // Position of the current step in stepsToShow, 0 when absent.
    int currentIndex() const;

    // Whether the active speech provider can be used: local needs its active model
    // downloaded (loaded or not); a remote one must exist and be configured; none is false.
    // Changes nothing; a remote provider's key is read on the keychain's worker thread.
    static QCoro::Task<bool> isASRConfigured(const SettingsFeature &settings, const ModelsFeature &models);
    // The same with the keys as known (a key not among them counts as not stored).
    static bool isASRConfigured(const SettingsFeature &settings, const ModelsFeature &models, const StoredKeys &keys);
    // The account whose key the speech requirement needs: the active remote provider's.
    static std::optional<QString> speechKeyAccount(const SettingsFeature &settings);
    // Reads that key (none to read: nothing), on the keychain's worker thread; a keyring
    // that cannot say leaves it out.
    static QCoro::Task<StoredKeys> readSpeechKey(const SettingsFeature &settings);
    // The same, with why the keyring could not say (none when it could, or there was no key
    // to read).
    struct SpeechKeyReading {
        StoredKeys keys;
        std::optional<QString> keyringTrouble;
    };
    static QCoro::Task<SpeechKeyReading> readSpeechKeyReporting(const SettingsFeature &settings);
    // Whether the settings hold no trace of a speech provider (none active, none stored).
    static bool isSpeechNeverSetUp(const SettingsFeature &settings);
    // The steps of a run with these requirements.
    static QList<SetupStep> computeSteps(const RequirementsStatus &requirements);

signals:
    void currentStepChanged();
    void requirementsChanged();
    void isSettingUpChanged();

private:
    // The requirements as known now; starts the read of a needed key that is not known.
    RequirementsStatus evaluateRequirements();
    void readKey(const QString &account);
    QCoro::Task<> askMicrophone();
    bool m_microphone = false;
    bool m_askingMicrophone = false;
    void setCurrentStep(SetupStep step);
    void setSettingUp(bool value);

    SetupStep m_currentStep = SetupStep::welcome;
    RequirementsStatus m_requirements;
    QList<SetupStep> m_stepsToShow;
    bool m_isSettingUp = false;
    StoredKeys m_keys;
    QSet<QString> m_keysBeingRead;
    SettingsFeature &m_settings;
    ModelsFeature &m_models;
    const Platform &m_platform;
};

} // namespace quillmere

Q_DECLARE_METATYPE(quillmere::SetupStep)
