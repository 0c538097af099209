/*
 * Runs the speech model's text decoder over batches of tokens and chooses the next token from the
 * logits. decodeStep is the core: it stores the batch's keys and values in a half-precision cache,
 * attends over that cache and over the encoder's output, and returns logits for the wanted rows.
 * decodeOnce feeds it the prompt at position 0, then alternates filterLogits, a choice and a
 * one-token step until the end token or a limit. Cache and work buffers are shared members, so
 * steps run one at a time, in position order, after the cross-attention keys and values are
 * filled.
 */
#include <algorithm>
#include <cmath>
#include <random>

#include "engine/common/ThreadPool.h"
#include "engine/common/TensorType.h"
#include "engine/whisper/EngineConstants.h"
#include "engine/whisper/Vector.h"
#include "engine/whisper/Transcriber.h"

namespace engine::whisper {

using vec::softmaxRow;

// Each task is one head of one query, writing its own dh values of out, so the slots never
// overlap. A causalBase of 0 or more is the cache position of the first query; a negative one lets
// every query see all m positions.
void Transcriber::halfAttention(const float *q, int64_t n, const uint16_t *k, const uint16_t *v, int64_t m,
                                 int64_t causalBase, float *out)
{
    const int64_t d = m_hp.nTextState, heads = m_hp.nTextHead, dh = d / heads;
    // Wide enough for a score row over either the audio or the text positions, as both kinds of
    // attention share m_scores.
    const int64_t stride = std::max<int64_t>(m_hp.nAudioCtx, m_hp.nTextCtx);
    const float scale = 1.0f / std::sqrt(float(dh));
    // One scratch row per slot; the pool runs each slot on one thread.
    const int64_t tasks = n * heads;
    const int64_t slots = std::min<int64_t>(tasks, m_pool.size());
    m_pool.parallelFor(slots, [&](int64_t sb, int64_t se) {
        for (int64_t slot = sb; slot < se; ++slot) {
            float *scores = m_scores.data() + slot * stride;
            // Stepping by slots deals the tasks out in turn, which spreads the later queries, with
            // more visible positions, over the threads.
            for (int64_t t = slot; t < tasks; t += slots) {
                const int64_t i = t / heads, hh = t % heads;
                // With causalBase 5, query 2 of the batch sees 8 positions, 0 to 7: the cached
                // ones, the earlier queries and itself.
                const int64_t visible = causalBase >= 0 ? std::min(m, causalBase + i + 1) : m;
                vec::attendHalf(q + i * d + hh * dh, k + hh * dh, v + hh * dh, visible, d, dh, scale, scores,
                                out + i * d + hh * dh);
            }
        }
    }, threadsFor(n * m * d * 2));
}

// The entries of want are rows of this batch, not positions in the text, and logits gets one row
// of nVocab values for each, in that order. Positions before pos must already be in the cache;
// running again from a lower pos simply overwrites what was there.
void Transcriber::decodeStep(const int32_t *tokens, int64_t n, int64_t pos, const std::vector<int64_t> &want,
                              std::vector<float> &logits)
{
    const int64_t d = m_hp.nTextState;
    if (pos + n > m_hp.nTextCtx || n > m_maxBatch)
        throw Error("decoder context exceeded");
    // Bytes per embedding row, taken from the tensor's total size, so that the row offset holds
    // for whatever type the table is stored in.
    const size_t erb = m_w.tokEmb->bytes / size_t(m_w.tokEmb->rows());
    float *x = m_dx, *h = m_dh;
    // Token embeddings plus positions.
    for (int64_t i = 0; i < n; ++i) {
        dequantizeRow(m_w.tokEmb->type, m_w.tokEmb->data + size_t(tokens[i]) * erb, x + i * d, d);
        const float *p = m_w.decPos + (pos + i) * d;
        for (int64_t j = 0; j < d; ++j)
            x[i * d + j] += p[j];
    }
    for (size_t li = 0; li < m_w.dec.size(); ++li) {
        const DecoderLayer &l = m_w.dec[li];
        // Causal self-attention: the batch's keys and values join the cache, each query sees
        // the positions up to its own.
        layerNorm(x, n, d, l.attnLn, h);
        uint16_t *kc = m_selfK + li * size_t(m_hp.nTextCtx) * size_t(d);
        uint16_t *vc = m_selfV + li * size_t(m_hp.nTextCtx) * size_t(d);
        if (n < kDenseRows) {
            // The three projections of one input in one pass over the pool.
            float *kOut = m_df, *vOut = m_df + n * d;
            const MatmulTarget qkv[] = {{l.q.w->type, l.q.w->data, d, m_dq},
                                        {l.k.w->type, l.k.w->data, d, kOut},
                                        {l.v.w->type, l.v.w->data, d, vOut}};
            matmulShared(qkv, 3, d, h, n, m_pool, threadsFor(3 * d * d * n));
            for (int64_t i = 0; i < n; ++i)
                for (int64_t j = 0; j < d; ++j) {
                    // matmulShared gives bare products, so the biases are added here, and before
                    // the values are narrowed into the cache. The keys get none.
                    m_dq[i * d + j] += l.q.b[size_t(j)];
                    vOut[i * d + j] += l.v.b[size_t(j)];
                }
            vec::toHalf(kOut, kc + pos * d, n * d);
            vec::toHalf(vOut, vc + pos * d, n * d);
        } else {
            apply(l.q, h, n, m_dq, Epilogue::None, nullptr);
            apply(l.k, h, n, m_da, Epilogue::None, nullptr);
            vec::toHalf(m_da, kc + pos * d, n * d);
            apply(l.v, h, n, m_da, Epilogue::None, nullptr);
            vec::toHalf(m_da, vc + pos * d, n * d);
        }
        // The cache rows for this batch must be written by now, since each query also attends to
        // itself. The last query, n - 1, sees all pos + n positions.
        halfAttention(m_dq, n, kc, vc, pos + n, pos, m_da);
        apply(l.o, m_da, n, x, Epilogue::Add, m_dq); // q is free again

        // Cross-attention over the encoder's output (keys and values made once per window).
        layerNorm(x, n, d, l.crossLn, h);
        apply(l.cq, h, n, m_dq, Epilogue::None, nullptr);
        halfAttention(m_dq, n, m_crossK[li].data(), m_crossV[li].data(), m_hp.nAudioCtx, -1, m_da);
        apply(l.co, m_da, n, x, Epilogue::Add, m_dq);

        // The MLP: x += fc2(gelu(fc1(norm(x)))).
        layerNorm(x, n, d, l.mlpLn, h);
        apply(l.fc1, h, n, m_df, Epilogue::Gelu, nullptr);
        apply(l.fc2, m_df, n, x, Epilogue::Add, m_dq);
    }
    // Logits of the wanted positions: the last norm, then the token embeddings as the output
    // projection.
    for (size_t w = 0; w < want.size(); ++w)
        layerNorm(x + want[w] * d, 1, d, m_w.decLn, h + int64_t(w) * d);
    logits.resize(want.size() * size_t(m_hp.nVocab));
    matmul(m_w.tokEmb->type, m_w.tokEmb->data, m_hp.nVocab, d, h, int64_t(want.size()), logits.data(), m_pool,
           threadsFor(int64_t(m_hp.nVocab) * d * int64_t(want.size())));
}

// Decodes the start token alone at position 0, which overwrites that cache entry; a later decode
// has to begin at position 0 again.
std::vector<float> Transcriber::startLogits()
{
    std::vector<float> logits;
    const int32_t sot = m_sp.sot;
    decodeStep(&sot, 1, 0, {0}, logits);
    return logits;
}

double Transcriber::noSpeechProb(const std::vector<float> &startLogits) const
{
    // A copy, because the softmax works in place and the caller's logits stay untouched.
    std::vector<float> p(startLogits);
    softmaxRow(p.data(), int64_t(p.size()));
    return p[size_t(m_sp.noSpeech)];
}

int32_t Transcriber::detectLanguage(const std::vector<float> &logits)
{
    // Softmax over the language tokens alone.
    const float *lang = logits.data() + m_sp.firstLanguage;
    const int32_t n = m_sp.languageCount;
    const int32_t best = int32_t(std::max_element(lang, lang + n) - lang);
    m_languageProbs.assign(size_t(n), 0.0f);
    double sum = 0;
    // Subtracting the best logit makes the largest exponent 0, so the exponentials cannot
    // overflow; the shift cancels in the division by sum.
    for (int32_t i = 0; i < n; ++i)
        sum += std::exp(double(lang[i]) - double(lang[best]));
    for (int32_t i = 0; i < n; ++i)
        m_languageProbs[size_t(i)] = float(std::exp(double(lang[i]) - double(lang[best])) / sum);
    // The desktop's language as a prior: it is taken unless the likeliest language is at
    // least kDesktopPrior times likelier. A detection that is sure of itself stands.
    int32_t chosen = best;
    if (m_desktopLanguage >= 0 && m_desktopLanguage < n &&
        kDesktopPrior * m_languageProbs[size_t(m_desktopLanguage)] > m_languageProbs[size_t(best)])
        chosen = m_desktopLanguage;
    m_stats.language = languageCode(chosen);
    // The reported probability is the plain softmax value of the chosen language, without the
    // prior's factor.
    m_stats.languageProb = m_languageProbs[size_t(chosen)];
    return m_sp.firstLanguage + chosen;
}

// Bans tokens by setting their logits to minus infinity. The sampled tokens exclude the prompt, so
// an empty list means the first choice after it. The bans come before the final comparison, which
// must weigh only tokens that are still allowed.
void Transcriber::filterLogits(float *logits, const std::vector<int32_t> &sampled)
{
    const int32_t nv = m_hp.nVocab, tb = m_sp.timestampBegin;
    if (sampled.empty()) {
        if (m_sp.space >= 0)
            logits[m_sp.space] = kNegInf;
        logits[m_sp.eot] = kNegInf;
    }
    for (int32_t t : m_suppress)
        logits[t] = kNegInf;

    logits[m_sp.noTimestamps] = kNegInf;
    const size_t len = sampled.size();
    const bool lastTs = len >= 1 && sampled[len - 1] >= tb;
    // A list shorter than two counts as having a timestamp before the last token, so a lone
    // opening timestamp is followed by text, not by a second timestamp.
    const bool penultTs = len < 2 || sampled[len - 2] >= tb;
    // After two timestamps, or the opening one, text or the end must follow. After text and one
    // timestamp, text below eot is banned, leaving another timestamp or the end token.
    if (lastTs) {
        if (penultTs)
            std::fill(logits + tb, logits + nv, kNegInf);
        else
            std::fill(logits, logits + m_sp.eot, kNegInf);
    }
    int32_t lastTimestamp = -1;
    for (int32_t t : sampled)
        if (t >= tb)
            lastTimestamp = t;
    if (lastTimestamp >= 0) {
        // Timestamps may not run backwards. With tb 100, the tokens 100, 7, 110 give limit 110, so
        // 110 may repeat to open the next segment; after 100, 7 the limit is 101, so a segment
        // cannot end where it began.
        const int32_t limit = (lastTs && !penultTs) ? lastTimestamp : lastTimestamp + 1;
        std::fill(logits + tb, logits + std::min(limit, nv), kNegInf);
    }
    if (sampled.empty()) {
        std::fill(logits, logits + tb, kNegInf);
        const int32_t lastAllowed = tb + kMaxInitialTimestamp;
        if (lastAllowed + 1 < nv)
            std::fill(logits + lastAllowed + 1, logits + nv, kNegInf);
    }
    // When the timestamps together are likelier than any single text token, take a timestamp
    // (log-sum-exp of the timestamps against the best text token; the normaliser cancels).
    float maxTs = kNegInf, maxText = kNegInf;
    for (int32_t t = tb; t < nv; ++t)
        maxTs = std::max(maxTs, logits[t]);
    for (int32_t t = 0; t < tb; ++t)
        maxText = std::max(maxText, logits[t]);
    // With every timestamp banned, the subtraction below would be infinity minus infinity, so the
    // comparison is skipped. Otherwise two timestamps at 1.0 together score 1.0 + ln 2, about
    // 1.69, and beat a text token at 1.5.
    if (maxTs != kNegInf) {
        double tsSum = 0;
        for (int32_t t = tb; t < nv; ++t)
            tsSum += double(vec::fastExp(logits[t] - maxTs));
        if (double(maxTs) + std::log(tsSum) > double(maxText))
            std::fill(logits, logits + tb, kNegInf);
    }
}

DecodeResult Transcriber::decodeOnce(const std::vector<int32_t> &initial, int64_t sotIndex, float temperature,
                                      int maxTokens, std::mt19937 &rng)
{
    DecodeResult r;
    r.temperature = temperature;
    const int64_t n0 = int64_t(initial.size());
    const int32_t nv = m_hp.nVocab;
    const int sampleLen = std::min(m_hp.nTextCtx / 2, maxTokens);
    std::vector<float> logits;
    // One pass yields two rows: the one at the start token, for the no-speech probability, and the
    // last, from which the first token is chosen. The first row is erased below, so logits starts
    // with the row to sample from.
    decodeStep(initial.data(), n0, 0, {sotIndex, n0 - 1}, logits);
    {
        std::vector<float> first(logits.begin(), logits.begin() + nv);
        softmaxRow(first.data(), nv);
        r.noSpeechProb = first[size_t(m_sp.noSpeech)];
        logits.erase(logits.begin(), logits.begin() + nv);
    }
    int64_t pos = n0;
    std::vector<double> probs(static_cast<size_t>(nv));
    for (int step = 0; step < sampleLen; ++step) {
        float *lg = logits.data();
        filterLogits(lg, r.tokens);
        float mx = kNegInf;
        int32_t best = 0;
        for (int32_t t = 0; t < nv; ++t)
            if (lg[t] > mx) {
                mx = lg[t];
                best = t;
            }
        double sum = 0;
        for (int32_t t = 0; t < nv; ++t)
            sum += double(vec::fastExp(lg[t] - mx));
        // The normaliser covers the filtered logits, so log-probabilities are relative to the
        // tokens still allowed. Temperature does not enter it.
        const double logZ = double(mx) + std::log(sum);
        int32_t next = best;
        if (temperature > 0) {
            double total = 0;
            for (int32_t t = 0; t < nv; ++t) {
                // Weights are relative to the peak, so the best token weighs 1 and total is at
                // least 1. Logits 2 and 1 at temperature 0.5 weigh 1 and exp(-2), about 0.135.
                probs[size_t(t)] = lg[t] == kNegInf ? 0.0 : std::exp(double(lg[t] - mx) / temperature);
                total += probs[size_t(t)];
            }
            std::uniform_real_distribution<double> u(0.0, total);
            double pick = u(rng), acc = 0;
            next = best;
            for (int32_t t = 0; t < nv; ++t) {
                acc += probs[size_t(t)];
                // The test for a positive weight keeps a banned token from being taken when pick
                // is 0. If rounding leaves acc below pick to the end, the best token stands.
                if (probs[size_t(t)] > 0 && acc >= pick) {
                    next = t;
                    break;
                }
            }
        }
        r.sumLogprob += double(lg[next]) - logZ;
        ++m_stats.tokens;
        if (next == m_sp.eot)
            break;
        r.tokens.push_back(next);
        // Stops before a step whose logits nobody would read, or whose position would make
        // decodeStep throw.
        if (step + 1 == sampleLen || pos >= m_hp.nTextCtx) {
            r.overlong = true;
            break;
        }
        decodeStep(&next, 1, pos, {0}, logits);
        ++pos;
    }
    // The end token adds to the sum but is not kept in tokens, hence the + 1, which also avoids
    // dividing by zero when no token was kept.
    r.avgLogprob = r.sumLogprob / double(r.tokens.size() + 1);
    r.text = trim(decodeText(m_file.vocab(), m_sp, r.tokens.data(), r.tokens.size()));
    r.compression = compressionRatio(r.text);
    r.shortLoop = isShortLoop(r.tokens, m_sp.timestampBegin);
    return r;
}

// Runs the whole sequence from position 0, overwriting the cache there, and returns the logits
// after its last token.
std::vector<float> Transcriber::decoderLogits(const std::vector<int32_t> &tokens)
{
    std::vector<float> logits;
    decodeStep(tokens.data(), int64_t(tokens.size()), 0, {int64_t(tokens.size()) - 1}, logits);
    return logits;
}

} // namespace engine::whisper
