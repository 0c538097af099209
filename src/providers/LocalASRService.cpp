#include "providers/LocalASRService.h"

#include "models/LocalWhisperModel.h"

namespace quillmere {

namespace {

QCoro::Task<QString> transcribeLocally(std::shared_ptr<LoadedWhisperModel> model, std::vector<float> samples)
{
    auto transcription = model->transcribe(std::move(samples));
    QString text = co_await transcription;
    co_return text;
}

} // namespace

QCoro::Task<QString> LocalASRService::transcribe(std::vector<float> samples)
{
    return transcribeLocally(m_transcriber, std::move(samples));
}

} // namespace quillmere
