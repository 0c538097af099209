#include "settings/SettingsPanes.h"

#include "settings/AudioPane.h"
#include "settings/DiagnosticsPane.h"
#include "settings/HotkeyPane.h"
#include "settings/LLMModelsSettingsView.h"
#include "settings/SpeechModelsSettingsView.h"
#include "settings/Style.h"

#include <QLabel>
#include <QVBoxLayout>
#include <QWidget>

namespace quillmere {

namespace {

// Stands in for a pane that is not built yet.
QWidget *placeholderPane(SettingsTab tab)
{
    auto *pane = new QWidget;
    pane->setObjectName(QStringLiteral("placeholderPane"));
    auto *layout = new QVBoxLayout(pane);
    layout->setContentsMargins(style::defaultMargin, style::defaultMargin, style::defaultMargin, style::defaultMargin);
    layout->addWidget(style::label(rawValue(tab), style::TextStyle::headline));
    layout->addStretch();
    QLabel *text = style::label(QStringLiteral("Coming soon."), style::TextStyle::body, style::Color::secondary);
    text->setAlignment(Qt::AlignCenter);
    layout->addWidget(text);
    layout->addStretch();
    return pane;
}

} // namespace

QWidget *buildPane(SettingsTab tab, const PaneContext &context)
{
    switch (tab) {
    case SettingsTab::speechModels: return new SpeechModelsSettingsView(context.settings, context.models, context.platform);
    case SettingsTab::llmModels: return new LLMModelsSettingsView(context.settings, context.models, context.platform);
    case SettingsTab::audio: return new AudioSettingsView(context.settings, context.platform);
    case SettingsTab::hotkey: return new HotkeySettingsView(context.settings);
    case SettingsTab::diagnostics: return new DiagnosticsView(context.settings, context.models, context.platform);
    }
    return placeholderPane(tab);
}

} // namespace quillmere
