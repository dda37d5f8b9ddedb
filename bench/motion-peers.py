"""Optical flow of the peers on the frames bench/motion-peers.R writes.

    python3 motion-peers.py MANIFEST OUT
        Reads a manifest of lines "name nx ny file1 file2 runs" (frames as
        float64, x fastest), runs OpenCV's Farneback (3 and 5 levels) and
        DIS (medium preset) and scikit-image's iterative Lucas-Kanade and
        TV-L1 on one thread, and writes each flow as float64 dx then dy (x
        fastest) to "<OUT>/<name>.<method>.flow" and the seconds of each
        method (the fastest of `runs` runs) to "<OUT>/<name>.times". Flows
        follow OpenCV's convention: first(x) = later(x + flow(x)). Missing
        cells (NaN) are filled with the frame's mean, as none of the peers
        can take them.

    python3 motion-peers.py --motorcycle OUT
        Writes scikit-image's motorcycle stereo pair (Middlebury 2014, read
        from the files Debian installs) as grey float64 images
        "<OUT>/motorcycle.left" and ".right" and the left image's disparity
        as ".disp", each in image order (rows from the top, columns
        fastest), with "rows columns" in "<OUT>/motorcycle.dim".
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


def farneback(levels):
    def run(a, b):
        a, b = to_range(a, b)
        f = cv2.calcOpticalFlowFarneback(a, b, None, 0.5, levels, 15, 3, 5, 1.2, 0)
        return f[..., 0], f[..., 1]
    return run


def dis(a, b):
    a8, b8 = to_uint8(a, b)
    d = cv2.DISOpticalFlow_create(cv2.DISOPTICAL_FLOW_PRESET_MEDIUM)
    f = d.calc(a8, b8, None)
    return f[..., 0], f[..., 1]


def ilk(a, b):
    v, u = optical_flow_ilk(np.nan_to_num(a), np.nan_to_num(b), radius=7, num_warp=10)
    return u, v


def tvl1(a, b):
    # On 0 to 1, the range its default weights are set for: on the values
    # of an 8-bit image (Landsat's 47 to 255) it is off by 3 cells.
    a, b = [f / 255.0 for f in to_range(a, b)]
    v, u = optical_flow_tvl1(a.astype(np.float64), b.astype(np.float64))
    return u, v


METHODS = {"farneback3": farneback(3), "farneback5": farneback(5), "dis": dis, "ilk": ilk,
           "tvl1": tvl1}


def filled(f):
    """The frame with its missing cells set to the mean of the others."""
    missing = ~np.isfinite(f)
    if missing.any():
        f = f.copy()
        f[missing] = np.mean(f[~missing]) if (~missing).any() else 0.0
    return f


def flows(manifest, out):
    for line in open(manifest):
        name, nx, ny, f1, f2, runs = line.split()
        shape = (int(ny), int(nx))
        a = filled(np.fromfile(f1, dtype=np.float64).reshape(shape))
        b = filled(np.fromfile(f2, dtype=np.float64).reshape(shape))
        times = []
        for method, run in METHODS.items():
            # A timed pair is run more than once and the fastest counts, as
            # for lagMotion(): a shared machine's load only ever adds time.
            seconds = float("inf")
            for _ in range(int(runs)):
                t0 = time.perf_counter()
                dx, dy = run(a, b)
                seconds = min(seconds, time.perf_counter() - t0)
            np.concatenate([np.asarray(dx, np.float64).ravel(),
                            np.asarray(dy, np.float64).ravel()]).tofile(
                f"{out}/{name}.{method}.flow")
            times.append(f"{method} {seconds:.4f}")
        # Written last: its presence tells a cached run the pair is complete.
        with open(f"{out}/{name}.times", "w") as fh:
            fh.write("\n".join(times) + "\n")


def motorcycle(out):
    from skimage.color import rgb2gray
    from skimage.data import stereo_motorcycle
    left, right, disp = stereo_motorcycle()
    for suffix, image in (("left", rgb2gray(left)), ("right", rgb2gray(right)), ("disp", disp)):
        np.asarray(image, np.float64).tofile(f"{out}/motorcycle.{suffix}")
    with open(f"{out}/motorcycle.dim", "w") as fh:
        fh.write(f"{disp.shape[0]} {disp.shape[1]}\n")


def aloe(out):
    data = "/usr/share/doc/opencv-doc/examples/data/"
    grey = [cv2.imread(data + f, cv2.IMREAD_GRAYSCALE) for f in ("aloeL.jpg", "aloeR.jpg")]
    disp = cv2.imread(data + "aloeGT.png", cv2.IMREAD_UNCHANGED)
    if any(image is None for image in grey + [disp]):
        sys.exit("opencv-doc's Aloe pair is missing: apt-get install opencv-doc")
    disp = np.where(disp > 0, disp, np.nan)
    for suffix, image in (("left", grey[0] / 255.0), ("right", grey[1] / 255.0), ("disp", disp)):
        np.asarray(image, np.float64).tofile(f"{out}/aloe.{suffix}")
    with open(f"{out}/aloe.dim", "w") as fh:
        fh.write(f"{disp.shape[0]} {disp.shape[1]}\n")


if __name__ == "__main__":
    if sys.argv[1] == "--motorcycle":
        motorcycle(sys.argv[2])
    elif sys.argv[1] == "--aloe":
        aloe(sys.argv[2])
    else:
        flows(sys.argv[1], sys.argv[2])
