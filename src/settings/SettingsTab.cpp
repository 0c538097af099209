#include "settings/SettingsTab.h"

namespace quillmere {

QList<SettingsTab> allSettingsTabs()
{
    return {SettingsTab::speechModels, SettingsTab::llmModels, SettingsTab::audio, SettingsTab::hotkey,
            SettingsTab::diagnostics};
}

QString rawValue(SettingsTab tab)
{
    switch (tab) {
    case SettingsTab::speechModels: return QStringLiteral("Speech Models");
    case SettingsTab::llmModels: return QStringLiteral("LLM Models");
    case SettingsTab::audio: return QStringLiteral("Audio");
    case SettingsTab::hotkey: return QStringLiteral("Hotkey");
    case SettingsTab::diagnostics: return QStringLiteral("Diagnostics");
    }
    return {};
}

std::optional<SettingsTab> settingsTabFromRaw(const QString &raw)
{
    for (const SettingsTab tab : allSettingsTabs()) {
        if (rawValue(tab) == raw)
            return tab;
    }
    return std::nullopt;
}

QString iconName(SettingsTab tab)
{
    switch (tab) {
    case SettingsTab::speechModels: return QStringLiteral("waveform.circle");
    case SettingsTab::llmModels: return QStringLiteral("brain");
    case SettingsTab::audio: return QStringLiteral("mic");
    case SettingsTab::hotkey: return QStringLiteral("keyboard");
    case SettingsTab::diagnostics: return QStringLiteral("waveform");
    }
    return {};
}

} // namespace quillmere
