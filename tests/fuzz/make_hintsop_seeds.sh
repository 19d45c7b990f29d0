#!/bin/sh
# Writes the hintsop fuzz seeds (hintsop_fuzz.cpp describes the first lines): headers with
# tag families placed in omega bits, hints dictionaries with tags carrying numbers and an
# empty page, family definitions and tag texts of the tag operation, each with pixels from
# /dev/urandom.
set -e
out=$(dirname "$0")/seeds/hintsop
mkdir -p "$out"
seed() {  # name, first line, tag text, hint text, other text, header sections, pixel bytes
    {
        printf '%s\n%s\n%s\n%s\n' "$2" "$3" "$4" "$5"
        printf '[ID]\nformat: internal\nversion: 2.0\n\n%b\n[End]\n' "$6"
        head -c "$7" /dev/urandom
    } > "$out/$1"
}
tagged='[TagDefinitions]\nShape.2: Round Square Star\nEdge.1: Yes\n[OmegaSegmentation]\nch0.bit0-1.val1: Shape.Round\nch0.bit0-1.val2: Shape.Square\nch0.bit0-1.val3: Shape.Star\nch0.bit2: Edge.Yes\n'
hinted='[QLBHints]\ndictionary: "[3; Function.Text][7; Function.Picture][9;]"\n'
seed set-shape '21 7 1 8 0 3 6' 'Shape:Square' '[1; Function.Text]' 'Edge.Yes' "$tagged" 400
seed unset-edge-window '13 9 2 8 1 4 4' 'Edge:Yes' '[2; Function.Picture]' '' "$tagged" 400
seed add-new-part '17 5 0 8 0 1 7' 'htProtect.1: yes' '' '' '' 200
seed list-channel '9 4 1 8 0 0 4' '' '' '' "$tagged" 100
seed nibble-part-set '16 4 1 4 4 3 6' 'Star' '' '' "$tagged" 100
seed compact-hints '19 6 1 8 0 0 6' 'Function.Text' '' '' "$hinted" 300
seed combine-with-hint '11 8 1 8 64 2 0' 'Function' '[1; Color.Black][2; Function.Text(1,2)]' '' "$hinted" 200
seed set-no-plane-fwindow '15 6 0 8 66 1 1' '' '[5; Function.Text]' '' '' 100
seed change-window '14 7 1 8 65 0 3' 'Function.Text' '' 'Function.LineArt Color.Black' "$hinted" 200
seed strip-omegadelete '12 5 1 8 16 2 4' 'Shape.3: a b c' '' '' "$hinted" 200
seed remove-attach '10 6 1 8 32 4 2' 'Color.Black' '' '[1; Function.Text Color.Black][2; Function.Text]' '' 200
seed replace-preserve '10 6 1 8 72 0 5' '' '[1; Function.Graphics]' '' "$hinted" 200
