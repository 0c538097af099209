/*
 * Asks the sound server about its sources and returns the answers as values. Each query hands the
 * library a callback and an Answer on its own stack, then blocks in ServerConnection::run() until
 * the operation ends or is cancelled at the deadline. The callbacks fill the Answer on the loop's
 * thread and wake the waiter.
 */
#include "platform/x11/PulseSourceQueries.h"

namespace quillmere::pulse {

namespace {

// Copies the strings, because the library's structure is valid only during the callback.
SourceInfo sourceInfo(const pa_source_info &info)
{
    SourceInfo source;
    source.name = QByteArray(info.name ? info.name : "");
    source.description = QString::fromUtf8(info.description ? info.description : "");
    source.spec = info.sample_spec;
    source.channels = info.channel_map;
    source.monitor = info.monitor_of_sink != PA_INVALID_INDEX;
    return source;
}

} // namespace

std::optional<SourceInfo> defaultSource(ServerConnection &server)
{
    struct Answer {
        ServerConnection *connection;
        QByteArray name;
    } answer{&server, {}};
    server.run(pa_context_get_server_info(
        server.context(),
        [](pa_context *, const pa_server_info *info, void *data) {
            auto *a = static_cast<Answer *>(data);
            if (info && info->default_source_name)
                a->name = QByteArray(info->default_source_name);
            ServerConnection::wake(a->connection);
        },
        &answer));
    // Empty when the server names no default or did not answer in time. Otherwise a second query
    // looks the name up, within the same deadline.
    if (answer.name.isEmpty())
        return std::nullopt;
    return source(server, answer.name);
}

std::optional<SourceInfo> source(ServerConnection &server, const QByteArray &name)
{
    struct Answer {
        ServerConnection *connection;
        std::optional<SourceInfo> source;
    } answer{&server, {}};
    server.run(pa_context_get_source_info_by_name(
        server.context(), name.constData(),
        [](pa_context *, const pa_source_info *info, int last, void *data) {
            auto *a = static_cast<Answer *>(data);
            // The library calls with last at 0 for an entry, then once more with it positive at
            // the end or negative on an error, where info holds nothing to read.
            if (last == 0 && info)
                a->source = sourceInfo(*info);
            ServerConnection::wake(a->connection);
        },
        &answer));
    return answer.source;
}

std::vector<SourceInfo> sources(ServerConnection &server)
{
    struct Answer {
        ServerConnection *connection;
        std::vector<SourceInfo> sources;
    } answer{&server, {}};
    server.run(pa_context_get_source_info_list(
        server.context(),
        [](pa_context *, const pa_source_info *info, int last, void *data) {
            auto *a = static_cast<Answer *>(data);
            if (last == 0 && info)
                a->sources.push_back(sourceInfo(*info));
            ServerConnection::wake(a->connection);
        },
        &answer));
    // After a missed deadline this holds just the entries that came before the cancel, possibly
    // none.
    return answer.sources;
}

} // namespace quillmere::pulse
