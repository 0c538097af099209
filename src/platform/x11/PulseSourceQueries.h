#pragma once
// What the sound server says of its sources (inputs and the sinks' monitors), asked on a
// connection with its lock held; each waits at most what is left of the connection's deadline.
#include "platform/x11/PulseServerConnection.h"

#include <QByteArray>
#include <QString>

#include <optional>
#include <vector>

namespace quillmere::pulse {

struct SourceInfo {
    QByteArray name;
    QString description;
    pa_sample_spec spec{};
    pa_channel_map channels{};
    bool monitor = false;  // a sink's monitor, not an input of its own
};

// The server's default source, when it names one that exists.
std::optional<SourceInfo> defaultSource(ServerConnection &server);
// The source of that name.
std::optional<SourceInfo> source(ServerConnection &server, const QByteArray &name);
// Every source, in the server's order.
std::vector<SourceInfo> sources(ServerConnection &server);

} // namespace quillmere::pulse
