#!/usr/bin/env python3
"""The PyTorch peer of platform_coreml_runtime_bench.

Reads the folder the benchmark wrote (index.json, the bundles' fp16 weight files, features.f32,
decoder-input.f32), builds the same encoder and decoder step in fp32 and times them with the number of
threads given (the benchmark sets OMP_NUM_THREADS and OPENBLAS_NUM_THREADS to the same number). Writes
its encoder output and first logits beside the inputs for the comparison and prints one JSON line.

    coreml_runtime_peer.py FOLDER THREADS RUNS DECODER_CALLS

With --ops it times instead each op the benchmark listed in ops.json (a Python expression over named
inputs, W(*shape) making weights once) and prints their median milliseconds, of the wall clock ("ms")
and of the process's CPU time ("cpu_ms"):

    coreml_runtime_peer.py --ops FOLDER THREADS
"""
import json
import math
import os
import sys
import time


def status_mb(key):
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(key + ":"):
                return float(line.split()[1]) / 1024.0
    return 0.0


def reset_peak():
    with open("/proc/self/clear_refs", "w") as f:
        f.write("5")


def median(values):
    values = sorted(values)
    n = len(values)
    return values[n // 2] if n % 2 else 0.5 * (values[n // 2 - 1] + values[n // 2])


def time_ops(folder, threads):
    import torch
    import torch.nn.functional as F

    torch.set_num_threads(threads)
    with open(os.path.join(folder, "ops.json")) as f:
        cases = json.load(f)
    results, cpu_results = [], []
    with torch.inference_mode():
        for case in cases:
            env = {"torch": torch, "F": F}
            for name, dims in case["inputs"].items():
                count = math.prod(dims)
                env[name] = torch.sin(torch.arange(count, dtype=torch.float32) * 0.007 + 0.001).reshape(dims)
            made, at = [], [0]

            def weight(*shape):
                if at[0] == len(made):
                    made.append((torch.rand(shape) - 0.5) * 0.1)
                at[0] += 1
                return made[at[0] - 1]

            env["W"] = weight
            code = compile(case["torch"], "<op>", "eval")

            def call():
                at[0] = 0
                return eval(code, env)

            call()
            call()
            times, cpu_times, total = [], [], 0.0
            while len(times) < 3 or (total < 250 and len(times) < 50):
                start = time.perf_counter()
                cpu_start = time.process_time()
                call()
                cpu_times.append((time.process_time() - cpu_start) * 1000.0)
                times.append((time.perf_counter() - start) * 1000.0)
                total += times[-1]
            results.append(median(times))
            cpu_results.append(median(cpu_times))
    print(json.dumps({"torch": torch.__version__, "ms": results, "cpu_ms": cpu_results}))


def main():
    if sys.argv[1] == "--ops":
        time_ops(sys.argv[2], int(sys.argv[3]))
        return
    folder, threads, runs, decoder_calls = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4])
    import numpy as np
    import torch
    import torch.nn.functional as F

    torch.set_num_threads(threads)
    with open(os.path.join(folder, "index.json")) as f:
        index = json.load(f)

    def load(part):
        blob = np.memmap(part["file"], dtype=np.uint8, mode="r")
        tensors = {}
        for name, entry in part["tensors"].items():
            shape = entry["shape"]
            count = math.prod(shape)
            values = np.frombuffer(blob, dtype=np.float16, count=count, offset=entry["offset"])
            tensors[name] = torch.from_numpy(values.astype(np.float32).reshape(shape))
        del blob
        return tensors

    base = status_mb("VmRSS")
    reset_peak()
    shape = index["encoder"]["shape"]
    w = load(index["encoder"])
    loaded, load_peak = status_mb("VmRSS"), status_mb("VmHWM")
    weights_mb = loaded - base
    reset_peak()
    d, heads, frames, mels = shape["width"], shape["heads"], shape["frames"], shape["mels"]
    dk = d // heads

    def layer_norm(p, x):
        return F.layer_norm(x, (x.shape[-1],), w[p + "_gamma"], w[p + "_beta"], 1e-5)

    def linear(p, x):
        return F.linear(x, w[p + "_weight"], w[p + "_bias"])

    def feed_forward(p, x):
        h = linear(p + "_down", F.silu(linear(p + "_up", layer_norm(p + "_ln", x))))
        return x + h * 0.5

    def attention(p, x):
        t = x.shape[1]
        ln = layer_norm(p + "_ln", x)

        def heads_of(which):
            return linear(p + "_" + which, ln).reshape(1, t, heads, dk).transpose(1, 2)

        q, k, v = heads_of("q"), heads_of("k"), heads_of("v")
        scores = torch.matmul(q * (1.0 / math.sqrt(dk)), k.transpose(-2, -1))
        context = torch.matmul(torch.softmax(scores, dim=-1), v)
        joined = context.transpose(1, 2).reshape(1, t, d)
        return x + linear(p + "_out", joined)

    def convolution_module(p, x):
        c = layer_norm(p + "_ln", x).transpose(1, 2)
        c = F.conv1d(c, w[p + "_pw1_weight"], w[p + "_pw1_bias"])
        a, gate = c.chunk(2, dim=1)
        c = a * torch.sigmoid(gate)
        c = F.conv1d(c, w[p + "_dw_weight"], w[p + "_dw_bias"], padding=(shape["kernel"] - 1) // 2, groups=d)
        c = F.batch_norm(c, w[p + "_bn_mean"], w[p + "_bn_var"], w[p + "_bn_gamma"], w[p + "_bn_beta"], False, 0.0, 1e-5)
        c = F.conv1d(F.silu(c), w[p + "_pw2_weight"], w[p + "_pw2_bias"])
        return x + c.transpose(1, 2)

    def encoder(features):
        x = F.relu(F.conv2d(features, w["front_conv1_weight"], w["front_conv1_bias"], stride=2, padding=1))
        x = F.relu(F.conv2d(x, w["front_conv2_weight"], w["front_conv2_bias"], stride=2, padding=1))
        t = x.shape[2]
        x = linear("front_out", x.transpose(1, 2).reshape(1, t, -1))
        for i in range(shape["blocks"]):
            p = "b%d" % i
            x = feed_forward(p + "_ff1", x)
            x = attention(p + "_att", x)
            x = convolution_module(p + "_conv", x)
            x = feed_forward(p + "_ff2", x)
            x = layer_norm(p + "_ln", x)
        return x

    features = torch.from_numpy(np.fromfile(os.path.join(folder, "features.f32"), dtype=np.float32).reshape(1, 1, frames, mels))
    times = []
    cpu_times = []
    with torch.inference_mode():
        for _ in range(2):
            encoded = encoder(features)
        for _ in range(runs):
            start = time.perf_counter()
            cpu_start = time.process_time()
            encoded = encoder(features)
            times.append((time.perf_counter() - start) * 1000.0)
            cpu_times.append((time.process_time() - cpu_start) * 1000.0)
    prediction_peak = status_mb("VmHWM")
    peak_mb = max(load_peak, prediction_peak) - base
    working_mb = prediction_peak - loaded
    encoded.numpy().astype(np.float32).tofile(os.path.join(folder, "torch-encoded-%d.f32" % threads))
    del w

    # The decoder step: the program's gate order (input, forget, output, cell) to PyTorch's (input, forget, cell, output).
    dw = load(index["decoder"])
    h = index["decoder"]["shape"]["width"]

    def torch_gates(m):
        i, f, o, g = m.split(h, dim=0)
        return torch.cat([i, f, g, o], dim=0).contiguous()

    lstm = torch.nn.LSTM(h, h)
    with torch.no_grad():
        lstm.weight_ih_l0.copy_(torch_gates(dw["lstm_weight_ih"]))
        lstm.weight_hh_l0.copy_(torch_gates(dw["lstm_weight_hh"]))
        lstm.bias_ih_l0.copy_(torch_gates(dw["lstm_bias"]))
        lstm.bias_hh_l0.zero_()
    head_w, head_b = dw["logits_weight"], dw["logits_bias"]
    start_values = np.fromfile(os.path.join(folder, "decoder-input.f32"), dtype=np.float32)
    y = torch.from_numpy(start_values[:h].reshape(1, 1, h).copy())
    state = (torch.from_numpy(start_values[h:2 * h].reshape(1, 1, h).copy()),
             torch.from_numpy(start_values[2 * h:].reshape(1, 1, h).copy()))
    with torch.inference_mode():
        out, carried = lstm(y, state)
        logits = F.linear(out, head_w, head_b)
        logits.numpy().astype(np.float32).tofile(os.path.join(folder, "torch-logits-%d.f32" % threads))
        for _ in range(10):
            out, carried = lstm(y, carried)
            F.linear(out, head_w, head_b)
        start = time.perf_counter()
        for _ in range(decoder_calls):
            out, carried = lstm(y, carried)
            F.linear(out, head_w, head_b)
        decoder_ms = (time.perf_counter() - start) * 1000.0 / decoder_calls

    print(json.dumps({"torch": torch.__version__, "encoder_ms": median(times), "encoder_cpu_ms": median(cpu_times), "weights_mb": weights_mb, "peak_mb": peak_mb, "working_mb": working_mb, "decoder_ms": decoder_ms}))


if __name__ == "__main__":
    main()
