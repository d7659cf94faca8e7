"""Writes a program twin's float64 reference as the tests read it: <stem>.bin holds the outputs in
order, row-major float64 little-endian; <stem>.json names them with their shapes, then the script's
own figures, the layout and the NumPy version that computed them."""
import json
import os

import numpy

LAYOUT = "the outputs in order, row-major float64 little-endian"


def write_reference(folder, stem, outputs, **figures):
    """`outputs`: (name, shape, values) in the order the bytes follow; returns the bytes written."""
    blob = b"".join(numpy.asarray(values).astype("<f8").tobytes() for _, _, values in outputs)
    with open(os.path.join(folder, stem + ".bin"), "wb") as file:
        file.write(blob)
    index = {"outputs": [[name, shape] for name, shape, _ in outputs], **figures, "layout": LAYOUT,
             "numpy": numpy.__version__}
    with open(os.path.join(folder, stem + ".json"), "w", encoding="utf-8") as file:
        json.dump(index, file)
        file.write("\n")
    return blob
