/*
 * Every query here is a chain of blocking D-Bus calls on one private, named connection, so
 * connect() has to succeed before any other method is used. A search reads the registry's
 * children, picks applications by their name and descends from each one, copying what it learns
 * into plain nodes. Those nodes are snapshots: they don't follow later changes in the widget, so a
 * test that waits for a change has to search again. The service and path stored in a node are what
 * later calls, such as reading its text, use to reach the live object.
 */
#pragma once
// The widgets another process shows, as a screen reader sees them: the accessibility bus of
// the session (AT-SPI over D-Bus), walked from the registry to the application of a name,
// keeping what is on screen with its role, name and screen rectangle. Tests find buttons and
// fields here by what they say instead of by pixel positions. The application must start
// after connect() (so that the bus runs when it looks for it) with
// QT_LINUX_ACCESSIBILITY_ALWAYS_ON=1.
#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusVariant>
#include <QRect>
#include <QString>

#include <functional>
#include <optional>
#include <vector>

namespace quillmere::test {

struct AccessibleNode {
    // An object path means something only together with its bus service, so the two must be kept
    // and passed as a pair.
    QString service;
    QString path;
    QString role;
    QString name;
    QRect extents; // on the screen
    quint32 states = 0; // AT-SPI state bits (the first word)
    QPoint centre() const { return extents.center(); }
    // Tests one bit of the word. With states 0x42001100, bits 8, 12, 25 and 30 are set: enabled
    // and focused, but not checked, and walk() would keep the node.
    bool enabled() const { return states & (1u << 8); }
    bool checked() const { return states & (1u << 4); }
    bool focused() const { return states & (1u << 12); }
};

class AccessibleTree {
public:
    AccessibleTree() = default;
    // The destructor drops a connection known to Qt by name, so a copy going out of scope would
    // cut it off for the original as well.
    AccessibleTree(const AccessibleTree &) = delete;
    AccessibleTree &operator=(const AccessibleTree &) = delete;
    ~AccessibleTree()
    {
        if (m_connected)
            QDBusConnection::disconnectFromBus(kConnection);
    }

    // Starts the session's accessibility bus (the session bus launches it on demand) and
    // connects to it.
    bool connect()
    {
        QDBusMessage ask = QDBusMessage::createMethodCall(QStringLiteral("org.a11y.Bus"), QStringLiteral("/org/a11y/bus"),
                                                          QStringLiteral("org.a11y.Bus"), QStringLiteral("GetAddress"));
        // The long limit of 20 s leaves time for the bus to be launched by this very call.
        const QDBusMessage reply = QDBusConnection::sessionBus().call(ask, QDBus::Block, 20000);
        if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty())
            return false;
        QDBusConnection bus = QDBusConnection::connectToBus(reply.arguments().first().toString(), kConnection);
        m_connected = bus.isConnected();
        return m_connected;
    }

    // Everything of the named application that is showing, parents before children.
    std::vector<AccessibleNode> showing(const QString &application)
    {
        std::vector<AccessibleNode> found;
        for (const auto &[service, path] : children(QStringLiteral("org.a11y.atspi.Registry"), kRoot)) {
            // The name must match exactly. Applications sharing it are all walked into the same
            // list, and the application object itself is not added, only what lies below it.
            if (property(service, path, QStringLiteral("Name")) == application)
                walk(service, path, found, 0);
        }
        return found;
    }

    // The first showing node of the application with that role (empty: any) and name.
    std::optional<AccessibleNode> find(const QString &application, const QString &role, const QString &name)
    {
        return findIf(application, [&](const AccessibleNode &n) {
            return (role.isEmpty() || n.role == role) && n.name == name;
        });
    }
    std::optional<AccessibleNode> findIf(const QString &application,
                                         const std::function<bool(const AccessibleNode &)> &match)
    {
        // The whole tree is read before the first match is tried, so an early match saves no
        // calls. With several matches the one earliest in tree order wins.
        for (AccessibleNode &node : showing(application))
            if (match(node))
                return node;
        return std::nullopt;
    }

    // The text of a text field.
    QString text(const AccessibleNode &node)
    {
        // The offsets 0 and -1 ask for everything from the start to the end of the text.
        const QDBusMessage reply = call(node.service, node.path, QStringLiteral("org.a11y.atspi.Text"),
                                        QStringLiteral("GetText"), {0, -1});
        return reply.arguments().isEmpty() ? QString() : reply.arguments().first().toString();
    }

private:
    // Qt keeps connection names per process, and call() finds the connection again by this one.
    static constexpr const char *kConnection = "quillmere-test-a11y";
    static constexpr const char *kRoot = "/org/a11y/atspi/accessible/root";
    static constexpr quint32 kStateShowing = 1u << 25;
    static constexpr quint32 kStateVisible = 1u << 30;

