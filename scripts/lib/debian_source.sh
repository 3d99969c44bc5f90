# Sourced by the scripts that build a library from Debian's source of the
# installed version (scripts/wheel: ICU; scripts/tsan: oneTBB).
#
# debian_source PACKAGE DIR: unpacks the source of the installed version of
# the binary package PACKAGE into DIR/src (patched as Debian builds it) and
# prints the unpacked tree's path. apt-get fetches it through a source list
# and package lists of its own under DIR/apt, made from the repositories that
# serve that version, so the machine's apt configuration is left as it is;
# DIR/apt is removed afterwards. Exits with apt's output on failure.
debian_source() {
  local package=$1 dir=$2 source version
  source=$(dpkg-query -W -f='${source:Package}' "$package")
  version=$(dpkg-query -W -f='${Version}' "$package")
  rm -rf "$dir/apt" "$dir/src"
  mkdir -p "$dir/apt/sources" "$dir/apt/lists/partial" "$dir/apt/cache/archives/partial" "$dir/src"
  # The source archives of the repositories that serve the installed version.
  apt-cache policy "$package" | awk -v v="$version" '
    $1 == "***" || (NF == 2 && $2 ~ /^-?[0-9]+$/) { inside = ($1 == "***" ? $2 : $1) == v; next }
    inside && $2 ~ /:\/\// && $3 ~ /\// { split($3, sc, "/"); print "deb-src", $2, sc[1], sc[2] }
  ' | sort -u >"$dir/apt/sources/$source.list"
  if [ ! -s "$dir/apt/sources/$source.list" ]; then
    echo "apt knows no repository that serves $package $version" >&2
    exit 1
  fi
  local apt_own=(-qq -o Dir::Etc::SourceList=/dev/null -o Dir::Etc::SourceParts="$dir/apt/sources"
                 -o Dir::State::Lists="$dir/apt/lists" -o Dir::Cache="$dir/apt/cache")
  apt-get "${apt_own[@]}" update >&2
  (cd "$dir/src" && apt-get "${apt_own[@]}" source "$source=$version" >fetch.log 2>&1) || {
    cat "$dir/src/fetch.log" >&2
    exit 1
  }
  rm -rf "$dir/apt"
  local tree
  tree=$(ls -d "$dir"/src/*/)
  echo "${tree%/}"
}
