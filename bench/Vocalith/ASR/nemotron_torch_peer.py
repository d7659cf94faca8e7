#!/usr/bin/env python3
"""The PyTorch peer of the Nemotron program benchmark: the recogniser's networks in float32.

    nemotron_torch_peer.py FOLDER MANIFEST THREADS SECONDS [FEATURES.f32]

FOLDER and MANIFEST are what nemotron_program_writer wrote (FOLDER full --manifest MANIFEST); the
networks are rebuilt from the folder's own weight files by tools/programkit/python/nemotron_program.py, which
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
import os
import sys
import time

import numpy as np
import torch

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "Shared"))
import torch_peer  # noqa: E402
import nemotron_program  # noqa: E402

MAX_SECONDS = 3600.0


def read_features(path, mels):
    values = torch_peer.read_floats(path, lambda n: n > 0 and n % mels == 0, f"float32 [{mels}, T]")
    return values.reshape(mels, -1)


def chunk_features(stream, chunk, program):
    """The encoder's mel input [1, M, total] for chunk `chunk`: its pre-encode frames and its own."""
    first = chunk * program.chunk - program.pre
    frames = np.arange(first, first + program.total)
    out = stream[:, np.maximum(frames, 0) % stream.shape[1]]
    out[:, frames < 0] = 0.0
    return out[None, :, :]


def main(argv):
    if len(argv) not in (4, 5):
        return None
    folder, manifest = argv[0], argv[1]
    threads = torch_peer.use_threads(argv[2])
    seconds = torch_peer.number(argv[3], 0, MAX_SECONDS, "SECONDS")

    program, load_s = torch_peer.loaded(lambda: nemotron_program.NemotronProgram(folder, manifest, torch.float32))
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

    def chunk_step(chunk):
        nonlocal channel, time_cache, cache_len, h, c, token
        mel = chunk_features(stream, chunk, program)
        began = time.perf_counter()
        encoded, channel, time_cache, cache_len = program.encoder_step(mel, channel, time_cache, cache_len)
        encoded_at = time.perf_counter()
        for frame in range(encoded.shape[2]):
            logits, h, c = program.decoder_joint(token, h, c, encoded[:, :, frame:frame + 1])
            token = int(torch.argmax(logits))
        return encoded_at - began, time.perf_counter() - encoded_at

    encoder_s, step_s = torch_peer.timed_calls(chunks + 1, chunk_step, parts=2)
    torch_peer.print_line({"threads": threads, "chunks": chunks,
                           "encoder_ms_per_chunk": torch_peer.ms_per(encoder_s, chunks),
                           "step_ms_per_chunk": torch_peer.ms_per(step_s, chunks), **torch_peer.load_and_peak(load_s)})
    return 0


if __name__ == "__main__":
    sys.exit(torch_peer.run(main, __doc__))
