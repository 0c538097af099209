#!/usr/bin/env python3
"""Front-end comparison over a grid of espeak-ng clips: our engine with either padding of the
last window (zeros, log-mel of silence), whisper.cpp (pywhispercpp) and faster-whisper, on
the same base weights. Prints per clip each engine's language with its probability, word
errors, time and transcript, then the totals.

Usage: grid.py --bench WHISPER_BENCH --model MODEL.bin --models-root ROOT --python PY
               [--threads N] [--work DIR] [--json OUT.jsonl] [--reuse]

ROOT holds the unpacked CTranslate2 Whisper base parts (QUILLMERE_TEST_MODELS); PY is the
python of a virtual environment with faster-whisper and pywhispercpp
(tools/whisper/setup_reference_venv.sh).
"""
import argparse
import hashlib
import json
import os
import re
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
REFERENCE = os.path.join(HERE, "..", "..", "tools", "whisper", "reference.py")

# British and American, male and female variants.
VOICES = ["en-gb+m1", "en-gb+m3", "en-gb+f2", "en-gb+f3", "en-gb-x-rp+f4",
          "en-us+m1", "en-us+m3", "en-us+f2", "en-us+f3", "en-us+f5"]

SENTENCES = [
    "Please call me back when you get this message.",
    "I left my keys on the kitchen table again.",
    "Can you move the meeting to later this afternoon?",
    "The printer on the second floor is out of paper.",
    "Remind me to water the plants before I leave.",
    "Our flight was delayed by almost two hours.",
    "Let us order pizza for the whole team tonight.",
    "She forgot her umbrella at the train station.",
]

LONG = [
    ("en-gb", "Good morning everyone, and thank you for joining the call. Before we start, I want to go over "
     "the plan for the next few weeks. The design team will finish the new screens by the end of the month, "
     "and after that we will spend two weeks on testing. If you find a problem, please write it down with "
     "as much detail as you can, and send it to the shared inbox. We will read every message and answer "
     "within a day. Next week there is no meeting on Monday, because the office is closed for the holiday. "
     "The week after that, we will meet on Tuesday at the usual time, in the large room on the third floor."),
    ("en-us+f2", "Dear Sarah, I hope you are doing well. I am writing to let you know that the package you "
     "sent arrived this morning, and everything inside was in perfect condition. The books are lovely, and "
     "the children have already started reading the one about the old lighthouse. We are planning to visit "
     "you in the summer, probably in the second half of July, if that works for you. Let me know which "
     "weekend suits you best, and I will book the train tickets. Thank you again for thinking of us. "
     "The garden looks wonderful this year, and the old apple tree is full of blossom again."),
]


def words(text):
    return re.findall(r"[a-z0-9']+", text.lower().replace("’", "'"))


def word_errors(ref, hyp):
    prev = list(range(len(hyp) + 1))
    for i in range(1, len(ref) + 1):
        cur = [i] + [0] * len(hyp)
        for j in range(1, len(hyp) + 1):
            cur[j] = min(prev[j] + 1, cur[j - 1] + 1, prev[j - 1] + (ref[i - 1] != hyp[j - 1]))
        prev = cur
    return prev[len(hyp)]


def speak(work, voice, text):
    key = hashlib.sha1((voice + "\0" + text).encode()).hexdigest()[:12]
    wav = os.path.join(work, f"{voice.replace('+', '_')}-{key}.wav")
    if not os.path.exists(wav):
        raw = wav + ".raw.wav"
        subprocess.run(["espeak-ng", "-v", voice, "-w", raw, text], check=True)
        subprocess.run(["sox", raw, "-r", "16000", "-c", "1", "-b", "16", wav], check=True)
        os.remove(raw)
    return wav


