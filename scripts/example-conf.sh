#!/usr/bin/env bash
# Writes the example configuration of yxd into a folder, once; later runs
# reuse it. Prints how to connect.
#
#   scripts/example-conf.sh YXD_EXE DIR [YXP_PORT YXPS_PORT]
#
# yxp and yxps listen on 127.0.0.1; the account "yxd" gets a random password
# kept in DIR/password; the RSA-2048 key and its self-signed certificate (for
# "localhost" and 127.0.0.1) are made by yxd itself. The key, the password
# and the configuration are readable by their owner only.
set -euo pipefail
exe=$1
dir=$2
yxp_port=${3:-6688}
yxps_port=${4:-6686}

umask 077
mkdir -p "$dir"
dir=$(cd "$dir" && pwd)
ini=$dir/yxd.ini
key=$dir/yxd.key
crt=$dir/yxd.crt
pwfile=$dir/password
user=yxd

if [ ! -s "$ini" ]; then
  pw=$(openssl rand -base64 24 | tr -d '/+=\n' | cut -c1-24)
  printf '%s\n' "$pw" > "$pwfile"
  cat > "$ini" <<INI
[yxd]
yxp_server_port=$yxp_port
yxp_server_addr=127.0.0.1
yxps_server_port=$yxps_port
yxps_server_addr=127.0.0.1
yxps_crt_file=$crt
yxps_key_file=$key
user=$user
passwd=$pw
permit_root_login=1

[login]
login_file=$dir/login.log

[debug]
shell_server_port=0
http_server_port=0

[log]
level=info
INI
fi
# Examples written before the log section existed start at level info too.
grep -q '^\[log\]' "$ini" || printf '\n[log]\nlevel=info\n' >> "$ini"
chmod 600 "$ini" "$pwfile"

if [ ! -s "$key" ] || [ ! -s "$crt" ]; then
  rm -f "$key" "$crt"
  "$exe" -q -c "$ini" -s new_key_x509_file=1 >/dev/null
fi
chmod 600 "$key"

get() { sed -n "s/^$1=//p" "$ini" | head -n1; }
fp=$(openssl x509 -in "$crt" -noout -fingerprint -sha256 | sed 's/^.*=//')
cat <<TXT
yxd example configuration: $ini
  address:      127.0.0.1
  yxp port:     $(get yxp_server_port) (plain TCP)
  yxps port:    $(get yxps_server_port) (TLS)
  user:         $(get user)
  password:     kept in $pwfile
  certificate:  $crt
  SHA-256:      $fp
  stop:         type "exit" or press Ctrl-C
TXT
