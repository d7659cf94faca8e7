#!/usr/bin/env python3
"""The PyTorch peer of the Kokoro stage benchmark.

usage: kokoro_torch_peer.py FOLDER MANIFEST THREADS RECORD

Rebuilds the seven stages from the bundles' weight files and the manifest (tests/support/kokoro_program.py),
reads the stage inputs the runtime was given and the outputs it gave (RECORD/stages.json, float32
files beside it: per stage its inputs and outputs by name, type and shape), and runs each stage at
THREADS threads (torch.set_num_threads) once to warm up and then timed, from the same inputs (those
the stage takes as fp16 rounded to fp16). Prints one JSON line:
    {"threads":N,"load_s":z,"peak_rss_mb":m,"stages_ms":{stage: ms},"diffs":{stage: d},"medians":{stage: m}}
d the largest difference of the stage's outputs from the runtime's over their largest magnitude, m the
median of those differences (the worst output's).

PyTorch is a peer for benchmarks only; the product never links it.
"""
import json
import math
import os
import sys
import time

import numpy as np
import torch

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "tests", "support"))
import kokoro_program  # noqa: E402

MAX_THREADS = 1024
MAX_ELEMENTS = 1 << 28
TIMED_RUNS = 2


def peak_rss_mb():
    with open("/proc/self/status", encoding="ascii") as status:
        for line in status:
            if line.startswith("VmHWM:"):
                return float(line.split()[1]) / 1024.0
    return 0.0


def read_array(folder, entry):
    """One recorded array, checked against its record before it sizes anything."""
    name, dtype, shape, file = entry.get("name"), entry.get("dtype"), entry.get("shape"), entry.get("file")
    if not isinstance(name, str) or dtype not in ("fp16", "fp32", "int32") or not isinstance(file, str) or (
            os.path.basename(file) != file or file in ("", ".", "..")):
        raise ValueError(f"a recorded array {entry!r}")
    if not isinstance(shape, list) or not 1 <= len(shape) <= 5 or not all(
            isinstance(n, int) and not isinstance(n, bool) and 0 <= n <= MAX_ELEMENTS for n in shape):
        raise ValueError(f"{name}: the shape {shape!r}")
    count = math.prod(shape)
    if count > MAX_ELEMENTS:
        raise ValueError(f"{name}: {count} elements")
    values = np.fromfile(os.path.join(folder, file), dtype="<f4")
    if values.size != count:
        raise ValueError(f"{name}: {values.size} values for {shape}")
    if not np.isfinite(values).all():
        raise ValueError(f"{name}: values that are not finite")
    tensor = torch.from_numpy(values.reshape(shape).astype(np.float32))
    return name, kokoro_program.half(tensor) if dtype == "fp16" else tensor


def main(argv):
    if len(argv) != 4:
        print(__doc__.split("\n\n")[1], file=sys.stderr)
        return 2
    folder, manifest, record = argv[0], argv[1], argv[3]
    try:
        threads = int(argv[2])
    except ValueError:
        print("THREADS is a whole number", file=sys.stderr)
        return 2
    if not 1 <= threads <= MAX_THREADS:
        print(f"THREADS takes 1 to {MAX_THREADS}", file=sys.stderr)
        return 2
    torch.set_num_threads(threads)

    start = time.perf_counter()
    program = kokoro_program.KokoroProgram(folder, manifest)
    load_s = time.perf_counter() - start
    with open(os.path.join(record, "stages.json"), encoding="utf-8") as file:
        stages = json.load(file)
    if not isinstance(stages, dict):
        raise ValueError("no stages in the record")
    times, diffs, medians = {}, {}, {}
    with torch.inference_mode():
        for stage in kokoro_program.STAGES:
            entry = stages.get(stage)
            if not isinstance(entry, dict) or not isinstance(entry.get("inputs"), list) or not isinstance(
                    entry.get("outputs"), list):
                raise ValueError(f"no record of {stage}")
            inputs = dict(read_array(record, e) for e in entry["inputs"])
            expected = dict(read_array(record, e) for e in entry["outputs"])
            got = program.run(stage, inputs)
            timed = 0.0
            for _ in range(TIMED_RUNS):
                began = time.perf_counter()
                got = program.run(stage, inputs)
                timed += time.perf_counter() - began
            times[stage] = round(1000.0 * timed / TIMED_RUNS, 3)
            worst = median = 0.0
            for name, want in expected.items():
                if name not in got or got[name].numel() != want.numel():
                    raise ValueError(f"{stage}: {name} of {tuple(got[name].shape) if name in got else None}, "
                                     f"the runtime's {tuple(want.shape)}")
                have = got[name].reshape(-1)
                scale = max(float(want.abs().max()), 1e-6)
                difference = (have - want.reshape(-1)).abs() / scale
                worst = max(worst, float(difference.max()))
                median = max(median, float(difference.median()))
            diffs[stage] = worst
            medians[stage] = median
    print(json.dumps({"threads": threads, "load_s": round(load_s, 3), "peak_rss_mb": round(peak_rss_mb(), 1),
                      "stages_ms": times, "diffs": diffs,
                      "medians": medians}, separators=(",", ":")))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
