#include "models/ModelFileStamp.h"

#include <QFile>

#include <filesystem>
#include <system_error>

namespace quillmere {

ModelFileStamp ModelFileStamp::of(const QString &path)
{
    const std::filesystem::path file(QFile::encodeName(path).toStdString());
    std::error_code error;
    const auto size = std::filesystem::file_size(file, error);
    if (error)
        return {};
    const auto modified = std::filesystem::last_write_time(file, error);
    if (error)
        return {};
    return {std::int64_t(size),
            std::int64_t(std::chrono::duration_cast<std::chrono::nanoseconds>(modified.time_since_epoch()).count())};
}

} // namespace quillmere
