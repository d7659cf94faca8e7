#!/usr/bin/env python3
"""The Pocket state model, as pocket_state_program_writer writes it, in PyTorch.

From a language folder and the weights manifest the writer puts beside it (--manifest), this module
rebuilds the state model's two functions ("prefill" and "generate": the flow language model's layers
over float16 key and value caches, the output norm, the end-of-speech logit and the flow head) from
the bundle's own weight file, and computes them in float32. It follows the program op for op,
including where it rounds to fp16: the float inputs are cast to fp16 (rounded here), constants and
weights declared fp16 take their fp16 values (an int8 weight its scale times its codes), keys and
values are rounded as the caches store them, and everything between is computed in float32.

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
from conformer_program import (ManifestError, WeightFile, _dequantised, _figure, _number, half,  # noqa: E402
                               half_constant, read_manifest)


class PocketStateProgram:
    """The state model of a written language folder, with its caches."""

    def __init__(self, language_root, manifest_path):
        manifest = read_manifest(manifest_path)
        f = manifest["figures"]
        self.layers = _figure(f, "layers")
        self.width = _figure(f, "width")
        self.heads = _figure(f, "heads")
        self.head_dim = _figure(f, "head_dim")
        self.capacity = _figure(f, "capacity")
        self.window = _figure(f, "window")
        self.latent = _figure(f, "latent")
        self.inner = _figure(f, "feed_forward")
        self.flow_width = _figure(f, "flow_width")
        self.flow_blocks = _figure(f, "flow_blocks", low=0)
        if self.width != self.heads * self.head_dim or self.head_dim % 2:
            raise ManifestError("the figures do not describe one network")
        self.epsilon = half_constant(_number(f, "layer_norm_epsilon"))
        self.masked_score = half_constant(_number(f, "masked_score"))
        self.attention_scale = half_constant(1.0 / math.sqrt(self.head_dim))

        entry = manifest.get("state")
        if not isinstance(entry, dict) or not isinstance(entry.get("weights"), dict):
            raise ManifestError("no state bundle in the manifest")
        file = WeightFile(language_root, entry)
        self.w = {}
        for role, description in entry["weights"].items():
            if not isinstance(description, dict):
                raise ManifestError(f"{role}: no description")
            values = file.blob(role, description)
            if description["dtype"] == "int8":
                values = _dequantised(role, values, file.blob(role + " scale", description.get("scale") or {}))
            self.w[role] = torch.from_numpy(values.astype(np.float32))
        self._check_shapes()
        self.reset()

    def _check_shapes(self):
        d, fw, z = self.width, self.flow_width, self.latent
        expected = {"rope.cos": [self.capacity + self.window, self.head_dim // 2],
                    "rope.sin": [self.capacity + self.window, self.head_dim // 2],
                    "input_linear.weight": [d, z], "out_eos.weight": [1, d], "flow.output.weight": [z, fw],
                    "flow.condition.weight": [fw, d], "flow.input.weight": [fw, z]}
        for l in range(self.layers):
            role = f"layers.{l}"
            for kind in ("query", "key", "value", "output"):
                expected[f"{role}.attention.{kind}.weight"] = [d, d]
            expected[f"{role}.feed_forward.linear1.weight"] = [self.inner, d]
            expected[f"{role}.feed_forward.linear2.weight"] = [d, self.inner]
        for b in range(self.flow_blocks):
            expected[f"flow.blocks.{b}.modulation.weight"] = [3 * fw, fw]
            expected[f"flow.blocks.{b}.linear1.weight"] = [fw, fw]
            expected[f"flow.blocks.{b}.linear2.weight"] = [fw, fw]
        for role, shape in expected.items():
            if role not in self.w or list(self.w[role].shape) != shape:
                raise ManifestError(f"{role}: not a weight of shape {shape}")

    def reset(self):
        """Empty caches, as a fresh state holds."""
        shape = (self.capacity, self.heads, self.head_dim)
        self.k = [torch.zeros(shape, dtype=torch.float16) for _ in range(self.layers)]
        self.v = [torch.zeros(shape, dtype=torch.float16) for _ in range(self.layers)]

    def _linear(self, x, role):
        return F.linear(x, self.w[role + ".weight"], self.w[role + ".bias"])

    def _norm(self, x, role):
        return F.layer_norm(x, (x.shape[-1],), self.w[role + ".weight"], self.w[role + ".bias"], self.epsilon)

    def _rotate(self, x, cos, sin):
        half = self.head_dim // 2
        a, b = x[..., :half], x[..., half:]
        return torch.cat([a * cos - b * sin, a * sin + b * cos], dim=-1)

    def _layer(self, l, x, at, keep, cos, sin, full):
        """x [R, D] at positions at …; the keys and values of the first `keep` rows written."""
        rows = x.shape[0]
        split = (rows, self.heads, self.head_dim)
        role = f"layers.{l}"
        n = self._norm(x, role + ".norm1")
        k = self._rotate(self._linear(n, role + ".attention.key").reshape(split), cos, sin)
        v = self._linear(n, role + ".attention.value").reshape(split)
        self.k[l][at:at + keep] = k[:keep].to(torch.float16)
        self.v[l][at:at + keep] = v[:keep].to(torch.float16)
        if not full:
            return x
        q = self._rotate(self._linear(n, role + ".attention.query").reshape(split), cos, sin)
        keys = self.k[l].to(torch.float32).transpose(0, 1)  # [H, C, dh]
        values = self.v[l].to(torch.float32).transpose(0, 1)
        # A prefill's rows past the valid ones see the cache as written (never their own rows):
        # they feed nothing that is kept.
        scores = torch.matmul(q.transpose(0, 1), keys.transpose(1, 2)) * self.attention_scale
        own = torch.arange(rows).unsqueeze(1) + at
        visible = torch.arange(self.capacity).unsqueeze(0) <= own
        scores = scores + torch.where(visible, 0.0, self.masked_score)
        mixed = torch.matmul(torch.softmax(scores, dim=-1), values).transpose(0, 1).reshape(rows, self.width)
        y = x + self._linear(mixed, role + ".attention.output")
        up = F.silu(self._linear(self._norm(y, role + ".norm2"), role + ".feed_forward.linear1"))
        return y + self._linear(up, role + ".feed_forward.linear2")

    def _angles(self, at, rows):
        where = torch.arange(rows) + at
        return self.w["rope.cos"][where].unsqueeze(1), self.w["rope.sin"][where].unsqueeze(1)

    @torch.no_grad()
    def prefill(self, conditioning, valid, position):
        """conditioning [window, width] float32 (rows past `valid` ignored) → the new position."""
        n = max(0, min(int(valid), self.window))
        at = max(0, min(int(position), self.capacity - 1))
        # The cache padded by a window: the written rows never pass its end.
        keep = max(0, min(n, self.capacity - at))
        cos, sin = self._angles(at, self.window)
        x = half(conditioning)
        for l in range(self.layers):
            x = self._layer(l, x, at, keep, cos, sin, l + 1 < self.layers)
        return at + n

    @torch.no_grad()
    def generate(self, sequence, noise, position):
        """sequence, noise [latent] float32 → (latent_final [latent], is_eos)."""
        at = max(0, min(int(position), self.capacity - 1))
        cos, sin = self._angles(at, 1)
        x = self._linear(half(sequence).unsqueeze(0), "input_linear")
        for l in range(self.layers):
            x = self._layer(l, x, at, 1, cos, sin, True)
        out = self._norm(x, "out_norm")
        eos = self._linear(out, "out_eos")[0, 0]
        z = half(noise).unsqueeze(0)
        condition = F.silu(self._linear(out, "flow.condition"))
        h = self._linear(z, "flow.input")
        fw = self.flow_width
        for b in range(self.flow_blocks):
            role = f"flow.blocks.{b}"
            m = self._linear(condition, role + ".modulation")
            shift, scale, gate = m[:, :fw], m[:, fw:2 * fw], m[:, 2 * fw:]
            lifted = self._norm(h, role + ".norm") * (scale + 1.0) + shift
            h = h + gate * self._linear(F.silu(self._linear(lifted, role + ".linear1")), role + ".linear2")
        velocity = self._linear(self._norm(h, "flow.out_norm"), "flow.output")
        return (z + velocity)[0], float(eos)
