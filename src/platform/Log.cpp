
#include <QByteArray>

#include "platform/Log.h"

#include <cstdio>
#include <mutex>

namespace quillmere {

void logLine(const QString &line)
{
    static std::mutex lock;
    const QByteArray bytes = line.toUtf8() + '\n';
    std::lock_guard guard(lock);
    std::fwrite(bytes.constData(), 1, size_t(bytes.size()), stdout);
    std::fflush(stdout);
}

} // namespace quillmere
