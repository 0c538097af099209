#pragma once
// A loaded model's file, watched for changes made in place. The engines map their model
// file into memory: a file copied over or truncated under them would fault on the next
// read, so before each use the file's size and modification time are compared with what
// was loaded, and a changed file is loaded again (or the use refused with the reason).
#include "models/ModelFileError.h"

#include <QString>

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

namespace quillmere {

// Size and modification time of a file; equal stamps mean "not changed as far as the file
// system tells". A missing file has size -1.
struct ModelFileStamp {
    std::int64_t size = -1;
    std::int64_t modifiedNs = 0;

    static ModelFileStamp of(const QString &path);
    bool operator==(const ModelFileStamp &) const = default;
};

// Where a loaded engine came from: its file, the file's stamp when the engine opened it,
// and how to open it again. An empty path: not from a file (nothing to watch).
template <typename Engine>
struct ModelFileOrigin {
    QString path;
    ModelFileStamp stamp;
    std::function<std::unique_ptr<Engine>(const std::string &path)> open;
};

// An engine over its model file, used one call at a time.
template <typename Engine>
class WatchedModel {
public:
    WatchedModel(std::unique_ptr<Engine> engine, ModelFileOrigin<Engine> origin)
        : m_engine(std::move(engine)), m_origin(std::move(origin)) {}

    // Runs use(engine) under the lock, after opening the file again when it changed since
    // it was opened. Throws ModelFileError::changedOnDisk when it cannot be opened again.
    template <typename Use>
    auto use(Use &&use)
    {
        std::lock_guard lock(m_mutex);
        ensureCurrent();
        return use(*m_engine);
    }

private:
    void ensureCurrent()
    {
        if (m_origin.path.isEmpty())
            return;
        const ModelFileStamp now = ModelFileStamp::of(m_origin.path);
        if (m_engine && now == m_origin.stamp)
            return;
        // The old mapping goes before anything can read it.
        m_engine.reset();
        m_origin.stamp = now;
        QString reason;
        try {
            if (m_origin.open)
                m_engine = m_origin.open(m_origin.path.toStdString());
        } catch (const std::exception &error) {
            reason = QString::fromUtf8(error.what());
        }
        if (!m_engine)
            throw ModelFileError::changedOnDisk(m_origin.path, reason);
    }

    std::mutex m_mutex;
    std::unique_ptr<Engine> m_engine;
    ModelFileOrigin<Engine> m_origin;
};

} // namespace quillmere
