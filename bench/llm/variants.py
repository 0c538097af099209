#!/usr/bin/env python3
"""Re-quantises a GGUF chat model with llama.cpp's own quantiser (the llama-cpp-python
package), once per type, into files next to each other:

    variants.py SOURCE.gguf OUT_DIR [TYPE ...]      (default types: Q4_0 Q5_0 Q8_0 Q4_K_M Q5_K_M Q6_K)

OUT_DIR/NAME.TYPE.gguf is written through a temporary file and left alone when it exists.
Exits 0 with a message on stderr when llama_cpp cannot be imported."""
import os
import sys

TYPES = ["Q4_0", "Q5_0", "Q8_0", "Q4_K_M", "Q5_K_M", "Q6_K"]


def variant_path(source, out_dir, qtype):
    stem = os.path.basename(source)
    stem = stem[:-len(".gguf")] if stem.endswith(".gguf") else stem
    base = stem.rsplit(".", 1)[0] if "." in stem else stem  # drop the source's own type
    return os.path.join(out_dir, f"{base}.{qtype}.gguf")


def main():
    if len(sys.argv) < 3:
        print(__doc__, file=sys.stderr)
        return 2
    source, out_dir, types = sys.argv[1], sys.argv[2], sys.argv[3:] or TYPES
    try:
        import llama_cpp
    except ImportError as e:
        print(f"variants: llama_cpp is not installed ({e}); no variants made", file=sys.stderr)
        return 0
    os.makedirs(out_dir, exist_ok=True)
    failed = 0
    for qtype in types:
        dst = variant_path(source, out_dir, qtype)
        if os.path.exists(dst):
            continue
        ftype = getattr(llama_cpp, "LLAMA_FTYPE_MOSTLY_" + qtype, None)
        if ftype is None:
            print(f"variants: llama_cpp has no type {qtype}", file=sys.stderr)
            failed += 1
            continue
        params = llama_cpp.llama_model_quantize_default_params()
        params.ftype = ftype
        params.allow_requantize = True
        params.nthread = min(8, os.cpu_count() or 1)
        tmp = dst + ".tmp"
        rc = llama_cpp.llama_model_quantize(source.encode(), tmp.encode(), params)
        if rc != 0 or not os.path.exists(tmp):
            print(f"variants: quantising {source} to {qtype} failed ({rc})", file=sys.stderr)
            if os.path.exists(tmp):
                os.remove(tmp)
            failed += 1
            continue
        os.replace(tmp, dst)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
