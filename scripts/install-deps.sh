#!/usr/bin/env bash
# Installs every Debian package that the build, the tests and the checking tools need.
# Does nothing when they are all present. Runs as root, or through sudo.
set -euo pipefail

packages=(
  cmake ninja-build g++ pkg-config git
  libgtest-dev libgmock-dev libbenchmark-dev
  zlib1g-dev libjpeg62-turbo-dev libtiff-dev libpng-dev liblcms2-dev libfreetype-dev
  python3 python3-numpy python3-scipy python3-pil python3-skimage python3-opencv python3-sklearn
  libtiff-tools libjpeg-turbo-progs netpbm imagemagick qpdf poppler-utils jbig2dec pngcheck
  valgrind clang libclang-rt-dev libtsan2
  img2pdf python3-pikepdf python3-lxml libxml2-utils libxml2-dev python3-tifffile
  libimage-exiftool-perl liblcms2-utils icc-profiles-free libgs-common jpeginfo giflib-tools
  libturbojpeg0-dev libjbig-dev libjbig2dec0-dev
  libleptonica-dev
  attr
  libssl-dev
  snmp inotify-tools
  libcurl4-openssl-dev openssl
  fonts-dejavu-core
  python3-freetype python3-fonttools  # the text operation's coverage model and its two-face collection
  ghostscript  # renders writeps output and loads lutdump\'s colour rendering dictionaries
  zbar-tools zint zxing-cpp-tools  # the barcode judges: zbarimg, zint --dump, ZXingReader
  python3-crcmod  # the checksum test's CRC-16/ARC judge
  xxd  # the UTF-8 profile test's byte dump
)
optional=(ccache libvips-dev lld libopencv-dev)
optional+=(libmagickwand-dev)  # the fastspace benchmark's ImageMagick peer
optional+=(jbigkit-bin)  # the JBIG1 peer benchmark's pbmtojbg and jbgtopbm
optional+=(libgif-dev)  # the PNG and GIF benchmark's giflib peer
optional+=(libnetpbm-dev)  # the simple formats benchmark's libnetpbm peer
optional+=(libzbar-dev libzint-dev)  # the barcode benchmark's libzbar and libzint peers
optional+=(freetype2-demos)  # the text benchmark's ftbench peer
optional+=(linux-perf)  # bench/tools/road_profile.sh: the main job's profile
packages+=(python3-mpmath)  # the currency detector's 50-digit table model
packages+=(python3-pywt)  # the wavelet transform's Haar judge
packages+=(procps util-linux)  # ps judges a process's parent; setpriv runs a probe as a second account
packages+=(gcab cabextract)  # the cabinet judges: gcab lists and makes cabinets, cabextract tests and expands them
packages+=(chromium chromium-driver python3-selenium)  # the quick-scan page's browser judge: headless Chromium through selenium

missing=()
for p in "${packages[@]}" "${optional[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

sudo=""
if [ "$(id -u)" -ne 0 ]; then sudo="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -qq
# Required packages must install; the optional ones are skipped when the mirror lacks them.
req=()
for p in "${missing[@]}"; do
  case " ${optional[*]} " in *" $p "*) ;; *) req+=("$p") ;; esac
done
if [ ${#req[@]} -gt 0 ]; then $sudo apt-get install -y -qq --no-install-recommends "${req[@]}"; fi
for p in "${optional[@]}"; do
  $sudo apt-get install -y -qq --no-install-recommends "$p" >/dev/null 2>&1 || echo "note: optional package $p not installed"
done
