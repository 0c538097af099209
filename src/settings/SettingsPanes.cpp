#include "settings/SettingsPanes.h"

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
    (void)context;
    switch (tab) {
    case SettingsTab::speechModels: return placeholderPane(tab);
    case SettingsTab::llmModels: return placeholderPane(tab);
    case SettingsTab::audio: return placeholderPane(tab);
    case SettingsTab::hotkey: return placeholderPane(tab);
    case SettingsTab::diagnostics: return placeholderPane(tab);
    }
    return placeholderPane(tab);
}

} // namespace quillmere
