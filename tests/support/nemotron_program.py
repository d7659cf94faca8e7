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
import math
import os
import sys

import numpy as np
import torch
import torch.nn.functional as F

# The weight file's record of a blob: sentinel, type code, size, data offset (64 bytes before its data).
SENTINEL = 0xDEADBEEF
TYPE_CODES = {"fp16": 1, "fp32": 2, "int8": 4}
NUMPY_TYPES = {"fp16": np.float16, "fp32": np.float32, "int8": np.int8}
# Far above the published size (its largest weight holds 4 M elements, its largest figure 4096).
MAX_WEIGHT_ELEMENTS = 1 << 28
MAX_FIGURE = 1 << 16


class ManifestError(ValueError):
    """The folder or its manifest is not what the writer makes."""


def half_constant(value):
    """A constant the program declares fp16: the double rounded once to fp16, as its parser does."""
    return float(np.float16(value))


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


def _figure(figures, key, low=1):
    value = figures.get(key)
    if not isinstance(value, int) or isinstance(value, bool) or not low <= value <= MAX_FIGURE:
        raise ManifestError(f"the figure {key!r} is {value!r}")
    return value


def _number(figures, key):
    value = figures.get(key)
    if not isinstance(value, (int, float)) or isinstance(value, bool) or not math.isfinite(value):
        raise ManifestError(f"the figure {key!r} is {value!r}")
    return float(value)


class WeightFile:
    """One bundle's weight file, its blobs read by the manifest's offsets after checking each one's record."""

    def __init__(self, folder, bundle):
        relative = bundle.get("weight_file")
        if not isinstance(relative, str) or relative.startswith("/") or ".." in relative.split("/"):
            raise ManifestError(f"the weight file {relative!r} is not a path inside the folder")
        self.path = os.path.join(folder, relative)
        self.data = np.memmap(self.path, dtype=np.uint8, mode="r")

    def _word(self, at, count):
        return int.from_bytes(self.data[at:at + count].tobytes(), "little")

    def blob(self, role, entry):
        dtype, shape, offset = entry.get("dtype"), entry.get("shape"), entry.get("offset")
        if dtype not in NUMPY_TYPES:
            raise ManifestError(f"{role}: the type {dtype!r}")
        if not isinstance(shape, list) or not 1 <= len(shape) <= 4 or not all(
                isinstance(n, int) and not isinstance(n, bool) and 1 <= n <= MAX_WEIGHT_ELEMENTS for n in shape):
            raise ManifestError(f"{role}: the shape {shape!r}")
        count = math.prod(shape)
        if count > MAX_WEIGHT_ELEMENTS:
            raise ManifestError(f"{role}: {count} elements")
        size = count * np.dtype(NUMPY_TYPES[dtype]).itemsize
        if not isinstance(offset, int) or isinstance(offset, bool) or offset < 128 or offset % 64:
            raise ManifestError(f"{role}: the offset {offset!r}")
        if offset + size > len(self.data):
            raise ManifestError(f"{role}: {size} bytes at {offset} pass the end of {self.path}")
        record = offset - 64
        if (self._word(record, 4) != SENTINEL or self._word(record + 4, 4) != TYPE_CODES[dtype]
                or self._word(record + 8, 8) != size or self._word(record + 16, 8) != offset):
            raise ManifestError(f"{role}: no {dtype} record of {size} bytes before offset {offset}")
        return np.frombuffer(self.data, dtype=NUMPY_TYPES[dtype], count=count, offset=offset).reshape(shape)


