#!/usr/bin/env python3
"""Speed side by side: our engine (whisper_bench) and whisper.cpp (the pywhispercpp wheel) on
the same model file, audio and thread count, run in turns so that both see the same load.
Each turn loads each engine once and transcribes the clip twice; the second (warm) time
counts. Prints per clip and thread count the medians, the ratio ours / whisper.cpp, our
stage times (mel, language detection, encoder per window, decoder per token), both peak
memories and the load average before and after the clip's runs.

Usage: compare.py WHISPER_BENCH MODEL.bin [--python PY] [--threads 4,8] [--repeat 5]
                  [--padding zeros|silence] [--reference-language en] [--reference-exact-attention]
                  [--reference-wait active|passive] [AUDIO.wav ...]

Without AUDIO, two espeak-ng clips are made: about 4.5 s and about 35 s. PY is the python of a
virtual environment with pywhispercpp: by default build/venvs/whisper-native, the build for this
processor that bench/reference_native.sh makes (its fastest here); the AVX2 wheel of
tools/whisper/setup_reference_venv.sh serves too. whisper.cpp runs with its flash attention
(--reference-exact-attention: without) and its OpenMP workers spinning between products
(--reference-wait passive: sleeping, as the agreement tests run it), its fastest.
"""
import argparse
import json
import os
import statistics
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.join(HERE, "..", "..")
REFERENCE = os.path.join(ROOT, "tools", "whisper", "reference.py")
NATIVE_PYTHON = os.path.join(ROOT, "build", "venvs", "whisper-native", "bin", "python")
sys.path.insert(0, HERE)
from grid import LONG, speak  # noqa: E402

SHORT = ("en-us+m1", "Please remind me to send the quarterly report to the finance team before Friday.")


def lines(cmd, env=None):
    out = subprocess.run(cmd, capture_output=True, text=True, env=env)
    if out.returncode != 0:
        raise SystemExit(f"{' '.join(cmd[:3])}...: {out.stderr.strip()[-600:]}")
    return [json.loads(l) for l in out.stdout.splitlines() if l.startswith("{")]


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("bench")
    ap.add_argument("model")
    ap.add_argument("audio", nargs="*")
    ap.add_argument("--python", default=NATIVE_PYTHON, help="interpreter that has pywhispercpp")
    ap.add_argument("--threads", default="4,8")
    ap.add_argument("--repeat", type=int, default=5)
    ap.add_argument("--padding", default=None)
    ap.add_argument("--reference-language", default=None,
                    help="whisper.cpp transcribes in this language without detecting it (ours still detects)")
    ap.add_argument("--reference-exact-attention", action="store_true",
                    help="whisper.cpp without its flash attention")
    ap.add_argument("--reference-wait", choices=("active", "passive"), default="active",
                    help="whisper.cpp's OpenMP workers spin (active) or sleep (passive) between products")
    ap.add_argument("--work", default="/tmp/quillmere-whisper-grid")
    a = ap.parse_args()
    if not os.path.exists(a.python):
        raise SystemExit(f"{a.python}: missing (bench/reference_native.sh makes it; or give --python)")
    os.makedirs(a.work, exist_ok=True)
    clips = a.audio or [speak(a.work, *SHORT), speak(a.work, *LONG[0])]
    model_mb = os.path.getsize(a.model) / 1048576
    padding = ["--padding", a.padding] if a.padding else []
    language = ["--language", a.reference_language] if a.reference_language else []
    attention = ["--exact-attention"] if a.reference_exact_attention else []
    env = dict(os.environ, OMP_WAIT_POLICY=a.reference_wait.upper())
    for wav in clips:
        for t in a.threads.split(","):
            ours, theirs, stages, peaks = [], [], [], ([], [])
            load_before = os.getloadavg()[0]
            for _ in range(a.repeat):
                o = lines([a.bench, a.model, wav, t, "--repeat", "2", *padding])[-1]
                w = lines([a.python, REFERENCE, "whisper.cpp", a.model, "--threads", t, *language, *attention, wav, wav],
                          env)[-1]
                ours.append(o["transcribe_ms"])
                theirs.append(w["transcribe_ms"])
                stages.append(o)
                peaks[0].append(o["peak_rss_mb"])
                peaks[1].append(w.get("peak_rss_mb", 0))
            mo, mw = statistics.median(ours), statistics.median(theirs)
            med = lambda k: statistics.median(s[k] for s in stages)  # noqa: E731
            print(json.dumps({
                "audio": os.path.basename(wav), "audio_s": round(stages[0]["audio_s"], 2), "threads": int(t),
                "ours_ms": round(mo, 1), "whisper_cpp_ms": round(mw, 1), "ratio": round(mo / mw, 3),
                "ours_runs": [round(x) for x in ours], "whisper_cpp_runs": [round(x) for x in theirs],
                "mel_ms": round(med("mel_ms"), 1), "language_ms": round(med("language_ms"), 1), "encoder_ms_per_window": round(med("encoder_ms_per_window"), 1),
                "windows": stages[0]["windows"], "decoder_tokens": stages[0]["decoder_tokens"],
                "decoder_ms_per_token": round(med("decoder_ms_per_token"), 2),
                "ours_peak_mb": round(max(peaks[0]), 1), "whisper_cpp_peak_mb": round(max(peaks[1]), 1),
                "model_mb": round(model_mb, 1),
                "reference": {"venv": os.path.basename(os.path.dirname(os.path.dirname(os.path.abspath(a.python)))),
                              "language": a.reference_language or "detected",
                              "flash_attention": not a.reference_exact_attention, "wait": a.reference_wait},
                "load_before": round(load_before, 2), "load_after": round(os.getloadavg()[0], 2), "ours_text": stages[0]["text"][:80]}), flush=True)


if __name__ == "__main__":
    main()