    QDBusMessage call(const QString &service, const QString &path, const QString &interface, const QString &method,
                      const QVariantList &args = {})
    {
        QDBusMessage message = QDBusMessage::createMethodCall(service, path, interface, method);
        message.setArguments(args);
        return QDBusConnection(QString::fromLatin1(kConnection)).call(message, QDBus::Block, 5000);
    }

    QString property(const QString &service, const QString &path, const QString &name)
    {
        // Properties.Get wraps its value in a D-Bus variant, hence the two steps of unwrapping
        // below. A reply that holds no variant ends as an empty string.
        const QDBusMessage reply = call(service, path, QStringLiteral("org.freedesktop.DBus.Properties"),
                                        QStringLiteral("Get"), {QStringLiteral("org.a11y.atspi.Accessible"), name});
        if (reply.arguments().isEmpty())
            return {};
        return reply.arguments().first().value<QDBusVariant>().variant().toString();
    }

    std::vector<std::pair<QString, QString>> children(const QString &service, const QString &path)
    {
        std::vector<std::pair<QString, QString>> out;
        const QDBusMessage reply = call(service, path, QStringLiteral("org.a11y.atspi.Accessible"),
                                        QStringLiteral("GetChildren"));
        if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty())
            return out;
        // The const matters: QDBusArgument picks its reading overloads of beginStructure() and
        // endStructure() for a const object and the writing ones otherwise.
        const QDBusArgument list = reply.arguments().first().value<QDBusArgument>();
        list.beginArray();
        while (!list.atEnd()) {
            QString childService;
            QDBusObjectPath childPath;
            list.beginStructure();
            list >> childService >> childPath;
            list.endStructure();
            out.emplace_back(childService, childPath.path());
        }
        list.endArray();
        return out;
    }

    quint32 states(const QString &service, const QString &path)
    {
        const QDBusMessage reply = call(service, path, QStringLiteral("org.a11y.atspi.Accessible"),
                                        QStringLiteral("GetState"));
        if (reply.arguments().isEmpty())
            return 0;
        const QDBusArgument words = reply.arguments().first().value<QDBusArgument>();
        quint32 first = 0;
        words.beginArray();
        if (!words.atEnd())
            words >> first;
        // The later words are read and dropped so that the array is at its end when it is closed.
        // The bits tested here are all below 32 and so lie in the first word.
        while (!words.atEnd()) {
            quint32 more;
            words >> more;
        }
        words.endArray();
        return first;
    }

    QRect extents(const QString &service, const QString &path)
    {
        // 0 selects screen coordinates. It is wrapped in quint32 because the method takes an
        // unsigned D-Bus argument, and a plain int would be sent as a signed one.
        const QDBusMessage reply = call(service, path, QStringLiteral("org.a11y.atspi.Component"),
                                        QStringLiteral("GetExtents"), {quint32(0)});
        if (reply.arguments().isEmpty())
            return {};
        const QDBusArgument box = reply.arguments().first().value<QDBusArgument>();
        int x = 0, y = 0, w = 0, h = 0;
        box.beginStructure();
        box >> x >> y >> w >> h;
        box.endStructure();
        return {x, y, w, h};
    }

    void walk(const QString &service, const QString &path, std::vector<AccessibleNode> &found, int depth)
    {
        // Bounds the recursion should a tree be extremely deep or lead back to itself. The
        // application's children are read at depth 0, so at most 41 levels below it are listed.
        if (depth > 40)
            return;
        for (const auto &[childService, childPath] : children(service, path)) {
            const quint32 bits = states(childService, childPath);
            // Skipping a node skips its whole subtree too. Testing the state first also spares the
            // name, role, extents and children calls for hidden parts.
            if (!(bits & kStateShowing) || !(bits & kStateVisible))
                continue;
            AccessibleNode node;
            node.states = bits;
            node.service = childService;
            node.path = childPath;
            node.name = property(childService, childPath, QStringLiteral("Name"));
            const QDBusMessage role = call(childService, childPath, QStringLiteral("org.a11y.atspi.Accessible"),
                                           QStringLiteral("GetRoleName"));
            node.role = role.arguments().isEmpty() ? QString() : role.arguments().first().toString();
            node.extents = extents(childService, childPath);
            // Added before descending, which is what puts parents ahead of their children in the
            // result.
            found.push_back(node);
            walk(childService, childPath, found, depth + 1);
        }
    }

    bool m_connected = false;
};

} // namespace quillmere::test
