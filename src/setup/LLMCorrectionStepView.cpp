#include "setup/LLMCorrectionStepView.h"

#include "configuration/KeychainStore.h"
#include "configuration/SettingsFeature.h"
#include "models/ModelsFeature.h"
#include "setup/LocalModelSection.h"
#include "setup/ProviderStepParts.h"
#include "setup/RemoteProviderForm.h"
#include "setup/SetupState.h"
#include "setup/StepParts.h"
#include "ui/ErrorCaption.h"
#include "ui/SwitchControl.h"

#include <QComboBox>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPointer>
#include <QUuid>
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

QString title(LLMProviderType type)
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
    box->setMaximumWidth(280);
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
    : QWidget(parent), m_state(state), m_settings(settings), m_models(models), m_endpoints(std::move(endpoints))
{
    m_listing = new ModelListing(
        [this](QString key, QString endpoint) {
            return listChatModels(remoteType(m_selectedProviderType), std::move(key), std::move(endpoint));
        },
        this);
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
    m_providerPicker = new QComboBox;
    m_providerPicker->setObjectName(QStringLiteral("providerPicker"));
    m_providerPicker->setAccessibleName(QStringLiteral("Provider"));
    for (LLMProviderType type : allLLMProviderTypes())
        m_providerPicker->addItem(title(type), rawValue(type));
    section->addWidget(pickerRow(QStringLiteral("Provider"), m_providerPicker, 350), 0, Qt::AlignHCenter);
    QGroupBox *box = providerBox(150);
    m_local = new LocalModelSection(QStringLiteral("On-device LLM - private, larger download"));
    m_remote = new RemoteProviderForm(QStringLiteral("Fast, powerful - requires API key"));
    box->layout()->addWidget(m_local);
    box->layout()->addWidget(m_remote);
    m_error = errorCaption();
    addBoxAndCaption(section, box, m_error);
    // The section keeps its room while the switch is off: the switch stays under the pointer
    // as it turns on and off.
    QSizePolicy sectionPolicy = m_providerSection->sizePolicy();
    sectionPolicy.setRetainSizeWhenHidden(true);
    m_providerSection->setSizePolicy(sectionPolicy);
    column->addWidget(m_providerSection);
    column->addStretch(1);

    connect(m_switch, &QAbstractButton::clicked, this, &LLMCorrectionStepView::setCorrectionSwitch);
    connect(m_providerPicker, &QComboBox::activated, this, [this](int index) {
        const QString raw = m_providerPicker->itemData(index).toString();
        // Only another entry is a change of provider.
        for (LLMProviderType type : allLLMProviderTypes())
            if (rawValue(type) == raw && type != m_selectedProviderType)
                applyProviderType(type);
    });
    connect(m_local, &LocalModelSection::rowClicked, this, &LLMCorrectionStepView::pickLocalModel);
    connect(m_local, &LocalModelSection::downloadRequested, this, &LLMCorrectionStepView::startDownload);
    connect(m_remote, &RemoteProviderForm::apiKeyEdited, this, &LLMCorrectionStepView::editAPIKey);
    connect(m_remote, &RemoteProviderForm::modelChosen, this, &LLMCorrectionStepView::applyModelChoice);
    connect(m_listing, &ModelListing::changed, this, &LLMCorrectionStepView::redraw);
    LLMModelRepository &repository = m_models.correction();
    connect(&repository, &ModelRepositoryBase::modelsChanged, this, &LLMCorrectionStepView::redraw);
    connect(&repository, &ModelRepositoryBase::downloadStateChanged, this, &LLMCorrectionStepView::redraw);
    connect(&repository, &ModelRepositoryBase::loadingStateChanged, this, &LLMCorrectionStepView::redraw);

    loadCurrentSettings();
    redraw();
    keepTallestSection(box);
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
        m_apiKey = KeychainStore::load(provider->keychainAccount()).value_or(QString());
        m_model = provider->model;
        m_remote->setApiKey(m_apiKey);
        refreshModels(/*afterPause=*/false);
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
    ++m_choices;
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

void LLMCorrectionStepView::editAPIKey(const QString &key)
{
    m_apiKey = key;
    refreshModels(/*afterPause=*/true);
}

void LLMCorrectionStepView::refreshModels(bool afterPause)
{
    const QString key = m_selectedProviderType == LLMProviderType::local ? QString() : m_apiKey;
    if (afterPause || key.isEmpty()) {
        m_listing->useEndpoint(m_endpoint); // the vendor's: never typed
        m_listing->keyEdited(key);
    } else {
        m_listing->listNow(key, m_endpoint);
    }
    redraw();
}

void LLMCorrectionStepView::applyModelChoice(const QString &id)
{
    m_model = id;
    if (id.isEmpty() || m_apiKey.isEmpty() || m_selectedProviderType == LLMProviderType::local)
        return;
    ++m_choices;
    if (!saveProvider(remoteType(m_selectedProviderType)))
        return;
    m_settings.setCorrectionEnabled(true);
    m_enableCorrection = true;
    m_state.refreshRequirements();
    redraw();
}

bool LLMCorrectionStepView::saveProvider(RemoteLLMProviderType type)
{
    const RemoteLLMProvider provider{QUuid::createUuid().toString(QUuid::WithoutBraces), displayName(type), type,
                                     m_endpoint, m_model};
    // The key first: when it cannot be stored, the working configuration stays as it is.
    if (const auto failure = storeKeyFirst(m_apiKey, provider.keychainAccount())) {
        m_keyError = failure;
        redraw();
        return false;
    }
    m_keyError.reset();
    const QList<RemoteLLMProvider> before = m_settings.llmConfig().remoteProviders;
    for (const RemoteLLMProvider &old : before) {
        if (old.type == type)
            m_settings.mutateLLMConfig([&](LLMProviderConfig &config) { config.removeRemoteProvider(old.id); });
    }
    m_settings.mutateLLMConfig([&](LLMProviderConfig &config) { config.remoteProviders.append(provider); });
    m_settings.mutateLLMConfig(
        [&](LLMProviderConfig &config) { config.activeProvider = ActiveLLMProvider::remote(provider.id); });
    return true;
}

void LLMCorrectionStepView::activateLocalModel(const QString &id)
{
    m_selectedModelId = id;
    m_models.correction().selectModel(id);
    m_settings.mutateLLMConfig([](LLMProviderConfig &config) { config.activeProvider = ActiveLLMProvider::local(); });
    m_settings.setCorrectionEnabled(true);
    m_enableCorrection = true;
    m_state.refreshRequirements();
    redraw();
}

void LLMCorrectionStepView::pickLocalModel(const QString &id)
{
    LLMModelRepository &repository = m_models.correction();
    if (!isDownloaded(repository.models(), id) || repository.downloadState().isDownloading())
        return;
    ++m_choices;
    activateLocalModel(id);
}

void LLMCorrectionStepView::startDownload(const QString &id)
{
    // The repository takes one download at a time: a press it refuses is no new choice, and
    // the running download still decides when it ends.
    if (m_models.correction().downloadState().isDownloading())
        return;
    m_downloadsStarted.insert(id);
    download(id, ++m_choices);
}

QCoro::Task<> LLMCorrectionStepView::download(QString id, quint64 choice)
{
    QPointer<LLMCorrectionStepView> self(this);
    try {
        auto downloading = m_models.correction().download(id);
        co_await downloading;
    } catch (const std::exception &) {
        co_return; // the row shows its download button again; nothing is chosen
    }
    // Only a download the user is still waiting for on this step makes the model the choice.
    if (!self || self->m_choices != choice || !self->showsLocalProvider())
        co_return;
    self->activateLocalModel(id);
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

void LLMCorrectionStepView::redraw()
{
    m_switch->setChecked(m_enableCorrection);
    m_providerSection->setVisible(m_enableCorrection);
    m_providerPicker->setCurrentIndex(m_providerPicker->findData(rawValue(m_selectedProviderType)));
    const bool local = m_selectedProviderType == LLMProviderType::local;
    m_local->setVisible(local);
    m_remote->setVisible(!local);
    m_remote->setKeyPlaceholder(keyPlaceholder(m_selectedProviderType));
    const LLMModelRepository &repository = m_models.correction();
    m_local->display(repository.loadingState().isLoading(),
                     modelRows(repository, m_selectedModelId, m_downloadsStarted));
    m_remote->display(isLoadingModels(), availableModels(), m_model, m_endpoint);
    m_remote->setKeyError(m_keyError.value_or(QString()));
    m_error->setMessage(modelLoadError().value_or(QString()));
}

} // namespace quillmere
