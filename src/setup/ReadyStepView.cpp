/*
 * Turns a copy of the requirement flags and the live settings into a checklist and a footer naming
 * the hotkey. Settings signals and setRequirements both lead to redraw, which rebuilds the rows
 * from summaryRows. The two sources can move apart for a while: a settings change updates the
 * texts at once, while the first four marks wait for new flags.
 */
#include "setup/ReadyStepView.h"

#include "configuration/SettingsFeature.h"
#include "platform/HotkeyLabel.h"
#include "setup/StepParts.h"

#include <QHBoxLayout>
#include <QVBoxLayout>

namespace quillmere {

using namespace setup_parts;
using style::Color;
using style::TextStyle;

CheckmarkRow::CheckmarkRow(const QString &text, bool isComplete, QWidget *parent)
    : QWidget(parent), m_text(text), m_isComplete(isComplete)
{
    auto *row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(12);
    // The symbol follows the body font's height, so it stays in proportion to the text beside it.
    const int side = QFontMetrics(style::font(TextStyle::body)).height() + 2;
    row->addWidget(isComplete ? symbolImage(QStringLiteral("checkmark.circle.fill"), side, Color::green)
                              : symbolImage(QStringLiteral("circle"), side, Color::secondary));
    QLabel *label = isComplete ? style::label(text, TextStyle::body) : style::label(text, TextStyle::body, Color::secondary);
    label->setObjectName(QStringLiteral("text"));
    row->addWidget(label, 1);
}

// Settings are held by reference and must outlive the view, while the requirements are copied.
ReadyStepView::ReadyStepView(const RequirementsStatus &requirements, SettingsFeature &settings, QWidget *parent)
    : QWidget(parent), m_requirements(requirements), m_settings(settings)
{
    QVBoxLayout *column = stepColumn(this);
    column->addWidget(symbolImage(QStringLiteral("checkmark.circle.fill"), 60, Color::green), 0, Qt::AlignHCenter);
    column->addWidget(stepTitle(QStringLiteral("You're All Set!")));

    auto *box = new QWidget;
    box->setObjectName(QStringLiteral("checklist"));
    box->setAttribute(Qt::WA_StyledBackground);
    QColor shade = style::color(Color::gray);
    shade.setAlphaF(0.1);
    // HexArgb keeps the 0.1 alpha; the default name format drops it and would give a solid gray.
    // The id selector keeps the rule off the rows inside.
    box->setStyleSheet(QStringLiteral("#checklist { background: %1; border-radius: 8px; }").arg(shade.name(QColor::HexArgb)));
    m_checklist = new QVBoxLayout(box);
    m_checklist->setSpacing(12);
    m_checklist->setContentsMargins(style::defaultMargin, style::defaultMargin, style::defaultMargin,
                                    style::defaultMargin);
    column->addWidget(box, 0, Qt::AlignHCenter);
    column->addStretch(1);
    m_footer = centredText(QString(), TextStyle::callout, Color::secondary);
    m_footer->setObjectName(QStringLiteral("footer"));
    column->addWidget(m_footer);

    connect(&settings, &SettingsFeature::asrConfigChanged, this, &ReadyStepView::redraw);
    connect(&settings, &SettingsFeature::llmConfigChanged, this, &ReadyStepView::redraw);
    connect(&settings, &SettingsFeature::correctionEnabledChanged, this, &ReadyStepView::redraw);
    connect(&settings, &SettingsFeature::hotkeyKeyCodeChanged, this, &ReadyStepView::redraw);
    // The first fill comes last because redraw uses both m_checklist and m_footer.
    redraw();
}

void ReadyStepView::setRequirements(const RequirementsStatus &requirements)
{
    m_requirements = requirements;
    redraw();
}

QString ReadyStepView::speechProviderLabel(const SettingsFeature &settings)
{
    const ASRProviderConfig &config = settings.asrConfig();
    if (config.activeProvider.isLocal())
        return displayName(ASRProviderType::local);
    if (config.activeProvider.isRemote()) {
        // The active provider holds only an id, so the name is looked up among the remote
        // providers and may not be found.
        const auto provider = config.remoteProvider(config.activeProvider.id);
        return provider ? provider->name : QStringLiteral("Remote");
    }
    return QStringLiteral("Not configured");
}

QString ReadyStepView::correctionLabel(const SettingsFeature &settings)
{
    const LLMProviderConfig &config = settings.llmConfig();
    // The switch is tested first, so a chosen provider still reads as disabled while correction is
    // off. With none ruled out here and local below, what remains is looked up as remote.
    if (!settings.correctionEnabled() || config.activeProvider.isNone())
        return QStringLiteral("Disabled");
    if (config.activeProvider.isLocal())
        return localLLMProviderTitle();
    const auto provider = config.remoteProvider(config.activeProvider.id);
    return provider ? provider->name : QStringLiteral("Remote");
}

// Static and free of widgets, so the rows can be computed without building the page.
QList<ReadyStepView::SummaryRow> ReadyStepView::summaryRows(const RequirementsStatus &requirements,
                                                            const SettingsFeature &settings)
{
    const QString key = hotkeyLabel(settings.hotkeyKeyCode());
    return {
        {QStringLiteral("Accessibility permission"), requirements.accessibility},
        {QStringLiteral("Microphone permission"), requirements.microphone},
        {QStringLiteral("Speech: ") + speechProviderLabel(settings), requirements.asrConfigured},
        {QStringLiteral("Hotkey: ") + key, requirements.hotkey},
        {QStringLiteral("LLM Correction: ") + correctionLabel(settings),
         settings.correctionEnabled() && !settings.llmConfig().activeProvider.isNone()},
    };
}

void ReadyStepView::redraw()
{
    // A row fixes its symbol and colour when constructed, so rows are replaced rather than
    // updated. Without clearing first, each redraw would append five more.
    clearLayout(m_checklist);
    for (const SummaryRow &row : summaryRows(m_requirements, m_settings))
        m_checklist->addWidget(new CheckmarkRow(row.text, row.isComplete));
    m_footer->setText(QStringLiteral("Press ") + hotkeyLabel(m_settings.hotkeyKeyCode())
                      + QStringLiteral(" to start dictating."));
}

} // namespace quillmere
