# demo: the password file: a user made with qzmpasswd, checked by the library
set -euo pipefail
root="$DEMO_DIR/passwd-demo/opt/VNQ/QZM-5"
mkdir -p "$root/etc"
trap 'rm -rf "$DEMO_DIR/passwd-demo"' EXIT
file="$root/etc/passwd"

echo "qzmpasswd -s -a admin  (throw-away install root: $root)"
printf 'demo-password\n' | "$BIN/qzmpasswd" -f "$file" -s -a admin
printf 'operator-password\n' | "$BIN/qzmpasswd" -f "$file" -s -a operator
# The stored texts are enciphered digests; they are not shown all the same.
echo "etc/passwd ($(stat -c '%A' "$file")):"
sed 's/:.*/:<32-character enciphered digest>/; s/^/    /' "$file"

echo "another process reads the file the way the daemon does:"
"$BUILD/tests/qzmpasswd_verify" "$file" admin demo-password
if "$BUILD/tests/qzmpasswd_verify" "$file" admin wrong-password 2>/dev/null; then
  echo "a wrong password was accepted" >&2
  exit 1
fi
echo "admin: wrong password refused"

echo "qzmpasswd -d operator, then a change for a user that does not exist:"
"$BIN/qzmpasswd" -f "$file" -d operator
status=0
printf 'x\n' | "$BIN/qzmpasswd" -f "$file" -s -c nobody || status=$?
echo "exit status $status (the refused change is reported; the other entries were kept)"
sed 's/:.*//; s/^/    /' "$file"
