#pragma once
// Reads a selection (CLIPBOARD, PRIMARY) owned by another client over a connection of our
// own, within a time budget: the owner's list of targets, then the wanted ones, each
// transfer (INCR included) cut off at the deadline or the size cap. An owner that does not
// answer costs at most the budget; the caller's thread waits, nothing else is blocked.
#include <QByteArray>
#include <QString>
#include <QStringList>

#include <chrono>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace quillmere::x11 {

struct SelectionData {
    std::vector<std::pair<QString, QByteArray>> formats;  // target name, bytes
    int offered = 0;       // content targets the owner offered
    bool complete = true;  // false: the budget or a cap cut some formats off
    bool tooManyTargets = false;  // more than SelectionReader::maxTargets: only the text was read
};

// A read on another thread, seen as it goes: the formats as they arrive, and a gate the
// reader passes at each request. Once closed (the selection is about to change hands), the
// read asks the owner for nothing more and finishes only the transfer under way.
struct ReadProgress {
    std::mutex lock;
    bool closed = false;
    bool listed = false;  // the owner's list of targets came
    std::vector<std::pair<QString, QByteArray>> formats;

    void close()
    {
        std::lock_guard guard(lock);
        closed = true;
    }
};

class SelectionReader {
public:
    // An owner offering more content targets than this has only its text read.
    static constexpr int maxTargets = 1000;

    // displayName empty: $DISPLAY.
    explicit SelectionReader(QString displayName = {});
    ~SelectionReader();
    SelectionReader(const SelectionReader &) = delete;
    SelectionReader &operator=(const SelectionReader &) = delete;

    // Every target the owner offers but the selection protocol's own (TARGETS, MULTIPLE,
    // TIMESTAMP, SAVE_TARGETS, DELETE, INSERT_SELECTION, INSERT_PROPERTY), the text ones and PNG
    // first (what other programs read), then the others in the owner's order, at most maxBytes
    // in all. A target larger than maxBytesPerTarget, or than what is left of
    // maxBytes, or whose data are not bytes, is left out (the others are kept). None when the
    // display is unreachable or the selection has no owner.
    // With progress, each request waits until the server has passed it on to the owner.
    std::optional<SelectionData> read(const QString &selection, std::chrono::milliseconds budget,
                                      qsizetype maxBytes, qsizetype maxBytesPerTarget,
                                      ReadProgress *progress = nullptr);
    // The selection's text (UTF8_STRING, else STRING), or none.
    std::optional<QString> readText(const QString &selection, std::chrono::milliseconds budget);

private:
    struct Impl;
    Impl *m_impl;
};

} // namespace quillmere::x11
