#!/usr/bin/env python3
"""Language and accuracy over a grid of espeak-ng clips: our engine in one or more
configurations, whisper.cpp (pywhispercpp) held to English and detecting the language, and
faster-whisper (its defaults), on the same base weights. Prints per clip each engine's
language with its probability, errors, time and transcript, then the totals.

Usage: grid.py --bench WHISPER_BENCH --model MODEL.bin --models-root ROOT --python PY
               [--ours LABEL=ARGS ...] [--threads N] [--work DIR] [--json OUT.jsonl] [--reuse]
               [--english-only]

--ours: a configuration of ours, LABEL=whisper_bench arguments (repeatable; default
"ours=--desktop-language en", an English desktop). ROOT holds the unpacked CTranslate2
Whisper base parts (QUILLMERE_TEST_MODELS); PY is the python of a virtual environment with
faster-whisper and pywhispercpp (tools/whisper/setup_reference_venv.sh).

The clips: 15 English voices (British, American and others, male and female) x 8 sentences
of 2-4 s, two recordings of about 35 s, and 28 sentences in 16 other languages. English is
scored by word errors; the other languages by character errors (letters only, so that
scripts without spaces count too), and a clip is in the wrong language when the engine's
language is not the one spoken.
"""
import argparse
import hashlib
import json
import os
import re
import shlex
import subprocess
import sys
import unicodedata

HERE = os.path.dirname(os.path.abspath(__file__))
REFERENCE = os.path.join(HERE, "..", "..", "tools", "whisper", "reference.py")

VOICES = ["en-gb+m1", "en-gb+m3", "en-gb+f1", "en-gb+f2", "en-gb+f3", "en-gb+f4", "en-gb-x-rp+f4",
          "en-gb-scotland+f3", "en-us+m1", "en-us+m3", "en-us+f2", "en-us+f3", "en-us+f5", "en-029+m2",
          "en-us-nyc+f1"]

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

# (espeak-ng voice, Whisper's code of the language, sentence)
OTHER = [
    ("de", "de", "Guten Morgen. Kannst du mir bitte sagen, wann der nächste Zug nach Berlin fährt?"),
    ("de", "de", "Wir treffen uns morgen um zehn Uhr vor dem Rathaus."),
    ("de+f3", "de", "Guten Morgen. Kannst du mir bitte sagen, wann der nächste Zug nach Berlin fährt?"),
    ("fr-fr", "fr", "Bonjour, je voudrais réserver une table pour deux personnes ce soir."),
    ("fr-fr", "fr", "Il fait très beau aujourd'hui, allons nous promener au parc."),
    ("fr-fr+f2", "fr", "Bonjour, je voudrais réserver une table pour deux personnes ce soir."),
    ("es", "es", "Buenos días, ¿puedes decirme dónde está la estación de tren?"),
    ("es", "es", "Mañana vamos a visitar a mis abuelos en el campo."),
    ("es+f2", "es", "Buenos días, ¿puedes decirme dónde está la estación de tren?"),
    ("it", "it", "Buongiorno, vorrei un caffè e un cornetto, per favore."),
    ("it", "it", "Domani andiamo al mare con tutta la famiglia."),
    ("it+f3", "it", "Buongiorno, vorrei un caffè e un cornetto, per favore."),
    ("pt", "pt", "Bom dia, gostaria de comprar dois bilhetes para Lisboa."),
    ("pt+f2", "pt", "Bom dia, gostaria de comprar dois bilhetes para Lisboa."),
    ("nl", "nl", "Goedemorgen, kun je me vertellen hoe laat de winkel opengaat?"),
    ("nl+f1", "nl", "Goedemorgen, kun je me vertellen hoe laat de winkel opengaat?"),
    ("pl", "pl", "Dzień dobry, chciałbym zamówić kawę i kawałek ciasta."),
    ("pl+f2", "pl", "Dzień dobry, chciałbym zamówić kawę i kawałek ciasta."),
    ("sv", "sv", "God morgon, kan du hjälpa mig att hitta biblioteket?"),
    ("ru", "ru", "Доброе утро, скажите, пожалуйста, где находится вокзал?"),
    ("ru+f2", "ru", "Доброе утро, скажите, пожалуйста, где находится вокзал?"),
    ("tr", "tr", "Günaydın, bu akşam sinemaya gitmek ister misin?"),
    ("cmn", "zh", "今天天气很好，我们去公园散步吧。"),
    ("ja", "ja", "おはようございます。今日はいい天気ですね。"),
    ("hi", "hi", "नमस्ते, आज मौसम बहुत अच्छा है।"),
    ("th", "th", "สวัสดีครับ วันนี้อากาศดีมาก"),
    ("el", "el", "Καλημέρα, θα ήθελα ένα φλιτζάνι καφέ, παρακαλώ."),
    ("cs", "cs", "Dobrý den, kde je prosím nejbližší zastávka autobusu?"),
]


