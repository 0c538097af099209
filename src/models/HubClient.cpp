#include "models/HubClient.h"

#include "models/ModelFileError.h"
#include "models/ModelFolders.h"
#include "models/ModelRepository.h"
#include "platform/BoundedReply.h"
#include "platform/NetworkReply.h"
#include "platform/JSONReader.h"
#include "platform/NetworkAccess.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QSet>
#include <QUrl>
#include <QCoro/QCoroNetworkReply>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <exception>

namespace quillmere {

namespace {

QString capitalized(QString text)
{
    if (!text.isEmpty())
        text[0] = text[0].toUpper();
    return text;
}

} // namespace

QString HubError::message() const
{
    switch (m_case) {
    case Case::listingFailed:
        return QStringLiteral("Could not list the files of %1: %2").arg(m_subject, m_detail);
    case Case::invalidListing:
        return QStringLiteral("Invalid file listing of %1: %2").arg(m_subject, m_detail);
    case Case::unsafeFileName:
        return QStringLiteral("Refusing unsafe file name %1 in the listing of %2").arg(debugQuoted(m_detail), m_subject);
    case Case::fileNotInRepository:
        return QStringLiteral("%1 has no file %2").arg(m_subject, m_detail);
    case Case::downloadFailed:
        // The cause first: a row's caption cut short still says it.
        return QStringLiteral("%1: could not download %2").arg(capitalized(m_detail), m_subject);
    case Case::truncated:
        return QStringLiteral("Download of %1 is incomplete: %2").arg(m_subject, m_detail);
    case Case::tooSmall:
        return QStringLiteral("Refusing to download %1: %2").arg(m_subject, m_detail);
    case Case::notAsListed:
        // What it is comes first: a model's row shows a line of it.
        return QStringLiteral("Removed: the download does not match the listing (the SHA-256 of %1 differs)").arg(m_subject);
    }
    return {};
}

QString HubError::caseDescription() const
{
    const char *name = "";
    switch (m_case) {
    case Case::listingFailed: name = "listingFailed"; break;
    case Case::invalidListing: name = "invalidListing"; break;
    case Case::unsafeFileName: name = "unsafeFileName"; break;
    case Case::fileNotInRepository: name = "fileNotInRepository"; break;
    case Case::downloadFailed: name = "downloadFailed"; break;
    case Case::truncated: name = "truncated"; break;
    case Case::tooSmall: name = "tooSmall"; break;
    case Case::notAsListed: name = "notAsListed"; break;
    }
    return QStringLiteral("%1(%2)").arg(QLatin1String(name), debugQuoted(message()));
}

bool isSafeHubFileName(const QString &name)
{
    if (name.isEmpty() || name.startsWith(QLatin1Char('/')) || name.contains(QLatin1Char('\\')) || name.contains(QChar(0)))
        return false;
    for (const QString &part : name.split(QLatin1Char('/'))) {
        if (part.isEmpty() || part == QLatin1String(".") || part == QLatin1String(".."))
            return false;
    }
    return true;
}

HubClient::HubClient(QString endpoint) : m_endpoint(std::move(endpoint)) {}

QString HubClient::defaultEndpoint()
{
    const QString fromEnv = qEnvironmentVariable("HF_ENDPOINT").trimmed();
    if (!fromEnv.isEmpty())
        return fromEnv;
    return QStringLiteral("https://huggingface.co");
}

QString HubClient::endpoint() const
{
    QString e = m_endpoint.isEmpty() ? defaultEndpoint() : m_endpoint;
    while (e.endsWith(QLatin1Char('/')))
        e.chop(1);
    return e;
}

std::optional<QString> HubClient::endpointProblem() const
{
    const QString e = endpoint();
    const QUrl url(e, QUrl::StrictMode);
    const QString scheme = url.scheme().toLower();
    if (url.isValid() && (scheme == QLatin1String("http") || scheme == QLatin1String("https")) && !url.host().isEmpty())
        return std::nullopt;
    return QStringLiteral("the hub address %1%2 is not an http or https address")
        .arg(debugQuoted(e), m_endpoint.isEmpty() && !qEnvironmentVariable("HF_ENDPOINT").trimmed().isEmpty()
                                 ? QStringLiteral(" (HF_ENDPOINT)")
                                 : QString());
}

namespace {

// Progress is reported at least every this many bytes (and at the end of each file).
constexpr quint64 kProgressStep = 256 * 1024;
// What the network layer may hold ahead of the reads: a server that sends more than it
// should is stopped before much more arrives.
constexpr qint64 kReadBufferBytes = 1024 * 1024;

// A request to the model hub. Hub files redirect to a CDN on another host, so redirects may
// cross hosts here (never from https to http); no API key is sent.
QNetworkRequest makeHubRequest(const QUrl &url)
{
    QNetworkRequest request(url);
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::NoLessSafeRedirectPolicy);
    request.setTransferTimeout(int(networkTransferTimeout().count()));
    return request;
}

QString encodedPath(const QString &path)
{
    QStringList parts;
    for (const QString &part : path.split(QLatin1Char('/')))
        parts.append(QString::fromLatin1(QUrl::toPercentEncoding(part)));
    return parts.join(QLatin1Char('/'));
}

int httpStatus(QNetworkReply *reply)
{
    return reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
}

// The most of the hub's own explanation that a message quotes, and of an answer's body that
// is read for it.
constexpr qsizetype kQuotedReasonCharacters = 300;
constexpr qint64 kReasonBodyBytes = 64 * 1024;

// The hub's own words on why it refused (a gated repository's "Access to model ... is
// restricted ..."): its X-Error-Message header, else the "error" text of its JSON body; one
// line of printable text, cut at kQuotedReasonCharacters. Empty when it gave none (an
// error page's markup is not quoted).
QString hubReason(QNetworkReply *reply, const QByteArray &body)
{
    QString reason = QString::fromUtf8(reply->rawHeader("X-Error-Message"));
    if (reason.trimmed().isEmpty()) {
        const nlohmann::json parsed = nlohmann::json::parse(body.toStdString(), nullptr, /*allow_exceptions=*/false);
        if (parsed.is_object() && parsed.contains("error") && parsed["error"].is_string())
            reason = QString::fromStdString(parsed["error"].get<std::string>());
    }
    for (QChar &c : reason) {
        if (!c.isPrint())
            c = QLatin1Char(' ');
    }
    reason = reason.simplified();
    if (reason.size() > kQuotedReasonCharacters) {
        qsizetype cut = kQuotedReasonCharacters;
        if (reason.at(cut - 1).isHighSurrogate())
            --cut;
        reason = reason.left(cut) + QChar(0x2026);
    }
    return reason;
}

// "Nothing found at this address (HTTP 404)", or the transfer error when no answer came. A
// refusal (403) quotes the hub's reason from its answer (body: what was read of it).
QString failureReason(QNetworkReply *reply, const QByteArray &body = {})
{
    const int status = httpStatus(reply);
    if (status == 0 || reply->error() == QNetworkReply::TooManyRedirectsError)
        return transferErrorDescription(*reply);
    const QString reason = status == 403 ? hubReason(reply, body) : QString();
    return reason.isEmpty() ? httpStatusText(status) : httpStatusText(status) + QStringLiteral(": ") + reason;
}

// The SHA-256 of a listing's "lfs" object in 64 lowercase hex digits, from "sha256:<hex>" or
// the hex alone; empty without one. Fails with invalidListing for any other oid.
QString listedSHA256(const QString &repo, const QString &path, const nlohmann::json &lfs)
{
    if (!lfs.contains("oid"))
        return {};
    const nlohmann::json &oid = lfs["oid"];
    QString hex = oid.is_string() ? QString::fromStdString(oid.get<std::string>()) : QString();
    if (hex.startsWith(QLatin1String("sha256:")))
        hex.remove(0, 7);
    static const QRegularExpression sha256(QRegularExpression::anchoredPattern(QStringLiteral("[0-9a-fA-F]{64}")));
    if (!sha256.match(hex).hasMatch())
        throw HubError::invalidListing(repo, QString::fromLatin1("no SHA-256 in the oid of %1").arg(path));
    return hex.toLower();
}

} // namespace

