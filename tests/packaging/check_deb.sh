#!/usr/bin/env bash
# Usage: check_deb.sh BUILD_DIR VENDOR_ID PRODUCT_ID LIBDIR [sanitized]
# Makes the package with CPack into a scratch folder and checks its files, dependencies, udev rule,
# desktop entry, run paths and the libraries' files for C programs. LIBDIR: the libraries' folder
# under /usr (CMAKE_INSTALL_LIBDIR). "sanitized": the build's libraries carry sanitizers, which the
# system's Python cannot load, so the packaged module is not run.
set -uo pipefail
build="$1"
vendor=$(printf '%04x' "$(( $2 ))")
product=$(printf '%04x' "$(( $3 ))")
libdir="$4"
sanitized="${5:-}"
private="/usr/$libdir/pelcorpanel"
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
failed=0
check() {  # check "what" command...
  local what="$1"; shift
  if "$@"; then echo "ok   - $what"; else echo "FAIL - $what"; failed=$((failed + 1)); fi
}

if ! cpack --config "$build/CPackConfig.cmake" -B "$out" >"$out/cpack.log" 2>&1; then
  cat "$out/cpack.log"; echo "FAIL - cpack -G DEB"; exit 1
fi
deb=$(ls "$out"/pelcorpanel_*.deb 2>/dev/null | head -n 1)
check "a package pelcorpanel_*.deb was made" test -f "$deb"
[ -f "$deb" ] || exit 1

dpkg-deb -c "$deb" | awk '{print $6}' | sed 's|^\./|/|' >"$out/files"
version=$(dpkg-deb -f "$deb" Version)
major=${version%%.*}
for f in /usr/bin/PelcorPanel /usr/bin/pelcor /usr/lib/udev/rules.d/60-pelcor-z.rules /usr/share/applications/pelcorpanel.desktop \
         /usr/share/icons/hicolor/scalable/apps/pelcorpanel.svg \
         $private/{libPELCORIO,libpelcor_recorder,libwdapi1021}.so{,.$major,.$version} \
         /usr/include/pelcorpanel/pelcorio.h /usr/include/pelcorpanel/pelcor_recorder.h \
         /usr/$libdir/pkgconfig/pelcorio.pc /usr/$libdir/pkgconfig/pelcor_recorder.pc \
         /usr/lib/python3/dist-packages/pelcorio/{__init__.py,py.typed} /usr/share/doc/pelcorpanel/copyright \
         /usr/share/doc/pelcorpanel/changelog.gz /usr/share/man/man1/pelcor.1.gz /usr/share/man/man1/PelcorPanel.1.gz \
         /usr/share/bash-completion/completions/pelcor /usr/share/metainfo/io.github.pelcorpanel.pelcorpanel.metainfo.xml; do
  check "package holds $f" grep -qx -- "$f" "$out/files"
done
check "no test or benchmark binary is packaged" bash -c "! grep -Eq '_tests$|bench_' '$out/files'"

depends=$(dpkg-deb -f "$deb" Depends)
echo "     Depends: $depends"
for d in libqt6widgets6 libusb-1.0-0 libc6; do
  check "Depends names $d" grep -q "$d" <<<"$depends"
done

mkdir -p "$out/root"
dpkg-deb -x "$deb" "$out/root"
rule="$out/root/usr/lib/udev/rules.d/60-pelcor-z.rules"
check "udev rule matches vendor $vendor and product $product" \
  grep -Eq "ATTR\{idVendor\}==\"$vendor\".*ATTR\{idProduct\}==\"$product\"" "$rule"
check "udev rule grants access through the uaccess tag" grep -q 'TAG+="uaccess"' "$rule"
check "udev rule sets no world-writable mode" bash -c "! grep -q 'MODE' '$rule'"
check "desktop entry runs PelcorPanel" grep -qx 'Exec=PelcorPanel' "$out/root/usr/share/applications/pelcorpanel.desktop"
check "desktop entry is valid" desktop-file-validate "$out/root/usr/share/applications/pelcorpanel.desktop"
metainfo="$out/root/usr/share/metainfo/io.github.pelcorpanel.pelcorpanel.metainfo.xml"
check "metainfo is valid (appstreamcli validate --no-net)" appstreamcli validate --no-net "$metainfo"
check "metainfo names the release $version" grep -q "<release version=\"$version\" date=\"[0-9-]*\"" "$metainfo"
check "metainfo launches the desktop entry" grep -q '<launchable type="desktop-id">pelcorpanel.desktop<' "$metainfo"
check "metainfo has a screenshot" grep -q '<screenshot type="default">' "$metainfo"
check "metainfo provides the units' modalias" grep -q "<modalias>usb:v${vendor^^}p${product^^}d\*</modalias>" "$metainfo"
check "PelcorPanel finds its libraries through a relative run path" \
  bash -c "readelf -d '$out/root/usr/bin/PelcorPanel' | grep -E 'RUNPATH|RPATH' | grep -q 'ORIGIN/../$libdir/pelcorpanel'"
check "PELCORIO finds the kit beside itself" \
  bash -c "readelf -d '$out/root$private/libPELCORIO.so' | grep -E 'RUNPATH|RPATH' | grep -q 'ORIGIN'"