def words(text):
    return re.findall(r"[a-z0-9']+", text.lower().replace("’", "'"))


def letters(text):
    return [c for c in unicodedata.normalize("NFC", text.lower()) if c.isalnum()]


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
        subprocess.run(["sox", "-V1", raw, "-r", "16000", "-c", "1", "-b", "16", wav], check=True)
        os.remove(raw)
    return wav


def json_lines(cmd, env=None):
    out = subprocess.run(cmd, capture_output=True, text=True, env=env)
    if out.returncode != 0:
        raise SystemExit(f"{' '.join(cmd[:3])}...: {out.stderr.strip()[-600:]}")
    return {j["audio"]: j for j in (json.loads(l) for l in out.stdout.splitlines() if l.startswith("{"))}


def clips(work, english_only=False):
    """(voice, language, text, wav) of every clip."""
    out = [(v, "en", s, speak(work, v, s)) for v in VOICES for s in SENTENCES]
    out += [(v, "en", s, speak(work, v, s)) for v, s in LONG]
    if not english_only:
        out += [(v, code, s, speak(work, v, s)) for v, code, s in OTHER]
    return out


def engine_commands(a, wavs, ours):
    t = str(a.threads)
    ct2 = subprocess.run([a.python, REFERENCE, "ct2-folder", a.models_root], capture_output=True, text=True,
                         check=True).stdout.strip()
    commands = {label: [a.bench, a.model, *wavs, t, *shlex.split(args)] for label, args in ours}
    commands["whisper.cpp-en"] = [a.python, REFERENCE, "whisper.cpp", a.model, "--threads", t, "--language", "en",
                                  *wavs]
    commands["whisper.cpp"] = [a.python, REFERENCE, "whisper.cpp", a.model, "--threads", t, *wavs]
    commands["faster-whisper"] = [a.python, REFERENCE, "faster-whisper", ct2, "--threads", t, *wavs]
    return commands


def run_engines(a, commands, env=None):
    engines = {}
    for name, cmd in commands.items():
        # Each engine's lines are kept in the work folder; --reuse takes them from there.
        saved = os.path.join(a.work, name + ".jsonl")
        if a.reuse and os.path.exists(saved):
            with open(saved) as f:
                engines[name] = {j["audio"]: j for j in map(json.loads, f)}
        else:
            engines[name] = json_lines(cmd, env)
            with open(saved, "w") as f:
                for j in engines[name].values():
                    f.write(json.dumps(j, ensure_ascii=False) + "\n")
    return engines