QList<HubFile> decodeHubListing(const QString &repo, const QByteArray &body)
{
    nlohmann::json root;
    try {
        root = JSONValue::parse(body);
    } catch (const JSONDecodingError &e) {
        throw HubError::invalidListing(repo, QStringLiteral("not valid JSON (%1)").arg(e.detail()));
    }
    if (!root.is_array())
        throw HubError::invalidListing(repo, QString::fromLatin1("not a list of files"));
    QList<HubFile> files;
    for (const auto &entry : root) {
        if (!entry.is_object() || !entry.contains("path") || !entry["path"].is_string())
            throw HubError::invalidListing(repo, QString::fromLatin1("an entry without a path"));
        const QString path = QString::fromStdString(entry["path"].get<std::string>());
        const bool isFile = !entry.contains("type") || (entry["type"].is_string() && entry["type"] == "file");
        if (!isFile)
            continue;
        if (!isSafeHubFileName(path))
            throw HubError::unsafeFileName(repo, path);
        // The root's listing: a name inside a folder is not one of its files, and a model
        // file fetched into a folder would not be where its loader looks.
        if (path.contains(QLatin1Char('/')))
            continue;
        // Large files carry their real size and their SHA-256 in "lfs"; "size" may be the
        // pointer's, and the top-level "oid" is the pointer's git hash.
        const bool hasLFS = entry.contains("lfs") && entry["lfs"].is_object();
        const nlohmann::json *sizeField = nullptr;
        if (hasLFS && entry["lfs"].contains("size"))
            sizeField = &entry["lfs"]["size"];
        else if (entry.contains("size"))
            sizeField = &entry["size"];
        if (!sizeField || !sizeField->is_number_unsigned())
            throw HubError::invalidListing(repo, QString::fromLatin1("no size for %1").arg(path));
        const QString sha256 = hasLFS ? listedSHA256(repo, path, entry["lfs"]) : QString();
        files.append(HubFile{path, sizeField->get<quint64>(), sha256});
    }
    return files;
}

