#!/usr/bin/env python3
"""kavri_sim screen: the unit's display composed from a simulated board's video plane (the
picture the output keeps, in its window) and its graphics plane (the framebuffer copy and its
colour-key requests), decoded back with ffmpeg. A board made by `create` carries the display
fonts and the markers that keep both planes."""
import os
import struct
import subprocess
import sys
import tempfile

SIM = sys.argv[1]
W, H = 640, 480


def run(*args, check=True):
    r = subprocess.run([SIM, *args], capture_output=True, text=True)
    if check and r.returncode != 0:
        raise SystemExit("kavri_sim %s failed: %s%s" % (" ".join(args), r.stdout, r.stderr))
    return r


def decode_png(path):
    raw = subprocess.run(["ffmpeg", "-v", "error", "-i", path, "-f", "rawvideo", "-pix_fmt", "rgb24", "-"],
                         capture_output=True, check=True).stdout
    assert len(raw) == W * H * 3, len(raw)
    return raw


def pixel(raw, x, y):
    i = (y * W + x) * 3
    return tuple(raw[i:i + 3])


def near(a, b, tol=6):
    return all(abs(p - q) <= tol for p, q in zip(a, b))


def main():
    failures = []

    def expect(cond, what):
        if not cond:
            failures.append(what)

    with tempfile.TemporaryDirectory() as tmp:
        board = os.path.join(tmp, "board")
        run("create", board, "--card-mb", "64")
        for f in ("usr/local/font/osd_font.ttf", "usr/local/font/osd_clock_font.ttf", "sim/fb/dump",
                  "sim/vout/screen"):
            expect(os.path.exists(os.path.join(board, f)), "create made " + f)

        r = run("screen", board, os.path.join(tmp, "nothing.png"), check=False)
        expect(r.returncode == 1 and "shows nothing" in r.stderr, "a board that never ran: " + r.stderr)

        # Video plane: a 352 x 288 grey picture (luma 126, neutral chroma) in the window at
        # (144, 96), as the output keeps it.
        pw, ph = 352, 288
        with open(os.path.join(board, "sim/vout/screen.y4m"), "wb") as f:
            f.write(b"YUV4MPEG2 W352 H288 F30:1 Ip A1:1 C420jpeg XWINDOW=144,96,352,288\nFRAME\n")
            f.write(bytes([126]) * (pw * ph) + bytes([128]) * (pw * ph // 2))
        # Graphics plane: blue (0, 0, 100 as 16 bits shows it) with the key colour 0x080808 over
        # the left half of the window and a white square at (10, 10).
        fb = bytearray()
        for y in range(H):
            for x in range(W):
                if 144 <= x < 320 and 96 <= y < 384:
                    fb += bytes([8, 8, 8])
                elif 10 <= x < 20 and 10 <= y < 20:
                    fb += bytes([248, 252, 248])
                else:
                    fb += bytes([0, 0, 96])
        with open(os.path.join(board, "sim/fb/fb0.ppm"), "wb") as f:
            f.write(b"P6\n640 480\n255\n" + bytes(fb))
        png = os.path.join(tmp, "screen.png")

        # Without a colour key the graphics plane covers everything.
        run("screen", board, png)
        raw = decode_png(png)
        expect(near(pixel(raw, 200, 200), (8, 8, 8)), "no key: the plane's own colour")

        with open(os.path.join(board, "sim/fb/fb0.csv"), "w") as f:
            f.write("request,enable,value,time_us\ngbl_alpha,1,0x0000FF,1\nclr_key,1,0x080808,2\n")
        run("screen", board, png)
        raw = decode_png(png)
        grey = (128, 128, 128)  # luma 126 at full range
        expect(near(pixel(raw, 200, 200), grey, 8), "key: the picture shows through %r" % (pixel(raw, 200, 200),))
        expect(near(pixel(raw, 144, 96), grey, 8), "the window's first pixel")
        expect(near(pixel(raw, 400, 200), (0, 0, 96)), "outside the keyed area: the plane")
        expect(near(pixel(raw, 143, 200), (0, 0, 96)), "left of the window: the plane")
        expect(near(pixel(raw, 15, 15), (248, 252, 248)), "the plane's drawing")

        # The key switched off again: the plane covers the picture.
        with open(os.path.join(board, "sim/fb/fb0.csv"), "a") as f:
            f.write("clr_key,0,0x080808,3\n")
        run("screen", board, png)
        raw = decode_png(png)
        expect(near(pixel(raw, 200, 200), (8, 8, 8)), "key off: the plane again")

    if failures:
        print("\n".join("FAIL: " + f for f in failures))
        return 1
    print("screen test: all checks passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
