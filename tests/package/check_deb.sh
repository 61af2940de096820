#!/usr/bin/env bash
# Builds the Debian packages with scripts/package in a scratch build, checks their fields and
# contents, unpacks them into a scratch root, and runs what they installed there: vemoctl, a C
# consumer built through the packaged pkg-config file, one built through the packaged CMake
# package, and the Python package over the packaged library. Where the machine's sources carry
# no libyyjson0 (Debian 12), the libyyjson0 that scripts/package ships beside them is checked and
# used too; when it cannot be fetched (no network), the rest is checked without it and the test
# is skipped (exit 77) at the end, with the reason.
#   check_deb.sh SOURCE_DIR C_COMPILER [PYTHON]
set -euo pipefail
src=$1
cc=$2
python=${3:-}
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

fail() { printf 'check_deb: %s\n' "$*" >&2; exit 1; }

skip=""
rc=0
"$src/scripts/package" "$scratch/build" >/dev/null 2>"$scratch/package.log" || rc=$?
if [ "$rc" -eq 3 ]; then
  reason=$(sed -n 's/^fetch-yyjson: \(could not read [^(]*\) (.*/\1/p' "$scratch/package.log")
  skip="libyyjson0, shipped with them, was not checked: fetch-yyjson ${reason%%$'\n'*}"
  rc=0
  VEMO_PACKAGE_YYJSON=no "$src/scripts/package" "$scratch/build" >/dev/null 2>"$scratch/package.log" || rc=$?
fi
[ "$rc" -eq 0 ] || { cat "$scratch/package.log" >&2; fail "scripts/package failed"; }
pkgdir=$scratch/build/packages
arch=$(dpkg --print-architecture)
multiarch=$(dpkg-architecture -qDEB_HOST_MULTIARCH 2>/dev/null || "$cc" -print-multiarch)
version=$(sed -n 's/^#define VEMO_VERSION_\(MAJOR\|MINOR\|PATCH\) \([0-9]*\)$/\2/p' \
          "$src/include/vemo/vemo.h" | paste -sd.)
[ "$version" = 1.8.0 ] || fail "the header says version $version"

deb() { echo "$pkgdir/${1}_${version}_${arch}.deb"; }
for pkg in libvemo1 libvemo-dev vemoctl; do
  [ -f "$(deb "$pkg")" ] || fail "no package $(deb "$pkg") among: $(ls "$pkgdir")"
done

# libyyjson0 is shipped beside them exactly when the machine's sources serve no version of it
# (apt-cache madison: the installed one alone does not count) that satisfies the packages.
shipped=$(ls "$pkgdir"/libyyjson0_*_"$arch".deb 2>/dev/null || true)
wanted=$(dpkg-deb -f "$(deb libvemo1)" Depends | tr ',' '\n' | sed -n 's/^ *libyyjson0 *(\(.*\))$/\1/p')
read -r op at_least <<<"$wanted"
[ "$op" = '>=' ] || fail "libvemo1 depends on libyyjson0 ($wanted), not on a version or later"
fits() { dpkg --compare-versions "$1" ge "$at_least"; }
served=0
while read -r v; do
  fits "$v" && served=1
done < <(apt-cache madison libyyjson0 2>/dev/null | awk -F' [|] ' '{print $2}')
if [ "$served" = 1 ]; then
  [ -z "$shipped" ] || fail "the sources serve libyyjson0 ($wanted), yet it is shipped: $shipped"
  ours=3
elif [ -n "$skip" ]; then
  ours=3