namespace {

// The hidden folders beside a model's folder while it is downloaded: the one the files
// arrive in, and the one the earlier copy waits in while the new one takes its place.
QString besideTarget(const QString &targetFolder, const char *suffix)
{
    const QFileInfo target(targetFolder);
    return QDir(target.absolutePath()).filePath(QLatin1Char('.') + target.fileName() + QLatin1String(suffix));
}

QString stagingFolder(const QString &targetFolder)
{
    return besideTarget(targetFolder, ".partial");
}

QString earlierCopyFolder(const QString &targetFolder)
{
    return besideTarget(targetFolder, ".previous");
}

// Staging folders of the downloads that run now: one download per model folder at a time
// (a load may fetch what a download fetches), and none of them is swept.
QSet<QString> &stagingInUse()
{
    static QSet<QString> folders;
    return folders;
}

// Puts the complete staging folder in place of the target. The earlier copy is moved aside
// first and deleted only once the new one is in: a failure in between puts it back, and what
// a crash in between leaves the next start puts right (HubClient::removeInterruptedDownload).
void installStaged(const QString &staging, const QString &targetFolder)
{
    const QString earlier = earlierCopyFolder(targetFolder);
    const bool hadCopy = detail::pathExists(targetFolder);
    if (hadCopy) {
        detail::removePath(earlier);
        if (!QDir().rename(targetFolder, earlier))
            throw ModelFileError::cannotWrite(targetFolder);
    }
    if (!QDir().rename(staging, targetFolder)) {
        if (hadCopy)
            QDir().rename(earlier, targetFolder);
        throw ModelFileError::cannotWrite(targetFolder);
    }
    if (hadCopy) {
        try {
            detail::removePath(earlier);
        } catch (const ModelFileError &) {
            // The new copy is in place; the next start removes what is left.
        }
    }
}

// The target of rel="next" in a Link header, or empty.
QString nextPageLink(const QString &header)
{
    static const QRegularExpression link(QStringLiteral("<([^>]*)>\\s*;\\s*rel=\"?next\"?"));
    const auto match = link.match(header);
    return match.hasMatch() ? match.captured(1) : QString();
}

} // namespace

