#!/usr/bin/env bash
# scripts/deb-src-entry on a made-up apt configuration: both source formats,
# entries that must be left out, and Debian told apart by the cached Release
# file or, before apt has fetched anything, by the Signed-By keyring.
set -euo pipefail
script=${1:?usage: deb_src_entry_test.sh PATH/TO/deb-src-entry}
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
mkdir -p "$dir/etc/sources.list.d" "$dir/lists"

cat >"$dir/etc/sources.list" <<'EOF'
# a comment line
deb http://mirror.example/debian trixie main contrib
deb [arch=amd64 signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] http://mirror.example/debian trixie-updates main # note
deb-src http://mirror.example/debian trixie main
deb [signed-by=/usr/share/keyrings/vendor.gpg] https://vendor.example/apt stable main
deb http://flat.example/repo ./
EOF
cat >"$dir/etc/sources.list.d/more.sources" <<'EOF'
Types: deb
URIs: http://off.example/debian
Suites: sid
Components: main
Enabled: no

Types: deb deb-src
URIs: http://both.example/debian
Suites: sid
Components: main

# A third-party entry without Signed-By, known by its cached Release file.
Types: deb
URIs: https://user@cached.example/apt/
Suites: nodistro
Components: main

Types: deb
URIs: http://security.example/debian-security
Suites: trixie-security
Components: main non-free-firmware
EOF
# An embedded key: its continuation lines must come through unchanged.
key_block=' -----BEGIN PGP PUBLIC KEY BLOCK-----
 .
 xyz
 -----END PGP PUBLIC KEY BLOCK-----'
printf 'Signed-By:\n%s\n' "$key_block" >>"$dir/etc/sources.list.d/more.sources"
cat >"$dir/etc/sources.list.d/ignored.list.disabled" <<'EOF'
deb http://ignored.example/debian trixie main
EOF
printf 'Origin: Somebody\n' >"$dir/lists/cached.example_apt_dists_nodistro_InRelease"
printf 'Origin: Debian\n' >"$dir/lists/security.example_debian-security_dists_trixie-security_InRelease"

expected='Types: deb-src
URIs: http://mirror.example/debian
Suites: trixie
Components: main contrib

Types: deb-src
URIs: http://mirror.example/debian
Suites: trixie-updates
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg

Types: deb-src
URIs: http://security.example/debian-security
Suites: trixie-security
Components: main non-free-firmware
Signed-By: 
'"$key_block"
actual=$(APT_ETC="$dir/etc" APT_LISTS="$dir/lists" "$script")
if [ "$actual" != "$expected" ]; then
  diff <(echo "$expected") <(echo "$actual") || true
  exit 1
fi

# No Debian entry at all is an error, not an empty file.
rm "$dir/etc/sources.list" "$dir/etc/sources.list.d/more.sources"
if APT_ETC="$dir/etc" APT_LISTS="$dir/lists" "$script" >/dev/null 2>&1; then
  echo "expected a failure without Debian entries" >&2
  exit 1
fi
echo "deb-src entry: ok"
