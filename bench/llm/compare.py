#!/usr/bin/env python3
"""Runs llm_bench and llama.cpp (the llama-cpp-python package) side by side on the same GGUF
files, prompt and thread counts, and prints one JSON line per file and thread count with the
median figures of both engines and their ratios, then the same as a table (each run's figures
go to stderr as they come).

    compare.py --bench BUILD/bench/llm/llm_bench --model FILE [--model FILE ...]
               [--threads 1,4,8] [--tokens N] [--runs N] [--temperature T] [--python VENV/bin/python]
               [--reference-wait active|passive|default] [--before OTHER/llm_bench]

The llama.cpp interpreter defaults to build/venvs/llama-native (bench/reference_native.sh: the
build for this processor, its fastest here), with its OpenMP workers spinning between products
(--reference-wait passive: sleeping; default: the OpenMP runtime's own policy, spinning a while and then
sleeping). BUILD/llama-ref, the AVX2 build of the agreement test,
serves too.

With --before, an earlier build of llm_bench runs in the same alternation, and its figures and
ratios are reported next to the current ones (the same llama.cpp runs serve both).

The runs alternate between the engines (and which goes first), so that a machine shared with
other work slows both alike. Each engine runs in a process of its own, so peak memory is that
engine's alone (the llama.cpp figure includes the Python interpreter). With temperature 0 (the
default) both pick the most likely token, so they generate the same reply as far as they agree."""
import argparse
import json
import os
import statistics
import subprocess
import sys

NATIVE_PYTHON = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "build", "venvs", "llama-native",
                             "bin", "python")

PROMPT = ("Fix any grammar, spelling, and punctuation errors in the following text. Return only the corrected "
          "text without explanations.\n\nText: i has went to the store yesterday and buyed three apple, then me "
          "and him walks home becuase the bus were late and it start raining\n\nCorrected:")

LLAMA_CPP = r'''
import json, resource, sys, time
args = json.loads(sys.argv[1])
import llama_cpp
t0 = time.perf_counter()
llm = llama_cpp.Llama(model_path=args["model"], n_threads=args["threads"], n_threads_batch=args["threads"],
                      n_ctx=args["context"], n_batch=512, verbose=False, seed=args["seed"])
load = time.perf_counter() - t0
out = llm.create_chat_completion(messages=[{"role": "user", "content": args["prompt"]}],
                                 temperature=args["temperature"], top_p=1.0, max_tokens=args["tokens"],
                                 seed=args["seed"])
perf = llama_cpp.llama_perf_context(llm._ctx.ctx)
usage = out["usage"]
print(json.dumps({
    "engine": "llama.cpp " + llama_cpp.__version__,
    "model": args["model"],
    "threads": args["threads"],
    "load_seconds": load,
    "prompt_tokens": usage["prompt_tokens"],
    "prompt_tokens_per_second": perf.n_p_eval / max(1e-9, perf.t_p_eval_ms / 1000),
    "generated_tokens": usage["completion_tokens"],
    "generation_tokens_per_second": perf.n_eval / max(1e-9, perf.t_eval_ms / 1000),
    "peak_rss_bytes": resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024,
    "text": out["choices"][0]["message"]["content"],
}))
'''

FIGURES = ("prompt_tokens_per_second", "generation_tokens_per_second", "peak_rss_bytes")


def run_ours(a, model, threads, bench=None):
    r = subprocess.run([bench or a.bench, "--model", model, "--prompt", a.prompt, "--threads", str(threads),
                        "--tokens", str(a.tokens), "--seed", str(a.seed), "--context", str(a.context),
                        "--temperature", str(a.temperature)], check=True, capture_output=True, text=True)
    return json.loads(r.stdout.strip().splitlines()[-1])


def run_theirs(a, model, threads):
    args = json.dumps({"model": model, "prompt": a.prompt, "threads": threads, "tokens": a.tokens, "seed": a.seed,
                       "context": a.context, "temperature": a.temperature})
    env = dict(os.environ)
    if a.reference_wait != "default":
        env["OMP_WAIT_POLICY"] = a.reference_wait.upper()
    r = subprocess.run([a.python, "-c", LLAMA_CPP, args], capture_output=True, text=True, env=env)
    if r.returncode != 0:
        raise RuntimeError("llama.cpp failed: " + " ".join(r.stderr.strip().splitlines()[-1:]))
    return json.loads(r.stdout.strip().splitlines()[-1])


