// Time and memory of the correction review (reviewCorrection) on the main thread, per kind of
// reply to a long dictation: its correction, a correction with a stretch moved, a reply with a
// third of the words replaced, a reply at the longest length still aligned, and a reply far
// longer than the text. Prints one JSON line per case: words, milliseconds (the best of a few
// runs), the growth of the process's peak resident memory, and the verdict.
#include "providers/CorrectionReview.h"

#include <QElapsedTimer>
#include <QStringList>

#include <nlohmann/json.hpp>

#include <sys/resource.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>

namespace {

long peakKiB()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

// A dictation of about the given words: fifteen-word sentences, spoken and corrected.
QStringList sentences(int words, bool corrected)
{
    QStringList out;
    for (int n = 1; out.size() * 15 < words; ++n)
        out << (corrected ? QStringLiteral("On day %1, we met the team, and their plan was to ship the release.")
                          : QStringLiteral("on day %1 we met the team and there plan was too ship the release"))
                   .arg(n);
    return out;
}

} // namespace

int main(int argc, char **argv)
{
    const int words = argc > 1 ? std::atoi(argv[1]) : 1500;
    const int runs = argc > 2 ? std::atoi(argv[2]) : 3;
    const QString text = sentences(words, false).join(QLatin1Char(' '));
    const QStringList corrected = sentences(words, true);

    QStringList moved = corrected;
    moved.move(1, int(moved.size()) - 2);
    QStringList replaced = text.split(QLatin1Char(' '));
    for (qsizetype i = 0; i < replaced.size(); i += 3)
        replaced[i] = QStringLiteral("banana");
    const qsizetype textWords = text.split(QLatin1Char(' ')).size();
    const auto repeated = [&](qsizetype count) {
        const QStringList words = text.split(QLatin1Char(' '));
        QStringList reply;
        while (reply.size() < count)
            reply << words[reply.size() % words.size()];
        return reply.join(QLatin1Char(' '));
    };

    const struct {
        const char *name;
        QString reply;
    } cases[] = {
        {"correction", corrected.join(QLatin1Char(' '))},
        {"correction with a sentence moved", moved.join(QLatin1Char(' '))},
        {"a third of the words replaced", replaced.join(QLatin1Char(' '))},
        {"longest reply still aligned", repeated(quillmere::longestReply(textWords))},
        {"reply of 100000 words", repeated(100000)},
    };
    for (const auto &c : cases) {
        const long before = peakKiB();
        double best = 1e300;
        quillmere::CorrectionReview review;
        for (int r = 0; r < runs; ++r) {
            QElapsedTimer clock;
            clock.start();
            review = quillmere::reviewCorrection(text, c.reply);
            best = std::min(best, double(clock.nsecsElapsed()) / 1e6);
        }
        const nlohmann::json line = {
            {"case", c.name},
            {"text_words", textWords},
            {"reply_words", c.reply.split(QLatin1Char(' ')).size()},
            {"ms", best},
            {"peak_rss_growth_kib", peakKiB() - before},
            {"verdict", review.discarded ? review.discarded->toStdString() : std::string("kept")},
        };
        std::printf("%s\n", line.dump().c_str());
        std::fflush(stdout);
    }
    return 0;
}
