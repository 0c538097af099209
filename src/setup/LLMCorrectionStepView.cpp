#include "setup/LLMCorrectionStepView.h"

#include "configuration/KeychainStore.h"
#include "setup/StepParts.h"
#include "ui/FocusRing.h"
#include "ui/SwitchControl.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QSpacerItem>
#include <QVBoxLayout>

namespace quillmere {

using namespace setup_parts;
using style::Color;
using style::TextStyle;

QString rawValue(LLMProviderType type)
{
    switch (type) {
    case LLMProviderType::local: return QStringLiteral("local");
    case LLMProviderType::openai: return QStringLiteral("openai");
    case LLMProviderType::anthropic: return QStringLiteral("anthropic");
    }
    return {};
}

QString displayName(LLMProviderType type)
{
    switch (type) {
    case LLMProviderType::local: return localLLMProviderTitle();
    case LLMProviderType::openai: return displayName(RemoteLLMProviderType::openai);
    case LLMProviderType::anthropic: return displayName(RemoteLLMProviderType::anthropic);
    }
    return {};
}

QList<LLMProviderType> allLLMProviderTypes()
{
    return {LLMProviderType::local, LLMProviderType::openai, LLMProviderType::anthropic};
}

namespace {

RemoteLLMProviderType remoteType(LLMProviderType type)
{
    return type == LLMProviderType::anthropic ? RemoteLLMProviderType::anthropic : RemoteLLMProviderType::openai;
}

QString keyPlaceholder(LLMProviderType type)
{
    return type == LLMProviderType::anthropic ? QStringLiteral("sk-ant-...") : QStringLiteral("sk-...");
}

// The "Optional" badge: white caption on purple.
QLabel *optionalBadge()
{
    QLabel *badge = style::label(QStringLiteral("Optional"), TextStyle::caption);
    badge->setObjectName(QStringLiteral("optionalBadge"));
    QColor purple = style::color(Color::purple);
    purple.setAlphaF(0.8);
    badge->setStyleSheet(QStringLiteral("QLabel { color: white; background: %1; border-radius: 4px; padding: 2px 8px; }")
                             .arg(purple.name(QColor::HexArgb)));
    return badge;
}

QWidget *benefits()
{
    auto *box = new QWidget;
    box->setMaximumWidth(int(280 * style::fontGrowth())); // wider with a larger font: no line cut
    auto *column = new QVBoxLayout(box);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(6);
    column->addWidget(style::label(QStringLiteral("Improve your dictation with AI:"), TextStyle::body, Color::secondary));
    for (const char *text : {"Fix grammar and punctuation", "Clean up filler words", "Format text naturally"}) {
        auto *row = new QHBoxLayout;
        row->setSpacing(6);
        const int side = QFontMetrics(style::font(TextStyle::body)).height();
        row->addWidget(symbolImage(QStringLiteral("checkmark"), side, Color::secondary));
        row->addWidget(style::label(QString::fromUtf8(text), TextStyle::body, Color::secondary), 1);
        column->addLayout(row);
    }
    return box;
}

} // namespace

LLMCorrectionStepView::LLMCorrectionStepView(SetupState &state, SettingsFeature &settings, ModelsFeature &models,
                                             VendorEndpoints endpoints, QWidget *parent)
    : ProviderStep(state, settings, models, std::move(endpoints), allLLMProviderTypes(), LLMProviderType::openai,
                   [this](QString key, QString endpoint) {
                       return listChatModels(remoteType(m_selectedProviderType), std::move(key), std::move(endpoint));
                   },
                   parent)
{
    QVBoxLayout *column = stepColumn(this, tallStepSpacing, tallStepMargin);
    column->addWidget(symbolImage(QStringLiteral("sparkles"), tallStepSymbol, Color::purple), 0, Qt::AlignHCenter);
    auto *heading = new QVBoxLayout;
    heading->setSpacing(4);
    heading->addWidget(stepTitle(QStringLiteral("LLM Text Correction")));
    heading->addWidget(optionalBadge(), 0, Qt::AlignHCenter);
    column->addLayout(heading);
    column->addWidget(benefits(), 0, Qt::AlignHCenter);
    column->addStretch(1);

    auto *switchRow = new QHBoxLayout;
    switchRow->setSpacing(10);
    switchRow->addWidget(style::label(QStringLiteral("Enable LLM Correction"), TextStyle::body));
    m_switch = new SwitchControl(QStringLiteral("Enable LLM Correction"));
    m_switch->setObjectName(QStringLiteral("correctionSwitch"));
    switchRow->addWidget(m_switch);
    column->addLayout(switchRow);
    column->setAlignment(switchRow, Qt::AlignHCenter);

    m_providerSection = new QWidget;
    auto *section = new QVBoxLayout(m_providerSection);
    section->setContentsMargins(0, 0, 0, 0);
    section->setSpacing(tallStepSpacing);
    QGroupBox *box = addProviderParts(section, 150, QStringLiteral("On-device LLM - private, larger download"),
                                      QStringLiteral("Fast, powerful - requires API key"));
    // While the switch is off, the section's room stays as far as the window has it, so the
    // switch stays under the pointer as it turns on and off; room the window lacks is given
    // up rather than scrolled to.
    column->addWidget(m_providerSection);
    m_sectionRoom = new QSpacerItem(0, 0, QSizePolicy::Minimum, QSizePolicy::Preferred);
    column->addSpacerItem(m_sectionRoom);
    column->addStretch(1);

    style::setFirstFocus(this, m_switch);
    connect(m_switch, &QAbstractButton::clicked, this, &LLMCorrectionStepView::setCorrectionSwitch);
    finishSetup(box);
}

void LLMCorrectionStepView::loadCurrentSettings()
{
    m_enableCorrection = m_settings.correctionEnabled();
    const LLMProviderConfig &config = m_settings.llmConfig();
    if (config.activeProvider.isNone()) {
        m_selectedProviderType = LLMProviderType::openai;
        m_endpoint = m_endpoints.openAI;
        m_apiKey.clear();
        m_model.clear();
        m_listing->clear();
    } else if (config.activeProvider.isLocal()) {
        m_selectedProviderType = LLMProviderType::local;
        m_selectedModelId = markedModel(m_models.correction().models());
    } else {
        const std::optional<RemoteLLMProvider> provider = config.remoteProvider(config.activeProvider.id);
        if (!provider)
            return;
        m_selectedProviderType =
            provider->type == RemoteLLMProviderType::anthropic ? LLMProviderType::anthropic : LLMProviderType::openai;
        m_endpoint = m_endpoints.chat(provider->type); // the vendor's, not the stored one
        m_model = provider->model;
        showStoredKey(provider->keychainAccount());
    }
}

void LLMCorrectionStepView::setCorrectionSwitch(bool on)
{
    // Not a choice of its own: a download that ends while the local provider shows again
    // still makes its model the choice.
    m_enableCorrection = on;
    // The stored setting follows the switch: off is off, and on is on when the provider the
    // step shows is the stored active one (else turning on only shows the providers).
    if (!on || showsStoredProvider())
        m_settings.setCorrectionEnabled(on);
    m_state.refreshRequirements();
    redraw();
}

void LLMCorrectionStepView::applyProviderType(LLMProviderType type)
{
    ++s_choices;
    m_selectedProviderType = type;
    m_apiKey.clear();
    m_model.clear();
    m_keyError.reset();
    m_listing->clear();
    m_remote->setApiKey(QString());
    if (type == LLMProviderType::local) {
        if (m_selectedModelId && isDownloaded(m_models.correction().models(), *m_selectedModelId))
            m_settings.mutateLLMConfig([](LLMProviderConfig &config) { config.activeProvider = ActiveLLMProvider::local(); });
    } else {
        m_endpoint = m_endpoints.chat(remoteType(type));
        m_settings.mutateLLMConfig([](LLMProviderConfig &config) { config.activeProvider = ActiveLLMProvider::none(); });
    }
    m_state.refreshRequirements();
    redraw();
}

RemoteLLMProvider LLMCorrectionStepView::newProvider(const QString &id) const
{
    const RemoteLLMProviderType type = remoteType(m_selectedProviderType);
    return {id, displayName(type), type, m_endpoint, m_model};
}

void CorrectionStepTraits::providerChosen(SettingsFeature &settings)
{
    settings.setCorrectionEnabled(true);
}

void LLMCorrectionStepView::providerActivated()
{
    CorrectionStepTraits::providerChosen(m_settings);
    m_enableCorrection = true;
}

bool LLMCorrectionStepView::showsStoredProvider() const
{
    const LLMProviderConfig &config = m_settings.llmConfig();
    if (m_selectedProviderType == LLMProviderType::local)
        return config.activeProvider.isLocal();
    const std::optional<RemoteLLMProvider> provider =
        config.activeProvider.isRemote() ? config.remoteProvider(config.activeProvider.id) : std::nullopt;
    return provider && provider->type == remoteType(m_selectedProviderType);
}

bool LLMCorrectionStepView::showsLocalProvider() const
{
    return m_enableCorrection && m_selectedProviderType == LLMProviderType::local;
}

void LLMCorrectionStepView::redrawOwn()
{
    m_switch->setChecked(m_enableCorrection);
    m_providerSection->setVisible(m_enableCorrection);
    // The room, with the spacing before it that the shown section has.
    auto *column = static_cast<QBoxLayout *>(layout());
    const int room = m_enableCorrection ? 0 : m_providerSection->sizeHint().height() + column->spacing();
    m_sectionRoom->changeSize(0, room, QSizePolicy::Minimum, QSizePolicy::Preferred);
    column->invalidate();
    m_remote->setKeyPlaceholder(keyPlaceholder(m_selectedProviderType));
}

} // namespace quillmere
