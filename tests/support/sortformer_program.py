#!/usr/bin/env python3
"""The streaming Sortformer model, as sortformer_program_writer writes it, in PyTorch.

From a bundle and the weights manifest the writer puts beside it (--manifest), this module rebuilds
the model's step (pre-encoder, packing of the valid speaker-cache, FIFO and chunk frames, conformer
encoder, projection, post-norm transformer, head) from the bundle's own weight file, and computes it
in a dtype of the caller's choice. It follows the program op for op, including where it rounds to
fp16: the three float inputs are cast to fp16 (rounded here), constants declared fp16 take their fp16
values, and everything between is computed at the dtype's precision (the runtime computes fp16
programs in fp32 between its rounding points).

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
from nemotron_program import ManifestError, WeightFile, _figure, _number, half_constant  # noqa: E402


class SortformerProgram:
    """The model of a written bundle, computed in `dtype`."""

    def __init__(self, bundle, manifest_path, dtype=torch.float64):
        with open(manifest_path, encoding="utf-8") as file:
            manifest = json.load(file)
        if not isinstance(manifest, dict) or not isinstance(manifest.get("figures"), dict):
            raise ManifestError("no figures in the manifest")
        f = manifest["figures"]
        self.dtype = dtype
        self.mel_frames = _figure(f, "chunk_mel_frames")
        self.mels = _figure(f, "mel_bins")
        self.chunk_frames = _figure(f, "chunk_frames")
        self.cache = _figure(f, "spkcache_len")
        self.fifo = _figure(f, "fifo_len", low=0)
        self.rows = _figure(f, "rows")
        self.speakers = _figure(f, "speakers")
        self.stride = _figure(f, "subsampling")
        self.channels = _figure(f, "subsampling_channels")
        self.width = _figure(f, "width")
        self.layers = _figure(f, "layers")
        self.heads = _figure(f, "heads")
        self.inner = _figure(f, "feed_forward")
        self.kernel = _figure(f, "convolution_kernel")
        self.t_width = _figure(f, "transformer_width")
        self.t_layers = _figure(f, "transformer_layers")
        self.t_heads = _figure(f, "transformer_heads")
        self.t_inner = _figure(f, "transformer_inner")
        if (self.stride != 8 or self.mel_frames % 8 or self.mels % 8 or self.chunk_frames != self.mel_frames // 8
                or self.rows != self.cache + self.fifo + self.chunk_frames or self.width % self.heads
                or self.t_width % self.t_heads or self.kernel % 2 == 0):
            raise ManifestError("the figures do not describe one network")
        self.epsilon = half_constant(_number(f, "layer_norm_epsilon"))
        self.ff_scale = half_constant(_number(f, "feed_forward_scale"))
        self.masked_score = half_constant(_number(f, "masked_score"))
        self.xscale = half_constant(math.sqrt(self.width))

        entry = manifest.get("bundle")
        if not isinstance(entry, dict) or not isinstance(entry.get("weights"), dict):
            raise ManifestError("no bundle in the manifest")
        file = WeightFile(bundle, entry)
        self.weights = {}
        for role, description in entry["weights"].items():
            if not isinstance(description, dict):
                raise ManifestError(f"{role}: no description")
            values = file.blob(role, description)
            self.weights[role] = torch.from_numpy(values.astype(np.float32)).to(dtype)
        self._check_shapes()

    def _expected_shapes(self):
        d, c, w = self.width, self.channels, self.t_width
        shapes = {}

        def linear(role, out, inn):
            shapes[role + ".weight"] = (out, inn)
            shapes[role + ".bias"] = (out,)

        def norm(role, n):
            shapes[role + ".weight"] = (n,)
            shapes[role + ".bias"] = (n,)

        def conv(role, out, inn, k):
            shapes[role + ".weight"] = (out, inn, k, k)
            shapes[role + ".bias"] = (out,)

        conv("pre_encoder.conv.0", c, 1, 3)
        for stage in (1, 2):
            conv(f"pre_encoder.conv.{stage}.depthwise", c, 1, 3)
            conv(f"pre_encoder.conv.{stage}.pointwise", c, c, 1)
        linear("pre_encoder.out", d, c * (self.mels // 8))
        for l in range(self.layers):
            r = f"encoder.layers.{l}"
            for ff in ("ff1", "ff2"):
                norm(f"{r}.{ff}.norm", d)
                linear(f"{r}.{ff}.linear1", self.inner, d)
                linear(f"{r}.{ff}.linear2", d, self.inner)
            norm(f"{r}.attention.norm", d)
            for part in ("query", "key", "value", "output"):
                linear(f"{r}.attention.{part}", d, d)
            norm(f"{r}.conv.norm", d)
            linear(f"{r}.conv.pointwise1", 2 * d, d)
            shapes[f"{r}.conv.depthwise.weight"] = (d, 1, self.kernel)
            shapes[f"{r}.conv.depthwise.bias"] = (d,)
            linear(f"{r}.conv.pointwise2", d, d)
            norm(f"{r}.norm", d)
        linear("projection", w, d)
        for l in range(self.t_layers):
            r = f"transformer.layers.{l}"
            for part in ("query", "key", "value", "output"):
                linear(f"{r}.attention.{part}", w, w)
            norm(f"{r}.attention_norm", w)
            linear(f"{r}.linear1", self.t_inner, w)
            linear(f"{r}.linear2", w, self.t_inner)
            norm(f"{r}.feed_forward_norm", w)
        linear("head.hidden", w, w)
        linear("head.speakers", self.speakers, w)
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

    def parameter_count(self):
        return sum(w.numel() for w in self.weights.values())

    # ---- building blocks ----

    def half(self, x):
        """An fp32 input cast to fp16, held at the dtype."""
        return torch.as_tensor(np.asarray(x, dtype=np.float32)).to(torch.float16).to(self.dtype)

    def _w(self, role):
        return self.weights[role]

    def _linear(self, x, role):
        return F.linear(x, self._w(role + ".weight"), self._w(role + ".bias"))

    def _norm(self, x, role):
        return F.layer_norm(x, (x.shape[-1],), self._w(role + ".weight"), self._w(role + ".bias"), self.epsilon)

    def _conv2d(self, x, role, stride, groups=1):
        weight = self._w(role + ".weight")
        return F.conv2d(x, weight, self._w(role + ".bias"), stride=stride, padding=weight.shape[-1] // 2,
                        groups=groups)

    def _attention(self, x, heads, mask, role):
        n, d = x.shape[1], x.shape[2]
        dh = d // heads

        def split(v):
            return v.reshape(1, n, heads, dh).transpose(1, 2)

        q = split(self._linear(x, role + ".query"))
        k = split(self._linear(x, role + ".key"))
        v = split(self._linear(x, role + ".value"))
        scores = torch.matmul(q, k.transpose(-1, -2)) * half_constant(1.0 / math.sqrt(dh)) + mask
        mixed = torch.matmul(torch.softmax(scores, dim=-1), v)
        return self._linear(mixed.transpose(1, 2).reshape(1, n, d), role + ".output")

    def _feed_forward(self, x, role):
        n = self._norm(x, role + ".norm")
        return x + self._linear(F.silu(self._linear(n, role + ".linear1")), role + ".linear2") * self.ff_scale

    def _conformer(self, l, h, mask, valid):
        r = f"encoder.layers.{l}"
        d = self.width
        h = self._feed_forward(h, r + ".ff1")
        h = h + self._attention(self._norm(h, r + ".attention.norm"), self.heads, mask, r + ".attention")
        wide = self._linear(self._norm(h, r + ".conv.norm"), r + ".conv.pointwise1")
        gated = wide[..., :d] * torch.sigmoid(wide[..., d:]) * valid
        convolved = F.conv1d(gated.transpose(1, 2), self._w(r + ".conv.depthwise.weight"),
                             self._w(r + ".conv.depthwise.bias"), padding=self.kernel // 2, groups=d)
        h = h + self._linear(F.silu(convolved).transpose(1, 2), r + ".conv.pointwise2")
        h = self._feed_forward(h, r + ".ff2")
        return self._norm(h, r + ".norm")

    def _transformer(self, l, h, mask):
        r = f"transformer.layers.{l}"
        h = self._norm(h + self._attention(h, self.t_heads, mask, r + ".attention"), r + ".attention_norm")
        inner = F.relu(self._linear(h, r + ".linear1"))
        return self._norm(h + self._linear(inner, r + ".linear2"), r + ".feed_forward_norm")

    # ---- the step ----

    def step(self, chunk, chunk_length, spkcache, spkcache_length, fifo, fifo_length):
        """chunk [1, mel frames, mels], spkcache [1, cache, D] and fifo [1, fifo, D] (fp32 values) with
        their valid lengths: (speaker_preds [1, rows, K], chunk_pre_encoder_lengths, chunk_pre_encoder_embs
        [1, chunk frames, D]), as the bundle answers them."""
        mel = self.half(chunk)
        cache, queue = self.half(spkcache), self.half(fifo)
        expected = ((1, self.mel_frames, self.mels), (1, self.cache, self.width), (1, self.fifo, self.width))
        if (tuple(mel.shape), tuple(cache.shape), tuple(queue.shape)) != expected:
            raise ValueError(f"inputs of shapes {mel.shape}, {cache.shape}, {queue.shape}")
        x = F.relu(self._conv2d(mel.reshape(1, 1, self.mel_frames, self.mels), "pre_encoder.conv.0", 2))
        for stage in (1, 2):
            role = f"pre_encoder.conv.{stage}"
            x = self._conv2d(x, role + ".depthwise", 2, groups=self.channels)
            x = F.relu(self._conv2d(x, role + ".pointwise", 1))
        t = x.shape[2]
        embeddings = self._linear(x.transpose(1, 2).reshape(1, t, -1), "pre_encoder.out")

        valid = (min(max(int(chunk_length), 0), self.mel_frames) + 7) // 8
        cached = min(max(int(spkcache_length), 0), self.cache)
        queued = min(max(int(fifo_length), 0), self.fifo)
        joined = torch.cat([cache, queue, embeddings], dim=1)[0]
        row = torch.arange(self.rows)
        source = torch.where(row < cached, row,
                             torch.where(row < cached + queued, row - cached + self.cache,
                                         row - cached - queued + self.cache + self.fifo))
        packed = joined[torch.clamp(source, max=self.rows - 1)][None]
        inside = row < cached + queued + valid
        mask = torch.where(inside, torch.tensor(0.0, dtype=self.dtype),
                           torch.tensor(self.masked_score, dtype=self.dtype))
        in_rows = inside.to(self.dtype).reshape(1, self.rows, 1)

        h = packed * self.xscale
        for l in range(self.layers):
            h = self._conformer(l, h, mask, in_rows)
        h = self._linear(h, "projection")
        for l in range(self.t_layers):
            h = self._transformer(l, h, mask)
        hidden = self._linear(F.relu(h), "head.hidden")
        preds = torch.sigmoid(self._linear(F.relu(hidden), "head.speakers"))
        return preds, valid, embeddings
