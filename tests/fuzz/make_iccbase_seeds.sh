#!/bin/sh
# Seeds of the iccbase fuzz target: one mode byte (see iccbase_fuzz.cpp) followed by a
# profile: small ones of icc-profiles-free and libgs-common, and lcms2's built-in sRGB,
# Lab, XYZ and a device link, written by lcms2 itself.
set -e
out=$(dirname "$0")/seeds/iccbase
mkdir -p $out
t=$(mktemp -d)
cat > $t/make.c <<'C'
#include <lcms2.h>
int main(int argc, char **argv) {
    (void)argc;
    cmsHPROFILE s = cmsCreate_sRGBProfile();
    cmsSaveProfileToFile(s, argv[1]);
    cmsHPROFILE lab = cmsCreateLab4Profile(NULL);
    cmsSaveProfileToFile(lab, argv[2]);
    cmsHPROFILE xyz = cmsCreateXYZProfile();
    cmsSaveProfileToFile(xyz, argv[3]);
    cmsHTRANSFORM t = cmsCreateTransform(s, TYPE_RGB_8, lab, TYPE_Lab_8, 0, cmsFLAGS_GRIDPOINTS(9));
    cmsHPROFILE link = cmsTransform2DeviceLink(t, 4.3, cmsFLAGS_GRIDPOINTS(9));
    cmsSaveProfileToFile(link, argv[4]);
    return 0;
}
C
cc $t/make.c -o $t/make -llcms2
$t/make $t/srgb.icc $t/lab.icc $t/xyz.icc $t/link.icc
seed() { printf "$1" | cat - "$2" > $out/$3.bin; }
seed '\000' $t/srgb.icc lcms_srgb_rgb8
seed '\054' $t/srgb.icc lcms_srgb_rgb16_planar_nopcs
seed '\043' $t/lab.icc lcms_lab_cielab_autoapply
seed '\103' $t/xyz.icc lcms_xyz_cielab_fast
seed '\010' $t/link.icc lcms_link_rgb8_planar
seed '\001' /usr/share/color/icc/Gray.icc gray
seed '\301' /usr/share/color/icc/Gray-CIE_L.icc gray_lab_default
seed '\000' /usr/share/color/icc/compatibleWithAdobeRGB1998.icc adobe_rgb
seed '\024' /usr/share/color/icc/LStar-RGB.icc lstar_rgb16_nopcs
seed '\002' /usr/share/color/icc/ghostscript/gray_to_k.icc gray_to_k
rm -r $t
