"""Optical flow of the peers on the frames bench/motion-peers.R writes.

Reads a manifest of lines "name nx ny file1 file2" (frames as float64, x
fastest), runs OpenCV's Farneback and DIS (medium preset) and
scikit-image's iterative Lucas-Kanade and TV-L1 on one thread, and writes
each flow as float64 dx then dy (x fastest) to
"<out>/<name>.<method>.flow", with the seconds per pair in
"<out>/times.txt" (for the pair named "big", the fastest of three runs). Flows follow OpenCV's convention:
first(x) = later(x + flow(x)).
"""
import sys
import time

import cv2
import numpy as np
from skimage.registration import optical_flow_ilk, optical_flow_tvl1

cv2.setNumThreads(1)


def to_uint8(a, b):
    lo = min(np.nanmin(a), np.nanmin(b))
    hi = max(np.nanmax(a), np.nanmax(b))
    scale = 255.0 / (hi - lo) if hi > lo else 0.0
    return [np.clip(np.round((np.nan_to_num(f, nan=lo) - lo) * scale), 0, 255).astype(np.uint8)
            for f in (a, b)]


def to_range(a, b):
    """Both frames on 0 to 255, as floats: Farneback's thresholds expect the
    range of 8-bit images (on values of sd 1 its error is 100 times larger)."""
    lo = min(np.nanmin(a), np.nanmin(b))
    hi = max(np.nanmax(a), np.nanmax(b))
    scale = 255.0 / (hi - lo) if hi > lo else 0.0
    return [((np.nan_to_num(f, nan=lo) - lo) * scale).astype(np.float32) for f in (a, b)]


def farneback(a, b):
    a, b = to_range(a, b)
    f = cv2.calcOpticalFlowFarneback(a, b, None, 0.5, 5, 15, 3, 5, 1.2, 0)
    return f[..., 0], f[..., 1]


def dis(a, b):
    a8, b8 = to_uint8(a, b)
    d = cv2.DISOpticalFlow_create(cv2.DISOPTICAL_FLOW_PRESET_MEDIUM)
    f = d.calc(a8, b8, None)
    return f[..., 0], f[..., 1]


def ilk(a, b):
    v, u = optical_flow_ilk(np.nan_to_num(a), np.nan_to_num(b), radius=7, num_warp=10)
    return u, v


def tvl1(a, b):
    v, u = optical_flow_tvl1(np.nan_to_num(a), np.nan_to_num(b))
    return u, v


METHODS = {"farneback": farneback, "dis": dis, "ilk": ilk, "tvl1": tvl1}


def main(manifest, out):
    times = []
    for line in open(manifest):
        name, nx, ny, f1, f2 = line.split()
        shape = (int(ny), int(nx))
        a = np.fromfile(f1, dtype=np.float64).reshape(shape)
        b = np.fromfile(f2, dtype=np.float64).reshape(shape)
        for method, run in METHODS.items():
            # The timed pair is run three times and the fastest counts, as
            # for lagMotion(): a shared machine's load only ever adds time.
            seconds = float("inf")
            for _ in range(3 if name == "big" else 1):
                t0 = time.perf_counter()
                dx, dy = run(a, b)
                seconds = min(seconds, time.perf_counter() - t0)
            np.concatenate([np.asarray(dx, np.float64).ravel(),
                            np.asarray(dy, np.float64).ravel()]).tofile(
                f"{out}/{name}.{method}.flow")
            times.append(f"{name} {method} {seconds:.4f}")
    with open(f"{out}/times.txt", "w") as fh:
        fh.write("\n".join(times) + "\n")


if __name__ == "__main__":
    main(sys.argv[1], sys.argv[2])