QCoro::Task<QList<HubFile>> HubClient::listFiles(QString repo) const
{
    co_await toMainThread();
    if (const std::optional<QString> problem = endpointProblem())
        throw HubError::listingFailed(repo, *problem);
    const QString root = endpoint();
    QUrl url(root + QString::fromLatin1("/api/models/") + encodedPath(repo) + QString::fromLatin1("/tree/main"));
    QList<HubFile> files;
    // Long listings come in pages linked by a Link header (rel="next"); a page count
    // cap keeps a misbehaving server from looping forever.
    for (int page = 0; page < 100; ++page) {
        // A page is read within the limits of any answer read whole: a hub (or a mirror) that
        // sends without end, or a byte now and then, is given up on.
        const std::chrono::milliseconds deadline = requestDeadline();
        // The listing stays with the hub it was asked of: a redirect elsewhere is not followed.
        QNetworkRequest request = makeHubRequest(url);
        request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::SameOriginRedirectPolicy);
        ReplyHandle reply(sharedNetworkAccessManager()->get(request));
        const BoundedBody answer = co_await readWithinLimits(reply.get(), {maxAnswerBytes, deadline});
        const int status = httpStatus(reply.get());
        if (reply->error() == QNetworkReply::InsecureRedirectError) {
            const QUrl target = url.resolved(QUrl(QString::fromUtf8(reply->rawHeader("Location"))));
            throw HubError::listingFailed(
                repo, QStringLiteral("the hub redirected the listing to %1, another server, where it is not followed")
                          .arg(target.toDisplayString(QUrl::RemoveUserInfo | QUrl::RemovePath | QUrl::RemoveQuery
                                                      | QUrl::RemoveFragment)));
        }
        if (answer.pastDeadline)
            throw HubError::listingFailed(repo, QStringLiteral("no complete answer within ") + durationText(deadline));
        if (answer.overflowed && status == 200)
            throw HubError::listingFailed(repo, QStringLiteral("a page of the listing is larger than %1 MB")
                                                    .arg(maxAnswerBytes / (1024 * 1024)));
        if (reply->error() != QNetworkReply::NoError || status != 200)
            throw HubError::listingFailed(repo, failureReason(reply.get(), answer.body));
        files += decodeHubListing(repo, answer.body);
        const QString next = nextPageLink(QString::fromLatin1(reply->rawHeader("Link")));
        if (next.isEmpty())
            co_return files;
        // Only pages of the same hub are followed.
        const QUrl nextUrl = url.resolved(QUrl(next));
        if (nextUrl.scheme() != url.scheme() || nextUrl.host() != url.host() || nextUrl.port() != url.port())
            throw HubError::invalidListing(repo, QString::fromLatin1("a next page on another server"));
        url = nextUrl;
    }
    throw HubError::invalidListing(repo, QString::fromLatin1("too many pages"));
}

QCoro::Task<> HubClient::downloadFiles(QString repo, QList<HubFile> files, QString targetFolder,
                                       DownloadProgressCallback progress) const
{
    co_await toMainThread();
    for (const HubFile &file : files) {
        if (!isSafeHubFileName(file.path) || file.path.contains(QLatin1Char('/')))
            throw HubError::unsafeFileName(repo, file.path);
    }
    if (const std::optional<QString> problem = endpointProblem())
        throw HubError::downloadFailed(files.isEmpty() ? repo : files.first().path, *problem);
    const QFileInfo target(targetFolder);
    const QString parent = target.absolutePath();
    const QString staging = stagingFolder(targetFolder);
    if (stagingInUse().contains(staging))
        throw HubError::downloadFailed(files.isEmpty() ? target.fileName() : files.first().path,
                                       QString::fromLatin1("another download of this model is running"));
    stagingInUse().insert(staging);
    const auto release = qScopeGuard([staging] { stagingInUse().remove(staging); });
    detail::makeFolder(parent);
    detail::removePath(staging);
    detail::makeFolder(staging);

    quint64 total = 0;
    for (const HubFile &file : files)
        total += file.size;
    quint64 done = 0;
    const auto report = [&](quint64 completed) {
        if (!progress)
            return;
        completed = std::min(completed, total);
        progress(completed, total, total > 0 ? double(completed) / double(total) : 0.0);
    };

    std::exception_ptr failure;
    try {
        report(0);
        for (const HubFile &file : files) {
            auto fetch = fetchFile(repo, file, staging, done, report);
            co_await fetch;
            done += file.size;
        }
    } catch (...) {
        failure = std::current_exception();
    }
    if (!failure) {
        // Everything arrived whole: it takes the place of whatever was at the model's folder.
        try {
            installStaged(staging, targetFolder);
        } catch (...) {
            failure = std::current_exception();
        }
    }
    if (failure) {
        try {
            detail::removePath(staging);
        } catch (...) {
        }
        std::rethrow_exception(failure);
    }
}

void HubClient::removeInterruptedDownload(const QString &targetFolder)
{
    const QString staging = stagingFolder(targetFolder);
    if (stagingInUse().contains(staging))
        return;
    // An earlier copy that was moved aside comes back when nothing took its place.
    const QString earlier = earlierCopyFolder(targetFolder);
    if (detail::pathExists(earlier) && !detail::pathExists(targetFolder))
        QDir().rename(earlier, targetFolder);
    for (const QString &leftover : {staging, earlier}) {
        try {
            detail::removePath(leftover);
        } catch (const ModelFileError &) {
            // Tried again at the next start.
        }
    }
}