def summary(model, threads, ours, theirs, before=None):
    med = lambda runs, k: statistics.median(r[k] for r in runs)
    o = {k: med(ours, k) for k in FIGURES}
    t = {k: med(theirs, k) for k in FIGURES}
    budget = ours[0]["file_bytes"] + ours[0]["kv_cache_bytes"]
    return {
        "model": os.path.basename(model), "threads": threads, "runs": len(ours),
        "ours": o, "llama_cpp": t,
        "prompt_ratio": o["prompt_tokens_per_second"] / t["prompt_tokens_per_second"],
        "generation_ratio": o["generation_tokens_per_second"] / t["generation_tokens_per_second"],
        "ours_peak_over_file_and_cache": o["peak_rss_bytes"] / budget,
        "tokens": {"prompt": ours[0]["prompt_tokens"], "ours": ours[0]["generated_tokens"],
                   "llama_cpp": theirs[0]["generated_tokens"]},
        **({"before": {k: med(before, k) for k in FIGURES},
            "before_prompt_ratio": med(before, "prompt_tokens_per_second") / t["prompt_tokens_per_second"],
            "before_generation_ratio": med(before, "generation_tokens_per_second") / t["generation_tokens_per_second"]}
           if before else {}),
    }


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--bench", required=True, help="path of the llm_bench binary")
    ap.add_argument("--model", required=True, action="append")
    ap.add_argument("--prompt", default=PROMPT)
    ap.add_argument("--threads", default="4", help="comma-separated thread counts")
    ap.add_argument("--tokens", type=int, default=128)
    ap.add_argument("--context", type=int, default=4096)
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--temperature", type=float, default=0.0)
    ap.add_argument("--runs", type=int, default=3, help="runs per engine, alternating; medians are kept")
    ap.add_argument("--python", default=NATIVE_PYTHON if os.path.exists(NATIVE_PYTHON) else sys.executable,
                    help="interpreter that has llama_cpp")
    ap.add_argument("--reference-wait", choices=("active", "passive", "default"), default="active",
                    help="llama.cpp's OpenMP workers spin (active), sleep (passive) or spin a while, then sleep "
                         "(default: the OpenMP runtime's own policy) between products")
    ap.add_argument("--before", help="an earlier llm_bench to measure in the same runs")
    a = ap.parse_args()
    threads = [int(t) for t in a.threads.split(",")]

    results = {}
    for run in range(a.runs):
        for model in a.model:
            for t in threads:
                pair = [("ours", run_ours), ("llama.cpp", run_theirs)]
                if a.before:
                    pair.insert(1, ("before", lambda a, m, t: run_ours(a, m, t, a.before)))
                if run % 2:
                    pair.reverse()
                for name, fn in pair:
                    r = fn(a, model, t)
                    results.setdefault((model, t), {}).setdefault(name, []).append(r)
                    print(json.dumps({"run": run, "engine": name, "model": os.path.basename(model), "threads": t,
                                      **{k: r[k] for k in FIGURES}}), file=sys.stderr, flush=True)
    rows = []
    for (model, t), r in results.items():
        s = summary(model, t, r["ours"], r["llama.cpp"], r.get("before"))
        rows.append(s)
        print(json.dumps(s), flush=True)
    print("\n| file | threads | prompt tok/s ours / llama.cpp (ratio) | generation tok/s ours / llama.cpp (ratio) "
          "| peak MiB ours / llama.cpp | ours peak / (file + cache) |")
    print("|---|---|---|---|---|---|")
    for s in rows:
        o, t = s["ours"], s["llama_cpp"]
        print(f"| {s['model']} | {s['threads']} | {o['prompt_tokens_per_second']:.0f} / "
              f"{t['prompt_tokens_per_second']:.0f} ({s['prompt_ratio']:.2f}) | "
              f"{o['generation_tokens_per_second']:.0f} / {t['generation_tokens_per_second']:.0f} "
              f"({s['generation_ratio']:.2f}) | {o['peak_rss_bytes'] / 2**20:.0f} / {t['peak_rss_bytes'] / 2**20:.0f} "
              f"| {s['ours_peak_over_file_and_cache']:.2f} |")
    if a.before:
        print("\n| file | threads | prompt tok/s before (ratio) -> now (ratio) | generation tok/s before (ratio) -> now (ratio) |")
        print("|---|---|---|---|")
        for s in rows:
            b, o = s["before"], s["ours"]
            print(f"| {s['model']} | {s['threads']} | {b['prompt_tokens_per_second']:.0f} ({s['before_prompt_ratio']:.2f}) -> "
                  f"{o['prompt_tokens_per_second']:.0f} ({s['prompt_ratio']:.2f}) | "
                  f"{b['generation_tokens_per_second']:.0f} ({s['before_generation_ratio']:.2f}) -> "
                  f"{o['generation_tokens_per_second']:.0f} ({s['generation_ratio']:.2f}) |")


if __name__ == "__main__":
    main()
