#!/usr/bin/env python3
"""The PyTorch peer of the Parakeet program benchmark: the v3 encoder in float32, or checked in float64.

    parakeet_torch_peer.py FOLDER MANIFEST THREADS WINDOWS FEATURES.f32 MEL_LENGTH
    parakeet_torch_peer.py --compare FOLDER MANIFEST FEATURES.f32 MEL_LENGTH OURS.f32

FOLDER and MANIFEST are what parakeet_network_writer wrote (FOLDER SIZE --manifest MANIFEST); the
encoder is rebuilt from the folder's own weight file by tools/programkit/python/parakeet_program.py, which
computes it as the program does (int8 weights dequantised to their fp16 values, the program's fp16
casts rounded). FEATURES.f32 is one window's mel, raw float32 [mel bins, mel frames] row-major, of
MEL_LENGTH valid frames. Only the encoder is rebuilt: the prediction and joint networks are not timed.

The first form runs the encoder at THREADS threads (torch.set_num_threads) once to warm up, then
WINDOWS times on the features, and prints one JSON line:
    {"threads":N,"windows":n,"encoder_ms_per_window":x,"load_s":z,"peak_rss_mb":m}
load_s is the time to read and dequantise the weights; peak_rss_mb the process's peak resident size
(VmHWM). The second runs it once in float64 and compares it with OURS.f32 (float32 [width, frames]
row-major, the runtime's encoder output):
    {"encoder_length":t,"max_abs_difference":d,"max_abs_reference":r}
Debian's python3-torch is seen by /usr/bin/python3.
"""
import os
import sys
import time

import numpy as np
import torch

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "Shared"))
import torch_peer  # noqa: E402
import parakeet_program  # noqa: E402

MAX_WINDOWS = 1000


def read_features(path, program):
    """Raw float32 [mels, frames] row-major, as the benchmark writes one window's mel."""
    mels, frames = program.mels, program.mel_frames
    values = torch_peer.read_floats(path, lambda n: n == mels * frames, f"float32 [{mels}, {frames}]")
    return values.reshape(1, mels, frames)


def compare(folder, manifest, features, mel_length, ours_path):
    torch.set_num_threads(1)
    program = parakeet_program.ParakeetProgram(folder, manifest, torch.float64, bundles=("encoder",))
    mel = read_features(features, program)
    length = torch_peer.whole(mel_length, 0, program.mel_frames, "MEL_LENGTH")
    expected = program.width * program.frames
    if os.path.getsize(ours_path) != 4 * expected:
        raise SystemExit(f"{ours_path} does not hold float32 [{program.width}, {program.frames}]")
    ours = np.fromfile(ours_path, dtype="<f4").astype(np.float64).reshape(program.width, program.frames)
    with torch.inference_mode():
        encoded, encoder_length = program.encoder(mel, length)
    reference = encoded[0].numpy()
    difference = np.abs(reference - ours)
    torch_peer.print_line({"encoder_length": encoder_length,
                           "max_abs_difference": float(difference.max()) if np.isfinite(difference).all() else None,
                           "max_abs_reference": float(np.abs(reference).max())})
    return 0


def time_encoder(folder, manifest, threads_text, windows_text, features, mel_length):
    threads = torch_peer.use_threads(threads_text)
    windows = torch_peer.whole(windows_text, 1, MAX_WINDOWS, "WINDOWS")
    program, load_s = torch_peer.loaded(
        lambda: parakeet_program.ParakeetProgram(folder, manifest, torch.float32, bundles=("encoder",)))
    mel = read_features(features, program)
    length = torch_peer.whole(mel_length, 0, program.mel_frames, "MEL_LENGTH")

    def window(_):
        began = time.perf_counter()
        program.encoder(mel, length)
        return (time.perf_counter() - began,)

    encoder_s, = torch_peer.timed_calls(windows + 1, window)
    torch_peer.print_line({"threads": threads, "windows": windows,
                           "encoder_ms_per_window": torch_peer.ms_per(encoder_s, windows),
                           **torch_peer.load_and_peak(load_s)})
    return 0


def main(argv):
    if len(argv) == 6 and argv[0] == "--compare":
        return compare(*argv[1:])
    if len(argv) == 6 and not argv[0].startswith("--"):
        return time_encoder(*argv)
    return None


if __name__ == "__main__":
    sys.exit(torch_peer.run(main, __doc__))
