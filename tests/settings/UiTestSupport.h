#pragma once
// Helpers of the settings window's widget tests: screenshots under the test X server,
// finding widgets by object name, and answering the deletion question.
#include "support/WindowWait.h"
#include "support/async.h"
#include "ui/ErrorCaption.h"
#include "ui/FocusRing.h"
#include "ui/Style.h"

#include <QAbstractButton>
#include <QApplication>
#include <QDir>
#include <QGuiApplication>
#include <QImage>
#include <QMessageBox>
#include <QPixmap>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>
#include <QWidget>
#include <gtest/gtest.h>

namespace quillmere::test {

inline bool onXServer()
{
    return QGuiApplication::platformName() == QLatin1String("xcb");
}

// Lets queued work run: posted events, deferred deletions and layout requests, by rounds until
// a round finds nothing left (queued work may post more). Bounded, so a widget that keeps
// posting to itself cannot hang a test. Waits for nothing asynchronous: a reply, a timer or a
// poll is waited on by its own condition (waitUntil).
inline void settle()
{
    for (int round = 0; round < 20; ++round) {
        QCoreApplication::sendPostedEvents();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        QCoreApplication::processEvents(QEventLoop::AllEvents);
    }
}

// Counts the events of one type that the window system delivers to the widget's window
// (a real click's release, a real key's release): once the count is reached, they have
// been handled.
class DeliveredEvents : public QObject {
public:
    DeliveredEvents(QWidget *widget, QEvent::Type type) : m_window(widget->window()->windowHandle()), m_type(type)
    {
        qApp->installEventFilter(this);
    }
    int count = 0;

protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (watched == m_window && event->type() == m_type)
            ++count;
        return false;
    }

private:
    QObject *m_window;
    QEvent::Type m_type;
};

// "at-1", "at-1.5": the scale the test runs at (QT_SCALE_FACTOR) in screenshot names.
inline QString atScale()
{
    const QString factor = qEnvironmentVariable("QT_SCALE_FACTOR");
    return QStringLiteral("at-") + (factor.isEmpty() ? QStringLiteral("1") : factor);
}

// Saves the widget as $QUILLMERE_TEST_ARTIFACTS/ui/<name>.png when the widgets run on the
// test X server (offscreen renders are not what users see). Without settling, only pending
// layouts run first, so a passing state (a download's progress) is caught as it is.
inline void screenshot(QWidget *widget, const QString &name, bool settleFirst = true)
{
    const QString dir = qEnvironmentVariable("QUILLMERE_TEST_ARTIFACTS");
    if (dir.isEmpty() || !onXServer())
        return;
    if (settleFirst) {
        settle();
        if (widget->window()->isVisible()) {
            EXPECT_TRUE(quillmere::test::windowExposed(widget->window()));
        }
        settle();
    }
    else
        QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
    QDir().mkpath(dir + QStringLiteral("/ui"));
    const QString path = dir + QStringLiteral("/ui/") + name + QStringLiteral(".png");
    EXPECT_TRUE(widget->grab().save(path)) << path.toStdString();
}

// Whether the caption shows its whole message: every character in its lines as drawn, the
// caption as high as those lines, nothing of it only in a tooltip, and all of it in view
// (no scroll area or window edge cuts it off).
inline ::testing::AssertionResult shownWholeInView(const ErrorCaption *caption)
{
    if (!caption->isVisible())
        return ::testing::AssertionFailure() << "the caption is hidden";
    QString drawn = caption->shownLines().join(QString());
    QString whole = caption->text();
    drawn.remove(QRegularExpression(QStringLiteral("\\s")));
    whole.remove(QRegularExpression(QStringLiteral("\\s")));
    if (drawn != whole)
        return ::testing::AssertionFailure() << "drawn: " << caption->shownLines().join(QLatin1Char('|')).toStdString();
    const int needed = int(caption->shownLines().size()) * caption->lineHeight();
    if (caption->contentsRect().height() < needed)
        return ::testing::AssertionFailure() << caption->contentsRect().height() << " high for lines needing " << needed;
    if (!caption->toolTip().isEmpty())
        return ::testing::AssertionFailure() << "a tooltip: " << caption->toolTip().toStdString();
    const QRect seen = caption->visibleRegion().boundingRect();
    if (seen != caption->rect())
        return ::testing::AssertionFailure() << "in view: " << seen.height() << " of " << caption->height() << " rows at "
                                             << seen.top();
    const QRect inWindow(caption->mapTo(caption->window(), QPoint()), caption->size());
    if (!caption->window()->rect().contains(inWindow))
        return ::testing::AssertionFailure() << "past the window's edge";
    return ::testing::AssertionSuccess();
}

// Where the keyboard focus is, for a failure message: the focused control, the active window
// and the control its window would give the focus to.
inline std::string whereTheFocusIs()
{
    const auto name = [](const QWidget *w) {
        if (!w)
            return std::string("nothing");
        return std::string(w->metaObject()->className()) + " \"" + w->objectName().toStdString() + "\"";
    };
    QWidget *active = QApplication::activeWindow();
    return "focus on " + name(QApplication::focusWidget()) + ", active window " + name(active) + " (its focus on "
           + name(active ? active->focusWidget() : nullptr) + ")";
}

