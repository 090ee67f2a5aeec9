# Sourced by the scripts that build libraries from their Debian source
# packages (scripts/build-windows, scripts/build-linuxdeps). The caller sets
# $src, the directory the sources are unpacked into.

# apt-get source needs deb-src entries; add them once, mirroring the
# configured binary sources.
ensure_deb_src() {
  # grep reads all of it: with -q it would stop at the first match, and the
  # callers' pipefail would count apt-cache's broken pipe as a failure.
  if apt-cache showsrc openssl 2>/dev/null | grep '^Version:' >/dev/null; then return; fi
  local sudo=""
  [ "$(id -u)" = 0 ] || sudo=sudo
  if [ -f /etc/apt/sources.list.d/debian.sources ]; then
    sed 's/^Types: deb$/Types: deb-src/' /etc/apt/sources.list.d/debian.sources |
      $sudo tee /etc/apt/sources.list.d/ferrovel-deb-src.sources >/dev/null
  else
    grep -h '^deb ' /etc/apt/sources.list | sed 's/^deb /deb-src /' |
      $sudo tee /etc/apt/sources.list.d/ferrovel-deb-src.list >/dev/null
  fi
  $sudo apt-get update -qq
}

# fetch PKG: makes sure a Debian source of PKG is unpacked under $src and
# prints "VERSION DIR". The newest version is tried first; a version whose
# files the archive does not serve is remembered and the next one is tried.
fetch() {
  local pkg=$1 ver
  for ver in $(apt-cache showsrc "$pkg" | awk '/^Version:/ {print $2}' | sort -u |
               while read -r v; do echo "$v"; done | sort -r -V); do
    local upstream=${ver%-*}
    upstream=${upstream#*:}
    local dir="$src/$pkg-$upstream"
    if [ -f "$src/.stamp-fetch-$pkg-$ver" ] && [ -d "$dir" ]; then
      echo "$ver $dir"; return
    fi
    [ -f "$src/.stamp-unavailable-$pkg-$ver" ] && continue
    rm -rf "$dir"
    if (cd "$src" && apt-get source -qq --only-source "$pkg=$ver" >/dev/null 2>&1) && [ -d "$dir" ]; then
      touch "$src/.stamp-fetch-$pkg-$ver"
      echo "$ver $dir"; return
    fi
    touch "$src/.stamp-unavailable-$pkg-$ver"
  done
  echo "no Debian source of $pkg could be fetched" >&2
  exit 1
}

# patched PKG DIR: prints "ID PATCHED_DIR". ferrovel's own fixes for a Debian
# source package live in scripts/patches/PKG/*.patch (applied in name order,
# -p1); they go into a copy of the unpacked source named after the patches'
# hash, so the pristine source stays as fetched and a changed patch set gets a
# fresh copy. ID is that hash ("none" when PKG has no patches): callers put it
# in their build stamps.
patched() {
  local pkg=$1 dir=$2 pd
  pd="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)/patches/$pkg"
  if ! compgen -G "$pd/*.patch" >/dev/null; then
    echo "none $dir"; return
  fi
  local id out p
  id=$(cat "$pd"/*.patch | sha256sum | cut -c1-12)
  out="$dir-p$id"
  if [ ! -f "$out/.ferrovel-patched" ]; then
    rm -rf "$out"
    mkdir -p "$out"
    (cd "$dir" && tar --exclude='./build-*' -cf - .) | (cd "$out" && tar -xf -)
    for p in "$pd"/*.patch; do
      patch -s -p1 -d "$out" <"$p" >&2 || { echo "cannot apply $p to $dir" >&2; exit 1; }
    done
    touch "$out/.ferrovel-patched"
  fi
  echo "$id $out"
}

# libssh as every build of ferrovel links it (Windows and Linux alike).
# libssh reads its socket MAX_BUF_SIZE bytes at a time (4 KiB by default, a
# poll and a read per 4 KiB): 64 KiB reads cut the CPU cost of traffic from
# visitors to local targets by about a quarter (scripts/bench/tunnel).
libssh_options=(-DCMAKE_C_FLAGS=-DMAX_BUF_SIZE=65536 -DWITH_ZLIB=OFF -DWITH_EXAMPLES=OFF -DWITH_GSSAPI=OFF
  -DUNIT_TESTING=OFF -DCLIENT_TESTING=OFF -DSERVER_TESTING=OFF -DWITH_PCAP=OFF)

# libcurl as every build of ferrovel links it: HTTP and HTTPS over OpenSSL
# with proxy support, without the protocols, compressions and name libraries
# the control plane does not use.
curl_options=(-DBUILD_CURL_EXE=OFF -DBUILD_TESTING=OFF -DCURL_USE_OPENSSL=ON -DCURL_ZLIB=OFF
  -DCURL_USE_LIBSSH2=OFF -DCURL_USE_LIBSSH=OFF -DCURL_USE_LIBPSL=OFF -DUSE_LIBIDN2=OFF -DCURL_BROTLI=OFF
  -DCURL_ZSTD=OFF -DUSE_NGHTTP2=OFF -DENABLE_MANUAL=OFF -DCURL_DISABLE_LDAP=ON -DCURL_USE_GSSAPI=OFF)