def _dequantised(role, data, scale):
    """scale[b] * data, b the element's block, rounded once to fp16 (the product is exact in fp32)."""
    if scale.ndim != data.ndim:
        raise ManifestError(f"{role}: scales of rank {scale.ndim} for data of rank {data.ndim}")
    expanded = scale.astype(np.float32)
    for axis, (n, blocks) in enumerate(zip(data.shape, scale.shape)):
        if n % blocks:
            raise ManifestError(f"{role}: {blocks} blocks along an axis of {n}")
        expanded = np.repeat(expanded, n // blocks, axis=axis)
    return (data.astype(np.float32) * expanded).astype(np.float16)


class NemotronProgram:
    """The encoder, prediction network and joint of a written folder, computed in `dtype`."""

    def __init__(self, folder, manifest_path, dtype=torch.float64):
        with open(manifest_path, encoding="utf-8") as file:
            manifest = json.load(file)
        if not isinstance(manifest, dict) or not isinstance(manifest.get("figures"), dict):
            raise ManifestError("no figures in the manifest")
        f = manifest["figures"]
        self.dtype = dtype
        self.figures = f
        self.mels = _figure(f, "mel_bins")
        self.total = _figure(f, "total_mel_frames")
        self.chunk = _figure(f, "chunk_mel_frames")
        self.pre = _figure(f, "pre_encode_cache", low=0)
        self.stride = _figure(f, "subsampling")
        self.kernel = _figure(f, "subsampling_kernel")
        self.frames = _figure(f, "encoder_frames")
        self.width = _figure(f, "width")
        self.layers = _figure(f, "layers")
        self.heads = _figure(f, "heads")
        self.inner = _figure(f, "feed_forward")
        self.past = _figure(f, "attention_cache")
        self.conv = _figure(f, "convolution_kernel")
        self.classes = _figure(f, "blank_idx", low=0) + 1
        self.hidden = _figure(f, "decoder_hidden")
        self.decoder_layers = _figure(f, "decoder_layers")
        self.joint_width = _figure(f, "joint_width")
        start = self.pre - (self.kernel - self.stride)
        if (self.total != self.chunk + self.pre or start < 0 or self.width % self.heads or self.conv < 2
                or (self.total - start - self.kernel) // self.stride + 1 != self.frames):
            raise ManifestError("the figures do not describe one network")
        self.start = start
        self.layer_norm_epsilon = half_constant(_number(f, "layer_norm_epsilon"))
        self.feed_forward_scale = half_constant(_number(f, "feed_forward_scale"))
        self.masked_score = half_constant(_number(f, "masked_score"))
        self.attention_scale = half_constant(1.0 / math.sqrt(self.width // self.heads))

        bundles = manifest.get("bundles")
        if not isinstance(bundles, dict):
            raise ManifestError("no bundles in the manifest")
        self.weights = {}
        for key in ("encoder", "decoder", "joint"):
            bundle = bundles.get(key)
            if not isinstance(bundle, dict) or not isinstance(bundle.get("weights"), dict):
                raise ManifestError(f"no {key} bundle in the manifest")
            file = WeightFile(folder, bundle)
            for role, entry in bundle["weights"].items():
                if not isinstance(entry, dict):
                    raise ManifestError(f"{role}: no description")
                values = file.blob(role, entry)
                if entry["dtype"] == "int8":
                    scale = file.blob(role + " scale", entry.get("scale") or {})
                    values = _dequantised(role, values, scale)
                self.weights[role] = torch.from_numpy(values.astype(np.float32)).to(dtype)
        self._check_shapes()

    def _expected_shapes(self):
        d, h, j = self.width, self.hidden, self.joint_width
        shapes = {"encoder.subsampling.weight": (d, self.mels, self.kernel), "encoder.subsampling.bias": (d,)}

        def linear(role, out, inn):
            shapes[role + ".weight"] = (out, inn)
            shapes[role + ".bias"] = (out,)

        def norm(role):
            shapes[role + ".weight"] = (d,)
            shapes[role + ".bias"] = (d,)

        for l in range(self.layers):
            r = f"encoder.layers.{l}"
            for ff in ("ff1", "ff2"):
                norm(f"{r}.{ff}.norm")
                linear(f"{r}.{ff}.linear1", self.inner, d)
                linear(f"{r}.{ff}.linear2", d, self.inner)
            norm(f"{r}.attention.norm")
            for part in ("query", "key", "value", "output"):
                linear(f"{r}.attention.{part}", d, d)
            norm(f"{r}.conv.norm")
            linear(f"{r}.conv.pointwise1", 2 * d, d)
            shapes[f"{r}.conv.depthwise.weight"] = (d, 1, self.conv)
            shapes[f"{r}.conv.depthwise.bias"] = (d,)
            linear(f"{r}.conv.pointwise2", d, d)
            norm(f"{r}.norm")
        shapes["decoder.embedding.weight"] = (self.classes, h)
        for l in range(self.decoder_layers):
            shapes[f"decoder.lstm.{l}.weight_ih"] = (4 * h, h)
            shapes[f"decoder.lstm.{l}.weight_hh"] = (4 * h, h)
            shapes[f"decoder.lstm.{l}.bias"] = (4 * h,)
        linear("joint.encoder", j, d)
        linear("joint.decoder", j, h)
        linear("joint.output", self.classes, j)
        return shapes

    def _check_shapes(self):
        expected = self._expected_shapes()
        if set(expected) != set(self.weights):
            missing = sorted(set(expected) - set(self.weights))
            extra = sorted(set(self.weights) - set(expected))
            raise ManifestError(f"weights missing {missing[:3]}, unexpected {extra[:3]}")
        for role, shape in expected.items():
            if tuple(self.weights[role].shape) != shape:
                raise ManifestError(f"{role} is {tuple(self.weights[role].shape)}, not {shape}")

    # ---- the program's rounding points and building blocks ----

    def half(self, x):
        """A cast to fp16 of an fp32 value (the runtime's intermediates are fp32), held at the dtype."""
        return x.to(torch.float32).to(torch.float16).to(self.dtype)

    def _tensor(self, x):
        """An input as the runtime holds it: fp32 values (numbers or tensors of any dtype)."""
        if torch.is_tensor(x):
            return x.detach().to(torch.float32).to(self.dtype)
        return torch.as_tensor(np.asarray(x, dtype=np.float32)).to(self.dtype)

    def _linear(self, x, role):
        return F.linear(x, self.weights[role + ".weight"], self.weights[role + ".bias"])

    def _norm(self, x, role):
        return F.layer_norm(x, (x.shape[-1],), self.weights[role + ".weight"], self.weights[role + ".bias"],
                            self.layer_norm_epsilon)

    def _feed_forward(self, x, role):
        n = self._norm(x, role + ".norm")
        inner = F.silu(self._linear(n, role + ".linear1"))
        return x + self._linear(inner, role + ".linear2") * self.feed_forward_scale

    def _split_heads(self, x):
        n = x.shape[1]
        return x.reshape(1, n, self.heads, self.width // self.heads).transpose(1, 2)

    def _layer(self, l, h, channel, time, mask):
        """One conformer layer over h [1, T, D] with its caches [1, C, D] and [1, D, K - 1]."""
        r = f"encoder.layers.{l}"
        t = h.shape[1]
        h = self._feed_forward(h, r + ".ff1")

        n = self._norm(h, r + ".attention.norm")
        context = torch.cat([channel, n], dim=1)
        kept = context[:, t:, :]
        q = self._split_heads(self._linear(n, r + ".attention.query"))
        k = self._split_heads(self._linear(context, r + ".attention.key"))
        v = self._split_heads(self._linear(context, r + ".attention.value"))
        scores = torch.matmul(q, k.transpose(-1, -2)) * self.attention_scale + mask
        mixed = torch.matmul(torch.softmax(scores, dim=-1), v)
        merged = mixed.transpose(1, 2).reshape(1, t, self.width)
        h = h + self._linear(merged, r + ".attention.output")

        n = self._norm(h, r + ".conv.norm")
        wide = self._linear(n, r + ".conv.pointwise1")
        gated = wide[..., :self.width] * torch.sigmoid(wide[..., self.width:])
        span = torch.cat([time, gated.transpose(1, 2)], dim=2)
        kept_time = span[:, :, t:]
        convolved = F.conv1d(span, self.weights[r + ".conv.depthwise.weight"],
                             self.weights[r + ".conv.depthwise.bias"], groups=self.width)
        h = h + self._linear(F.silu(convolved).transpose(1, 2), r + ".conv.pointwise2")

        h = self._feed_forward(h, r + ".ff2")
        return self._norm(h, r + ".norm"), kept, kept_time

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
        x = F.conv1d(mel[:, :, self.start:], self.weights["encoder.subsampling.weight"],
                     self.weights["encoder.subsampling.bias"], stride=self.stride)
        h = x.transpose(1, 2)
        t, c = h.shape[1], self.past
        length = min(max(int(cache_len), 0), c)
        valid = torch.arange(c + t) >= c - length
        mask = torch.where(valid, torch.tensor(0.0, dtype=self.dtype),
                           torch.tensor(self.masked_score, dtype=self.dtype))
        kept_channels, kept_times = [], []
        for l in range(self.layers):
            h, kept, kept_time = self._layer(l, h, channels[:, l], times[:, l], mask)
            kept_channels.append(kept)
            kept_times.append(kept_time)
        return (h.transpose(1, 2), torch.stack(kept_channels, dim=1), torch.stack(kept_times, dim=1),
                min(length + t, c))

    def _prediction(self, token, h_in, c_in):
        hidden = self.hidden
        if not 0 <= int(token) < self.classes:
            raise ValueError(f"the token {token}")
        x = self.weights["decoder.embedding.weight"][int(token)].reshape(1, hidden)
        h16 = self.half(self._tensor(h_in)).reshape(self.decoder_layers, 1, hidden)
        c16 = self.half(self._tensor(c_in)).reshape(self.decoder_layers, 1, hidden)
        hs, cs = [], []
        for l in range(self.decoder_layers):
            r = f"decoder.lstm.{l}"
            gates = (F.linear(x, self.weights[r + ".weight_ih"], self.weights[r + ".bias"]) +
                     F.linear(h16[l], self.weights[r + ".weight_hh"]))
            i, f, o, z = gates.split(hidden, dim=-1)  # the program's gate order: input, forget, output, cell
            cell = torch.sigmoid(f) * c16[l] + torch.sigmoid(i) * torch.tanh(z)
            x = torch.sigmoid(o) * torch.tanh(cell)
            hs.append(x)
            cs.append(cell)
        return x.reshape(1, hidden, 1), torch.stack(hs), torch.stack(cs)

    def decoder_step(self, token, h_in, c_in):
        """The prediction network from `token` and its state [L, 1, H]: decoder_out [1, H, 1], h_out, c_out."""
        return self._prediction(token, h_in, c_in)

    def _joint(self, encoder16, decoder16):
        e = self._linear(encoder16.reshape(1, self.width), "joint.encoder")
        d = self._linear(decoder16.reshape(1, self.hidden), "joint.decoder")
        return self._linear(torch.relu(e + d), "joint.output").reshape(1, 1, 1, self.classes)

    def joint(self, encoder_frame, decoder_out):
        """The joint bundle: logits [1, 1, 1, V + 1] of an encoder frame [1, D, 1] and decoder_out [1, H, 1]."""
        return self._joint(self.half(self._tensor(encoder_frame)), self.half(self._tensor(decoder_out)))

    def decoder_joint(self, token, h_in, c_in, encoder_frame):
        """The fused bundle: the prediction network's output feeds the joint without a cast."""
        decoded, h_out, c_out = self._prediction(token, h_in, c_in)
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
