#!/usr/bin/env python3
"""What the PyTorch peers of the program benchmarks share: the rebuilds of tools/programkit/python on the path,
their arguments read and checked, the threads PyTorch uses, the timed loop with its warm-up, raw
float32 inputs read and checked, and the one JSON line a benchmark reads back from the last line of
a peer's output (bench/Vocalith/Shared/ProgramBench.hpp).

Debian's python3-torch is seen by /usr/bin/python3.
"""
import json
import os
import sys
import time

import numpy as np
import torch

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..")
sys.path.insert(0, os.path.join(ROOT, "tools", "programkit", "python"))

MAX_THREADS = 1024


class UsageError(Exception):
    """An argument out of its range; the peer says why and exits with 2."""


def whole(text, low, high, name):
    try:
        value = int(text)
    except ValueError:
        raise UsageError(f"{name} is a whole number, not {text!r}") from None
    if not low <= value <= high:
        raise UsageError(f"{name} takes {low} to {high}, not {value}")
    return value


def number(text, low, high, name):
    """A number in (low, high]."""
    try:
        value = float(text)
    except ValueError:
        raise UsageError(f"{name} is a number, not {text!r}") from None
    if not low < value <= high:
        raise UsageError(f"{name} takes more than {low:g} and up to {high:g}, not {value:g}")
    return value


def use_threads(text):
    """THREADS, checked, set as PyTorch's number of threads."""
    threads = whole(text, 1, MAX_THREADS, "THREADS")
    torch.set_num_threads(threads)
    return threads


def run(main, doc):
    """The peer's exit status: main(argv), or 2 after the usage (the second paragraph of `doc`) when
    main returns None for a form it does not know, or after the reason for an argument it refuses."""
    try:
        status = main(sys.argv[1:])
    except UsageError as error:
        print(error, file=sys.stderr)
        return 2
    if status is None:
        print(doc.split("\n\n")[1], file=sys.stderr)
        return 2
    return status


def loaded(make):
    """make()'s program and the seconds it took (reading and dequantising the weights)."""
    start = time.perf_counter()
    program = make()
    return program, time.perf_counter() - start


def timed_calls(count, call, parts=1):
    """Calls call(i) for i in 0 ... count - 1 in inference mode; each returns the seconds of its `parts`
    timed parts. The first call warms up: the sums of the others' parts."""
    sums = [0.0] * parts
    with torch.inference_mode():
        for index in range(count):
            seconds = call(index)
            if index > 0:
                sums = [s + t for s, t in zip(sums, seconds)]
    return sums


def ms_per(seconds, count):
    return round(1000.0 * seconds / count, 3)


def peak_rss_mb():
    with open("/proc/self/status", encoding="ascii") as status:
        for line in status:
            if line.startswith("VmHWM:"):
                return float(line.split()[1]) / 1024.0
    return 0.0


def load_and_peak(load_s):
    """The figures every timing line ends with: the load's seconds and the peak resident size (VmHWM)."""
    return {"load_s": round(load_s, 3), "peak_rss_mb": round(peak_rss_mb(), 1)}


def print_line(figures):
    print(json.dumps(figures, separators=(",", ":")))


def read_floats(path, fits, described):
    """The raw little-endian float32 values of `path`, flat; `fits(count)` says whether that many are
    what the caller reads, `described` what it reads in the error."""
    size = os.path.getsize(path)
    if size % 4 or not fits(size // 4):
        raise ValueError(f"{path} holds {size} bytes, not {described}")
    values = np.fromfile(path, dtype="<f4")
    if not np.isfinite(values).all():
        raise ValueError(f"{path} holds values that are not finite")
    return values
