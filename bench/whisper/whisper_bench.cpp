// Transcribes WAV files with a ggml whisper model and prints the figures, one JSON line per
// clip and run:
//   whisper_bench MODEL.bin AUDIO.wav... [THREADS] [--padding zeros|silence] [--desktop-language CODE] [--repeat N]
// The WAV must be 16 kHz mono PCM (16-bit integer or 32-bit float).
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <string>
#include <sys/resource.h>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine/whisper/WhisperEngine.h"

namespace {

double statusMb(const char *key = "VmRSS:")
{
    std::ifstream f("/proc/self/status");
    std::string line;
    const size_t n = std::strlen(key);
    while (std::getline(f, line))
        if (line.compare(0, n, key) == 0)
            return std::stod(line.substr(n)) / 1024.0;
    return 0.0;
}

std::vector<float> readWav(const std::string &path)
{
    std::ifstream f(path, std::ios::binary);
    std::vector<char> b((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    if (b.size() < 12 || std::memcmp(b.data(), "RIFF", 4) != 0 || std::memcmp(b.data() + 8, "WAVE", 4) != 0)
        throw std::runtime_error("not a WAV file: " + path);
    uint16_t format = 0, channels = 0, bits = 0;
    uint32_t rate = 0;
    size_t pos = 12;
    while (pos + 8 <= b.size()) {
        uint32_t len;
        std::memcpy(&len, b.data() + pos + 4, 4);
        const char *id = b.data() + pos;
        const size_t body = pos + 8;
        if (body + len > b.size())
            len = uint32_t(b.size() - body);
        if (std::memcmp(id, "fmt ", 4) == 0 && len >= 16) {
            std::memcpy(&format, b.data() + body, 2);
            std::memcpy(&channels, b.data() + body + 2, 2);
            std::memcpy(&rate, b.data() + body + 4, 4);
            std::memcpy(&bits, b.data() + body + 14, 2);
        } else if (std::memcmp(id, "data", 4) == 0) {
            if (rate != 16000 || channels != 1)
                throw std::runtime_error("the WAV must be 16 kHz mono");
            std::vector<float> out;
            if ((format == 1 || format == 0xFFFE) && bits == 16) {
                out.resize(len / 2);
                for (size_t i = 0; i < out.size(); ++i) {
                    int16_t s;
                    std::memcpy(&s, b.data() + body + 2 * i, 2);
                    out[i] = float(s) / 32768.0f;
                }
            } else if (format == 3 && bits == 32) {
                out.resize(len / 4);
                std::memcpy(out.data(), b.data() + body, out.size() * 4);
            } else {
                throw std::runtime_error("unsupported WAV sample format");
            }
            return out;
        }
        pos = body + len + (len & 1);
    }
    throw std::runtime_error("no audio data in " + path);
}

} // namespace

int main(int argc, char **argv)
{
    if (argc < 3) {
        std::fprintf(stderr,
                     "usage: %s MODEL.bin AUDIO.wav... [THREADS] [--padding zeros|silence] [--desktop-language CODE] [--repeat N]\n",
                     argv[0]);
        return 2;
    }
    try {
        engine::whisper::EngineOptions opts;
        std::vector<std::string> wavs;
        int repeat = 1;
        for (int i = 2; i < argc; ++i) {
            const std::string a = argv[i];
            if (a == "--padding" && i + 1 < argc) {
                const std::string v = argv[++i];
                if (v != "zeros" && v != "silence")
                    throw std::runtime_error("--padding takes zeros or silence");
                opts.padding = v == "zeros" ? engine::whisper::MelPadding::Zeros
                                            : engine::whisper::MelPadding::SilenceLogMel;
            } else if (a == "--desktop-language" && i + 1 < argc) {
                opts.desktopLanguage = argv[++i];
            } else if (a == "--repeat" && i + 1 < argc) {
                repeat = std::max(1, std::stoi(argv[++i]));
            } else if (!a.empty() && a.find_first_not_of("0123456789") == std::string::npos) {
                opts.maxThreads = std::stoi(a);
            } else {
                wavs.push_back(a);
            }
        }
        using Clock = std::chrono::steady_clock;
        auto ms = [](Clock::time_point a, Clock::time_point b) {
            return std::chrono::duration<double, std::milli>(b - a).count();
        };
        const double rssStart = statusMb();
        const auto t0 = Clock::now();
        auto eng = engine::whisper::Engine::load(argv[1], opts);
        const auto t1 = Clock::now();
        const double loadMs = ms(t0, t1);
        const double rssLoaded = statusMb();
        const double modelMb =
            double(std::ifstream(argv[1], std::ios::ate | std::ios::binary).tellg()) / 1048576.0;
        // One line per clip and run; the first run of the first clip also pays the load.
        for (const std::string &wav : wavs) {
            const std::vector<float> audio = readWav(wav);
            for (int r = 0; r < repeat; ++r) {
                const auto s0 = Clock::now();
                const auto segments = eng->transcribe(audio.data(), audio.size());
                const auto s1 = Clock::now();
                const auto st = eng->lastStats();
                std::string text;
                for (const auto &s : segments)
                    text += (text.empty() ? "" : " ") + s.text;
                struct rusage ru {};
                getrusage(RUSAGE_SELF, &ru);
                const double audioS = double(audio.size()) / 16000.0;
                const double transcribeMs = ms(s0, s1);
                nlohmann::json j = {
                    {"engine", "quillmere"},
                    {"padding", opts.padding == engine::whisper::MelPadding::Zeros ? "zeros" : "silence"},
                    {"model", argv[1]},
                    {"audio", wav},
                    {"audio_s", audioS},
                    {"threads", opts.maxThreads},
                    {"run", r},
                    {"load_ms", loadMs},
                    {"mel_ms", st.melMs},
                    {"windows", st.windows},
                    {"encoder_ms_per_window", st.windows ? st.encoderMs / st.windows : 0.0},
                    {"language_ms", st.languageMs},
                    {"decoder_tokens", st.tokens},
                    {"decoder_ms", st.decoderMs},
                    {"decoder_ms_per_token", st.tokens ? st.decoderMs / st.tokens : 0.0},
                    {"transcribe_ms", transcribeMs},
                    {"total_ms", transcribeMs + loadMs},
                    {"rtf", audioS > 0 ? transcribeMs / 1000.0 / audioS : 0.0},
                    {"language", st.language},
                    {"language_prob", st.languageProb},
                    {"peak_rss_mb", double(ru.ru_maxrss) / 1024.0},
                    {"rss_before_load_mb", rssStart},
                    {"rss_after_load_mb", rssLoaded},
                    {"rss_end_anon_mb", statusMb("RssAnon:")},
                    {"rss_end_file_mb", statusMb("RssFile:")},
                    {"model_file_mb", modelMb},
                    {"text", text},
                };
                std::cout << j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) << std::endl;
            }
        }
        return 0;
    } catch (const std::exception &e) {
        std::fprintf(stderr, "whisper_bench: %s\n", e.what());
        return 1;
    }
}
