# Sourced by the install tests: make_deb BUILD_DIR OUT_DIR makes the package from the build
# folder with cpack into OUT_DIR (a folder of the caller's run) and prints the .deb's path; when
# cpack fails it prints cpack's log on stderr and returns 1.
make_deb() {
  if ! (cd "$1" && cpack -G DEB -B "$2" >"$2.log" 2>&1); then
    cat "$2.log" >&2
    return 1
  fi
  ls "$2"/ravlo_*.deb
}

# make_single_package RAVLO_DEB PANEL_DEB OUT_DEB makes what version 1.0.0 was, one package
# ravlo that held the window too, from the two packages of this build: their files together,
# the dependencies of both, version 1.0.0. Upgrades from it are tried with it.
make_single_package() {
  local old
  old=$(mktemp -d)
  dpkg-deb -R "$1" "$old" &&
    dpkg-deb -x "$2" "$old" &&
    rm -f "$old/usr/share/lintian/overrides/ravlo-panel" "$old/DEBIAN/md5sums" &&
    sed -i -e 's/^Version: .*/Version: 1.0.0/' \
      -e "s/^Depends: .*/&, $(dpkg-deb --field "$2" Depends)/" "$old/DEBIAN/control" &&
    dpkg-deb --root-owner-group -b "$old" "$3" >/dev/null
  local status=$?
  rm -rf "$old"
  return "$status"
}
