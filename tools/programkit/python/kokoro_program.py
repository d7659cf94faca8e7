#!/usr/bin/env python3
"""The seven Kokoro stages, as kokoro_network_writer writes them, in PyTorch.

From the folder of the seven bundles and the weights manifest the writer puts beside it (--manifest),
this module rebuilds each stage (ALBERT; the duration encoder, duration head and text encoder; the
alignment; the pitch and energy predictor; the harmonic source with its noise branches; the decoder
and generator; the inverse short-time transform) from the bundles' own weight files, and computes it
in float32. It follows the programs op for op: inputs the stage takes as fp16 are rounded to fp16 by
the caller, scalar constants the programs hold in fp16 take their fp16 values here, the spectrum
the noise stage casts to fp16 is rounded, and everything between is computed in float32 (as the
runtime computes fp16 programs between its rounding points). LSTM gate rows are stored in the
order input, forget, output, cell with one bias per direction; they are reordered into PyTorch's.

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
from conformer_program import (ManifestError, WeightFile, _figure, _number, half, half_constant,  # noqa: E402
                               read_manifest)

STAGES = ("albert", "postAlbert", "alignment", "prosody", "noise", "vocoder", "tail")


class KokoroProgram:
    """The seven stages of a written folder."""

    def __init__(self, folder, manifest_path):
        manifest = read_manifest(manifest_path)
        if not isinstance(manifest.get("stages"), dict):
            raise ManifestError("no stages in the manifest")
        f = manifest["figures"]
        self.vocabulary = _figure(f, "vocabulary")
        self.a_width = _figure(f, "albert_width")
        self.a_heads = _figure(f, "albert_heads")
        self.a_layers = _figure(f, "albert_layers")
        self.hidden = _figure(f, "hidden")
        self.style = _figure(f, "style")
        self.text_layers = _figure(f, "text_layers")
        self.duration_layers = _figure(f, "duration_layers")
        self.bins = _figure(f, "duration_bins")
        self.decode_blocks = _figure(f, "decode_blocks")
        self.upsample_initial = _figure(f, "upsample_initial")
        self.fft = _figure(f, "fft")
        self.hop = _figure(f, "hop")
        self.harmonics = _figure(f, "harmonics")
        self.per_pitch = _figure(f, "samples_per_pitch")
        self.rate = _figure(f, "sample_rate")
        self.rates = f.get("upsample_rates")
        self.kernels = f.get("upsample_kernels")
        self.res_kernels = f.get("residual_kernels")
        self.dilations = f.get("dilations")
        for name, value in (("upsample_rates", self.rates), ("upsample_kernels", self.kernels),
                            ("residual_kernels", self.res_kernels), ("dilations", self.dilations)):
            if not isinstance(value, list) or not value or not all(
                    isinstance(v, int) and not isinstance(v, bool) and 1 <= v <= 64 for v in value):
                raise ManifestError(f"the figure {name}")
        if self.a_width % self.a_heads or self.hidden % 4 or self.upsample_initial % 4 or self.fft % 2:
            raise ManifestError("the figures do not describe one network")
        self.frames_per_token = _number(f, "frames_per_token")
        if not 0 < self.frames_per_token < self.bins:
            raise ManifestError("the duration head's aim lies outside its bins")
        self.epsilon = half_constant(_number(f, "epsilon"))
        self.masked = half_constant(_number(f, "masked_score"))
        self.sine_amplitude = _number(f, "sine_amplitude")
        self.voiced_threshold = _number(f, "voiced_threshold")
        self.voiced_noise = _number(f, "voiced_noise")
        self.overlap_sum = _number(f, "overlap_sum")
        self.weights = {}
        for stage in STAGES:
            entry = manifest["stages"].get(stage)
            if not isinstance(entry, dict) or not isinstance(entry.get("weights"), dict) or not isinstance(
                    entry.get("bundle"), str) or "/" in entry["bundle"] or entry["bundle"] in ("", ".", ".."):
                raise ManifestError(f"no stage {stage}")
            if not entry["weights"]:
                continue
            blobs = WeightFile(os.path.join(folder, entry["bundle"]), entry)
            for role, record in entry["weights"].items():
                self.weights[role] = torch.from_numpy(blobs.blob(role, record).astype(np.float32))
        self.lstms = {}
        self.analysis = self._basis(False)
        self.synthesis = self._basis(True)

    # ---- pieces -------------------------------------------------------------------------------

    def w(self, role):
        if role not in self.weights:
            raise ManifestError(f"no weight {role}")
        return self.weights[role]

    def _basis(self, inverse):
        n, bins = self.fft, self.fft // 2 + 1
        j = np.arange(n)
        window = 0.5 - 0.5 * np.cos(2 * np.pi * j / n)
        rows = []
        for part in range(2):
            for b in range(bins):
                weight = 1.0 if not inverse else (1.0 if b in (0, bins - 1) else 2.0) / n
                angle = 2 * np.pi * b * j / n
                rows.append(window * weight * (np.cos(angle) if part == 0 else -np.sin(angle)))
        return torch.from_numpy(np.array(rows, dtype=np.float32).reshape(2 * bins, 1, n))

    def linear(self, x, role):
        return F.linear(x, self.w(role + ".weight"), self.w(role + ".bias"))

    def conv(self, x, role, stride=1, dilation=1, pad=None, groups=1, bias=True):
        w = self.w(role + ".weight")
        k = w.shape[-1]
        if pad is None:
            pad = (dilation * (k - 1) // 2,) * 2
        x = F.pad(x, pad)
        return F.conv1d(x, w, self.w(role + ".bias") if bias else None, stride=stride, dilation=dilation,
                        groups=groups)

    def conv_transpose(self, x, role, stride, crop, crop_end, groups=1):
        y = F.conv_transpose1d(x, self.w(role + ".weight"), self.w(role + ".bias"), stride=stride, groups=groups)
        return y[..., crop:y.shape[-1] - crop_end]

    def affine(self, s, c, role):
        h = self.linear(s, role + ".fc")
        return h[:, :c] + 1.0, h[:, c:]

    def ada_in(self, x, s, role):
        c = x.shape[1]
        gain, shift = self.affine(s, c, role)
        n = F.instance_norm(x, eps=self.epsilon)
        return n * gain[:, :, None] + shift[:, :, None]

    def ada_layer_norm(self, x, s, role):
        c = x.shape[-1]
        gain, shift = self.affine(s, c, role)
        n = F.layer_norm(x, (c,), eps=self.epsilon)
        return n * gain[:, None, :] + shift[:, None, :]

    def snake(self, x, role):
        alpha = self.w(role).view(1, -1, 1)
        return x + torch.sin(alpha * x) ** 2 / alpha

    def lstm(self, x, role):
        """A bidirectional LSTM over x [1, L, in]: [1, L, 2h]."""
        if role not in self.lstms:
            wi, wh = self.w(role + ".weight_ih"), self.w(role + ".weight_hh")
            h = wh.shape[1]
            module = torch.nn.LSTM(wi.shape[1], h, batch_first=True, bidirectional=True)
            order = torch.cat([torch.arange(0, 2 * h), torch.arange(3 * h, 4 * h), torch.arange(2 * h, 3 * h)])
            with torch.no_grad():
                for suffix, back in (("", ""), ("_reverse", "_back")):
                    getattr(module, "weight_ih_l0" + suffix).copy_(self.w(role + ".weight_ih" + back)[order])
                    getattr(module, "weight_hh_l0" + suffix).copy_(self.w(role + ".weight_hh" + back)[order])
                    getattr(module, "bias_ih_l0" + suffix).copy_(self.w(role + ".bias" + back)[order])
                    getattr(module, "bias_hh_l0" + suffix).zero_()
            self.lstms[role] = module
        return self.lstms[role](x)[0]

    def with_style(self, x, s):
        return torch.cat([x, s[:, None, :].expand(1, x.shape[1], s.shape[1])], dim=2)

    def res_block(self, x, out, upsample, s, role):
        c = x.shape[1]
        r = F.leaky_relu(self.ada_in(x, s, role + ".norm1"), half_constant(0.2))
        if upsample:
            r = self.conv_transpose(r, role + ".pool", 2, 1, 0, groups=c)
        r = self.conv(r, role + ".conv1")
        r = F.leaky_relu(self.ada_in(r, s, role + ".norm2"), half_constant(0.2))
        r = self.conv(r, role + ".conv2")
        shortcut = x.repeat_interleave(2, dim=-1) if upsample else x
        if c != out:
            shortcut = self.conv(shortcut, role + ".conv1x1", pad=(0, 0), bias=False)
        return (r + shortcut) * half_constant(1 / math.sqrt(2))

    def snake_stack(self, x, s, role):
        for j, d in enumerate(self.dilations):
            t = self.snake(self.ada_in(x, s, f"{role}.adain1.{j}"), f"{role}.alpha1.{j}")
            t = self.conv(t, f"{role}.convs1.{j}", dilation=d)
            t = self.snake(self.ada_in(t, s, f"{role}.adain2.{j}"), f"{role}.alpha2.{j}")
            t = self.conv(t, f"{role}.convs2.{j}")
            x = t + x
        return x

    # ---- stages: dicts of float32 tensors in, dicts out ----------------------------------------

    def albert(self, i):
        ids = i["input_ids"].long()[0]
        n = ids.shape[0]
        x = self.w("albert.embeddings.word.weight")[ids] + self.w("albert.embeddings.position.weight")[:n]
        x = x + self.w("albert.embeddings.token_type")
        x = F.layer_norm(x, (x.shape[-1],), self.w("albert.embeddings.norm.weight"),
                         self.w("albert.embeddings.norm.bias"), self.epsilon)
        h = self.linear(x[None], "albert.mapping")
        mask = ((i["attention_mask"] - 1.0) * -self.masked).view(1, 1, 1, n)
        d, heads = self.a_width, self.a_heads
        dh = d // heads
        role = "albert.layer"

        def split(v):
            return v.view(1, n, heads, dh).transpose(1, 2)

        def norm(v, name):
            return F.layer_norm(v, (d,), self.w(f"{role}.{name}.weight"), self.w(f"{role}.{name}.bias"),
                                self.epsilon)

        for _ in range(self.a_layers):
            q, k, v = (split(self.linear(h, f"{role}.{name}")) for name in ("query", "key", "value"))
            scores = q @ k.transpose(-1, -2) * half_constant(1 / math.sqrt(dh)) + mask
            mixed = (torch.softmax(scores, dim=-1) @ v).transpose(1, 2).reshape(1, n, d)
            h = norm(h + self.linear(mixed, f"{role}.dense"), "attention_norm")
            up = F.gelu(self.linear(h, f"{role}.ffn"), approximate="tanh")
            h = norm(h + self.linear(up, f"{role}.ffn_output"), "output_norm")
        return {"bert_dur": h}

    def post_albert(self, i):
        s = i["style_s"]
        x = self.linear(i["bert_dur"], "post.bert_encoder")
        for layer in range(self.duration_layers):
            role = f"post.duration_encoder.{layer}"
            x = self.lstm(self.with_style(x, s), role + ".lstm")
            x = self.ada_layer_norm(x, s, role + ".norm")
        d = self.with_style(x, s)
        bins = self.linear(self.lstm(d, "post.duration_lstm"), "post.duration_proj")
        shift = half_constant(math.log(self.frames_per_token / (self.bins - self.frames_per_token)))
        duration = torch.sigmoid(bins + shift).sum(-1) / i["speed"]
        ids = i["input_ids"].long()[0]
        t = self.w("post.text_encoder.embedding.weight")[ids].T[None]
        for layer in range(self.text_layers):
            role = f"post.text_encoder.cnn.{layer}"
            t = self.conv(t, role + ".conv")
            rows = F.layer_norm(t.transpose(1, 2), (t.shape[1],), self.w(role + ".norm.weight"),
                                self.w(role + ".norm.bias"), self.epsilon)
            t = F.leaky_relu(rows.transpose(1, 2), half_constant(0.2))
        t_en = self.lstm(t.transpose(1, 2), "post.text_encoder.lstm").transpose(1, 2)
        return {"duration": duration, "d": d, "t_en": t_en}

    def alignment(self, i):
        durations = i["pred_dur"].long()[0]
        ends = torch.cumsum(durations, 0)
        starts = ends - durations
        f = torch.arange(int(ends[-1]))
        aligned = ((f[None, :] >= starts[:, None]) & (f[None, :] < ends[:, None])).float()
        return {"en": i["d"].transpose(1, 2) @ aligned, "asr": i["t_en"] @ aligned}

    def prosody(self, i):
        s = i["style_s"]
        shared = self.lstm(i["en"].transpose(1, 2), "prosody.shared").transpose(1, 2)
        out = {}
        for curve in ("F0", "N"):
            role = "prosody." + curve
            h = self.hidden
            x = self.res_block(shared, h, False, s, role + ".0")
            x = self.res_block(x, h // 2, True, s, role + ".1")
            x = self.res_block(x, h // 2, False, s, role + ".2")
            out[curve] = self.conv(x, role + ".proj", pad=(0, 0)).view(1, -1)
        return out

    def noise(self, i):
        f0 = i["F0_curve"].view(1, -1, 1)
        step = f0 * torch.tensor([k / self.rate for k in range(1, self.harmonics + 1)], dtype=torch.float32).view(
            -1, 1, 1)
        cycles = step * float(self.per_pitch)
        before = torch.cumsum(cycles, dim=1) - cycles
        start = before - torch.floor(before)
        ramp = torch.arange(self.per_pitch, dtype=torch.float32).view(1, 1, -1)
        sine = torch.sin((start + step * ramp) * np.float32(2 * np.pi))
        voiced = (f0 > self.voiced_threshold).float()
        amplitude = np.float32(self.sine_amplitude)
        floor_noise = voiced * np.float32(self.voiced_noise - self.sine_amplitude / 3) + np.float32(
            self.sine_amplitude / 3)
        lanes = (sine * amplitude * voiced + floor_noise).reshape(1, self.harmonics, -1)
        merged = F.conv1d(lanes, self.w("noise.source.merge.weight"), self.w("noise.source.merge.bias"))
        source = torch.tanh(merged)
        padded = F.pad(source, (self.fft // 2, self.fft // 2), mode="reflect")
        parts = F.conv1d(padded, self.analysis, stride=self.hop)
        bins = self.fft // 2 + 1
        re, im = parts[:, :bins], parts[:, bins:]
        magnitude = torch.sqrt(re * re + im * im)
        angle = torch.atan(im / (magnitude + re + np.float32(1e-6))) * 2.0
        har = half(torch.cat([magnitude, angle], dim=1))
        s = i["style_timbre"]
        r = self.rates[1]
        x0 = self.conv(har, "noise.noise_convs.0", stride=r, pad=(r // 2, r // 2))
        x0 = self.snake_stack(x0, s, "noise.noise_res.0")
        x1 = self.conv(har, "noise.noise_convs.1", pad=(0, 0))
        x1 = self.snake_stack(x1, s, "noise.noise_res.1")
        return {"x_source_0": x0, "x_source_1": x1}

    def vocoder(self, i):
        s = i["style_timbre"]
        f0 = self.conv(i["F0_curve"].view(1, 1, -1), "vocoder.decoder.F0_conv", stride=2, pad=(1, 1))
        n = self.conv(i["N_pred"].view(1, 1, -1), "vocoder.decoder.N_conv", stride=2, pad=(1, 1))
        asr = i["asr"]
        x = self.res_block(torch.cat([asr, f0, n], 1), self.w("vocoder.decoder.encode.conv1.weight").shape[0], False,
                           s, "vocoder.decoder.encode")
        asr_res = self.conv(asr, "vocoder.decoder.asr_res", pad=(0, 0))
        for b in range(self.decode_blocks):
            last = b + 1 == self.decode_blocks
            role = f"vocoder.decoder.decode.{b}"
            x = self.res_block(torch.cat([x, asr_res, f0, n], 1), self.w(role + ".conv1.weight").shape[0], last, s,
                               role)
        stacks = len(self.res_kernels)
        for u, (rate, k) in enumerate(zip(self.rates, self.kernels)):
            x = F.leaky_relu(x, half_constant(0.1))
            x = self.conv_transpose(x, f"vocoder.generator.ups.{u}", rate, (k - rate) // 2, (k - rate) // 2)
            if u + 1 == len(self.rates):
                x = F.pad(x, (1, 0), mode="reflect")
            x = x + i["x_source_0" if u == 0 else "x_source_1"]
            total = None
            for j in range(stacks):
                y = self.snake_stack(x, s, f"vocoder.generator.resblocks.{u * stacks + j}")
                total = y if total is None else total + y
            x = total * half_constant(1 / stacks)
        x = F.leaky_relu(x, half_constant(0.01))
        return {"x_pre": self.conv(x, "vocoder.generator.conv_post")}

    def tail(self, i):
        x = i["x_pre"]
        bins = self.fft // 2 + 1
        magnitude = torch.exp(x[:, :bins])
        angle = torch.sin(x[:, bins:])
        spectrum = torch.cat([magnitude * torch.cos(angle), magnitude * torch.sin(angle)], dim=1)
        added = F.conv_transpose1d(spectrum, self.synthesis, stride=self.hop)
        added = added[..., self.fft // 2:added.shape[-1] - self.fft // 2]
        return {"audio": (added * np.float32(1 / self.overlap_sum)).view(1, -1)}

    def run(self, stage, inputs):
        return {"albert": self.albert, "postAlbert": self.post_albert, "alignment": self.alignment,
                "prosody": self.prosody, "noise": self.noise, "vocoder": self.vocoder, "tail": self.tail}[stage](inputs)
