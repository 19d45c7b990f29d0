#!/bin/sh
# Seeds of the readascii fuzz target: the text image forms of the reader's tests (grey,
# pixel and scanline interleave, mask and omega parts, CR LF line ends, values to clip,
# short data).
here=$(cd "$(dirname "$0")" && pwd)
out=$here/seeds/readascii
mkdir -p "$out"
printf '3 2\n0 1 2\n253 254 255\n' > "$out/grey.txt"
printf '4 1 3 0 0\nsrgb\npixel\n1 2 3 4 5 6 7 8 9 10 11 12' > "$out/srgb_pixel.txt"
printf '2 1 3 0 0\r\nrgblinear\r\nScanline\r\n1 2 3 4 5 6\r\n' > "$out/crlf_scanline.txt"
printf '1 1 3 1 0\nrgblinear\npixel\n10 10 10 300' > "$out/mask.txt"
printf '2 2 1 0 1\ngraylinear\nscanline\n1.5 -0.2 255.1 -0.0\n4 5 6 7\n' > "$out/omega_clip.txt"
printf '3 2\n1 2 3\n4 5\n' > "$out/short.txt"
