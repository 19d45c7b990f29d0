#!/usr/bin/env bash
# The main job against img2pdf, in one run, over the sample scans and the files a user
# makes of them (ImageMagick's and Pillow's PNGs, CMYK JPEGs with and without Adobe's
# marker, a JPEG and a TIFF with an ICC profile, a 16-bit TIFF, PDFs of JPEG and Group 4
# pages): seconds and PDF bytes of each, page by page, against the goals. Bytes: every
# lossless page at most 1.05 x the smaller of img2pdf's bytes and the source's own coded
# image bytes (TIFF strips, PNG IDAT, a JPEG file whole), every JPEG page and every PDF
# within 1 % of its source's. Speed: the whole run's pages per second at least
# img2pdf's (over the files img2pdf takes). Then the bilevel scans with --jbig2 (at most
# 0.8 x img2pdf's bytes over them all, never above 1.0 x on a page) and --jbig2-lossy (at
# most 0.5 x over them all).
#   bash bench/tools/scan2pdf_bench.sh [CORPUS_DIR] [ROUNDS]
# Uses the Release build of scripts/run.sh (build-release/bin/scan2pdf).
set -euo pipefail
cd "$(dirname "$0")/../.."
root="$(pwd)"
corpus="${1:-$root/../shared/corpus}"
[ -d "$corpus" ] || corpus="/work/shared/corpus"
rounds="${2:-5}"
if [ ! -f build-release/build.ninja ]; then
  cmake -S . -B build-release -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
fi
if ! log="$(ninja -C build-release scan2pdf 2>&1)"; then echo "$log" >&2; exit 1; fi
for tool in img2pdf convert qpdf gs /usr/bin/python3; do
  command -v "$tool" >/dev/null || { echo "$tool is missing (scripts/install-deps.sh installs it)" >&2; exit 1; }
done
a98=/usr/share/color/icc/compatibleWithAdobeRGB1998.icc
[ -f "$a98" ] || { echo "$a98 is missing (icc-profiles-free; scripts/install-deps.sh installs it)" >&2; exit 1; }
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

# The files made from the corpus's colour scan, at its full size.
made="$work/made"
mkdir -p "$made"
(
  cd "$made"
  convert "$corpus/1555.007.jpg" rgb.ppm
  convert rgb.ppm im-rgb.png
  convert rgb.ppm -define png:exclude-chunk=sRGB,gAMA,cHRM im-untagged.png
  convert rgb.ppm -colors 64 -define png:color-type=3 im-palette.png
  convert rgb.ppm -colorspace Gray -depth 16 im-grey16.png
  convert rgb.ppm -colorspace CMYK cmyk.jpg
  convert rgb.ppm -profile "$a98" a98.jpg
  convert rgb.ppm -profile "$a98" -compress zip a98.tif
  convert rgb.ppm -depth 16 -compress zip rgb16.tif
  /usr/bin/python3 - "$a98" <<'EOF'
import sys
from PIL import Image
im = Image.open('rgb.ppm')
im.save('pil-rgb.png'); im.convert('L').save('pil-grey.png'); im.convert('P').save('pil-palette.png')
im.save('pil-iccp.png', icc_profile=open(sys.argv[1], 'rb').read())
# The CMYK JPEG without Adobe's marker: plain CMYK.
b = open('cmyk.jpg', 'rb').read(); i = 2; out = b[:2]
while b[i] == 0xFF and b[i + 1] != 0xDA:
    n = b[i + 2] << 8 | b[i + 3]
    if not (b[i + 1] == 0xEE and b[i + 4:i + 9] == b'Adobe'): out += b[i:i + 2 + n]
    i += 2 + n
open('cmyk-plain.jpg', 'wb').write(out + b[i:])
EOF
  rm rgb.ppm
  # PDFs of JPEG pages and a Group 4 page: img2pdf's, qpdf's copy with object streams and
  # Ghostscript's rewrite.
  img2pdf "$corpus/w91frag.jpg" "$corpus/1555.007.jpg" "$corpus/feyn.tif" -o pdf-img2pdf.pdf
  qpdf --object-streams=generate pdf-img2pdf.pdf pdf-objstm.pdf
  gs -q -dBATCH -dNOPAUSE -dSAFER -sDEVICE=pdfwrite -o pdf-gs.pdf pdf-img2pdf.pdf
)

# The source's own coded image bytes: a TIFF's strips or tiles, a PNG's IDAT, a PDF's
# image streams, a JPEG whole.
coded_bytes() {
  /usr/bin/python3 - "$1" <<'EOF'
import struct, sys
from PIL import Image
path = sys.argv[1]
b = open(path, 'rb').read()
if b[:5] == b'%PDF-':
    import pikepdf
    pdf = pikepdf.open(path)
    print(sum(len(im.read_raw_bytes()) for page in pdf.pages for im in page.images.values()))
elif b[:8] == b'\x89PNG\r\n\x1a\n':
    i, n = 8, 0
    while i + 8 <= len(b):
        length, kind = struct.unpack('>I4s', b[i:i + 8])
        if kind == b'IDAT': n += length
        i += 12 + length
    print(n)
elif b[:2] in (b'II', b'MM'):
    im, n = Image.open(path), 0
    for page in range(getattr(im, 'n_frames', 1)):
        im.seek(page)
        n += sum(im.tag_v2.get(279, ()) or im.tag_v2.get(325, ()))
    print(n)
else:
    print(len(b))
EOF
}

