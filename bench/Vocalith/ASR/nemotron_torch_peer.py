#!/usr/bin/env python3
"""The PyTorch peer of the Nemotron program benchmark: the recogniser's networks in float32.

    nemotron_torch_peer.py FOLDER MANIFEST THREADS SECONDS [FEATURES.f32]

FOLDER and MANIFEST are what nemotron_program_writer wrote (FOLDER full --manifest MANIFEST); the
networks are rebuilt from the folder's own weight files by tests/support/nemotron_program.py, which
computes them as the programs do (int8 weights dequantised to their fp16 values, the programs' fp16
casts rounded), in float32. At THREADS threads (torch.set_num_threads) it runs SECONDS of 560 ms
chunks, each chunk the encoder step with its caches carried, then the decoder+joint step: the fused
prediction network and joint once per encoder frame of the chunk, fed the previous call's most likely
token and state (a greedy decoder's first call at each frame). One chunk runs first as a warm-up and
is not counted.

The features are FEATURES.f32, raw float32 [mel bins, T] row-major, if given (a chunk takes the
pre-encode frames before it and zeros before the stream; frames past T start again from the first),
else seeded normal values. Prints one JSON line:
    {"threads":N,"chunks":n,"encoder_ms_per_chunk":x,"step_ms_per_chunk":y,"load_s":z,"peak_rss_mb":m}
load_s is the time to read and dequantise the weights; peak_rss_mb the process's peak resident size
(VmHWM). Debian's python3-torch is seen by /usr/bin/python3.
"""
import json
import os
import sys
import time

import numpy as np
import torch

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "tests", "support"))
import nemotron_program  # noqa: E402

MAX_THREADS = 1024
MAX_SECONDS = 3600.0


def peak_rss_mb():
    with open("/proc/self/status", encoding="ascii") as status:
        for line in status:
            if line.startswith("VmHWM:"):
                return float(line.split()[1]) / 1024.0
    return 0.0


def read_features(path, mels):
    size = os.path.getsize(path)
    if size == 0 or size % (4 * mels):
        raise ValueError(f"{path} holds {size} bytes, not float32 [{mels}, T]")
    values = np.fromfile(path, dtype="<f4").reshape(mels, size // (4 * mels))
    if not np.isfinite(values).all():
        raise ValueError(f"{path} holds values that are not finite")
    return values


def chunk_features(stream, chunk, program):
    """The encoder's mel input [1, M, total] for chunk `chunk`: its pre-encode frames and its own."""
    first = chunk * program.chunk - program.pre
    frames = np.arange(first, first + program.total)
    out = stream[:, np.maximum(frames, 0) % stream.shape[1]]
    out[:, frames < 0] = 0.0
    return out[None, :, :]


def main(argv):
    if len(argv) not in (4, 5):
        print(__doc__.split("\n\n")[1], file=sys.stderr)
        return 2
    folder, manifest = argv[0], argv[1]
    try:
        threads, seconds = int(argv[2]), float(argv[3])
    except ValueError:
        print("THREADS is a whole number and SECONDS a number", file=sys.stderr)
        return 2
    if not 1 <= threads <= MAX_THREADS or not 0 < seconds <= MAX_SECONDS:
        print(f"THREADS takes 1 to {MAX_THREADS}, SECONDS more than 0 and up to {MAX_SECONDS:g}", file=sys.stderr)
        return 2
    torch.set_num_threads(threads)

    start = time.perf_counter()
    program = nemotron_program.NemotronProgram(folder, manifest, torch.float32)
    load_s = time.perf_counter() - start
    chunk_seconds = program.chunk * 0.01  # 10 ms mel frames
    chunks = max(1, round(seconds / chunk_seconds))
    if len(argv) == 5:
        stream = read_features(argv[4], program.mels)
    else:
        frames = (chunks + 1) * program.chunk
        stream = np.random.default_rng(118).standard_normal((program.mels, frames)).astype(np.float32)

    channel, time_cache, state = program.zero_state()
    cache_len = 1
    h = c = torch.from_numpy(state)
    token = program.classes - 1
    encoder_s = step_s = 0.0
    with torch.inference_mode():
        for chunk in range(chunks + 1):
            mel = chunk_features(stream, chunk, program)
            began = time.perf_counter()
            encoded, channel, time_cache, cache_len = program.encoder_step(mel, channel, time_cache, cache_len)
            encoded_at = time.perf_counter()
            for frame in range(encoded.shape[2]):
                logits, h, c = program.decoder_joint(token, h, c, encoded[:, :, frame:frame + 1])
                token = int(torch.argmax(logits))
            ended = time.perf_counter()
            if chunk > 0:  # the first chunk warms up
                encoder_s += encoded_at - began
                step_s += ended - encoded_at
    print(json.dumps({"threads": threads, "chunks": chunks,
                      "encoder_ms_per_chunk": round(1000.0 * encoder_s / chunks, 3),
                      "step_ms_per_chunk": round(1000.0 * step_s / chunks, 3),
                      "load_s": round(load_s, 3), "peak_rss_mb": round(peak_rss_mb(), 1)}, separators=(",", ":")))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
