/*
 * Builds the speech step's column and ties each kind of provider to what the settings hold.
 * loadCurrentSettings turns the stored configuration into a selection, while applyProviderType
 * goes the other way and writes the chosen type through. Both activate a local model only when it
 * is already on disk. Otherwise a choice made here leaves no provider active, and newProvider
 * describes the OpenAI entry from the current endpoint and model.
 */
#include "setup/SpeechRecognitionStepView.h"

#include "configuration/KeychainStore.h"
#include "setup/StepParts.h"

#include <QLabel>
#include <QVBoxLayout>

namespace quillmere {

using namespace setup_parts;
using style::Color;
using style::TextStyle;

SpeechRecognitionStepView::SpeechRecognitionStepView(SetupState &state, SettingsFeature &settings,
                                                     ModelsFeature &models, VendorEndpoints endpoints, QWidget *parent)
    : ProviderStep(state, settings, models, std::move(endpoints), allASRProviderTypes(), ASRProviderType::local,
                   listTranscriptionModels, parent)
{
    QVBoxLayout *column = stepColumn(this, tallStepSpacing, tallStepMargin);
    column->addWidget(symbolImage(QStringLiteral("waveform"), tallStepSymbol, Color::blue), 0, Qt::AlignHCenter);
    column->addWidget(stepTitle(QStringLiteral("Speech Recognition")));
    column->addWidget(centredText(QStringLiteral("Choose how to transcribe your voice."), TextStyle::body,
                                  Color::secondary));
    column->addStretch(1);

    // Made before addProviderParts because it is handed over as one of the parts; redrawOwn later
    // shows or hides it.
    m_azure = style::label(QStringLiteral("Azure Speech coming soon"), TextStyle::body, Color::secondary);
    m_azure->setObjectName(QStringLiteral("azureSoon"));
    m_azure->setAlignment(Qt::AlignCenter);
    QGroupBox *box = addProviderParts(column, 180, QStringLiteral("On-device transcription - private, no API key needed"),
                                      QStringLiteral("Fast, accurate - requires API key"), m_azure);
    m_remote->setKeyPlaceholder(QStringLiteral("sk-..."));
    column->addStretch(1);
    finishSetup(box);
}

void SpeechRecognitionStepView::loadCurrentSettings()
{
    const ASRProviderConfig &config = m_settings.asrConfig();
    if (config.activeProvider.isRemote()) {
        const std::optional<RemoteASRProvider> provider = config.remoteProvider(config.activeProvider.id);
        // The active id can name a provider that is not in the list; the selection then stays as
        // it was.
        if (!provider)
            return;
        // Any remote type other than Azure is shown as OpenAI.
        m_selectedProviderType =
            provider->type == RemoteASRProviderType::azure ? ASRProviderType::azure : ASRProviderType::openai;
        // A stored endpoint is kept for newProvider, although listingEndpoint keeps asking the
        // vendor's own.
        m_endpoint = provider->endpoint;
        m_model = provider->model;
        showStoredKey(provider->keychainAccount());
        return;
    }
    m_selectedProviderType = ASRProviderType::local;
    m_selectedModelId = markedModel(m_models.transcription().models());
    // A model on disk that shows as the choice is the choice: Continue goes on without a click.
    if (m_selectedModelId && isDownloaded(m_models.transcription().models(), *m_selectedModelId))
        activateLocalModel(*m_selectedModelId);
}

void SpeechRecognitionStepView::applyProviderType(ASRProviderType type)
{
    ++s_choices;
    m_selectedProviderType = type;
    switch (type) {
    case ASRProviderType::openai:
        // Replaces an endpoint that loadCurrentSettings may have read, so a provider made after
        // this click points at the vendor. Picking the type alone activates nothing.
        m_endpoint = m_endpoints.openAITranscription;
        m_settings.setActiveASRProvider(ActiveASRProvider::none());
        break;
    case ASRProviderType::azure: m_settings.setActiveASRProvider(ActiveASRProvider::none()); break;
    case ASRProviderType::local:
        // What shows is what Continue keeps: the model on disk, else nothing yet (a remote
        // provider behind the rows is no longer the choice).
        if (!m_selectedModelId)
            m_selectedModelId = markedModel(m_models.transcription().models());
        // Leaves early on success, so the refresh and redraw at the end belong to the paths that
        // set no active provider.
        if (m_selectedModelId && isDownloaded(m_models.transcription().models(), *m_selectedModelId)) {
            activateLocalModel(*m_selectedModelId);
            return;
        }
        m_settings.setActiveASRProvider(ActiveASRProvider::none());
        break;
    }
    m_state.refreshRequirements();
    redraw();
}

RemoteASRProvider SpeechRecognitionStepView::newProvider(const QString &id) const
{
    // The type is fixed to OpenAI whatever is selected; the id comes from the caller.
    return {id, QStringLiteral("OpenAI Whisper"), RemoteASRProviderType::openai, m_endpoint, m_model, {}, {}, {}};
}

void SpeechRecognitionStepView::redrawOwn()
{
    m_azure->setVisible(m_selectedProviderType == ASRProviderType::azure);
}

} // namespace quillmere
