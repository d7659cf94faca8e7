#!/usr/bin/env python3
"""The streaming Nemotron recogniser's networks, as nemotron_program_writer writes them, in PyTorch.

From a model folder and the weights manifest the writer puts beside it (--manifest), this module
rebuilds the encoder step (with its attention and convolution caches), the prediction-network step
and the joint network from the bundles' own weight files, and computes them in a dtype of the
caller's choice: float64 for reference outputs, float32 for timing. It follows the programs op for
op, including where they round to fp16: every cast to fp16 (the inputs, the carried caches, the
joint's inputs) is rounded here, constants declared fp16 take their fp16 values, an int8 weight is
its fp16 scale times its data rounded once to fp16, and everything between those points is computed
at the dtype's precision (the runtime computes fp16 programs in fp32 between its rounding points).

As a program:
    nemotron_program.py FOLDER MANIFEST [--dtype float64|float32] [--chunks N] [--output FILE]
runs N chunks (3 by default) of the formula features (formula_features below) through the encoder,
carrying its caches from chunk to chunk (a cache length of 1 at the start, as the engine resets it),
the prediction network once from the blank, and the joint on each chunk's first encoder frame; it
prints one JSON line of figures and, with --output, writes the outputs (reference_bytes below).

PyTorch is a peer for tests and benchmarks only; the product never links it. Debian's python3-torch
is seen by /usr/bin/python3.
"""
import argparse
import json
import os
import sys

import numpy as np
import torch

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from conformer_program import ManifestError, TransducerProgram, _figure, check_shapes  # noqa: E402


def formula_features(chunk, figures):
    """The encoder's mel input [1, M, total] for chunk `chunk` (0, 1, ...) of a deterministic stream:
    global frame g = chunk * chunk_frames - pre_encode_cache + i holds
    ((m * 37 + g * 101 + m * g * 7) mod 61 - 30) / 16 for g >= 0 and 0 before the stream, multiples of
    1/16 within +-1.875, exact in fp16 (the C++ test computes the same)."""
    mels, total = figures["mel_bins"], figures["total_mel_frames"]
    first = chunk * figures["chunk_mel_frames"] - figures["pre_encode_cache"]
    g = np.arange(first, first + total, dtype=np.int64)[None, :]
    m = np.arange(mels, dtype=np.int64)[:, None]
    level = (m * 37 + g * 101 + m * g * 7) % 61 - 30
    values = np.where(g >= 0, level / 16.0, 0.0)
    return values.astype(np.float32)[None, :, :]


