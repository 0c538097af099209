#include "settings/SettingsPanes.h"

#include "settings/AudioPane.h"
#include "settings/DiagnosticsPane.h"
#include "settings/HotkeyPane.h"
#include "settings/LLMModelsSettingsView.h"
#include "settings/SpeechModelsSettingsView.h"

#include <QWidget>

namespace quillmere {

QWidget *buildPane(SettingsTab tab, const PaneContext &context)
{
    switch (tab) {
    case SettingsTab::speechModels: return new SpeechModelsSettingsView(context.settings, context.models, context.platform);
    case SettingsTab::llmModels: return new LLMModelsSettingsView(context.settings, context.models, context.platform);
    case SettingsTab::audio: return new AudioSettingsView(context.settings, context.platform);
    case SettingsTab::hotkey: return new HotkeySettingsView(context.settings);
    case SettingsTab::diagnostics: return new DiagnosticsView(context.settings, context.models, context.platform);
    }
    Q_UNREACHABLE();
    return nullptr;
}

} // namespace quillmere