else
  [ -n "$shipped" ] ||
    fail "no source serves libyyjson0 ($wanted), and it is not shipped: $(ls "$pkgdir" | paste -sd" ")"
  [ "$(dpkg-deb -f "$shipped" Package)" = libyyjson0 ] || fail "$shipped: wrong Package"
  [ "$(dpkg-deb -f "$shipped" Architecture)" = "$arch" ] || fail "$shipped: wrong Architecture"
  fits "$(dpkg-deb -f "$shipped" Version)" || fail "$shipped is no libyyjson0 ($wanted)"
  dpkg-deb -c "$shipped" >"$scratch/libyyjson0.contents"
  grep -q "/usr/lib/$multiarch/libyyjson\.so\.0 " "$scratch/libyyjson0.contents" ||
    fail "$shipped holds no libyyjson.so.0"
  ours=4
fi
[ "$(ls "$pkgdir"/*.deb | wc -l)" -eq "$ours" ] ||
  fail "other packages than $ours: $(ls "$pkgdir" | paste -sd" ")"

# Fields: name, version, architecture, and dependencies that this machine can satisfy.
for pkg in libvemo1 libvemo-dev vemoctl; do
  f=$(deb "$pkg")
  [ "$(dpkg-deb -f "$f" Package)" = "$pkg" ] || fail "$f: wrong Package"
  [ "$(dpkg-deb -f "$f" Version)" = "$version" ] || fail "$f: wrong Version"
  [ "$(dpkg-deb -f "$f" Architecture)" = "$arch" ] || fail "$f: wrong Architecture"
  [ -n "$(dpkg-deb -f "$f" Description)" ] || fail "$f: no Description"
done
depends() { dpkg-deb -f "$(deb "$1")" Depends; }
needs() {
  depends "$1" | grep -Eq "(^|, )$2( |,|\$)" || fail "$1 does not depend on $2: $(depends "$1")"
}
needs libvemo1 libyyjson0
needs libvemo1 libc6
needs vemoctl libyyjson0
needs vemoctl libmicrohttpd12
[ "$(depends libvemo-dev)" = "libvemo1 (= $version)" ] ||
  fail "libvemo-dev depends on: $(depends libvemo-dev)"
# Each dependency is installed here at a version that satisfies it, or is one of ours.
for pkg in libvemo1 libvemo-dev vemoctl; do
  depends "$pkg" | tr ',' '\n' | while read -r name op ver; do
    [ -n "$name" ] || continue
    op=${op#(}; ver=${ver%)}
    case "$name" in libvemo1) have=$version ;; *)
      have=$(dpkg-query -W -f '${Version}' "$name" 2>/dev/null || true) ;; esac
    [ -n "$have" ] || fail "$pkg depends on $name, which is not installed"
    if [ -n "$op" ]; then
      case "$op" in '>=') o=ge ;; '<=') o=le ;; '=') o=eq ;; '>>') o=gt ;; '<<') o=lt ;;
        *) fail "$pkg: unexpected relation $op" ;; esac
      dpkg --compare-versions "$have" "$o" "$ver" || fail "$pkg needs $name $op $ver, have $have"
    fi
  done
done
# libvemo1 runs ldconfig and tells dependent packages its shlibs.
dpkg-deb -e "$(deb libvemo1)" "$scratch/ctl"
grep -qx "libvemo 1 libvemo1 (>= $version)" "$scratch/ctl/shlibs" || fail "libvemo1: shlibs"
grep -q ldconfig "$scratch/ctl/postinst" || fail "libvemo1: no ldconfig in postinst"

# Contents: each installed file is in exactly one package, and each package has its own.
DESTDIR=$scratch/stage cmake --install "$scratch/build" >/dev/null
# The packages hold the manual pages compressed, as Debian ships them.
(cd "$scratch/stage" && find . ! -type d) |
  sed -E '\,/share/man/man[1-9][^/]*/[^/]+$, { /\.gz$/! s/$/.gz/ }' | sort >"$scratch/installed"
for pkg in libvemo1 libvemo-dev vemoctl; do
  dpkg-deb --fsys-tarfile "$(deb "$pkg")" | tar t | grep -v '/$' | sed 's|^\([^.]\)|./\1|' |
    sort >"$scratch/$pkg.files"
