#!/bin/bash
# Checks a module file's signature with an external verifier: the file as
# built must verify; a changed object byte (first, middle, last) and a
# changed signature byte (first, last) must not.
#   verify_external.sh openssl|gnutls MODULE.ko CERT.pem KO_SPLIT WORKDIR
set -u
kind=$1 ko=$2 cert=$3 split=$4 work=$5
mkdir -p "$work"
obj=$work/object der=$work/der

verify() {
  case $kind in
    openssl) openssl cms -engine gost -verify -binary -inform DER -in "$der" -content "$obj" \
               -CAfile "$cert" -purpose any -out /dev/null >"$work/log" 2>&1 ;;
    gnutls)  certtool --p7-verify --inder --infile "$der" --load-data "$obj" \
               --load-ca-certificate "$cert" >"$work/log" 2>&1 ;;
    *) echo "unknown verifier $kind"; exit 2 ;;
  esac
}

"$split" "$ko" "$obj" "$der" || exit 1
if ! verify; then
  echo "FAIL: $kind does not verify $ko"; cat "$work/log"; exit 1
fi
size=$(stat -c %s "$obj")
status=0
for change in "--flip-object 0" "--flip-object $((size / 2))" "--flip-object $((size - 1))" \
              "--flip-signature 0" "--flip-signature 63"; do
  # shellcheck disable=SC2086
  "$split" "$ko" "$obj" "$der" $change || exit 1
  if verify; then
    echo "FAIL: $kind accepts $ko with $change"; status=1
  fi
done
[ $status = 0 ] && echo "$kind: $ko verifies, and changed copies do not"
exit $status