class NemotronProgram(TransducerProgram):
    """The encoder, prediction network and joint of a written folder, computed in `dtype`."""

    def __init__(self, folder, manifest_path, dtype=torch.float64):
        super().__init__(manifest_path, dtype)
        f = self.figures
        self.total = _figure(f, "total_mel_frames")
        self.chunk = _figure(f, "chunk_mel_frames")
        self.pre = _figure(f, "pre_encode_cache", low=0)
        self.past = _figure(f, "attention_cache")
        start = self.pre - (self.kernel - self.stride)
        if (self.total != self.chunk + self.pre or start < 0 or self.width % self.heads or self.conv < 2
                or (self.total - start - self.kernel) // self.stride + 1 != self.frames):
            raise ManifestError("the figures do not describe one network")
        self.start = start
        self.read_constants()
        keys = ("encoder", "decoder", "joint")
        self.read_bundles(folder, keys)
        check_shapes(self.weights, self.transducer_shapes(keys, self.classes))

    # ---- the three steps ----

    def encoder_step(self, mel, cache_channel, cache_time, cache_len):
        """mel [1, M, total], caches [1, L, C, D] and [1, L, D, K - 1] (fp32 values), cache_len an int:
        encoded [1, D, T], the caches out and cache_len_out, as the encoder bundle answers them."""
        mel = self.half(self._tensor(mel))
        channels = self.half(self._tensor(cache_channel))
        times = self.half(self._tensor(cache_time))
        expected = ((1, self.mels, self.total), (1, self.layers, self.past, self.width),
                    (1, self.layers, self.width, self.conv - 1))
        if (tuple(mel.shape), tuple(channels.shape), tuple(times.shape)) != expected:
            raise ValueError(f"encoder inputs of shapes {mel.shape}, {channels.shape}, {times.shape}")
        h = self._subsampled(mel[:, :, self.start:])
        t, c = h.shape[1], self.past
        length = min(max(int(cache_len), 0), c)
        mask = self._mask(torch.arange(c + t) >= c - length)
        kept_channels, kept_times = [], []
        for l in range(self.layers):
            h, kept, kept_time = self._layer(l, h, mask, channels[:, l], times[:, l])
            kept_channels.append(kept)
            kept_times.append(kept_time)
        return (h.transpose(1, 2), torch.stack(kept_channels, dim=1), torch.stack(kept_times, dim=1),
                min(length + t, c))

    def decoder_step(self, token, h_in, c_in):
        """The prediction network from `token` and its state [L, 1, H]: decoder_out [1, H, 1], h_out, c_out."""
        return self.prediction(token, h_in, c_in)

    def _joint(self, encoder16, decoder16):
        return self._joint_logits(encoder16, decoder16).reshape(1, 1, 1, self.classes)

    def joint(self, encoder_frame, decoder_out):
        """The joint bundle: logits [1, 1, 1, V + 1] of an encoder frame [1, D, 1] and decoder_out [1, H, 1]."""
        return self._joint(self.half(self._tensor(encoder_frame)), self.half(self._tensor(decoder_out)))

    def decoder_joint(self, token, h_in, c_in, encoder_frame):
        """The fused bundle: the prediction network's output feeds the joint without a cast."""
        decoded, h_out, c_out = self.prediction(token, h_in, c_in)
        return self._joint(self.half(self._tensor(encoder_frame)), decoded), h_out, c_out

    def zero_state(self):
        return (np.zeros((1, self.layers, self.past, self.width), np.float32),
                np.zeros((1, self.layers, self.width, self.conv - 1), np.float32),
                np.zeros((self.decoder_layers, 1, self.hidden), np.float32))


def reference_outputs(program, chunks):
    """The prediction network's output from the blank and zero state, and per chunk of the formula
    features the encoder's outputs (encoded [1, D, T], the caches out, cache_len_out) and the logits of
    its first frame with that output; the caches carried from chunk to chunk from the engine's reset
    (zeros, a cache length of 1)."""
    channel, time, state = program.zero_state()
    cache_len = 1
    chunks_out = []
    with torch.no_grad():
        decoded, _, _ = program.decoder_step(program.classes - 1, state, state)
        for chunk in range(chunks):
            encoded, channel, time, cache_len = program.encoder_step(formula_features(chunk, program.figures),
                                                                     channel, time, cache_len)
            logits = program.joint(encoded[:, :, :1], decoded)
            chunks_out.append({"encoded": encoded, "cache_channel_out": channel, "cache_time_out": time,
                               "cache_len_out": cache_len, "logits": logits})
    return decoded, chunks_out


# The order of the outputs in a reference file: the decoder's output, then per chunk these.
CHUNK_OUTPUTS = ("encoded", "cache_channel_out", "cache_time_out", "logits")


def reference_bytes(decoded, chunks_out):
    """decoder_out, then per chunk encoded, cache_channel_out, cache_time_out and logits, row-major,
    float64 little-endian."""
    parts = [decoded] + [o[key] for o in chunks_out for key in CHUNK_OUTPUTS]
    return b"".join(part.to(torch.float64).numpy().astype("<f8").tobytes() for part in parts)


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("folder")
    parser.add_argument("manifest")
    parser.add_argument("--dtype", choices=("float64", "float32"), default="float64")
    parser.add_argument("--chunks", type=int, default=3)
    parser.add_argument("--output")
    args = parser.parse_args(argv)
    if not 1 <= args.chunks <= 1000:
        parser.error("--chunks takes 1 to 1000")
    torch.set_num_threads(1)
    program = NemotronProgram(args.folder, args.manifest, getattr(torch, args.dtype))
    decoded, outputs = reference_outputs(program, args.chunks)
    if args.output:
        with open(args.output, "wb") as file:
            file.write(reference_bytes(decoded, outputs))
    print(json.dumps({"chunks": args.chunks, "cache_len_out": [o["cache_len_out"] for o in outputs],
                      "max_abs_encoded": max(float(o["encoded"].abs().max()) for o in outputs),
                      "max_abs_logits": max(float(o["logits"].abs().max()) for o in outputs)}))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