// Whether the focus ring shows around the control as drawn: the ring encloses the control
// (as far as the control's parent shows it) and its left and right edges have the palette's
// highlight colour (brightened on a dark window where it would not show).
inline ::testing::AssertionResult focusRingAround(QWidget *control)
{
    if (!control || !control->hasFocus())
        return ::testing::AssertionFailure() << "the control does not have the focus; " << whereTheFocusIs();
    settle();
    QWidget *ring = style::focusRingOverlay();
    if (!ring)
        return ::testing::AssertionFailure() << "no ring shows";
    QWidget *window = control->window();
    const QRect ringRect(ring->mapTo(window, QPoint()), ring->size());
    QRect controlRect(control->mapTo(window, QPoint()), control->size());
    if (QWidget *parent = control->parentWidget())
        controlRect &= QRect(parent->mapTo(window, QPoint()), parent->size());
    if (!ringRect.contains(controlRect))
        return ::testing::AssertionFailure() << "the ring does not enclose the control";
    const QImage shot = window->grab().toImage();
    const QColor highlight = style::readableOn(ring->palette().color(QPalette::Active, QPalette::Highlight),
                                               ring->palette().color(QPalette::Window));
    int matching = 0;
    int sampled = 0;
    for (int y = ringRect.top() + ringRect.height() / 3; y <= ringRect.bottom() - ringRect.height() / 3; ++y) {
        for (const int x : {ringRect.left(), ringRect.right()}) {
            const QColor c = shot.pixelColor(x, y);
            ++sampled;
            matching += qAbs(c.red() - highlight.red()) + qAbs(c.green() - highlight.green())
                            + qAbs(c.blue() - highlight.blue()) < 60;
        }
    }
    if (sampled == 0 || matching * 10 < sampled * 9)
        return ::testing::AssertionFailure() << matching << " of " << sampled << " edge pixels have the highlight colour";
    return ::testing::AssertionSuccess();
}

// A dark Fusion look with a larger font, as a dark desktop theme sets them, for the lifetime
// of the object: windows built meanwhile take it.
class DarkLook {
public:
    explicit DarkLook(qreal fontScale = 1.3) : m_palette(QApplication::palette()), m_font(QApplication::font())
    {
        QApplication::setStyle(QStringLiteral("Fusion"));
        QPalette dark;
        const QColor text(224, 224, 224);
        dark.setColor(QPalette::Window, QColor(0x22, 0x22, 0x22));
        dark.setColor(QPalette::WindowText, text);
        dark.setColor(QPalette::Base, QColor(0x2b, 0x2b, 0x2b));
        dark.setColor(QPalette::AlternateBase, QColor(0x30, 0x30, 0x30));
        dark.setColor(QPalette::Button, QColor(0x33, 0x33, 0x33));
        dark.setColor(QPalette::ButtonText, text);
        dark.setColor(QPalette::Text, text);
        dark.setColor(QPalette::BrightText, Qt::white);
        dark.setColor(QPalette::Light, QColor(0x44, 0x44, 0x44));
        dark.setColor(QPalette::Midlight, QColor(0x3a, 0x3a, 0x3a));
        dark.setColor(QPalette::Mid, QColor(0x2a, 0x2a, 0x2a));
        dark.setColor(QPalette::Dark, QColor(0x18, 0x18, 0x18));
        dark.setColor(QPalette::Shadow, Qt::black);
        // The deep blue of dark themes, which barely stands out from the window.
        dark.setColor(QPalette::Highlight, QColor(0x1d, 0x4f, 0x91));
        dark.setColor(QPalette::HighlightedText, Qt::white);
        dark.setColor(QPalette::PlaceholderText, QColor(0x88, 0x88, 0x88));
        dark.setColor(QPalette::ToolTipBase, QColor(0x33, 0x33, 0x33));
        dark.setColor(QPalette::ToolTipText, text);
        for (const auto role : {QPalette::WindowText, QPalette::Text, QPalette::ButtonText})
            dark.setColor(QPalette::Disabled, role, QColor(0x70, 0x70, 0x70));
        QApplication::setPalette(dark);
        QFont larger = m_font;
        larger.setPointSizeF((m_font.pointSizeF() > 0 ? m_font.pointSizeF() : 10.0) * fontScale);
        QApplication::setFont(larger);
    }
    ~DarkLook()
    {
        QApplication::setPalette(m_palette);
        QApplication::setFont(m_font);
    }
    DarkLook(const DarkLook &) = delete;
    DarkLook &operator=(const DarkLook &) = delete;

private:
    QPalette m_palette;
    QFont m_font;
};

