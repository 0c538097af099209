#pragma once
// The five tabs of the settings window's sidebar, in sidebar order.
#include <QList>
#include <QString>

#include <optional>

namespace quillmere {

enum class SettingsTab { speechModels, llmModels, audio, hotkey, diagnostics };

// All tabs in sidebar order.
QList<SettingsTab> allSettingsTabs();
// The sidebar title: "Speech Models", "LLM Models", "Audio", "Hotkey", "Diagnostics".
QString rawValue(SettingsTab tab);
// The tab whose title is exactly raw, or none.
std::optional<SettingsTab> settingsTabFromRaw(const QString &raw);
// The tab's system symbol: "waveform.circle", "brain", "mic", "keyboard", "waveform".
QString iconName(SettingsTab tab);

} // namespace quillmere
