#!/usr/bin/env python3
"""The PyTorch peer of the Kokoro stage benchmark.

usage: kokoro_torch_peer.py FOLDER MANIFEST THREADS RECORD

Rebuilds the seven stages from the bundles' weight files and the manifest (tools/programkit/python/kokoro_program.py),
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

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "Shared"))
import torch_peer  # noqa: E402
import kokoro_program  # noqa: E402

MAX_ELEMENTS = 1 << 28
TIMED_RUNS = 2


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
    values = torch_peer.read_floats(os.path.join(folder, file), lambda n: n == count, f"float32 {shape}")
    tensor = torch.from_numpy(values.reshape(shape).astype(np.float32))
    return name, kokoro_program.half(tensor) if dtype == "fp16" else tensor


def main(argv):
    if len(argv) != 4:
        return None
    folder, manifest, record = argv[0], argv[1], argv[3]
    threads = torch_peer.use_threads(argv[2])
    program, load_s = torch_peer.loaded(lambda: kokoro_program.KokoroProgram(folder, manifest))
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
            last = [None]  # the latest run's outputs only, as a run holds them

            def run(_):
                began = time.perf_counter()
                last[0] = program.run(stage, inputs)
                return (time.perf_counter() - began,)

            timed, = torch_peer.timed_calls(TIMED_RUNS + 1, run)
            got = last[0]
            times[stage] = torch_peer.ms_per(timed, TIMED_RUNS)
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
    torch_peer.print_line({"threads": threads, **torch_peer.load_and_peak(load_s), "stages_ms": times, "diffs": diffs,
                           "medians": medians})
    return 0


if __name__ == "__main__":
    sys.exit(torch_peer.run(main, __doc__))
