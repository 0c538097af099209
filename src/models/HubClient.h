#pragma once
// Model hub client: lists a repository's files at revision main and fetches chosen
// files into a model folder, staged beside it and renamed into place when complete.
// Beside a model folder F, while it is downloaded: ".F.partial" (the files arriving) and
// ".F.previous" (the earlier copy, while the new one takes its place).
#include "models/ModelInterfaces.h"
#include "platform/AppError.h"

#include <QCoro/QCoroTask>
#include <QList>
#include <QString>

#include <optional>

#include <functional>

namespace quillmere {

struct HubFile {
    QString path;      // a file at the repository's root, checked safe
    quint64 size = 0;  // bytes, as the listing gives it
    QString sha256 = {}; // a large (LFS) file's SHA-256 as the listing gives it, 64 lowercase hex
                         // digits; empty when the listing gives none

    bool operator==(const HubFile &) const = default;
};

class HubError : public AppError {
public:
    enum class Case { listingFailed, invalidListing, unsafeFileName, fileNotInRepository, downloadFailed, truncated, tooSmall,
                      notAsListed };

    static HubError listingFailed(QString repo, QString reason) { return {Case::listingFailed, std::move(repo), std::move(reason)}; }
    static HubError invalidListing(QString repo, QString reason) { return {Case::invalidListing, std::move(repo), std::move(reason)}; }
    static HubError unsafeFileName(QString repo, QString name) { return {Case::unsafeFileName, std::move(repo), std::move(name)}; }
    static HubError fileNotInRepository(QString repo, QString file) { return {Case::fileNotInRepository, std::move(repo), std::move(file)}; }
    static HubError downloadFailed(QString file, QString reason) { return {Case::downloadFailed, std::move(file), std::move(reason)}; }
    static HubError truncated(QString file, QString reason) { return {Case::truncated, std::move(file), std::move(reason)}; }
    // A listed file shorter than the smallest model file of its kind.
    static HubError tooSmall(QString file, quint64 size, quint64 minimum)
    {
        return {Case::tooSmall, std::move(file),
                QStringLiteral("it is listed at %1 bytes, shorter than any model file (at least %2 bytes)").arg(size).arg(minimum)};
    }

    // A file that arrived whole but with other bytes than the listing's SHA-256 names.
    static HubError notAsListed(QString file) { return {Case::notAsListed, std::move(file), {}}; }

    Case errorCase() const { return m_case; }
    QString message() const override;
    QString caseDescription() const override;

private:
    HubError(Case c, QString subject, QString detail) : m_case(c), m_subject(std::move(subject)), m_detail(std::move(detail)) {}
    Case m_case;
    QString m_subject;
    QString m_detail;
};

// True for a relative path without "..", empty or "." components and without backslashes.
bool isSafeHubFileName(const QString &name);

// The files of one page of the hub's listing of the root (a JSON list of entries;
// directories, and names inside a folder, are skipped), with the SHA-256 of each large file
// ("lfs": {"oid": "<hex>"}, or "sha256:<hex>"). Fails with invalidListing or unsafeFileName.
QList<HubFile> decodeHubListing(const QString &repo, const QByteArray &body);

class HubClient {
public:
    // An empty endpoint means defaultEndpoint() at the time of each call.
    explicit HubClient(QString endpoint = {});

    // HF_ENDPOINT when set, else the public hub.
    static QString defaultEndpoint();
    QString endpoint() const;
    // Why the endpoint is not used, in words: only an http or https address with a host is
    // (not data:, file://, qrc: or a name without a scheme). None when it is one.
    std::optional<QString> endpointProblem() const;

    // The files of the repository's root at revision main. Fails on an HTTP error, a redirect
    // to another server (scheme, host or port), an undecodable listing or an unsafe file name.
    QCoro::Task<QList<HubFile>> listFiles(QString repo) const;

    // Fetches the files (names at the root only) into a staging folder beside targetFolder
    // and renames it to targetFolder once every file arrived whole, and as listed where the
    // listing gives its SHA-256 (else notAsListed); an earlier copy there is
    // moved aside first and deleted once the new one is in. On failure the staging folder
    // goes and an earlier copy stays. Progress is in bytes, summed over the files.
    QCoro::Task<> downloadFiles(QString repo, QList<HubFile> files, QString targetFolder,
                                DownloadProgressCallback progress) const;

    // Puts right what an interrupted download into targetFolder left beside it: the staging
    // folder goes, and an earlier copy that was moved aside comes back when nothing took its
    // place (else it goes too). Does nothing while a download into targetFolder runs; never fails.
    static void removeInterruptedDownload(const QString &targetFolder);

private:
    // Coroutine: every argument by value.
    QCoro::Task<> fetchFile(QString repo, HubFile file, QString staging, quint64 doneBefore,
                            std::function<void(quint64)> report) const;

    QString m_endpoint;
};

} // namespace quillmere
