#pragma once
// The desktop's selections through QClipboard, with a reader of its own for content that
// other clients own (so a slow owner costs at most the time budget), plus a watch on the X
// selection requests that tell when the focused window fetched content we own.
// Every selection it takes is stamped with the server's time of that moment, so that the
// server never refuses it for an older time than the last owner's.
// Off X11 (offscreen, tests) it is QClipboard alone and the watch never fires.
#include "platform/Clipboard.h"

#include <array>
#include <memory>

namespace quillmere {

namespace x11 {
class SelectionReader;
}

class X11Clipboard final : public Clipboard {
    Q_OBJECT
public:
    // Saved content of other owners stops at this many bytes in all, and a format larger than
    // maxSavedBytesPerFormat is not saved; the formats over either are lost after a paste
    // (one log line says how many were kept).
    static constexpr qsizetype maxSavedBytes = 32 * 1024 * 1024;
    static constexpr qsizetype maxSavedBytesPerFormat = 16 * 1024 * 1024;
    // A format still arriving when the save's budget ran out (a screen-sized image that the
    // owner encodes on request) may take this long in all; the paste does not wait for it.
    static constexpr std::chrono::milliseconds lateSaveBudget{5000};

    explicit X11Clipboard(QObject *parent = nullptr);
    ~X11Clipboard() override;

    std::unique_ptr<QMimeData> save(Selection selection, std::chrono::milliseconds budget) override;
    bool completeSave(Selection selection, QMimeData &content, bool wait) override;
    void setText(Selection selection, const QString &text) override;
    void restore(Selection selection, std::unique_ptr<QMimeData> content) override;
    void restoreAfterUnreadPaste(Selection selection, std::unique_ptr<QMimeData> content,
                                 const QString &unreadText) override;
    bool ownsContent(Selection selection) const override;
    std::optional<QString> text(Selection selection, std::chrono::milliseconds budget) override;
    bool holdsText(Selection selection, const QString &text) override;
    HandOver handOverToManager(std::chrono::milliseconds budget) override;

    // How long the quit waits for keepers to take what is still ours, and, for a keeper that is
    // still running then (slow to start on a loaded machine), how long in all.
    static constexpr std::chrono::milliseconds keeperBudget{5000};
    static constexpr std::chrono::milliseconds keeperPatience{30000};
    // How long the manager's answer is awaited once it took the clipboard over.
    static constexpr std::chrono::milliseconds managerAnswerGrace{500};

    // A deep copy of any mime data.
    static std::unique_ptr<QMimeData> copyOf(const QMimeData &source);
    // Whether its owner marked the content secret (a password manager's hint): it is restored
    // with the mark and never kept past this process.
    static bool isSecret(const QMimeData &content);

private:
    class RequestFilter;
    struct LateSave;
    // This process's own looks at its content, which are no window's read.
    struct QuietReads {
        explicit QuietReads(int &count) : m_count(count) { ++m_count; }
        ~QuietReads() { --m_count; }
        QuietReads(const QuietReads &) = delete;
        QuietReads &operator=(const QuietReads &) = delete;
        int &m_count;
    };
    int m_quietReads = 0;
    bool onX11() const;
    // The server's time now, made the time of the next selection this process sets.
    std::optional<uint32_t> takeSelectionTime();
    // Starts a keeper process for the selection while this process owns it (unreadText: see
    // restoreAfterUnreadPaste).
    bool keepServed(Selection selection, const QString &unreadText = {});
    std::unique_ptr<RequestFilter> m_filter;
    std::unique_ptr<x11::SelectionReader> m_reader;
    // Whether a keeper of ours is still running for content we own (it has not taken it yet).
    bool keeperOnItsWay() const;
    std::array<qint64, 2> m_keeperPid{};  // of the keeper for the content owned now, by Selection
    std::array<std::shared_ptr<LateSave>, 2> m_lateSaves;  // by Selection
};

} // namespace quillmere
