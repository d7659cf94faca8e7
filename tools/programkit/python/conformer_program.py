#!/usr/bin/env python3
"""What the PyTorch rebuilds of the conformer program writers share: reading the weights manifest a
writer puts beside its folder and the bundles' weight files it names, the conformer layer's pieces
(feed-forward half, multi-head attention, gated convolution module), the 8x subsampling
convolution, and for the transducers the LSTM prediction network and the joint's hidden layer.

Each rebuild follows its programs op for op where they round to fp16: constants declared fp16 take
their fp16 values, an int8 weight is its fp16 scale times its data rounded once to fp16, and
everything between the rounding points is computed at the dtype the caller chose (the runtime
computes fp16 programs in fp32 between them).

PyTorch is a peer for tests and benchmarks only; the product never links it. Debian's python3-torch
is seen by /usr/bin/python3.
"""
import json
import math
import os

import numpy as np
import torch
import torch.nn.functional as F

# The weight file's record of a blob: sentinel, type code, size, data offset (64 bytes before its data).
SENTINEL = 0xDEADBEEF
TYPE_CODES = {"fp16": 1, "fp32": 2, "int8": 4}
NUMPY_TYPES = {"fp16": np.float16, "fp32": np.float32, "int8": np.int8}
# Far above the published sizes (the largest weight holds about 5 M elements, the largest figure is 8192).
MAX_WEIGHT_ELEMENTS = 1 << 28
MAX_FIGURE = 1 << 16


class ManifestError(ValueError):
    """The folder or its manifest is not what the writer makes."""


def half(x):
    """x rounded to fp16, kept in float32."""
    return x.to(torch.float16).to(torch.float32)


def half_constant(value):
    """A constant the program declares fp16: the double rounded once to fp16, as its parser does."""
    return float(np.float16(value))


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


def read_manifest(path):
    """The manifest as a dictionary with its figures."""
    with open(path, encoding="utf-8") as file:
        manifest = json.load(file)
    if not isinstance(manifest, dict) or not isinstance(manifest.get("figures"), dict):
        raise ManifestError("no figures in the manifest")
    return manifest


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


def bundle_weights(folder, bundle, name, dtype, weights):
    """Adds the weights of one bundle's manifest entry (`name` says which in errors) to `weights`, by
    role, at `dtype`: an int8 weight dequantised by the fp16 scale beside it."""
    if not isinstance(bundle, dict) or not isinstance(bundle.get("weights"), dict):
        raise ManifestError(f"no {name} in the manifest")
    file = WeightFile(folder, bundle)
    for role, entry in bundle["weights"].items():
        if not isinstance(entry, dict):
            raise ManifestError(f"{role}: no description")
        values = file.blob(role, entry)
        if entry["dtype"] == "int8":
            scale = file.blob(role + " scale", entry.get("scale") or {})
            values = _dequantised(role, values, scale)
        weights[role] = torch.from_numpy(values.astype(np.float32)).to(dtype)


def check_shapes(weights, expected):
    """The weights are the expected roles, each of its expected shape."""
    if set(expected) != set(weights):
        missing = sorted(set(expected) - set(weights))
        extra = sorted(set(weights) - set(expected))
        raise ManifestError(f"weights missing {missing[:3]}, unexpected {extra[:3]}")
    for role, shape in expected.items():
        if tuple(weights[role].shape) != shape:
            raise ManifestError(f"{role} is {tuple(weights[role].shape)}, not {shape}")


class Shapes(dict):
    """The expected shape of each weight by role, as a writer lays them out."""

    def linear(self, role, out, inn):
        self[role + ".weight"] = (out, inn)
        self[role + ".bias"] = (out,)

    def norm(self, role, n):
        self[role + ".weight"] = (n,)
        self[role + ".bias"] = (n,)

    def conformer_layer(self, role, d, inner, kernel):
        for ff in ("ff1", "ff2"):
            self.norm(f"{role}.{ff}.norm", d)
            self.linear(f"{role}.{ff}.linear1", inner, d)
            self.linear(f"{role}.{ff}.linear2", d, inner)
        self.norm(f"{role}.attention.norm", d)
        for part in ("query", "key", "value", "output"):
            self.linear(f"{role}.attention.{part}", d, d)
        self.norm(f"{role}.conv.norm", d)
        self.linear(f"{role}.conv.pointwise1", 2 * d, d)
        self[f"{role}.conv.depthwise.weight"] = (d, 1, kernel)
        self[f"{role}.conv.depthwise.bias"] = (d,)
        self.linear(f"{role}.conv.pointwise2", d, d)
        self.norm(f"{role}.norm", d)


