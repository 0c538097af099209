#pragma once
// The menus (popup windows) of this process: whether one is shown, and the server time of
// the last key press one took (a press that closes it leaves that mark). Main thread only.
#include <QObject>

namespace quillmere::x11 {

class OwnMenuKeys : public QObject {
public:
    OwnMenuKeys();
    // 0 before any.
    unsigned long lastTaken() const { return m_lastTaken; }

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    unsigned long m_lastTaken = 0;
};

bool ownMenuShown();

} // namespace quillmere::x11
