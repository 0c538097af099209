/*
 * Checks what dictation needs, turns the result into a list of steps once, in the constructor, and
 * then moves the current step along that list. The requirements are evaluated again later, but
 * that only changes the published record, not the list. Answers from the keyring and from a slow
 * sound server arrive through coroutines, which store them in m_keys and m_microphone and emit
 * requirementsChanged when the record differs. Those coroutines can outlast the wizard, so after a
 * wait they check a QPointer before touching any member.
 */
#include "setup/SetupState.h"

#include "configuration/KeychainStore.h"
#include "configuration/SettingsFeature.h"
#include "models/ModelsFeature.h"
#include "platform/AudioInput.h"
#include "platform/Desktop.h"
#include "platform/Platform.h"
#include "platform/Worker.h"

#include <QPointer>

namespace quillmere {

std::optional<SetupStep> setupStepFromRaw(int raw)
{
    // The bounds are those of the enum: 6 gives ready, 7 gives nothing. A step added to the enum
    // needs the upper bound raised as well.
    if (raw < 0 || raw > 6)
        return std::nullopt;
    return static_cast<SetupStep>(raw);
}

QList<SetupStep> allSetupSteps()
{
    return {SetupStep::welcome,       SetupStep::accessibility, SetupStep::microphone, SetupStep::speechRecognition,
            SetupStep::llmCorrection, SetupStep::shortcutSetup, SetupStep::ready};
}

SetupState::SetupState(SettingsFeature &settings, ModelsFeature &models, const Platform &platform, QObject *parent,
                       StoredKeys knownKeys)
    : QObject(parent), m_keys(std::move(knownKeys)), m_settings(settings), m_models(models), m_platform(platform)
{
    // The launch has just asked the sound server, off the main thread: its answer.
    if (m_platform.audio) {
        // With no remembered answer, the question is put right here on the calling thread.
        const std::optional<DefaultInputState> known = m_platform.audio->lastDefaultInputState();
        m_microphone = known ? *known == DefaultInputState::available : m_platform.audio->defaultInputAvailable();
    }
    // Must follow the microphone answer above, which it copies. A speech key still being read
    // counts as missing here, so the speech step can be in the list even if the keyring later
    // reports the key.
    m_requirements = evaluateRequirements();
    m_stepsToShow = computeSteps(m_requirements);
    if (!m_stepsToShow.isEmpty())
        m_currentStep = m_stepsToShow.first();
}

RequirementsStatus SetupState::evaluateRequirements()
{
    RequirementsStatus status;
    status.accessibility = m_platform.desktop && m_platform.desktop->inputAccessAvailable();
    status.microphone = m_microphone;
    // An account noted as false is known too and is not read again; only noteStoredKey() changes
    // it afterwards.
    if (const std::optional<QString> account = speechKeyAccount(m_settings); account && !m_keys.contains(*account))
        readKey(*account);
    status.asrConfigured = isASRConfigured(m_settings, m_models, m_keys);
    status.hotkey = m_settings.hotkeyKeyCode() >= 0;
    status.speechNeverSetUp = isSpeechNeverSetUp(m_settings);
    return status;
}

void SetupState::refreshRequirements()
{
    // A sound server that answers at once is asked before the record is built. Otherwise the
    // record published below still carries the previous microphone value, and the worker's answer
    // follows by itself.
    if (m_platform.audio && !m_platform.audio->queriesMayWait())
        m_microphone = m_platform.audio->defaultInputAvailable();
    else if (m_platform.audio)
        askMicrophone();
    m_requirements = evaluateRequirements();
    emit requirementsChanged();
}

// This neither evaluates nor publishes anything; the next evaluation picks the value up. A read of
// the same account still under way finds the entry and drops its own, older answer.
void SetupState::noteStoredKey(const QString &account, bool stored)
{
    m_keys.insert(account, stored);
}

void SetupState::readKey(const QString &account)
{
    // Evaluations can repeat while the keyring is still busy; this keeps it to one read per
    // account at a time.
    if (m_keysBeingRead.contains(account))
        return;
    m_keysBeingRead.insert(account);
    // The lambda captures nothing and takes its state as parameters, because parameters are copied
    // into the coroutine's frame, while captures would die with the temporary lambda at the first
    // suspension. The returned task is dropped and the coroutine runs on.
    [](QPointer<SetupState> self, QString account) -> QCoro::Task<> {
        const KeychainLookup lookup = co_await KeychainStore::read(account);
        if (!self)
            co_return;
        self->m_keysBeingRead.remove(account);
        // A key noted meanwhile is newer; a keyring that could not say is asked again on
        // the next evaluation.
        if (self->m_keys.contains(account) || lookup.outcome == KeychainLookup::Outcome::failed)
            co_return;
        self->m_keys.insert(account, lookup.outcome == KeychainLookup::Outcome::found && !lookup.key.isEmpty());
        // The account is in m_keys by now, so this evaluation does not read it again. It may start
        // a read for another account if the active provider changed meanwhile.
        const RequirementsStatus now = self->evaluateRequirements();
        if (now == self->m_requirements)
            co_return;
        self->m_requirements = now;
        emit self->requirementsChanged();
    }(QPointer<SetupState>(this), account);
}

QCoro::Task<> SetupState::askMicrophone()
{
    if (m_askingMicrophone)
        co_return;
    QPointer<SetupState> self(this);
    m_askingMicrophone = true;
    // The worker's lambda holds its own share of the audio system, so the query can finish even if
    // the wizard goes away first.
    const std::shared_ptr<AudioSystem> audio = m_platform.audio;
    auto asking = runInWorker([audio] { return audio->defaultInputAvailable(); });
    const bool available = co_await asking;
    if (!self)
        co_return;
    // Cleared before publishing, so that a slot which refreshes the requirements in response can
    // ask again.
    m_askingMicrophone = false;
    setMicrophoneAvailable(available);
}

void SetupState::setMicrophoneAvailable(bool available)
{
    if (available == m_microphone)
        return;
    // Both copies are needed: the record is what gets published now, and m_microphone is what the
    // next evaluation copies from.
    m_microphone = available;
    m_requirements.microphone = available;
    emit requirementsChanged();
}

bool SetupState::needsModelLoad() const
{
    switch (m_currentStep) {
    case SetupStep::speechRecognition: return m_settings.asrConfig().activeProvider.isLocal();
    case SetupStep::llmCorrection:
        return m_settings.correctionEnabled() && m_settings.llmConfig().activeProvider.isLocal();
    default: return false;
    }
}

QCoro::Task<> SetupState::prepareForNextStep()
{
    if (!needsModelLoad())
        co_return;
    // The wizard can be closed during a long load, so the flag is lowered only if the state still
    // exists.
    QPointer<SetupState> self(this);
    setSettingUp(true);
    // Read again: a change made since the button was pressed decides what loads.
    if (m_currentStep == SetupStep::llmCorrection && m_settings.correctionEnabled()
        && m_settings.llmConfig().activeProvider.isLocal()) {
        auto load = m_models.correction().loadActiveModel();
        co_await load;
    } else if (m_currentStep == SetupStep::speechRecognition && m_settings.asrConfig().activeProvider.isLocal()) {
        auto load = m_models.transcription().loadActiveModel();
        co_await load;
    }
    // Lowered whatever came of the load, also when the second look at the settings found nothing
    // to load. The outcome is not handed to the caller.
    if (self)
        setSettingUp(false);
}

bool SetupState::canProceed() const
{
    switch (m_currentStep) {
    case SetupStep::accessibility: return m_requirements.accessibility;
    case SetupStep::microphone: return m_requirements.microphone;
    case SetupStep::speechRecognition: return m_requirements.asrConfigured;
    case SetupStep::shortcutSetup: return m_requirements.hotkey;
    case SetupStep::welcome:
    case SetupStep::llmCorrection:
    case SetupStep::ready: return true;
    }
    return true;
}

void SetupState::goNext()
{
    const qsizetype index = m_stepsToShow.indexOf(m_currentStep);
    // Covers a step missing from the list (-1) and the last one: with four steps, index 3 gives 4
    // >= 4 and stays.
    if (index < 0 || index + 1 >= m_stepsToShow.size())
        return;
    setCurrentStep(m_stepsToShow.at(index + 1));
}

void SetupState::goBack()
{
    const qsizetype index = m_stepsToShow.indexOf(m_currentStep);
    if (index <= 0)
        return;
    setCurrentStep(m_stepsToShow.at(index - 1));
}

bool SetupState::isFirstStep() const
{
    return !m_stepsToShow.isEmpty() && m_stepsToShow.first() == m_currentStep;
}

int SetupState::currentIndex() const
{
    const qsizetype index = m_stepsToShow.indexOf(m_currentStep);
    return index < 0 ? 0 : int(index);
}

std::optional<QString> SetupState::speechKeyAccount(const SettingsFeature &settings)
{
    const ASRProviderConfig &config = settings.asrConfig();
    if (!config.activeProvider.isRemote())
        return std::nullopt;
    // The active id may name a provider that is not among the stored ones; then there is no
    // account to ask for.
    const std::optional<RemoteASRProvider> provider = config.remoteProvider(config.activeProvider.id);
    if (!provider)
        return std::nullopt;
    return provider->keychainAccount();
}

QCoro::Task<SetupState::StoredKeys> SetupState::readSpeechKey(const SettingsFeature &settings)
{
    auto reading = readSpeechKeyReporting(settings);
    SpeechKeyReading read = co_await reading;
    co_return std::move(read.keys);
}

QCoro::Task<SetupState::SpeechKeyReading> SetupState::readSpeechKeyReporting(const SettingsFeature &settings)
{
    SpeechKeyReading read;
    const std::optional<QString> account = speechKeyAccount(settings);
    if (!account)
        co_return read;
    // The settings are not used after this wait; the account was copied out before it.
    const KeychainLookup lookup = co_await KeychainStore::read(*account);
    // A keyring that could not say leaves the key unknown (it counts as not stored).
    if (lookup.outcome != KeychainLookup::Outcome::failed)
        read.keys.insert(*account, lookup.outcome == KeychainLookup::Outcome::found && !lookup.key.isEmpty());
    else if (lookup.error)
        read.keyringTrouble = lookup.error->message();
    co_return read;
}

QCoro::Task<bool> SetupState::isASRConfigured(const SettingsFeature &settings, const ModelsFeature &models)
{
    auto reading = readSpeechKey(settings);
    // Settings and models are used again after this wait, so both must outlive the task. If the
    // active provider changed meanwhile, its account is not in these keys and counts as not
    // stored.
    const StoredKeys keys = co_await reading;
    co_return isASRConfigured(settings, models, keys);
}

bool SetupState::isASRConfigured(const SettingsFeature &settings, const ModelsFeature &models, const StoredKeys &keys)
{
    const ASRProviderConfig &config = settings.asrConfig();
    const ActiveASRProvider &active = config.activeProvider;
    if (active.isLocal()) {
        const auto &activeId = models.transcription().activeModelId();
        if (!activeId)
            return false;
        // Having an active model id is not enough: the model must also be in the list and marked
        // as downloaded.
        for (const auto &status : models.transcription().models())
            if (status.spec.id == *activeId && status.isDownloaded)
                return true;
        return false;
    }
    if (active.isRemote()) {
        const std::optional<RemoteASRProvider> provider = config.remoteProvider(active.id);
        // Whether a missing key matters is left to the provider's isConfigured(); this only passes
        // on what is known.
        return provider && provider->isConfigured(keys.value(provider->keychainAccount(), false));
    }
    return false;
}

bool SetupState::isSpeechNeverSetUp(const SettingsFeature &settings)
{
    const ASRProviderConfig &config = settings.asrConfig();
    return config.activeProvider.isNone() && config.remoteProviders.isEmpty();
}

QList<SetupStep> SetupState::computeSteps(const RequirementsStatus &r)
{
    // The full tour runs when the first three requirements are all unmet, or when speech was never
    // set up and is not usable. Only this list contains welcome and llmCorrection. Otherwise just
    // the gaps are shown: with a stored provider that lacks its key and all else met, the steps
    // are speechRecognition and ready; with nothing missing, ready alone.
    if ((!r.accessibility && !r.microphone && !r.asrConfigured) || (r.speechNeverSetUp && !r.asrConfigured))
        return allSetupSteps();
    QList<SetupStep> steps;
    if (!r.accessibility)
        steps << SetupStep::accessibility;
    if (!r.microphone)
        steps << SetupStep::microphone;
    if (!r.asrConfigured)
        steps << SetupStep::speechRecognition;
    if (!r.hotkey)
        steps << SetupStep::shortcutSetup;
    steps << SetupStep::ready;
    return steps;
}

void SetupState::setCurrentStep(SetupStep step)
{
    if (m_currentStep == step)
        return;
    // Stored before the signal, since its slots read currentStep() to build the new page.
    m_currentStep = step;
    emit currentStepChanged();
}

void SetupState::setSettingUp(bool value)
{
    if (m_isSettingUp == value)
        return;
    m_isSettingUp = value;
    emit isSettingUpChanged();
}

} // namespace quillmere