// How plainly a symbol shows as drawn: the highest contrast ratio of its pixels with the
// ground (taken from the picture's corner), among the pixels that differ from it.
inline qreal drawnContrast(const QImage &picture, QColor ground = QColor())
{
    if (!ground.isValid())
        ground = picture.pixelColor(0, 0);
    qreal best = 1.0;
    for (int y = 0; y < picture.height(); ++y)
        for (int x = 0; x < picture.width(); ++x) {
            QColor c = picture.pixelColor(x, y);
            const qreal a = c.alphaF();
            c.setRgbF(c.redF() * a + ground.redF() * (1 - a), c.greenF() * a + ground.greenF() * (1 - a),
                      c.blueF() * a + ground.blueF() * (1 - a));
            best = qMax(best, style::contrastRatio(c, ground));
        }
    return best;
}

// The widget as the window draws it (its parents' ground behind it).
inline QImage drawnInWindow(QWidget *widget)
{
    QWidget *window = widget->window();
    return window->grab(QRect(widget->mapTo(window, QPoint()), widget->size())).toImage();
}

// Presses the key where the focus is.
inline void pressKey(Qt::Key key, Qt::KeyboardModifiers modifiers = Qt::NoModifier)
{
    QWidget *focused = QApplication::focusWidget();
    ASSERT_NE(focused, nullptr) << "nothing has the focus";
    QTest::keyClick(focused, key, modifiers);
    settle();
}

// Tabs on until the target has the focus (at most 40 stops).
inline ::testing::AssertionResult tabTo(QWidget *target)
{
    for (int tabs = 0; tabs < 40 && !target->hasFocus(); ++tabs) {
        QWidget *focused = QApplication::focusWidget();
        if (!focused)
            return ::testing::AssertionFailure() << "nothing has the focus";
        QTest::keyClick(focused, Qt::Key_Tab);
    }
    settle();
    if (!target->hasFocus())
        return ::testing::AssertionFailure() << "Tab never reaches " << target->objectName().toStdString();
    return ::testing::AssertionSuccess();
}

// The child with that object name, or fails the test.
template <typename W = QWidget>
W *child(QObject *parent, const QString &name)
{
    W *found = parent->findChild<W *>(name);
    EXPECT_NE(found, nullptr) << "no child named " << name.toStdString();
    return found;
}

inline void click(QAbstractButton *button)
{
    ASSERT_NE(button, nullptr);
    ASSERT_TRUE(button->isEnabled()) << button->objectName().toStdString() << " is disabled";
    button->click();
    settle();
}

// The open deletion question, once it shows.
inline QMessageBox *openConfirmation()
{
    QMessageBox *found = nullptr;
    waitUntil([&] {
        for (QWidget *w : QApplication::topLevelWidgets()) {
            if (auto *box = qobject_cast<QMessageBox *>(w); box && box->isVisible()
                && box->objectName() == QLatin1String("confirmDeletion"))
                found = box;
        }
        return found != nullptr;
    });
    return found;
}

// Answers the open question with "Delete" or "Cancel".
inline void answerConfirmation(bool confirm)
{
    QMessageBox *box = openConfirmation();
    ASSERT_NE(box, nullptr) << "no confirmation is open";
    box->findChild<QAbstractButton *>(confirm ? QStringLiteral("delete") : QStringLiteral("cancel"))->click();
    settle();
}

// Markup as a service, a model or a user might send it: a big red heading, a link and a
// picture from a local file (a green square the payload brings along). Shown as text, none of
// it has those colours.
class MarkupPayload {
public:
    MarkupPayload()
    {
        QImage green(48, 48, QImage::Format_RGB32);
        green.fill(QColor(0, 255, 0));
        m_image = m_dir.filePath(QStringLiteral("photo.png"));
        green.save(m_image);
    }
    // The transcript a service answers.
    QString transcript() const
    {
        return QStringLiteral("<h1 style='color:red'>BIG</h1><a href='https://example.com/'>click</a> <img src='%1'>")
            .arg(m_image);
    }
    // A gateway's error page.
    QString errorPage() const
    {
        return QStringLiteral("<html><head><title>502 Bad Gateway</title></head><body><h1 style='color:red'>502 Bad "
                              "Gateway</h1><p>The upstream server did not answer.</p><img src='%1'><hr><p>nginx</p>"
                              "</body></html>")
            .arg(m_image);
    }
    // A provider's name as the user typed it.
    static QString providerName() { return QStringLiteral("<u>Under</u> <font color=red>Red</font>"); }

    // Whether the widget, as drawn, has the payload's pure red or green anywhere.
    static bool drawsMarkup(QWidget *widget)
    {
        const QImage image = widget->grab().toImage();
        for (int y = 0; y < image.height(); ++y)
            for (int x = 0; x < image.width(); ++x) {
                const QColor c = image.pixelColor(x, y);
                const bool pureRed = c.red() > 240 && c.green() < 25 && c.blue() < 25;
                const bool pureGreen = c.green() > 240 && c.red() < 25 && c.blue() < 25;
                if (pureRed || pureGreen)
                    return true;
            }
        return false;
    }

private:
    QTemporaryDir m_dir;
    QString m_image;
};

} // namespace quillmere::test
