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
