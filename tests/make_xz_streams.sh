#!/usr/bin/env bash
# Makes the xz round trips' streams (tests/roundtrip_test.cpp) on the build
# machine, so that every build's suite unpacks them, Windows' too, which has
# no xz: CORPORA (tests/xz_corpora.cpp, run through RUNNER when given, an
# emulator for a cross build) writes the corpora, and xz packs each with
# each setting as a .lzma file, <corpus>_<name>.lzma beside <corpus>.data,
# and once as a raw stream with no properties, <corpus>_XzRawLc1Lp1Pb1.raw
# (xz's default dictionary, 8 MiB), for orepack-pack --frame. FOLDER is
# replaced whole, and its file "made" written last.
#
#   make_xz_streams.sh XZ FOLDER CORPORA [RUNNER...]
set -euo pipefail

xz=$1
folder=$2
corpora=$3
runner=("${@:4}")

new=$folder.new
rm -rf "$new"
mkdir -p "$new"
# The binary corpus is the machine code of CORPORA itself.
"${runner[@]}" "$corpora" "$new" "$corpora"

settings=(
    XzPreset0 preset=0
    XzPreset6 preset=6
    XzPreset9e preset=9e
    XzLc0Lp2Pb0 preset=6,lc=0,lp=2,pb=0
    XzLc4Lp0Pb4 preset=6,lc=4,lp=0,pb=4
)
for corpus in text binary random; do
    [[ -s $new/$corpus.data ]] || {
        echo "make_xz_streams: $corpora wrote no $corpus.data" >&2
        exit 1
    }
    for ((i = 0; i < ${#settings[@]}; i += 2)); do
        "$xz" --format=lzma "--lzma1=${settings[i + 1]}" --stdout "$new/$corpus.data" \
            >"$new/${corpus}_${settings[i]}.lzma"
    done
    "$xz" --format=raw --lzma1=preset=6,lc=1,lp=1,pb=1 --stdout "$new/$corpus.data" \
        >"$new/${corpus}_XzRawLc1Lp1Pb1.raw"
done
touch "$new/made"
rm -rf "$folder"
mv "$new" "$folder"
