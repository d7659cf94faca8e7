#!/usr/bin/env python3
"""The PyTorch peer of the Sortformer program benchmark: the streaming model in float32.

    sortformer_torch_peer.py BUNDLE MANIFEST THREADS CALLS.f32

BUNDLE and MANIFEST are what sortformer_program_writer wrote (BUNDLE full --manifest MANIFEST); the
network is rebuilt from the bundle's own weight file by tools/programkit/python/sortformer_program.py, which
computes it as the program does (the fp16 casts rounded), in float32. CALLS.f32 holds the model calls
the benchmark made through the runtime, each its inputs and outputs, float32 in this order: chunk
[mel frames x mels], its length, spkcache [cache rows x width], its length, fifo [fifo rows x width],
its length, the probabilities [rows x speakers], the embeddings' length, the embeddings [chunk frames
x width]. At THREADS threads (torch.set_num_threads) every call is made again from the same inputs
and timed; the first is a warm-up and is not counted. Prints one JSON line:
    {"threads":N,"calls":n,"ms_per_call":x,"load_s":z,"peak_rss_mb":m,"max_abs_preds":p,"max_abs_embs":e}
the last two the largest differences from the recorded outputs (every row and frame, padding included).
Debian's python3-torch is seen by /usr/bin/python3.
"""
import os
import sys
import time

import numpy as np
import torch

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "Shared"))
import torch_peer  # noqa: E402
import sortformer_program  # noqa: E402

MAX_CALLS = 100000


def read_calls(path, program):
    p = program
    sizes = [("chunk", p.mel_frames * p.mels), ("chunk_length", 1), ("spkcache", p.cache * p.width),
             ("spkcache_length", 1), ("fifo", p.fifo * p.width), ("fifo_length", 1),
             ("preds", p.rows * p.speakers), ("embs_length", 1), ("embs", p.chunk_frames * p.width)]
    record = sum(n for _, n in sizes)
    values = torch_peer.read_floats(path, lambda n: n > 0 and n % record == 0 and n // record <= MAX_CALLS,
                                    f"whole calls of {4 * record}").reshape(-1, record)
    calls = []
    for row in values:
        call, at = {}, 0
        for name, n in sizes:
            call[name] = row[at:at + n]
            at += n
        for name in ("chunk_length", "spkcache_length", "fifo_length", "embs_length"):
            call[name] = int(call[name][0])
        call["chunk"] = call["chunk"].reshape(1, p.mel_frames, p.mels)
        call["spkcache"] = call["spkcache"].reshape(1, p.cache, p.width)
        call["fifo"] = call["fifo"].reshape(1, p.fifo, p.width)
        calls.append(call)
    return calls


def main(argv):
    if len(argv) != 4:
        return None
    bundle, manifest, calls_path = argv[0], argv[1], argv[3]
    threads = torch_peer.use_threads(argv[2])
    program, load_s = torch_peer.loaded(lambda: sortformer_program.SortformerProgram(bundle, manifest, torch.float32))
    calls = read_calls(calls_path, program)
    max_preds = max_embs = 0.0

    def replay(index):
        nonlocal max_preds, max_embs
        call = calls[index]
        began = time.perf_counter()
        preds, length, embs = program.step(call["chunk"], call["chunk_length"], call["spkcache"],
                                           call["spkcache_length"], call["fifo"], call["fifo_length"])
        seconds = time.perf_counter() - began
        if length != call["embs_length"]:
            raise ValueError(f"call {index}: {length} embedding frames, the runtime's {call['embs_length']}")
        max_preds = max(max_preds, float(np.abs(preds.numpy().reshape(-1) - call["preds"]).max()))
        max_embs = max(max_embs, float(np.abs(embs.numpy().reshape(-1) - call["embs"]).max()))
        return (seconds,)

    timed, = torch_peer.timed_calls(len(calls), replay)
    counted = max(1, len(calls) - 1)
    torch_peer.print_line({"threads": threads, "calls": len(calls), "ms_per_call": torch_peer.ms_per(timed, counted),
                           **torch_peer.load_and_peak(load_s), "max_abs_preds": max_preds, "max_abs_embs": max_embs})
    return 0


if __name__ == "__main__":
    sys.exit(torch_peer.run(main, __doc__))
