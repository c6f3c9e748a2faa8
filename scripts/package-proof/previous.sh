# The previous version: this source with a lower project version, in its own
# tree (build/previous/tree), for the update and upgrade proofs. Sourced by
# scripts/test-package; sets previous and prev_tree.
IFS=. read -r major minor patch <<<"$version"
if ((patch > 0)); then
  previous=$major.$minor.$((patch - 1))
elif ((minor > 0)); then
  previous=$major.$((minor - 1)).99
else
  previous=$((major - 1)).99.99
fi
# The copy keeps the tree's layout (sources at the top, the build folder inside),
# so the compiler cache serves every file the version does not reach.
prev_tree=$root/build/previous/tree
rm -rf "$prev_tree"
mkdir -p "$prev_tree"
git ls-files -co --exclude-standard -z | tar --null -T - -cf - | tar -xf - -C "$prev_tree"
[[ -e $prev_tree/node_modules ]] || ln -s "$root/node_modules" "$prev_tree/node_modules"
sed -i "s/^project(quorvel VERSION [0-9.]*/project(quorvel VERSION $previous/" "$prev_tree/CMakeLists.txt"
echo "previous version $previous in $prev_tree"
