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
import math
import os
import sys

import numpy as np
import torch
import torch.nn.functional as F

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from conformer_program import (ConformerProgram, ManifestError, Shapes, _figure, bundle_weights,  # noqa: E402
                               check_shapes, half_constant)


class SortformerProgram(ConformerProgram):
    """The model of a written bundle, computed in `dtype`."""

    def __init__(self, bundle, manifest_path, dtype=torch.float64):
        super().__init__(manifest_path, dtype)
        f = self.figures
        self.mel_frames = _figure(f, "chunk_mel_frames")
        self.chunk_frames = _figure(f, "chunk_frames")
        self.cache = _figure(f, "spkcache_len")
        self.fifo = _figure(f, "fifo_len", low=0)
        self.rows = _figure(f, "rows")
        self.speakers = _figure(f, "speakers")
        self.stride = _figure(f, "subsampling")
        self.channels = _figure(f, "subsampling_channels")
        self.t_width = _figure(f, "transformer_width")
        self.t_layers = _figure(f, "transformer_layers")
        self.t_heads = _figure(f, "transformer_heads")
        self.t_inner = _figure(f, "transformer_inner")
        if (self.stride != 8 or self.mel_frames % 8 or self.mels % 8 or self.chunk_frames != self.mel_frames // 8
                or self.rows != self.cache + self.fifo + self.chunk_frames or self.width % self.heads
                or self.t_width % self.t_heads or self.conv % 2 == 0):
            raise ManifestError("the figures do not describe one network")
        self.read_constants()
        self.xscale = half_constant(math.sqrt(self.width))
        bundle_weights(bundle, self.manifest.get("bundle"), "bundle", dtype, self.weights)
        check_shapes(self.weights, self._expected_shapes())

    def _expected_shapes(self):
        d, c, w = self.width, self.channels, self.t_width
        shapes = Shapes()

        def conv(role, out, inn, k):
            shapes[role + ".weight"] = (out, inn, k, k)
            shapes[role + ".bias"] = (out,)

        conv("pre_encoder.conv.0", c, 1, 3)
        for stage in (1, 2):
            conv(f"pre_encoder.conv.{stage}.depthwise", c, 1, 3)
            conv(f"pre_encoder.conv.{stage}.pointwise", c, c, 1)
        shapes.linear("pre_encoder.out", d, c * (self.mels // 8))
        for l in range(self.layers):
            shapes.conformer_layer(f"encoder.layers.{l}", d, self.inner, self.conv)
        shapes.linear("projection", w, d)
        for l in range(self.t_layers):
            r = f"transformer.layers.{l}"
            for part in ("query", "key", "value", "output"):
                shapes.linear(f"{r}.attention.{part}", w, w)
            shapes.norm(f"{r}.attention_norm", w)
            shapes.linear(f"{r}.linear1", self.t_inner, w)
            shapes.linear(f"{r}.linear2", w, self.t_inner)
            shapes.norm(f"{r}.feed_forward_norm", w)
        shapes.linear("head.hidden", w, w)
        shapes.linear("head.speakers", self.speakers, w)
        return shapes

    def parameter_count(self):
        return sum(w.numel() for w in self.weights.values())

    # ---- building blocks ----

    def half(self, x):
        """An fp32 input cast to fp16, held at the dtype."""
        return torch.as_tensor(np.asarray(x, dtype=np.float32)).to(torch.float16).to(self.dtype)

    def _conv2d(self, x, role, stride, groups=1):
        weight = self.weights[role + ".weight"]
        return F.conv2d(x, weight, self.weights[role + ".bias"], stride=stride, padding=weight.shape[-1] // 2,
                        groups=groups)

    def _conformer(self, l, h, mask, valid):
        r = f"encoder.layers.{l}"
        h = self._feed_forward(h, r + ".ff1")
        n = self._norm(h, r + ".attention.norm")
        h = h + self._attention(n, n, self.heads, mask, r + ".attention")
        gated = self._gated(h, r + ".conv") * valid
        h = self._depthwise(h, gated.transpose(1, 2), r + ".conv", padding=self.conv // 2)
        h = self._feed_forward(h, r + ".ff2")
        return self._norm(h, r + ".norm")

    def _transformer(self, l, h, mask):
        r = f"transformer.layers.{l}"
        h = self._norm(h + self._attention(h, h, self.t_heads, mask, r + ".attention"), r + ".attention_norm")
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
        mask = self._mask(inside)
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
