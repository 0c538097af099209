#include "models/ModelRegistry.h"

#include <QFile>
#include <QRegularExpression>

#include <nlohmann/json.hpp>

#include <limits>

namespace quillmere {

namespace {

using json = nlohmann::json;

struct Entry {
    QString id;
    QString name;
    QString kindField; // "variant" or "repo"
    qint64 sizeMb = 0;
    QString description;
};

[[noreturn]] void corrupted(const QString &detail)
{
    throw RegistryDecodingError(RegistryDecodingError::Case::dataCorrupted, detail);
}

QString where(const char *list, std::size_t index)
{
    return QStringLiteral("%1[%2]").arg(QLatin1String(list)).arg(index);
}

QString requireString(const json &entry, const char *key, const QString &place)
{
    const auto it = entry.find(key);
    if (it == entry.end())
        corrupted(QStringLiteral("%1: missing \"%2\"").arg(place, QLatin1String(key)));
    if (!it->is_string())
        corrupted(QStringLiteral("%1: \"%2\" is not a string").arg(place, QLatin1String(key)));
    return QString::fromStdString(it->get<std::string>());
}

qint64 requireSize(const json &entry, const QString &place)
{
    const auto it = entry.find("size_mb");
    if (it == entry.end())
        corrupted(QStringLiteral("%1: missing \"size_mb\"").arg(place));
    if (!it->is_number_integer())
        corrupted(QStringLiteral("%1: \"size_mb\" is not an integer").arg(place));
    // Unsigned values above the signed range do not fit the decoded type.
    if (it->is_number_unsigned() && it->get<std::uint64_t>() > std::uint64_t(std::numeric_limits<qint64>::max()))
        corrupted(QStringLiteral("%1: \"size_mb\" does not fit a 64-bit integer").arg(place));
    const qint64 value = it->get<qint64>();
    // The byte count must fit an unsigned 64-bit integer.
    constexpr quint64 maxMb = std::numeric_limits<quint64>::max() / 1000000ull;
    if (value < 0 || quint64(value) > maxMb)
        corrupted(QStringLiteral("%1: \"size_mb\" %2 is out of range").arg(place).arg(value));
    return value;
}

// OWNER/NAME of letters, digits, '-', '_' and '.', neither part "." or "..".
bool isPlainRepoId(const QString &repo)
{
    static const QRegularExpression pattern(QStringLiteral("^([A-Za-z0-9_.\\-]+)/([A-Za-z0-9_.\\-]+)$"));
    const auto match = pattern.match(repo);
    if (!match.hasMatch())
        return false;
    for (int part = 1; part <= 2; ++part) {
        const QString text = match.captured(part);
        if (text == QLatin1String(".") || text == QLatin1String(".."))
            return false;
    }
    return true;
}

bool isPlainVariant(const QString &variant)
{
    return !variant.isEmpty() && !variant.contains(QLatin1Char('/')) && !variant.contains(QLatin1Char('\\'))
        && variant != QLatin1String("..") && variant != QLatin1String(".") && !variant.contains(QChar(0));
}

QList<Entry> decodeList(const json &root, const char *list, const char *kindKey)
{
    const auto it = root.find(list);
    if (it == root.end())
        corrupted(QStringLiteral("missing \"%1\"").arg(QLatin1String(list)));
    if (!it->is_array())
        corrupted(QStringLiteral("\"%1\" is not an array").arg(QLatin1String(list)));
    QList<Entry> entries;
    std::size_t index = 0;
    for (const json &item : *it) {
        const QString place = where(list, index++);
        if (!item.is_object())
            corrupted(QStringLiteral("%1 is not an object").arg(place));
        Entry e;
        e.id = requireString(item, "id", place);
        e.name = requireString(item, "name", place);
        e.kindField = requireString(item, kindKey, place);
        e.sizeMb = requireSize(item, place);
        e.description = requireString(item, "description", place);
        entries.append(std::move(e));
    }
    return entries;
}

struct Decoded {
    QList<Entry> transcription;
    QList<Entry> correction;
};

// Decodes the whole document: both lists must be valid for either registry.
Decoded decodeDocument(const QByteArray &document)
{
    json root;
    try {
        root = json::parse(document.constData(), document.constData() + document.size());
    } catch (const json::exception &e) { // parse_error, or out_of_range for a number like 1e400
        corrupted(QStringLiteral("invalid JSON: %1").arg(QString::fromUtf8(e.what())));
    }
    if (!root.is_object())
        corrupted(QStringLiteral("the top level is not an object"));
    Decoded d;
    d.transcription = decodeList(root, "transcription", "variant");
    d.correction = decodeList(root, "correction", "repo");
    for (qsizetype i = 0; i < d.transcription.size(); ++i) {
        if (!isPlainVariant(d.transcription[i].kindField))
            corrupted(QStringLiteral("%1: \"variant\" %2 is not a plain name")
                          .arg(where("transcription", std::size_t(i)), debugQuoted(d.transcription[i].kindField)));
    }
    for (qsizetype i = 0; i < d.correction.size(); ++i) {
        if (!isPlainRepoId(d.correction[i].kindField))
            corrupted(QStringLiteral("%1: \"repo\" %2 is not OWNER/NAME")
                          .arg(where("correction", std::size_t(i)), debugQuoted(d.correction[i].kindField)));
    }
    return d;
}

// The registry of one kind over its decoded list.
template <typename Registry>
Registry registryOf(const QList<Entry> &entries)
{
    using Spec = typename Registry::SpecType;
    QList<Spec> specs;
    for (const Entry &e : entries)
        specs.append(Spec{{e.id, e.name, e.description, quint64(e.sizeMb) * 1000000ull}, e.kindField});
    return Registry(std::move(specs));
}

// The registry of one kind read from the file; no file fails with RegistryFileError.
template <typename Registry>
Registry registryFromFile(const QString &path)
{
    const auto document = readRegistryFile(path);
    if (!document)
        throw RegistryFileError<typename Registry::SpecType>();
    return Registry::fromJson(*document);
}

} // namespace

std::optional<QByteArray> readRegistryFile(const QString &path)
{
    QFile file(path);
    if (!file.exists())
        return std::nullopt;
    if (!file.open(QIODevice::ReadOnly))
        throw RegistryDecodingError(RegistryDecodingError::Case::unreadable, file.errorString());
    return file.readAll();
}

QString RegistryDecodingError::message() const
{
    switch (m_case) {
    case Case::unreadable:
        return QStringLiteral("Registry file could not be read: ") + m_detail;
    case Case::dataCorrupted:
        return QStringLiteral("Registry file is not valid: ") + m_detail;
    }
    return {};
}

QString RegistryDecodingError::caseDescription() const
{
    const char *name = m_case == Case::unreadable ? "unreadable" : "dataCorrupted";
    return QStringLiteral("%1(%2)").arg(QLatin1String(name), debugQuoted(m_detail));
}

WhisperModelRegistry WhisperModelRegistry::fromJson(const QByteArray &document)
{
    return registryOf<WhisperModelRegistry>(decodeDocument(document).transcription);
}

WhisperModelRegistry WhisperModelRegistry::fromResource(const QString &path)
{
    return registryFromFile<WhisperModelRegistry>(path);
}

LLMModelRegistry LLMModelRegistry::fromJson(const QByteArray &document)
{
    return registryOf<LLMModelRegistry>(decodeDocument(document).correction);
}

LLMModelRegistry LLMModelRegistry::fromResource(const QString &path)
{
    return registryFromFile<LLMModelRegistry>(path);
}

} // namespace quillmere