QCoro::Task<> HubClient::fetchFile(QString repo, HubFile file, QString staging, quint64 doneBefore,
                                   std::function<void(quint64)> report) const
{
    const QString localFile = QDir(staging).filePath(file.path);
    QFile out(localFile);
    // Unbuffered: a failed write (a full disk) shows at once and stops the transfer.
    if (!out.open(QIODevice::WriteOnly | QIODevice::Truncate | QIODevice::Unbuffered))
        throw ModelFileError::cannotWrite(localFile);

    const QUrl url(endpoint() + QLatin1Char('/') + encodedPath(repo) + QString::fromLatin1("/resolve/main/")
                   + encodedPath(file.path));
    ReplyHandle reply(sharedNetworkAccessManager()->get(makeHubRequest(url)));
    QNetworkReply *r = reply.get();
    r->setReadBufferSize(kReadBufferBytes);
    quint64 received = 0;
    quint64 lastReported = 0;
    // Of what was written, as it comes: checked against the listing once the file is whole.
    QCryptographicHash hash(QCryptographicHash::Sha256);
    bool writeFailed = false;
    QString writeError;
    // Set when the answer is longer than the listing says: the transfer stops there.
    QString oversize;
    const QString sentTooMuch = QString::fromLatin1("the server sent more than the listed %1 bytes").arg(file.size);
    // A short write is retried, so that a failure comes with the system's reason.
    const auto writeAll = [&](const QByteArray &bytes) {
        hash.addData(bytes);
        for (qint64 written = 0; written < bytes.size();) {
            const qint64 n = out.write(bytes.constData() + written, bytes.size() - written);
            if (n <= 0) {
                writeFailed = true;
                writeError = out.errorString();
                return false;
            }
            written += n;
        }
        return true;
    };
    // An announced length beyond the listed size is refused before any of the body is read;
    // a length of the compressed body says nothing about the file's.
    QObject::connect(r, &QNetworkReply::metaDataChanged, r, [&, r] {
        if (!oversize.isEmpty() || httpStatus(r) != 200 || r->hasRawHeader("Content-Encoding"))
            return;
        bool known = false;
        const quint64 announced = r->header(QNetworkRequest::ContentLengthHeader).toULongLong(&known);
        if (!known || announced <= file.size)
            return;
        oversize = QString::fromLatin1("the server announced %1 bytes where the listing says %2")
                       .arg(announced)
                       .arg(file.size);
        r->abort(); // may end this coroutine: nothing here runs after
    });
    QObject::connect(r, &QNetworkReply::readyRead, r, [&, r] {
        // Only the body of the final, successful answer is the file.
        if (writeFailed || !oversize.isEmpty() || httpStatus(r) != 200)
            return;
        const QByteArray chunk = r->readAll();
        if (received + quint64(chunk.size()) > file.size) {
            oversize = sentTooMuch;
            r->abort(); // may end this coroutine: nothing here runs after
            return;
        }
        if (!writeAll(chunk)) {
            // Finishes the reply at once and so may end this coroutine: nothing here runs after.
            r->abort();
            return;
        }
        received += quint64(chunk.size());
        if (received - lastReported >= kProgressStep) {
            lastReported = received;
            report(doneBefore + received);
        }
    });
    co_await r;
    // An aborted reply (Qt's transfer time-out) is closed and has nothing more to read.
    if (!writeFailed && oversize.isEmpty() && httpStatus(r) == 200 && r->isOpen()) {
        const QByteArray rest = r->readAll();
        if (received + quint64(rest.size()) > file.size)
            oversize = sentTooMuch;
        else if (writeAll(rest))
            received += quint64(rest.size());
    }
    if (writeFailed)
        throw ModelFileError::cannotWrite(localFile, writeError);
    out.close();
    if (!oversize.isEmpty())
        throw HubError::downloadFailed(file.path, oversize);
    const int status = httpStatus(r);
    if (status != 200)
        throw HubError::downloadFailed(file.path, failureReason(r, r->isOpen() ? r->read(kReasonBodyBytes) : QByteArray()));
    // A transfer that broke off (reset, stalled past the time-out) says why.
    if (r->error() != QNetworkReply::NoError && received < file.size)
        throw HubError::truncated(file.path, QString::fromLatin1("%1 of %2 bytes: %3")
                                                 .arg(received).arg(file.size).arg(transferErrorDescription(*r)));
    if (received != file.size || quint64(QFileInfo(localFile).size()) != file.size)
        throw HubError::truncated(file.path, QString::fromLatin1("HTTP %1, %2 of %3 bytes")
                                                 .arg(status).arg(received).arg(file.size));
    if (r->error() != QNetworkReply::NoError)
        throw HubError::downloadFailed(file.path, transferErrorDescription(*r));
    // Whole, but other bytes than listed (a mirror's, a changed file's): refused, and the
    // staging folder that holds it goes with the failure.
    if (!file.sha256.isEmpty() && QString::fromLatin1(hash.result().toHex()) != file.sha256) {
        QFile::remove(localFile);
        throw HubError::notAsListed(file.path);
    }
    report(doneBefore + received);
}

} // namespace quillmere
