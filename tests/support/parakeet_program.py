#!/usr/bin/env python3
"""The Parakeet TDT v3 networks, as parakeet_network_writer writes them, in PyTorch.

From a model folder and the weights manifest the writer puts beside it (--manifest), this module
rebuilds the encoder (8x subsampling and offline conformer layers), the prediction network and the
joint's decision from the bundles' own weight files, and computes them in a dtype of the caller's
choice: float64 for reference outputs, float32 for timing. It follows the programs op for op where
they round to fp16, as nemotron_program.py does (whose weight-file reader it shares): every cast to
fp16 is rounded here, constants declared fp16 take their fp16 values, an int8 weight is its fp16
scale times its data rounded once to fp16, and everything between is computed at the dtype's
precision.

PyTorch is a peer for tests and benchmarks only; the product never links it. Debian's python3-torch
is seen by /usr/bin/python3.
"""
import json
import math
import os
import sys

import numpy as np
import torch
import torch.nn.functional as F

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from nemotron_program import (ManifestError, WeightFile, _dequantised, _figure, _number,  # noqa: E402
                              half_constant)


class ParakeetProgram:
    """The encoder, prediction network and joint of a written folder, computed in `dtype`."""

    def __init__(self, folder, manifest_path, dtype=torch.float64, bundles=("encoder", "decoder", "joint")):
        with open(manifest_path, encoding="utf-8") as file:
            manifest = json.load(file)
        if not isinstance(manifest, dict) or not isinstance(manifest.get("figures"), dict):
            raise ManifestError("no figures in the manifest")
        f = manifest["figures"]
        self.dtype = dtype
        self.figures = f
        self.mels = _figure(f, "mel_bins")
        self.mel_frames = _figure(f, "mel_frames")
        self.stride = _figure(f, "subsampling")
        self.kernel = _figure(f, "subsampling_kernel")
        self.frames = _figure(f, "encoder_frames")
        self.width = _figure(f, "width")
        self.layers = _figure(f, "layers")
        self.heads = _figure(f, "heads")
        self.inner = _figure(f, "feed_forward")
        self.conv = _figure(f, "convolution_kernel")
        self.classes = _figure(f, "blank_idx", low=0) + 1
        self.durations = _figure(f, "durations")
        self.hidden = _figure(f, "decoder_hidden")
        self.decoder_layers = _figure(f, "decoder_layers")
        self.joint_width = _figure(f, "joint_width")
        pad = f.get("subsampling_pad")
        if (not isinstance(pad, list) or len(pad) != 2
                or not all(isinstance(n, int) and not isinstance(n, bool) and 0 <= n <= self.kernel for n in pad)):
            raise ManifestError(f"the subsampling padding {pad!r}")
        self.pad = tuple(pad)
        if (self.width % self.heads
                or (self.mel_frames + sum(self.pad) - self.kernel) // self.stride + 1 != self.frames):
            raise ManifestError("the figures do not describe one network")
        self.layer_norm_epsilon = half_constant(_number(f, "layer_norm_epsilon"))
        self.feed_forward_scale = half_constant(_number(f, "feed_forward_scale"))
        self.masked_score = half_constant(_number(f, "masked_score"))
        self.attention_scale = half_constant(1.0 / math.sqrt(self.width // self.heads))

        described = manifest.get("bundles")
        if not isinstance(described, dict):
            raise ManifestError("no bundles in the manifest")
        self.weights = {}
        for key in bundles:
            bundle = described.get(key)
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
        self._check_shapes(bundles)

    def _expected_shapes(self, bundles):
        d, h, j = self.width, self.hidden, self.joint_width
        shapes = {}

        def linear(role, out, inn):
            shapes[role + ".weight"] = (out, inn)
            shapes[role + ".bias"] = (out,)

        def norm(role):
            shapes[role + ".weight"] = (d,)
            shapes[role + ".bias"] = (d,)

        if "encoder" in bundles:
            shapes["encoder.subsampling.weight"] = (d, self.mels, self.kernel)
            shapes["encoder.subsampling.bias"] = (d,)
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
        if "decoder" in bundles:
            shapes["decoder.embedding.weight"] = (self.classes, h)
            for l in range(self.decoder_layers):
                shapes[f"decoder.lstm.{l}.weight_ih"] = (4 * h, h)
                shapes[f"decoder.lstm.{l}.weight_hh"] = (4 * h, h)
                shapes[f"decoder.lstm.{l}.bias"] = (4 * h,)
        if "joint" in bundles:
            linear("joint.encoder", j, d)
            linear("joint.decoder", j, h)
            linear("joint.output", self.classes + self.durations, j)
        return shapes

    def _check_shapes(self, bundles):
        expected = self._expected_shapes(bundles)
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

    def _layer(self, l, h, mask):
        """One offline conformer layer over h [1, T, D]."""
        r = f"encoder.layers.{l}"
        t = h.shape[1]
        h = self._feed_forward(h, r + ".ff1")

        n = self._norm(h, r + ".attention.norm")
        q = self._split_heads(self._linear(n, r + ".attention.query"))
        k = self._split_heads(self._linear(n, r + ".attention.key"))
        v = self._split_heads(self._linear(n, r + ".attention.value"))
        scores = torch.matmul(q, k.transpose(-1, -2)) * self.attention_scale + mask
        mixed = torch.matmul(torch.softmax(scores, dim=-1), v)
        h = h + self._linear(mixed.transpose(1, 2).reshape(1, t, self.width), r + ".attention.output")

        n = self._norm(h, r + ".conv.norm")
        wide = self._linear(n, r + ".conv.pointwise1")
        gated = wide[..., :self.width] * torch.sigmoid(wide[..., self.width:])
        before = (self.conv - 1) // 2
        span = F.pad(gated.transpose(1, 2), (before, self.conv - 1 - before))
        convolved = F.conv1d(span, self.weights[r + ".conv.depthwise.weight"],
                             self.weights[r + ".conv.depthwise.bias"], groups=self.width)
        h = h + self._linear(F.silu(convolved).transpose(1, 2), r + ".conv.pointwise2")

        h = self._feed_forward(h, r + ".ff2")
        return self._norm(h, r + ".norm")

    # ---- the bundles ----

    def encoder(self, mel, mel_length):
        """mel [1, M, F] (fp32 values) and its valid frames: encoder [1, D, T] and encoder_length."""
        mel = self.half(self._tensor(mel))
        if tuple(mel.shape) != (1, self.mels, self.mel_frames):
            raise ValueError(f"a mel of shape {tuple(mel.shape)}")
        x = F.conv1d(F.pad(mel, self.pad), self.weights["encoder.subsampling.weight"],
                     self.weights["encoder.subsampling.bias"], stride=self.stride)
        h = x.transpose(1, 2)
        length = (min(max(int(mel_length), 0), self.mel_frames) + self.stride - 1) // self.stride
        mask = torch.where(torch.arange(h.shape[1]) < length, torch.tensor(0.0, dtype=self.dtype),
                           torch.tensor(self.masked_score, dtype=self.dtype))
        for l in range(self.layers):
            h = self._layer(l, h, mask)
        return h.transpose(1, 2), length

    def decoder(self, token, h_in, c_in):
        """The prediction network from `token` and its state [L, 1, H]: decoder [1, H, 1], h_out, c_out."""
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

    def joint(self, encoder_step, decoder_step):
        """The joint's decision on [1, D, 1] and [1, H, 1]: (token id, its probability, duration class)."""
        e = self._linear(self.half(self._tensor(encoder_step)).reshape(1, self.width), "joint.encoder")
        d = self._linear(self.half(self._tensor(decoder_step)).reshape(1, self.hidden), "joint.decoder")
        logits = self._linear(torch.relu(e + d), "joint.output")[0]
        tokens, durations = logits[:self.classes], logits[self.classes:]
        token = int(torch.argmax(tokens))
        return token, float(torch.softmax(tokens, dim=0)[token]), int(torch.argmax(durations))


def read_features(path, mels, frames):
    """Raw float32 [mels, frames] row-major, as the benchmark writes one window's mel."""
    size = os.path.getsize(path)
    if size != 4 * mels * frames:
        raise ValueError(f"{path} holds {size} bytes, not float32 [{mels}, {frames}]")
    values = np.fromfile(path, dtype="<f4").reshape(mels, frames)
    if not np.isfinite(values).all():
        raise ValueError(f"{path} holds values that are not finite")
    return values[None, :, :]