def json_lines(cmd):
    out = subprocess.run(cmd, capture_output=True, text=True)
    if out.returncode != 0:
        raise SystemExit(f"{' '.join(cmd[:3])}...: {out.stderr.strip()[-600:]}")
    return {j["audio"]: j for j in (json.loads(l) for l in out.stdout.splitlines() if l.startswith("{"))}


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--bench", required=True)
    ap.add_argument("--model", required=True)
    ap.add_argument("--models-root", required=True)
    ap.add_argument("--python", required=True)
    ap.add_argument("--threads", type=int, default=8)
    ap.add_argument("--work", default="/tmp/quillmere-whisper-grid")
    ap.add_argument("--json")
    ap.add_argument("--reuse", action="store_true", help="take engines' results saved by an earlier run")
    a = ap.parse_args()
    os.makedirs(a.work, exist_ok=True)

    clips = [(v, s, speak(a.work, v, s)) for v in VOICES for s in SENTENCES]
    clips += [(v, s, speak(a.work, v, s)) for v, s in LONG]
    wavs = [c[2] for c in clips]
    t = str(a.threads)
    ct2 = subprocess.run([a.python, REFERENCE, "ct2-folder", a.models_root], capture_output=True, text=True,
                         check=True).stdout.strip()
    commands = {
        "ours-zeros": [a.bench, a.model, *wavs, t, "--padding", "zeros"],
        "ours-silence": [a.bench, a.model, *wavs, t, "--padding", "silence"],
        "whisper.cpp": [a.python, REFERENCE, "whisper.cpp", a.model, "--threads", t, *wavs],
        "faster-whisper": [a.python, REFERENCE, "faster-whisper", ct2, "--threads", t, *wavs],
    }
    engines = {}
    for name, cmd in commands.items():
        # Each engine's lines are kept in the work folder; --reuse takes them from there.
        saved = os.path.join(a.work, name + ".jsonl")
        if a.reuse and os.path.exists(saved):
            with open(saved) as f:
                engines[name] = {j["audio"]: j for j in map(json.loads, f)}
        else:
            engines[name] = json_lines(cmd)
            with open(saved, "w") as f:
                for j in engines[name].values():
                    f.write(json.dumps(j, ensure_ascii=False) + "\n")

    totals = {e: {"errors": 0, "words": 0, "wrong_language": 0, "ms": 0.0, "short_errors": 0, "short_words": 0}
              for e in engines}
    records = []
    for voice, text, wav in clips:
        ref = words(text)
        secs = None
        print(f"\n{os.path.basename(wav)}  [{voice}]  \"{text[:70]}{'...' if len(text) > 70 else ''}\"")
        for name, results in engines.items():
            r = results[wav]
            secs = secs or r.get("audio_s")
            e = word_errors(ref, words(r["text"]))
            tt = totals[name]
            tt["errors"] += e
            tt["words"] += len(ref)
            tt["wrong_language"] += r["language"] != "en"
            tt["ms"] += r["transcribe_ms"]
            if len(text) < 100:
                tt["short_errors"] += e
                tt["short_words"] += len(ref)
            print(f"  {name:15s} {r['language']:>3s} {r['language_prob']:.2f}  errors {e:2d}/{len(ref):<3d}"
                  f" {r['transcribe_ms']:7.0f} ms  {r['text'][:90]}")
            records.append({"clip": os.path.basename(wav), "voice": voice, "engine": name, "errors": e,
                            "words": len(ref), "language": r["language"], "language_prob": r["language_prob"],
                            "ms": r["transcribe_ms"], "text": r["text"]})

    print(f"\nTotals over {len(clips)} clips ({len(VOICES)} voices x {len(SENTENCES)} sentences + {len(LONG)} long), "
          f"{a.threads} threads:")
    print(f"  {'engine':15s} {'wrong language':>14s} {'WER':>7s} {'WER short':>9s} {'time s':>8s}")
    for name, tt in totals.items():
        print(f"  {name:15s} {tt['wrong_language']:14d} {tt['errors'] / tt['words']:7.3f} "
              f"{tt['short_errors'] / tt['short_words']:9.3f} {tt['ms'] / 1000:8.1f}")
    if a.json:
        with open(a.json, "w") as f:
            for r in records:
                f.write(json.dumps(r, ensure_ascii=False) + "\n")


if __name__ == "__main__":
    main()