class ConformerProgram:
    """The figures and weights of a written network and the conformer's building blocks, in `dtype`.
    A rebuild reads its own figures, fills self.weights and checks them against its shapes."""

    def __init__(self, manifest_path, dtype):
        self.manifest = read_manifest(manifest_path)
        f = self.manifest["figures"]
        self.dtype = dtype
        self.figures = f
        self.mels = _figure(f, "mel_bins")
        self.width = _figure(f, "width")
        self.layers = _figure(f, "layers")
        self.heads = _figure(f, "heads")
        self.inner = _figure(f, "feed_forward")
        self.conv = _figure(f, "convolution_kernel")
        self.weights = {}

    def read_constants(self):
        """The constants the programs declare fp16; after the figures are checked."""
        f = self.figures
        self.layer_norm_epsilon = half_constant(_number(f, "layer_norm_epsilon"))
        self.feed_forward_scale = half_constant(_number(f, "feed_forward_scale"))
        self.masked_score = half_constant(_number(f, "masked_score"))

    # ---- building blocks ----

    def _linear(self, x, role):
        return F.linear(x, self.weights[role + ".weight"], self.weights[role + ".bias"])

    def _norm(self, x, role):
        return F.layer_norm(x, (x.shape[-1],), self.weights[role + ".weight"], self.weights[role + ".bias"],
                            self.layer_norm_epsilon)

    def _mask(self, valid):
        """The scores added for keys: 0 where `valid`, the masked score elsewhere."""
        return torch.where(valid, torch.tensor(0.0, dtype=self.dtype),
                           torch.tensor(self.masked_score, dtype=self.dtype))

    def _feed_forward(self, x, role):
        n = self._norm(x, role + ".norm")
        inner = F.silu(self._linear(n, role + ".linear1"))
        return x + self._linear(inner, role + ".linear2") * self.feed_forward_scale

    def _attention(self, x, context, heads, mask, role):
        """Multi-head attention of x [1, T, D] over the keys and values of `context` [1, S, D], the
        scores plus `mask`; through the output projection."""
        t, d = x.shape[1], x.shape[2]
        dh = d // heads

        def split(v):
            return v.reshape(1, v.shape[1], heads, dh).transpose(1, 2)

        q = split(self._linear(x, role + ".query"))
        k = split(self._linear(context, role + ".key"))
        v = split(self._linear(context, role + ".value"))
        scores = torch.matmul(q, k.transpose(-1, -2)) * half_constant(1.0 / math.sqrt(dh)) + mask
        mixed = torch.matmul(torch.softmax(scores, dim=-1), v)
        return self._linear(mixed.transpose(1, 2).reshape(1, t, d), role + ".output")

    def _gated(self, h, role):
        """The convolution module's gated pointwise half over the layer-normed h [1, T, D]."""
        wide = self._linear(self._norm(h, role + ".norm"), role + ".pointwise1")
        return wide[..., :self.width] * torch.sigmoid(wide[..., self.width:])

    def _depthwise(self, h, span, role, padding=0):
        """h plus the convolution module's rest over `span` [1, D, frames]: depthwise, SiLU, pointwise."""
        convolved = F.conv1d(span, self.weights[role + ".depthwise.weight"], self.weights[role + ".depthwise.bias"],
                             padding=padding, groups=self.width)
        return h + self._linear(F.silu(convolved).transpose(1, 2), role + ".pointwise2")


