# Sourced by scripts/windows-*.sh: apt-get source for a Debian source package, adding
# deb-src entries (copied from the machine's own deb entries) when there are none.
# apt-get source needs a deb-src entry. When there is none, one is made from the
# machine's own deb entries, so that the same mirror serves the source.
has_source_entries() {
  grep -Eqs '^[[:space:]]*(Types:.*[[:space:]]deb-src([[:space:]]|$)|deb-src[[:space:]])' \
    /etc/apt/sources.list /etc/apt/sources.list.d/*.list /etc/apt/sources.list.d/*.sources
}

add_source_entries() {
  local base=/etc/apt/sources.list.d/quorvel-deb-src file
  rm -f "$base.sources" "$base.list"
  shopt -s nullglob
  for file in /etc/apt/sources.list.d/*.sources; do
    # deb822 stanzas of type "deb", copied as "deb-src".
    awk 'BEGIN { RS = ""; ORS = "\n\n" }
         /(^|\n)Types:[^\n]*[ \t]deb([ \t]|\n|$)/ && !/(^|\n)Enabled:[ \t]*no/ {
           sub(/(^|\n)Types:[^\n]*/, "\nTypes: deb-src"); sub(/^\n/, ""); print }' "$file" >>"$base.sources"
  done
  for file in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
    [[ -f "$file" ]] || continue
    # One-line entries: "deb [options] URI suite components".
    awk '$1 == "deb" { $1 = "deb-src"; print }' "$file" >>"$base.list"
  done
  shopt -u nullglob
  for file in "$base.sources" "$base.list"; do
    [[ -s "$file" ]] || rm -f "$file"
  done
}


# fetch_source PACKAGE VERSION LOG: unpacks the source into the current folder.
fetch_source() {
  # apt's download user cannot write here; apt says so and fetches as root.
  if ! apt-get source -qq "$1=$2" >/dev/null 2>&1; then
    has_source_entries || add_source_entries
    apt-get update -qq
    apt-get source -qq "$1=$2" >/dev/null 2>"$3" || { cat "$3" >&2; return 1; }
  fi
}
