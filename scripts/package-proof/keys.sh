# The release is signed with this run's key: scripts/package refuses no key and the
# test key, the release's programs trust this run's key first and not the test key, and
# every published version file verifies with their keys. Sourced by
# scripts/test-package; sets release_pub.
refused() {  # refused PATTERN COMMAND...: the command fails, saying PATTERN, and dist/ is untouched
  local pattern=$1 out before
  shift
  before=$(cd "$dist" && sha256sum SHA256SUMS 2>/dev/null)
  out=$("$@" 2>&1) && { echo "$out"; return 1; }
  echo "$out" | tail -n1
  grep -q -- "$pattern" <<<"$out" && [[ $(cd "$dist" && sha256sum SHA256SUMS 2>/dev/null) == "$before" ]]
}
check "scripts/package refuses to run without a release key" \
  refused "no release key" env -u QUORVEL_RELEASE_KEY scripts/package
check "scripts/package refuses the project's test key without --test-release" \
  refused "test key" env QUORVEL_RELEASE_KEY=tests/keys/update-test.pem scripts/package
# The keys the release's programs trust, as the Linux build reports them.
timeout 30 build/package-linux/src/app/quorvels update-keys > "$work/release.keys" 2>/dev/null
release_pub=$(head -n1 "$work/release.keys" | awk '{ print $NF }')
echo "the release's programs trust: $(awk '{ print $1 }' "$work/release.keys" | tr '\n' ' ')"
if [[ ${QUORVEL_SKIP_PACKAGE:-0} != 1 ]]; then
  check "the release's programs trust this run's release key first" test "$release_pub" = \
    "$(openssl pkey -in "$work/release.pem" -pubout -outform DER | tail -c 32 | base64 -w0)"
fi
check "the release's programs do not trust the test key" \
  bash -c "! grep -qF -- '$(cat tests/keys/update-test.pub)' '$work/release.keys'"
for ini in "$dist"/update/*/version.ini; do
  product=$(basename "$(dirname "$ini")")
  check "update/$product/version.ini verifies with the keys of the release's programs" \
    scripts/sign-update --verify "$work/release.keys" "$ini" \
    "$(dirname "$ini")/$(sed -n 's/^file_path = .*\///p' "$ini")"
done