class TransducerProgram(ConformerProgram):
    """A recogniser's encoder (8x subsampling by one strided convolution, conformer layers), LSTM
    prediction network and joint."""

    def __init__(self, manifest_path, dtype):
        super().__init__(manifest_path, dtype)
        f = self.figures
        self.stride = _figure(f, "subsampling")
        self.kernel = _figure(f, "subsampling_kernel")
        self.frames = _figure(f, "encoder_frames")
        self.classes = _figure(f, "blank_idx", low=0) + 1
        self.hidden = _figure(f, "decoder_hidden")
        self.decoder_layers = _figure(f, "decoder_layers")
        self.joint_width = _figure(f, "joint_width")

    def read_bundles(self, folder, keys):
        bundles = self.manifest.get("bundles")
        if not isinstance(bundles, dict):
            raise ManifestError("no bundles in the manifest")
        for key in keys:
            bundle_weights(folder, bundles.get(key), f"{key} bundle", self.dtype, self.weights)

    def transducer_shapes(self, keys, joint_outputs):
        """The shapes of the bundles in `keys` (encoder, decoder, joint), the joint's output of
        `joint_outputs`."""
        d, h = self.width, self.hidden
        shapes = Shapes()
        if "encoder" in keys:
            shapes["encoder.subsampling.weight"] = (d, self.mels, self.kernel)
            shapes["encoder.subsampling.bias"] = (d,)
            for l in range(self.layers):
                shapes.conformer_layer(f"encoder.layers.{l}", d, self.inner, self.conv)
        if "decoder" in keys:
            shapes["decoder.embedding.weight"] = (self.classes, h)
            for l in range(self.decoder_layers):
                shapes[f"decoder.lstm.{l}.weight_ih"] = (4 * h, h)
                shapes[f"decoder.lstm.{l}.weight_hh"] = (4 * h, h)
                shapes[f"decoder.lstm.{l}.bias"] = (4 * h,)
        if "joint" in keys:
            shapes.linear("joint.encoder", self.joint_width, d)
            shapes.linear("joint.decoder", self.joint_width, h)
            shapes.linear("joint.output", joint_outputs, self.joint_width)
        return shapes

    def half(self, x):
        """A cast to fp16 of an fp32 value (the runtime's intermediates are fp32), held at the dtype."""
        return x.to(torch.float32).to(torch.float16).to(self.dtype)

    def _tensor(self, x):
        """An input as the runtime holds it: fp32 values (numbers or tensors of any dtype)."""
        if torch.is_tensor(x):
            return x.detach().to(torch.float32).to(self.dtype)
        return torch.as_tensor(np.asarray(x, dtype=np.float32)).to(self.dtype)

    def _subsampled(self, mel):
        """The strided convolution over the mel frames it sees: h [1, T, D]."""
        x = F.conv1d(mel, self.weights["encoder.subsampling.weight"], self.weights["encoder.subsampling.bias"],
                     stride=self.stride)
        return x.transpose(1, 2)

    def _layer(self, l, h, mask, channel=None, time=None):
        """One conformer layer over h [1, T, D]. Streaming, with its caches [1, C, D] and
        [1, D, K - 1]: the keys are the carried frames and the new ones, the convolution runs over the
        carried frames, and the caches kept for the next call come back beside h. Offline, without:
        the keys are the T frames and the convolution pads (K - 1) / 2 zeros on each side."""
        r = f"encoder.layers.{l}"
        t = h.shape[1]
        h = self._feed_forward(h, r + ".ff1")

        n = self._norm(h, r + ".attention.norm")
        context = n if channel is None else torch.cat([channel, n], dim=1)
        h = h + self._attention(n, context, self.heads, mask, r + ".attention")

        gated = self._gated(h, r + ".conv").transpose(1, 2)
        if time is None:
            before = (self.conv - 1) // 2
            span = F.pad(gated, (before, self.conv - 1 - before))
        else:
            span = torch.cat([time, gated], dim=2)
        h = self._depthwise(h, span, r + ".conv")

        h = self._norm(self._feed_forward(h, r + ".ff2"), r + ".norm")
        if channel is None:
            return h
        return h, context[:, t:, :], span[:, :, t:]

    def prediction(self, token, h_in, c_in):
        """The prediction network from `token` and its state [L, 1, H]: its output [1, H, 1], h_out, c_out."""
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

    def _joint_logits(self, encoder16, decoder16):
        """The joint's outputs [1, outputs] of an encoder frame and a prediction, both already fp16."""
        e = self._linear(encoder16.reshape(1, self.width), "joint.encoder")
        d = self._linear(decoder16.reshape(1, self.hidden), "joint.decoder")
        return self._linear(torch.relu(e + d), "joint.output")