check "pelcor finds its libraries through a relative run path" \
  bash -c "readelf -d '$out/root/usr/bin/pelcor' | grep -E 'RUNPATH|RPATH' | grep -q 'ORIGIN/../$libdir/pelcorpanel'"
check "packaged pelcor lists virtual units" \
  bash -c "[ \"\$(PELCOR_VIRTUAL_UNITS=0,2 '$out/root/usr/bin/pelcor' units)\" = \"\$(printf '0\n2')\" ]"
check "packaged pelcor --version prints the package's version" \
  test "$("$out/root/usr/bin/pelcor" --version)" = "pelcor $version"
check "the recorder finds PELCORIO beside itself" \
  bash -c "readelf -d '$out/root$private/libpelcor_recorder.so' | grep -E 'RUNPATH|RPATH' | grep -q 'ORIGIN'"
for name in PELCORIO pelcor_recorder wdapi1021; do
  check "lib$name's SONAME is lib$name.so.$major" \
    bash -c "readelf -d '$out/root$private/lib$name.so.$version' | grep -q '(SONAME).*\[lib$name.so.$major\]'"
done
for pc in pelcorio pelcor_recorder; do
  check "$pc.pc is for /usr and the package's version" \
    bash -c "grep -qx 'prefix=/usr' '$out/root/usr/$libdir/pkgconfig/$pc.pc' &&
             grep -qx 'Version: $version' '$out/root/usr/$libdir/pkgconfig/$pc.pc'"
done
if [ "$sanitized" = sanitized ]; then
  echo "skip - packaged pelcorio is not run: the system's Python cannot load libraries built with sanitizers"
else
  check "packaged pelcorio records a virtual unit with the system's Python 3" \
    env -u PELCORIO_LIBRARY_DIR PYTHONPATH="$out/root/usr/lib/python3/dist-packages" PELCOR_VIRTUAL_UNITS=0:1000/0/0 \
    PELCOR_VIRTUAL_LATENCY_US= /usr/bin/python3 -c "
import time, pelcorio
assert pelcorio.__file__.startswith('$out/root/'), pelcorio.__file__
assert pelcorio.__version__ == '$version', pelcorio.__version__
with pelcorio.Recorder() as rec:
    rec.start(0, 1); time.sleep(0.1); rec.stop(0, 1)
    ticks = rec.take(0, 1).ticks()[1:]
    assert len(ticks) > 0 and (ticks == 10000).all(), ticks
"
fi
copyright="$out/root/usr/share/doc/pelcorpanel/copyright"
check "copyright file is in the machine-readable format" \
  grep -qx 'Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/' "$copyright"
check "copyright file puts every file under MIT" \
  bash -c "grep -A2 -x 'Files: \\*' '$copyright' | grep -qx 'License: MIT'"
# Every licence named gets its text once, in a paragraph of its own.
for licence in $(grep -E '^License: ' "$copyright" | awk '{print $2}' | sort -u); do
  check "copyright file holds the text of $licence" \
    bash -c "awk -v l='$licence' '\$0==\"License: \" l {getline; if (\$0 ~ /^ /) found=1} END {exit !found}' '$copyright'"
done
# QCustomPlot, under the GPL, draws the statistics window: the program links it, which makes the
# program's binary GPL, and the copyright file must say so.
check "PelcorPanel links QCustomPlot" bash -c "readelf -d '$out/root/usr/bin/PelcorPanel' | grep -qi 'NEEDED.*libqcustomplot'"
check "Depends names libqcustomplot" grep -q libqcustomplot <<<"$depends"
check "copyright file names QCustomPlot" grep -q 'QCustomPlot (libqcustomplot' "$copyright"
check "copyright file puts /usr/bin/PelcorPanel under GPL-3.0+" \
  bash -c "grep -q '/usr/bin/PelcorPanel, linked with it, is therefore distributed under GPL-3.0+' '$copyright' &&
           grep -qx 'License: GPL-3.0+' '$copyright'"
check "postinst reloads the udev rules" bash -c "dpkg-deb -I '$deb' postinst | grep -q 'udevadm'"
check "postrm reloads the udev rules" bash -c "dpkg-deb -I '$deb' postrm | grep -q 'udevadm'"
check "no maintainer script calls ldconfig for the private libraries" \
  bash -c "! dpkg-deb -I '$deb' postinst postrm | grep -q ldconfig"
check "the manual pages read without a warning" \
  bash -c "for page in '$out'/root/usr/share/man/man1/*.1.gz; do
             [ -z \"\$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -l \"\$page\" 2>&1 >/dev/null)\" ] || exit 1
           done"
check "the packaged completion is the source's" \
  cmp -s "$out/root/usr/share/bash-completion/completions/pelcor" "$(dirname "$0")/../../packaging/pelcor.bash-completion"

# Debian's own checker: no error, and no warning but those the package's overrides argue for.
if [ "$sanitized" = sanitized ]; then
  echo "skip - lintian checks the default build's package, whose binaries carry no sanitizer"
else
  lintian --fail-on error,warning --tag-display-limit 0 "$deb" >"$out/lintian" 2>&1
  status=$?
  sed 's/^/     lintian: /' "$out/lintian"
  check "lintian finds no error and no warning" test "$status" = 0
fi

exit $((failed > 0))
