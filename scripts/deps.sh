#!/usr/bin/env bash
# Installs what the build and the tests need: Debian packages, the Node test
# peers and the example client's package. `deps.sh run` installs only what
# `make run` needs: the build's packages and the example client's package.
# Idempotent: when everything is present it only checks and returns.
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
mode="${1:-all}"
if [[ $mode != all && $mode != run ]]; then
  echo "usage: deps.sh [run]" >&2
  exit 2
fi

# What configuring and building need (the test and benchmark libraries
# included: one build directory serves `make run` and `make test`).
packages=(
  build-essential cmake ninja-build ccache pkg-config git openssl ca-certificates
  libboost1.81-all-dev libboost-json1.81-dev libboost-url1.81-dev
  libcurl4-openssl-dev libssl-dev
  libtomlplusplus-dev libcli11-dev libpcre2-dev libicu-dev libfmt-dev
  libcmark-gfm-dev libcmark-gfm-extensions-dev libvips-dev libvips-tools libarchive-dev
  libhowardhinnant-date-dev libargon2-dev libprotobuf-dev protobuf-compiler
  libvalijson-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  libxcb1-dev libxcb-shm0-dev libxcb-xtest0-dev libxcb-xfixes0-dev libxcb-keysyms1-dev
  libx264-dev libswscale-dev libavutil-dev libvncserver-dev libavcodec-dev
)
# What only the tests and the benchmarks run.
if [[ $mode == all ]]; then
  packages+=(util-linux procps tmux python3 chromium argon2 xvfb ffmpeg hyperfine wrk)
fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if ((${#missing[@]})); then
  echo "deps: installing Debian packages: ${missing[*]}"
  sudo_cmd=()
  if [[ $(id -u) -ne 0 ]]; then sudo_cmd=(sudo); fi
  export DEBIAN_FRONTEND=noninteractive
  "${sudo_cmd[@]}" apt-get update -qq
  "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# Node.js is expected on the machine; never replace it with Debian's packages.
if ! command -v node >/dev/null || ! command -v npm >/dev/null; then
  echo "deps: Node.js 20 or newer with npm is required for the example client and the test peers" >&2
  exit 1
fi
node_major="$(node -p 'process.versions.node.split(".")[0]')"
if ((node_major < 20)); then
  echo "deps: Node.js 20 or newer is required (found $(node --version))" >&2
  exit 1
fi

# `npm ci` in a folder whose lock changed since the last install.
npm_ci() {
  local dir="$1" what="$2"
  [[ -f "$dir/package-lock.json" ]] || return 0
  local stamp="$dir/node_modules/.velmar-lock.sha256"
  local want
  want="$(sha256sum "$dir/package-lock.json" | cut -d' ' -f1)"
  if [[ ! -f "$stamp" || "$(cat "$stamp")" != "$want" ]]; then
    echo "deps: installing $what (first run only)"
    (cd "$dir" && npm ci --no-audit --no-fund --loglevel=error)
    echo "$want" >"$stamp"
  fi
}

npm_ci "$here/examples" "the example client's package"
if [[ $mode == all ]]; then
  npm_ci "$here/test/peers" "the Node test peers"
fi
