// The hub listing decoding on arbitrary pages: a page decodes or fails with HubError, and
// every file it lists has a safe relative path and no SHA-256 or one of 64 lowercase hex digits.
#include "FuzzSupport.h"

#include "models/HubClient.h"

using namespace quillmere;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArray page(reinterpret_cast<const char *>(data), qsizetype(size));
    try {
        for (const HubFile &f : decodeHubListing(QStringLiteral("owner/name"), page)) {
            FUZZ_CHECK(isSafeHubFileName(f.path));
            FUZZ_CHECK(!f.path.startsWith(QLatin1Char('/')));
            FUZZ_CHECK(f.sha256.isEmpty() || f.sha256.size() == 64);
            for (const QChar c : f.sha256)
                FUZZ_CHECK((c >= QLatin1Char('0') && c <= QLatin1Char('9')) || (c >= QLatin1Char('a') && c <= QLatin1Char('f')));
            // "..name" is a file like any other; only a whole "." or ".." step leaves the folder.
            for (const QString &step : f.path.split(QLatin1Char('/')))
                FUZZ_CHECK(step != QLatin1String(".") && step != QLatin1String(".."));
        }
    } catch (const HubError &) {
    }
    return 0;
}