# Seconds of the best of `rounds` runs of a command (the least disturbed by the machine).
best() {
  local best_s="" s
  for _ in $(seq "$rounds"); do
    s=$( { TIMEFORMAT=%R; time "$@" >/dev/null 2>&1; } 2>&1 )
    if [ -z "$best_s" ] || awk "BEGIN{exit !($s < $best_s)}"; then best_s="$s"; fi
  done
  echo "$best_s"
}

printf "%-18s %8s %8s %9s %9s %9s %7s %s\n" page ours_s img2pdf_s ours_B img2pdf_B source_B bytes kind
fail=0; t_ours=0; t_theirs=0; pages=0; b_ours=0; b_theirs=0
for scan in "$corpus"/*.tif "$corpus"/*.jpg "$corpus"/*.png "$made"/*; do
  [ -f "$scan" ] || continue
  name="$(basename "$scan")"
  ours_s=$(best build-release/bin/scan2pdf -q "$scan" "$work/ours.pdf")
  ours_b=$(stat -c %s "$work/ours.pdf")
  source_b=$(coded_bytes "$scan")
  case "$name" in *.jpg) kind=jpeg ;; *.pdf) kind=pdf ;; *) kind=lossless ;; esac
  if [ "$kind" != pdf ] && img2pdf "$scan" -o "$work/theirs.pdf" >/dev/null 2>&1; then
    theirs_s=$(best img2pdf "$scan" -o "$work/theirs.pdf")
    theirs_b=$(stat -c %s "$work/theirs.pdf")
    t_ours=$(awk "BEGIN{print $t_ours + $ours_s}"); t_theirs=$(awk "BEGIN{print $t_theirs + $theirs_s}")
    pages=$((pages + 1)); b_ours=$((b_ours + ours_b)); b_theirs=$((b_theirs + theirs_b))
  else
    theirs_s="-"; theirs_b="-"  # img2pdf refuses the file (16-bit TIFF, a PDF)
  fi
  # bytes: ours over the goal's measure (lossless: the smaller of img2pdf's and the
  # source's coded bytes; JPEG: the source's; a PDF, whose JPEG and Group 4 pages all
  # pass through: its image streams', within 1 % as for a JPEG)
  if [ "$kind" != lossless ] || [ "$theirs_b" = "-" ]; then ref=$source_b
  else ref=$(( theirs_b < source_b ? theirs_b : source_b )); fi
  ratio=$(awk "BEGIN{printf \"%.3f\", $ours_b / $ref}")
  if [ "$kind" != lossless ]; then awk "BEGIN{exit !($ratio <= 1.01)}" || fail=1
  else awk "BEGIN{exit !($ratio <= 1.05)}" || fail=1; fi
  printf "%-18s %8s %8s %9s %9s %9s %7s %s\n" "$name" "$ours_s" "$theirs_s" "$ours_b" "$theirs_b" "$source_b" "$ratio" "$kind"
done
speed=$(awk "BEGIN{printf \"%.2f\", $t_theirs / ($t_ours > 0 ? $t_ours : 0.001)}")
echo "pages per second over the $pages pages img2pdf takes: $speed x img2pdf's (goal 1.0)"
echo "bytes over those pages: $(awk "BEGIN{printf \"%.3f\", $b_ours / $b_theirs}") x img2pdf's"
awk "BEGIN{exit !($speed >= 1.0)}" || fail=1

echo
printf "%-18s %10s %10s %10s %8s %8s\n" "bilevel page" img2pdf_B jbig2_B lossy_B jbig2 lossy
j_theirs=0; j_lossless=0; j_lossy=0
for scan in "$corpus"/*.tif "$corpus"/rabi.png; do
  [ -f "$scan" ] || continue
  name="$(basename "$scan")"
  img2pdf "$scan" -o "$work/theirs.pdf"
  build-release/bin/scan2pdf -q --jbig2 "$scan" "$work/lossless.pdf" >/dev/null 2>&1
  build-release/bin/scan2pdf -q --jbig2-lossy "$scan" "$work/lossy.pdf" >/dev/null 2>&1
  theirs_b=$(stat -c %s "$work/theirs.pdf")
  lossless_b=$(stat -c %s "$work/lossless.pdf"); lossy_b=$(stat -c %s "$work/lossy.pdf")
  lossless=$(awk "BEGIN{printf \"%.3f\", $lossless_b / $theirs_b}")
  lossy=$(awk "BEGIN{printf \"%.3f\", $lossy_b / $theirs_b}")
  awk "BEGIN{exit !($lossless <= 1.0)}" || fail=1
  printf "%-18s %10s %10s %10s %8s %8s\n" "$name" "$theirs_b" "$lossless_b" "$lossy_b" "$lossless" "$lossy"
  j_theirs=$((j_theirs + theirs_b)); j_lossless=$((j_lossless + lossless_b)); j_lossy=$((j_lossy + lossy_b))
done
if [ "$j_theirs" -gt 0 ]; then
  lossless=$(awk "BEGIN{printf \"%.3f\", $j_lossless / $j_theirs}")
  lossy=$(awk "BEGIN{printf \"%.3f\", $j_lossy / $j_theirs}")
  echo "bilevel bytes over the corpus: --jbig2 $lossless x img2pdf's (goal 0.8), --jbig2-lossy $lossy x (goal 0.5)"
  awk "BEGIN{exit !($lossless <= 0.8 && $lossy <= 0.5)}" || fail=1
fi
if [ "$fail" -eq 0 ]; then echo "goals met"; else echo "goals not met on every page"; fi
