#!/usr/bin/env python3
"""The Parakeet TDT v3 networks, as parakeet_network_writer writes them, in PyTorch.

From a model folder and the weights manifest the writer puts beside it (--manifest), this module
rebuilds the encoder (8x subsampling and offline conformer layers), the prediction network and the
joint's decision from the bundles' own weight files, and computes them in a dtype of the caller's
choice: float64 for reference outputs, float32 for timing. It follows the programs op for op where
they round to fp16, with the pieces it shares with the other rebuilds (conformer_program.py): every
cast to fp16 is rounded here, constants declared fp16 take their fp16 values, an int8 weight is its fp16
scale times its data rounded once to fp16, and everything between is computed at the dtype's
precision.

PyTorch is a peer for tests and benchmarks only; the product never links it. Debian's python3-torch
is seen by /usr/bin/python3.
"""
import os
import sys

import torch
import torch.nn.functional as F

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from conformer_program import ManifestError, TransducerProgram, _figure, check_shapes  # noqa: E402


class ParakeetProgram(TransducerProgram):
    """The encoder, prediction network and joint of a written folder, computed in `dtype`."""

    def __init__(self, folder, manifest_path, dtype=torch.float64, bundles=("encoder", "decoder", "joint")):
        super().__init__(manifest_path, dtype)
        f = self.figures
        self.mel_frames = _figure(f, "mel_frames")
        self.durations = _figure(f, "durations")
        pad = f.get("subsampling_pad")
        if (not isinstance(pad, list) or len(pad) != 2
                or not all(isinstance(n, int) and not isinstance(n, bool) and 0 <= n <= self.kernel for n in pad)):
            raise ManifestError(f"the subsampling padding {pad!r}")
        self.pad = tuple(pad)
        if (self.width % self.heads
                or (self.mel_frames + sum(self.pad) - self.kernel) // self.stride + 1 != self.frames):
            raise ManifestError("the figures do not describe one network")
        self.read_constants()
        self.read_bundles(folder, bundles)
        check_shapes(self.weights, self.transducer_shapes(bundles, self.classes + self.durations))

    # ---- the bundles ----

    def encoder(self, mel, mel_length):
        """mel [1, M, F] (fp32 values) and its valid frames: encoder [1, D, T] and encoder_length."""
        mel = self.half(self._tensor(mel))
        if tuple(mel.shape) != (1, self.mels, self.mel_frames):
            raise ValueError(f"a mel of shape {tuple(mel.shape)}")
        h = self._subsampled(F.pad(mel, self.pad))
        length = (min(max(int(mel_length), 0), self.mel_frames) + self.stride - 1) // self.stride
        mask = self._mask(torch.arange(h.shape[1]) < length)
        for l in range(self.layers):
            h = self._layer(l, h, mask)
        return h.transpose(1, 2), length

    def decoder(self, token, h_in, c_in):
        """The prediction network from `token` and its state [L, 1, H]: decoder [1, H, 1], h_out, c_out."""
        return self.prediction(token, h_in, c_in)

    def joint(self, encoder_step, decoder_step):
        """The joint's decision on [1, D, 1] and [1, H, 1]: (token id, its probability, duration class)."""
        logits = self._joint_logits(self.half(self._tensor(encoder_step)), self.half(self._tensor(decoder_step)))[0]
        tokens, durations = logits[:self.classes], logits[self.classes:]
        token = int(torch.argmax(tokens))
        return token, float(torch.softmax(tokens, dim=0)[token]), int(torch.argmax(durations))
