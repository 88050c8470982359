#!/usr/bin/env bash
# Makes web/fonts/Geist-Latin-400-700.woff2 from the Geist typeface of the npm
# registry (package geist, OFL-1.1): the variable font's weight axis limited to
# 400-700 (default 400), cut down to the page's Latin characters, as WOFF2.
# Needs npm and Debian's fonttools and python3-brotli. Stops unless the result
# has one axis 400-700 with default 400, the instances Regular, Medium,
# SemiBold and Bold, and exactly the expected 232 characters. Then writes the
# record tools/vendored/geist.txt and the licence tools/vendored/Geist-OFL.txt.
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
version=1.7.2
source_file=package/dist/fonts/geist-sans/Geist-Variable.ttf
out="$root/web/fonts/Geist-Latin-400-700.woff2"
tmp="$(mktemp -d)"
trap 'rm -rf "$tmp"' EXIT
(cd "$tmp" && npm pack --silent "geist@$version" >/dev/null)
tarball="$tmp/geist-$version.tgz"
integrity="sha512-$(openssl dgst -sha512 -binary "$tarball" | base64 -w0)"
expected="$(npm view "geist@$version" dist.integrity)"
[ "$integrity" = "$expected" ] || { echo "tarball integrity differs from the registry's: $integrity" >&2; exit 1; }
tar -xzf "$tarball" -C "$tmp" "$source_file" package/LICENSE.txt
mkdir -p "$(dirname "$out")"

/usr/bin/python3 - "$tmp/$source_file" "$out" <<'PY'
import sys
from fontTools.ttLib import TTFont
from fontTools.varLib import instancer
from fontTools import subset

source, out = sys.argv[1], sys.argv[2]
# Basic Latin, Latin-1 without the soft hyphen, dotless i, OE/oe, six marks,
# the punctuation of U+2013..U+2044 the font has, euro, trade mark, arrows, minus.
CODES = (list(range(0x20, 0x7F)) + [c for c in range(0xA0, 0x100) if c != 0xAD]
         + [0x131, 0x152, 0x153, 0x2BC, 0x2C6, 0x2DA, 0x2DC, 0x304, 0x308]
         + [0x2013, 0x2014, 0x2018, 0x2019, 0x201A, 0x201C, 0x201D, 0x201E, 0x2020, 0x2021, 0x2022,
            0x2026, 0x2028, 0x2029, 0x2030, 0x2032, 0x2033, 0x2039, 0x203A, 0x2044]
         + [0x20AC, 0x2122] + list(range(0x2190, 0x219A)) + [0x2212])
assert len(CODES) == 232 and len(set(CODES)) == 232

font = TTFont(source, lazy=False)
opts = subset.Options()
opts.flavor = "woff2"
opts.layout_features = ["*"]
opts.name_IDs = ["*"]
opts.name_languages = ["*"]
opts.notdef_outline = True
opts.drop_tables += ["DSIG"]
sub = subset.Subsetter(options=opts)
sub.populate(unicodes=CODES)
sub.subset(font)
# Then the weight axis, limited to 400-700 (the named instances outside go).
font = instancer.instantiateVariableFont(font, {"wght": (400, 700)})
font.flavor = "woff2"
# Keep the source's timestamps, so the same input gives the same file.
font.recalcTimestamp = False
font.save(out)

check = TTFont(out)
axes = [(a.axisTag, a.minValue, a.defaultValue, a.maxValue) for a in check["fvar"].axes]
names = [check["name"].getDebugName(i.subfamilyNameID) for i in check["fvar"].instances]
cmap = set(check.getBestCmap())
problems = []
if axes != [("wght", 400.0, 400.0, 700.0)]:
    problems.append("axes %r" % axes)
if names != ["Regular", "Medium", "SemiBold", "Bold"]:
    problems.append("instances %r" % names)
if cmap != set(CODES):
    problems.append("character map differs: extra %s, missing %s"
                    % (sorted(hex(c) for c in cmap - set(CODES)), sorted(hex(c) for c in set(CODES) - cmap)))
if problems:
    import os
    os.unlink(out)
    sys.exit("Geist subset refused: " + "; ".join(problems))
print("%s: %d glyphs, %d characters, axis wght 400-700" % (out, len(check.getGlyphOrder()), len(cmap)))
PY

sha_source="$(sha256sum "$tmp/$source_file" | cut -d' ' -f1)"
sha_out="$(sha256sum "$out" | cut -d' ' -f1)"
cp "$tmp/package/LICENSE.txt" "$root/tools/vendored/Geist-OFL.txt"
cat > "$root/tools/vendored/geist.txt" <<REC
# web/fonts/Geist-Latin-400-700.woff2 is made by tools/vendored/make-geist-subset.sh from
# dist/fonts/geist-sans/Geist-Variable.ttf of the npm package below (licence: Geist-OFL.txt).
# Checked by tests/unit/shell/web_assets_test.cpp.
package geist
version $version
licence OFL-1.1
tarball-integrity $integrity
source dist/fonts/geist-sans/Geist-Variable.ttf
source-sha256 $sha_source
fonttools $(/usr/bin/python3 -c 'import fontTools; print(fontTools.version)')
file web/fonts/Geist-Latin-400-700.woff2
sha256 $sha_out
REC
echo "web/fonts/Geist-Latin-400-700.woff2: $(stat -c %s "$out") bytes"