def report(all_clips, engines, threads, records=None, quiet=False):
    totals = {e: {"errors": 0, "words": 0, "short_errors": 0, "short_words": 0, "wrong_en": 0, "english": 0,
                  "wrong_other": 0, "other": 0, "char_errors": 0, "chars": 0, "ms": 0.0, "max_ratio": 0.0,
                  "tokens": 0, "max_tokens": 0} for e in engines}
    for voice, code, text, wav in all_clips:
        if not quiet:
            print(f"\n{os.path.basename(wav)}  [{voice}, {code}]  \"{text[:70]}{'...' if len(text) > 70 else ''}\"")
        for name, results in engines.items():
            r = results[wav]
            tt = totals[name]
            audio_s = r.get("audio_s") or 1.0
            if code == "en":
                ref = words(text)
                e = word_errors(ref, words(r["text"]))
                tt["errors"] += e
                tt["words"] += len(ref)
                tt["english"] += 1
                tt["wrong_en"] += r["language"] != "en"
                if len(text) < 100:
                    tt["short_errors"] += e
                    tt["short_words"] += len(ref)
                size = len(ref)
            else:
                ref = letters(text)
                e = word_errors(ref, letters(r["text"]))
                tt["char_errors"] += e
                tt["chars"] += len(ref)
                tt["other"] += 1
                tt["wrong_other"] += r["language"] != code
                size = len(ref)
            tt["ms"] += r["transcribe_ms"]
            tt["tokens"] += r.get("decoder_tokens", 0)
            tt["max_tokens"] = max(tt["max_tokens"], r.get("decoder_tokens", 0))
            if "audio_s" in r:
                tt["max_ratio"] = max(tt["max_ratio"], r["transcribe_ms"] / 1000 / audio_s)
            if not quiet:
                print(f"  {name:16s} {r['language']:>3s} {r['language_prob']:.2f}  errors {e:2d}/{size:<3d}"
                      f" {r['transcribe_ms']:7.0f} ms  {r['text'][:90]}")
            if records is not None:
                records.append({"clip": os.path.basename(wav), "voice": voice, "spoken": code, "engine": name,
                                "errors": e, "size": size, "language": r["language"],
                                "language_prob": r["language_prob"], "ms": r["transcribe_ms"], "text": r["text"]})
    any_other = any(c[1] != "en" for c in all_clips)
    print(f"\nTotals over {len(all_clips)} clips, {threads} threads:")
    head = f"  {'engine':16s} {'wrong lang (en)':>15s} {'WER':>6s} {'WER short':>9s}"
    if any_other:
        head += f" {'wrong lang (other)':>18s} {'CER other':>9s}"
    print(head + f" {'time s':>7s} {'tokens':>7s} {'max tokens':>10s}")
    for name, tt in totals.items():
        line = (f"  {name:16s} {tt['wrong_en']:>9d}/{tt['english']:<5d} {tt['errors'] / max(tt['words'], 1):6.3f}"
                f" {tt['short_errors'] / max(tt['short_words'], 1):9.3f}")
        if any_other:
            line += f" {tt['wrong_other']:>12d}/{tt['other']:<5d} {tt['char_errors'] / max(tt['chars'], 1):9.3f}"
        line += f" {tt['ms'] / 1000:7.1f} {tt['tokens'] or '':>7} {tt['max_tokens'] or '':>10}"
        print(line)
    return totals


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--bench", required=True)
    ap.add_argument("--model", required=True)
    ap.add_argument("--models-root", required=True)
    ap.add_argument("--python", required=True)
    ap.add_argument("--ours", action="append", default=[], help="LABEL=whisper_bench arguments")
    ap.add_argument("--threads", type=int, default=8)
    ap.add_argument("--work", default="/tmp/quillmere-whisper-grid")
    ap.add_argument("--json")
    ap.add_argument("--english-only", action="store_true")
    ap.add_argument("--reuse", action="store_true", help="take engines' results saved by an earlier run")
    a = ap.parse_args()
    os.makedirs(a.work, exist_ok=True)
    ours = [tuple(o.split("=", 1)) for o in a.ours] or [("ours", "--desktop-language en")]
    all_clips = clips(a.work, a.english_only)
    engines = run_engines(a, engine_commands(a, [c[3] for c in all_clips], ours))
    records = []
    report(all_clips, engines, a.threads, records)
    if a.json:
        with open(a.json, "w") as f:
            for r in records:
                f.write(json.dumps(r, ensure_ascii=False) + "\n")


if __name__ == "__main__":
    main()
