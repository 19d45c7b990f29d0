#!/bin/sh
# Makes the silparse seeds: the SIL fixtures (templates, the default template and a job
# log as the device leaves it beside a scan).
#     make_silparse_seeds.sh <seeds/silparse folder>
set -e
here=$(dirname "$0")
mkdir -p "$1"
cp "$here/../fixtures/sil/"*.qtp "$1/"
