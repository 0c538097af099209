#include "engine/whisper/EngineConstants.h"
#include "engine/whisper/Transcriber.h"

namespace engine::whisper {

WindowSegments Transcriber::segmentWindow(const std::vector<int32_t> &tok, int64_t seek, int64_t frames) const
{
    // Two timestamps in a row close a segment. A text that ends on a single timestamp was
    // cut by nothing: the whole window is read; otherwise the next window starts where the
    // last closed segment ends. Without such a pair the whole window is one segment.
    const int32_t tb = m_sp.timestampBegin;
    const int64_t offsetMs = seek * kHop * 1000 / kSampleRate;
    const int64_t durationMs = frames * kHop * 1000 / kSampleRate;
    WindowSegments ws;
    auto addSegment = [&](int64_t startMs, int64_t endMs, std::vector<int32_t> toks) {
        Segment s;
        s.startMs = startMs;
        s.endMs = endMs;
        s.text = trim(decodeText(m_file.vocab(), m_sp, toks.data(), toks.size()));
        ws.segments.push_back(std::move(s));
        ws.tokens.push_back(std::move(toks));
    };
    auto isTs = [&](size_t i) { return tok[i] >= tb; };
    const size_t nt = tok.size();
    const bool singleEnding = nt >= 2 && !isTs(nt - 2) && isTs(nt - 1);
    std::vector<size_t> slices;
    for (size_t i = 1; i < nt; ++i)
        if (isTs(i - 1) && isTs(i))
            slices.push_back(i);
    if (!slices.empty()) {
        if (singleEnding)
            slices.push_back(nt);
        size_t last = 0;
        for (size_t cur : slices) {
            std::vector<int32_t> part(tok.begin() + std::ptrdiff_t(last), tok.begin() + std::ptrdiff_t(cur));
            const int64_t s = part.front() >= tb ? part.front() - tb : 0;
            const int64_t e = part.back() >= tb ? part.back() - tb : s;
            addSegment(offsetMs + s * kMsPerTimestamp, offsetMs + e * kMsPerTimestamp, std::move(part));
            last = cur;
        }
        if (singleEnding) {
            ws.advance = frames;
        } else {
            const int64_t lastTs = tok[last - 1] - tb;
            ws.advance = lastTs > 0 ? lastTs * kInputStride : frames;
        }
    } else {
        int64_t dur = durationMs;
        int32_t lastTsTok = -1;
        for (int32_t t : tok)
            if (t >= tb)
                lastTsTok = t;
        if (lastTsTok >= 0 && lastTsTok != tb)
            dur = int64_t(lastTsTok - tb) * kMsPerTimestamp;
        addSegment(offsetMs, offsetMs + dur, tok);
        ws.advance = frames;
    }
    return ws;
}

} // namespace engine::whisper
