#!/usr/bin/env bash
# Installs the Debian packages listed in scripts/packages.txt that are missing.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)

missing=()
while read -r pkg; do
  [[ -z "$pkg" || "$pkg" == \#* ]] && continue
  status=$(dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null || true)
  [[ "$status" == "install ok installed" ]] || missing+=("$pkg")
done < "$here/packages.txt"
# npm ships with some Node.js builds; install Debian's only when there is none.
command -v npm >/dev/null 2>&1 || missing+=(npm)

if ((${#missing[@]})); then
  sudo=""
  [[ $(id -u) -eq 0 ]] || sudo=sudo
  echo "Installing: ${missing[*]}"
  $sudo apt-get update
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y --no-install-recommends "${missing[@]}"
fi

# npm ci empties node_modules/ and asks the registry, so it runs only when node_modules/ was not
# installed from the present package files (a stamp of their hashes, written after a good install).
root=$(cd "$here/.." && pwd)
if [[ -f "$root/package.json" ]]; then
  stamp="$root/node_modules/.installed-from"
  wanted=$(cd "$root" && sha256sum package.json package-lock.json)
  if [[ ! -f "$stamp" || "$(cat "$stamp")" != "$wanted" ]]; then
    (cd "$root" && npm ci --no-audit --no-fund --loglevel=error)
    printf '%s\n' "$wanted" >"$stamp"
  fi
fi
