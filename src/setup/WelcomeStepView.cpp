/*
 * Lays out a static greeting from top to bottom: icon, title, explanation and a closing line, with
 * no state or signals of its own.
 */
#include "setup/WelcomeStepView.h"

#include "setup/StepParts.h"

#include <QApplication>
#include <QVBoxLayout>

namespace quillmere {

using namespace setup_parts;
using style::Color;
using style::TextStyle;

WelcomeStepView::WelcomeStepView(QWidget *parent) : QWidget(parent)
{
    // Uses the default spacing of 24 and margin of 40.
    QVBoxLayout *column = stepColumn(this);
    auto *icon = new QLabel;
    icon->setObjectName(QStringLiteral("appIcon"));
    // Read once while building, so the application's window icon must be set before this view is
    // made; a later change does not reach it.
    const QIcon appIcon = QApplication::windowIcon();
    if (!appIcon.isNull())
        icon->setPixmap(appIcon.pixmap(QSize(100, 100), devicePixelRatioF()));
    else // the tray's monochrome quill, in the window's text colour
        icon->setPixmap(style::tintedPixmap(QIcon(QStringLiteral(":/icons/MenuBarIcon.svg"))
                                                .pixmap(QSize(100, 100), devicePixelRatioF()),
                                            palette().color(QPalette::WindowText)));
    // Holds the space at 100 points whichever icon was used, even if its pixmap came out smaller.
    icon->setFixedSize(100, 100);
    icon->setAlignment(Qt::AlignCenter);
    column->addWidget(icon, 0, Qt::AlignHCenter);
    column->addWidget(stepTitle(QStringLiteral("Welcome to Quillmere")));
    column->addWidget(centredText(QStringLiteral("Dictate text anywhere with a simple hotkey.\n"
                                                 "Press and hold to record, release to transcribe."),
                                  TextStyle::body, Color::secondary));
    // Takes up the spare height, which pushes the last line to the bottom.
    column->addStretch(1);
    column->addWidget(centredText(QStringLiteral("Let's set up a few things to get started."), TextStyle::callout,
                                  Color::secondary));
}

} // namespace quillmere
