#pragma once
// The half both hub downloaders share: the hub they fetch from, the presence test of a
// model's file and the removal of its folder at localPath, the clean-up after an interrupted download, and
// the fetch of one file into it.
#include "models/HubClient.h"
#include "models/ModelFolders.h"
#include "models/ModelInterfaces.h"

#include <QCoro/QCoroTask>
#include <QFileInfo>
#include <QList>
#include <QString>

#include <memory>
#include <optional>

namespace quillmere {

template <ModelSpecType Spec>
class HubModelDownloader : public ModelDownloader<Spec> {
public:
    // A null hub means a HubClient over the default endpoint. minimumFileSize: the bytes
    // of the shortest file that can be a model of this kind (its header).
    HubModelDownloader(std::shared_ptr<HubClient> hub, quint64 minimumFileSize)
        : m_hub(hub ? std::move(hub) : std::make_shared<HubClient>())
        , m_minimumFileSize(minimumFileSize)
    {
    }

    // Downloaded: the model's file is in its folder and holds at least a header's bytes (a
    // folder without it, or with a file cut shorter, is no model).
    bool isDownloaded(const Spec &spec, const QString &baseDirectory) const override
    {
        const std::optional<QString> file = modelFile(spec, baseDirectory);
        if (!file)
            return false;
        const QFileInfo info(*file);
        return info.isFile() && quint64(info.size()) >= m_minimumFileSize;
    }

    // The model's file in its folder, downloaded or not; none when nothing there can be it.
    virtual std::optional<QString> modelFile(const Spec &spec, const QString &baseDirectory) const = 0;

    void remove(const Spec &spec, const QString &baseDirectory) override
    {
        detail::removePath(this->localPath(spec, baseDirectory));
    }

    void removeInterruptedDownload(const Spec &spec, const QString &baseDirectory) override
    {
        HubClient::removeInterruptedDownload(this->localPath(spec, baseDirectory));
    }

protected:
    const HubClient &hub() const { return *m_hub; }

    // Fetches the one file of the repository into the folder; returns the folder. A file
    // listed shorter than any model is refused before anything is written.
    // Coroutine: every argument by value.
    QCoro::Task<QString> fetchInto(QString repo, HubFile file, QString folder, DownloadProgressCallback progress) const
    {
        if (file.size < m_minimumFileSize)
            throw HubError::tooSmall(file.path, file.size, m_minimumFileSize);
        QList<HubFile> wanted;
        wanted.append(std::move(file));
        // Awaited tasks are named: GCC 12 mishandles temporaries inside co_await expressions.
        auto fetch = m_hub->downloadFiles(repo, wanted, folder, std::move(progress));
        co_await fetch;
        co_return folder;
    }

private:
    std::shared_ptr<HubClient> m_hub;
    quint64 m_minimumFileSize;
};

} // namespace quillmere