done
sort "$scratch"/*.files >"$scratch/packaged"
diff -u "$scratch/installed" "$scratch/packaged" ||
  fail "the packages hold other files than the installation (- only installed, + only packaged or twice)"
has() { grep -qx "./$2" "$scratch/$1.files" || fail "$1 lacks /$2"; }
lib=usr/lib/$multiarch
has libvemo1 "$lib/libvemo.so.1"
has libvemo1 "$lib/libvemo.so.$version"
has libvemo-dev usr/include/vemo/vemo.h
has libvemo-dev "$lib/libvemo.so"
has libvemo-dev "$lib/pkgconfig/vemo.pc"
has libvemo-dev "$lib/cmake/vemo/vemoConfig.cmake"
has libvemo-dev "$lib/cmake/vemo/vemoConfigVersion.cmake"
has vemoctl usr/bin/vemoctl
has vemoctl usr/share/man/man1/vemoctl.1.gz
has vemoctl usr/share/bash-completion/completions/vemoctl
has vemoctl usr/share/ansible/collections/ansible_collections/vemo/vemo/galaxy.yml
has vemoctl usr/share/ansible/collections/ansible_collections/vemo/vemo/plugins/modules/vemo_service.py
# vemod comes with its units, the system's and the user manager's, in the vemoctl package.
grep -Eq '/s?bin/vemod$' "$scratch/vemoctl.files" || fail "vemoctl lacks vemod"
has vemoctl usr/lib/systemd/system/vemod.service
has vemoctl usr/lib/systemd/user/vemod.service

# Unpacked into a scratch root, as dpkg would install them there.
root=$scratch/root
for pkg in libvemo1 libvemo-dev vemoctl; do dpkg -x "$(deb "$pkg")" "$root"; done
[ -z "$shipped" ] || dpkg -x "$shipped" "$root"

zcat "$root/usr/share/man/man1/vemoctl.1.gz" | grep -q '^\.TH VEMOCTL 1' || fail "vemoctl.1.gz"
# The packaged Ansible collection is found where ansible-core looks for collections.
if command -v ansible-doc >/dev/null 2>&1; then
  ANSIBLE_HOME=$scratch/ansible-home ANSIBLE_COLLECTIONS_PATH=$root/usr/share/ansible/collections \
    ANSIBLE_COLLECTIONS_SCAN_SYS_PATH=false LC_ALL=C.UTF-8 ansible-doc -j vemo.vemo.vemo_service |
    grep -q '"vemo.vemo.vemo_service"' || fail "ansible-doc does not find the packaged vemo.vemo.vemo_service"
fi
# The packaged unit runs the packaged vemod on the system store.
unit=$root/usr/lib/systemd/system/vemod.service
grep -qx 'ExecStart=/usr/sbin/vemod --store /var/lib/vemo' "$unit" ||
  fail "vemod.service: $(grep '^ExecStart=' "$unit")"
grep -qx 'StateDirectory=vemo' "$unit" || fail "vemod.service: no StateDirectory=vemo"
# The user unit runs it on the user's own store, which systemd makes private.
user_unit=$root/usr/lib/systemd/user/vemod.service
grep -qx 'ExecStart=/usr/sbin/vemod --store %S/vemo' "$user_unit" ||
  fail "user vemod.service: $(grep '^ExecStart=' "$user_unit")"
grep -qx 'StateDirectory=vemo' "$user_unit" || fail "user vemod.service: no StateDirectory=vemo"
grep -qx 'StateDirectoryMode=0700' "$user_unit" || fail "user vemod.service: not 0700"
if command -v systemd-analyze >/dev/null 2>&1; then
  # /usr/sbin/vemod and its manual page need not be installed here; anything else is a fault.
  mkdir -m 0700 "$scratch/run"
  out=$(XDG_RUNTIME_DIR=$scratch/run systemd-analyze verify --user "$user_unit" 2>&1 |
        grep -v 'is not executable\|Command .man ' || true)
  [ -z "$out" ] || fail "systemd-analyze verify --user: $out"
fi

store=$scratch/store
vemoctl=$root/usr/bin/vemoctl
"$vemoctl" version | grep -q "$version" || fail "the installed vemoctl says: $("$vemoctl" version)"
if [ -n "$shipped" ]; then
  # The tools run on the shipped yyjson.
  LD_LIBRARY_PATH=$root/$lib ldd "$vemoctl" | grep -q "libyyjson.so.0 => $root/$lib/" ||
    fail "the installed vemoctl does not load the shipped libyyjson0"
  LD_LIBRARY_PATH=$root/$lib "$root/usr/sbin/vemod" --version | grep -q "$version" ||
    fail "the installed vemod does not run on the shipped libyyjson0"
fi
export VALDORIN_VEMO_MOCK_DIR=$store
"$vemoctl" install pkgtest /bin/sleep --args 30 >/dev/null
"$vemoctl" start pkgtest >/dev/null
"$vemoctl" status pkgtest >/dev/null || fail "the installed vemoctl: pkgtest is not running"
"$vemoctl" stop pkgtest >/dev/null
"$vemoctl" list --json | grep -q '"name":"pkgtest"' || fail "the installed vemoctl lists no pkgtest"
"$vemoctl" remove pkgtest >/dev/null
unset VALDORIN_VEMO_MOCK_DIR

# A consumer through the packaged pkg-config file, which is relocatable: its prefix is where
# it was unpacked.
export PKG_CONFIG_PATH=$root/$lib/pkgconfig PKG_CONFIG_LIBDIR=$root/$lib/pkgconfig
[ "$(pkg-config --modversion vemo)" = "$version" ] || fail "pkg-config: wrong version"
incdir=$(pkg-config --cflags-only-I vemo | sed 's/^ *-I//; s/ *$//')
[ "$(realpath "$incdir")" = "$(realpath "$root/usr/include")" ] || fail "pkg-config: -I$incdir"
# shellcheck disable=SC2046
"$cc" -std=c99 -Wall -Wextra -Werror -o "$scratch/pc_consumer" "$src/tests/package/consumer.c" \
  $(pkg-config --cflags --libs vemo)
LD_LIBRARY_PATH=$root/$lib ldd "$scratch/pc_consumer" | grep -q "libvemo.so.1 => $root/$lib/" ||
  fail "the consumer does not load the packaged library"
mkdir "$scratch/store-pc"
LD_LIBRARY_PATH=$root/$lib "$scratch/pc_consumer" "$scratch/store-pc"

# A consumer through the packaged CMake package.
cmake -S "$src/tests/install" -B "$scratch/cmake-consumer" -G Ninja \
  -DCMAKE_C_COMPILER="$cc" -DCMAKE_PREFIX_PATH="$root/usr" >/dev/null
cmake --build "$scratch/cmake-consumer" >/dev/null
LD_LIBRARY_PATH=$root/$lib "$scratch/cmake-consumer/cmake_consumer"

# The Python package over the packaged library.
if [ -n "$python" ]; then
  mkdir "$scratch/store-py"
  VEMO_LIBRARY=$root/$lib/libvemo.so.1 VALDORIN_VEMO_MOCK_DIR=$scratch/store-py \
  PYTHONPATH=$src/python/src PYTHONDONTWRITEBYTECODE=1 "$python" -c '
import vemo
vemo.install("py", "/bin/true")
assert [s.name for s in vemo.services()] == ["py"], vemo.services()
assert vemo.version() == vemo.__version__
print("python: vemo", vemo.version(), "from", vemo.library()._name)'
fi
if [ -n "$skip" ]; then
  echo "packages: ok, but $skip"
  exit 77
fi
echo "packages: ok ($(cd "$pkgdir" && ls *.deb | paste -sd' '))"
