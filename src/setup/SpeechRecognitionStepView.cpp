#include "setup/SpeechRecognitionStepView.h"

#include "configuration/KeychainStore.h"
#include "configuration/SettingsFeature.h"
#include "models/ModelsFeature.h"
#include "setup/LocalModelSection.h"
#include "setup/ProviderStepParts.h"
#include "setup/RemoteProviderForm.h"
#include "setup/SetupState.h"
#include "setup/StepParts.h"
#include "ui/ErrorCaption.h"

#include <QComboBox>
#include <QGroupBox>
#include <QLabel>
#include <QPointer>
#include <QUuid>
#include <QVBoxLayout>

namespace quillmere {

using namespace setup_parts;
using style::Color;
using style::TextStyle;

SpeechRecognitionStepView::SpeechRecognitionStepView(SetupState &state, SettingsFeature &settings,
                                                     ModelsFeature &models, VendorEndpoints endpoints, QWidget *parent)
    : QWidget(parent), m_state(state), m_settings(settings), m_models(models), m_endpoints(std::move(endpoints))
{
    m_listing = new ModelListing(listTranscriptionModels, this);
    QVBoxLayout *column = stepColumn(this, tallStepSpacing, tallStepMargin);
    column->addWidget(symbolImage(QStringLiteral("waveform"), tallStepSymbol, Color::blue), 0, Qt::AlignHCenter);
    column->addWidget(stepTitle(QStringLiteral("Speech Recognition")));
    column->addWidget(centredText(QStringLiteral("Choose how to transcribe your voice."), TextStyle::body,
                                  Color::secondary));
    column->addStretch(1);

    m_providerPicker = new QComboBox;
    m_providerPicker->setObjectName(QStringLiteral("providerPicker"));
    m_providerPicker->setAccessibleName(QStringLiteral("Provider"));
    for (ASRProviderType type : allASRProviderTypes())
        m_providerPicker->addItem(displayName(type), rawValue(type));
    column->addWidget(pickerRow(QStringLiteral("Provider"), m_providerPicker, 350), 0, Qt::AlignHCenter);

    QGroupBox *box = providerBox(180);
    m_local = new LocalModelSection(QStringLiteral("On-device transcription - private, no API key needed"));
    m_openAI = new RemoteProviderForm(QStringLiteral("Fast, accurate - requires API key"));
    m_openAI->setKeyPlaceholder(QStringLiteral("sk-..."));
    m_azure = style::label(QStringLiteral("Azure Speech coming soon"), TextStyle::body, Color::secondary);
    m_azure->setObjectName(QStringLiteral("azureSoon"));
    m_azure->setAlignment(Qt::AlignCenter);
    box->layout()->addWidget(m_local);
    box->layout()->addWidget(m_openAI);
    box->layout()->addWidget(m_azure);
    m_error = errorCaption();
    addBoxAndCaption(column, box, m_error);
    column->addStretch(1);

    connect(m_providerPicker, &QComboBox::activated, this, [this](int index) {
        // Only another entry is a change of provider.
        const auto type = asrProviderTypeFromRaw(m_providerPicker->itemData(index).toString());
        if (type && *type != m_selectedProviderType)
            applyProviderType(*type);
    });
    connect(m_local, &LocalModelSection::rowClicked, this, &SpeechRecognitionStepView::pickLocalModel);
    connect(m_local, &LocalModelSection::downloadRequested, this, &SpeechRecognitionStepView::startDownload);
    connect(m_openAI, &RemoteProviderForm::apiKeyEdited, this, &SpeechRecognitionStepView::editAPIKey);
    connect(m_openAI, &RemoteProviderForm::modelChosen, this, &SpeechRecognitionStepView::applyModelChoice);
    connect(m_listing, &ModelListing::changed, this, &SpeechRecognitionStepView::redraw);
    WhisperModelRepository &repository = m_models.transcription();
    connect(&repository, &ModelRepositoryBase::modelsChanged, this, &SpeechRecognitionStepView::redraw);
    connect(&repository, &ModelRepositoryBase::downloadStateChanged, this, &SpeechRecognitionStepView::redraw);
    connect(&repository, &ModelRepositoryBase::loadingStateChanged, this, &SpeechRecognitionStepView::redraw);

    loadCurrentSettings();
    redraw();
    keepTallestSection(box);
}

void SpeechRecognitionStepView::loadCurrentSettings()
{
    const ASRProviderConfig &config = m_settings.asrConfig();
    if (config.activeProvider.isRemote()) {
        const std::optional<RemoteASRProvider> provider = config.remoteProvider(config.activeProvider.id);
        if (!provider)
            return;
        m_selectedProviderType =
            provider->type == RemoteASRProviderType::azure ? ASRProviderType::azure : ASRProviderType::openai;
        m_apiKey = KeychainStore::load(provider->keychainAccount()).value_or(QString());
        m_endpoint = provider->endpoint;
        m_model = provider->model;
        m_openAI->setApiKey(m_apiKey);
        loadModels(/*afterPause=*/false);
        return;
    }
    m_selectedProviderType = ASRProviderType::local;
    m_selectedModelId = markedModel(m_models.transcription().models());
}

void SpeechRecognitionStepView::applyProviderType(ASRProviderType type)
{
    ++m_choices;
    m_selectedProviderType = type;
    switch (type) {
    case ASRProviderType::openai:
        m_endpoint = m_endpoints.openAITranscription;
        m_settings.setActiveASRProvider(ActiveASRProvider::none());
        break;
    case ASRProviderType::azure: m_settings.setActiveASRProvider(ActiveASRProvider::none()); break;
    case ASRProviderType::local:
        if (m_selectedModelId && isDownloaded(m_models.transcription().models(), *m_selectedModelId))
            m_settings.setActiveASRProvider(ActiveASRProvider::local());
        break;
    }
    m_state.refreshRequirements();
    redraw();
}

void SpeechRecognitionStepView::pickLocalModel(const QString &id)
{
    WhisperModelRepository &repository = m_models.transcription();
    if (!isDownloaded(repository.models(), id) || repository.downloadState().isDownloading())
        return;
    ++m_choices;
    m_selectedModelId = id;
    repository.selectModel(id);
    m_settings.setActiveASRProvider(ActiveASRProvider::local());
    m_state.refreshRequirements();
    redraw();
}

void SpeechRecognitionStepView::startDownload(const QString &id)
{
    // The repository takes one download at a time: a press it refuses is no new choice, and
    // the running download still decides when it ends.
    if (m_models.transcription().downloadState().isDownloading())
        return;
    m_downloadsStarted.insert(id);
    download(id, ++m_choices);
}

QCoro::Task<> SpeechRecognitionStepView::download(QString id, quint64 choice)
{
    QPointer<SpeechRecognitionStepView> self(this);
    WhisperModelRepository &repository = m_models.transcription();
    try {
        auto downloading = repository.download(id);
        co_await downloading;
    } catch (const std::exception &) {
        co_return; // the row shows its download button again; nothing is chosen
    }
    // Only a download the user is still waiting for on this step makes the model the choice.
    if (!self || self->m_choices != choice || self->m_selectedProviderType != ASRProviderType::local)
        co_return;
    self->m_selectedModelId = id;
    repository.selectModel(id);
    self->m_settings.setActiveASRProvider(ActiveASRProvider::local());
    self->m_state.refreshRequirements();
    self->redraw();
}

void SpeechRecognitionStepView::editAPIKey(const QString &key)
{
    m_apiKey = key;
    loadModels(/*afterPause=*/true);
}

void SpeechRecognitionStepView::loadModels(bool afterPause)
{
    // Always the vendor's endpoint, never a stored one.
    const QString key = m_selectedProviderType == ASRProviderType::openai ? m_apiKey : QString();
    if (afterPause || key.isEmpty()) {
        m_listing->useEndpoint(m_endpoints.openAITranscription);
        m_listing->keyEdited(key);
    } else {
        m_listing->listNow(key, m_endpoints.openAITranscription);
    }
    redraw();
}

void SpeechRecognitionStepView::applyModelChoice(const QString &id)
{
    m_model = id;
    if (!id.isEmpty() && !m_apiKey.isEmpty())
        saveProvider();
}

void SpeechRecognitionStepView::saveProvider()
{
    ++m_choices;
    const RemoteASRProvider provider(QUuid::createUuid().toString(QUuid::WithoutBraces),
                                     QStringLiteral("OpenAI Whisper"), RemoteASRProviderType::openai, m_endpoint,
                                     m_model, QString(), QString(), QString());
    // The key first: when it cannot be stored, the working configuration stays as it is.
    if (const auto failure = storeKeyFirst(m_apiKey, provider.keychainAccount())) {
        m_keyError = failure;
        redraw();
        return;
    }
    m_keyError.reset();
    const QList<RemoteASRProvider> before = m_settings.asrConfig().remoteProviders;
    for (const RemoteASRProvider &old : before) {
        if (old.type == RemoteASRProviderType::openai)
            m_settings.mutateASRConfig([&](ASRProviderConfig &config) { config.removeRemoteProvider(old.id); });
    }
    m_settings.mutateASRConfig([&](ASRProviderConfig &config) { config.remoteProviders.append(provider); });
    m_settings.setActiveASRProvider(ActiveASRProvider::remote(provider.id));
    m_state.refreshRequirements();
    redraw();
}

void SpeechRecognitionStepView::redraw()
{
    m_providerPicker->setCurrentIndex(m_providerPicker->findData(rawValue(m_selectedProviderType)));
    m_local->setVisible(m_selectedProviderType == ASRProviderType::local);
    m_openAI->setVisible(m_selectedProviderType == ASRProviderType::openai);
    m_azure->setVisible(m_selectedProviderType == ASRProviderType::azure);
    const WhisperModelRepository &repository = m_models.transcription();
    m_local->display(repository.loadingState().isLoading(),
                     modelRows(repository, m_selectedModelId, m_downloadsStarted));
    m_openAI->display(isLoadingModels(), availableModels(), m_model, m_endpoints.openAITranscription);
    m_openAI->setKeyError(m_keyError.value_or(QString()));
    m_error->setMessage(modelLoadError().value_or(QString()));
}

} // namespace quillmere
