#!/usr/bin/env python3
"""PyTorch peer of vocalith_pocket_program_bench: the Pocket state model of a written language
folder (tools/programkit/python/pocket_state_program.py, rebuilt from the folder's weight file and the
manifest), replaying the calls the benchmark's own side recorded: each prefill (its valid rows padded
to the window with zeros, as the engine pads them) and each step, from empty caches. The calls are
replayed once to warm up, then timed; the outputs are compared with those recorded.

Usage: pocket_torch_peer.py LANGUAGE_ROOT MANIFEST THREADS RECORD
Prints one JSON line: load_s, prefill_ms and step_ms (means), steps, max_rel_latent and max_rel_eos
(the largest difference from ours over the largest value, of the latent less its noise and of the
logit less its bias), peak_rss_mb.
"""
import os
import sys
import time

import numpy as np
import torch

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "Shared"))
import torch_peer  # noqa: E402
from pocket_state_program import PocketStateProgram  # noqa: E402

MAX_CALLS = 4096


class Record:
    """The recorded calls: per prefill its row count then the rows, then the steps."""

    def __init__(self, path, program):
        data = np.fromfile(path, dtype=np.float32)
        at = 0

        def take(n):
            nonlocal at
            if n < 0 or at + n > data.size:
                raise ValueError(f"{path}: truncated at {at}")
            values = data[at:at + n]
            at += n
            return values

        def count(limit):
            value = float(take(1)[0])
            if not value.is_integer() or not 0 <= value <= limit:
                raise ValueError(f"{path}: a count of {value}")
            return int(value)

        z, d = program.latent, program.width
        self.prefills = []
        for _ in range(2):
            rows = count(program.window)
            self.prefills.append((rows, take(rows * d).reshape(rows, d)))
        self.steps = []
        for _ in range(count(MAX_CALLS)):
            sequence, noise, latent, eos = take(z), take(z), take(z), take(1)
            self.steps.append((sequence, noise, latent, float(eos[0])))
        if at != data.size:
            raise ValueError(f"{path}: {data.size - at} values after the calls")


def replay(program, record):
    """The calls from empty caches: (seconds per prefill, seconds per step, latents, logits)."""
    program.reset()
    position = 0
    prefill_s = []
    for rows, values in record.prefills:
        padded = torch.zeros(program.window, program.width)
        padded[:rows] = torch.from_numpy(values)
        start = time.perf_counter()
        position = program.prefill(padded, rows, position)
        prefill_s.append(time.perf_counter() - start)
    step_s, latents, logits = [], [], []
    for sequence, noise, _, _ in record.steps:
        start = time.perf_counter()
        latent, eos = program.generate(torch.from_numpy(sequence), torch.from_numpy(noise), position)
        step_s.append(time.perf_counter() - start)
        position += 1
        latents.append(latent.numpy())
        logits.append(eos)
    return np.mean(prefill_s), np.mean(step_s), latents, logits


def relative(ours, theirs):
    ours, theirs = np.asarray(ours, dtype=np.float64), np.asarray(theirs, dtype=np.float64)
    return float(np.max(np.abs(ours - theirs)) / max(np.max(np.abs(ours)), 1e-30))


def main(argv):
    if len(argv) != 4:
        return None
    root, manifest, record_path = argv[0], argv[1], argv[3]
    torch_peer.use_threads(argv[2])
    program, load_s = torch_peer.loaded(lambda: PocketStateProgram(root, manifest))
    record = Record(record_path, program)
    bias = float(program.w["out_eos.bias"][0])
    last = [None]

    def call(_):
        last[0] = replay(program, record)
        return last[0][:2]

    prefill_s, step_s = torch_peer.timed_calls(2, call, parts=2)
    _, _, latents, logits = last[0]
    torch_peer.print_line({
        "prefill_ms": prefill_s * 1000,
        "step_ms": step_s * 1000,
        "steps": len(record.steps),
        # What the network adds: the latent less its noise, the logit less its bias (the noise and
        # the bias alone would hide a fault of the layers).
        "max_rel_latent": relative([s[2] - s[1] for s in record.steps],
                                   [latent - s[1] for latent, s in zip(latents, record.steps)]),
        "max_rel_eos": relative([s[3] - bias for s in record.steps], [eos - bias for eos in logits]),
        **torch_peer.load_and_peak(load_s),
    })
    return 0


if __name__ == "__main__":
    sys.exit(torch_peer.run(main, __doc__))
