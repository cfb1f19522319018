#!/usr/bin/env bash
# A round spread over two ssh hosts by scripts/run-round-parallel --sshlogin:
# two sshd daemons on loopback addresses of this machine, each with its own
# host key and free port, a key pair made for the run, and the round result
# compared byte for byte with that of `tilvar round run`. Everything started
# here is stopped on the way out, whatever happens.
#
#   round_ssh_hosts_test.sh TILVAR WORKER SOURCE_DIR
set -euo pipefail
tilvar=$1
worker=$2
source_dir=$3

work=$(mktemp -d)
daemons=()
hosts=()
stop_daemons() {
  for name in "${hosts[@]}"; do
    ssh -F "$work/ssh_config" -O exit "$name" 2>/dev/null || true
  done
  for pid in "${daemons[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${daemons[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap stop_daemons EXIT

fail() {
  echo "FAIL: $*" >&2
  for log in "$work"/sshd-*.log; do [[ -e $log ]] && { echo "== $log" >&2; cat "$log" >&2; }; done
  exit 1
}

free_port() {
  python3 -c 'import socket, sys; s = socket.socket(); s.bind((sys.argv[1], 0)); print(s.getsockname()[1])' "$1"
}

# sshd refuses to start without its privilege separation folder.
[[ -d /run/sshd ]] || mkdir -p -m 0755 /run/sshd

ssh-keygen -q -t ed25519 -N '' -C tilvar-test-host -f "$work/host_key"
ssh-keygen -q -t ed25519 -N '' -C tilvar-test-client -f "$work/client_key"
cp "$work/client_key.pub" "$work/authorized_keys"
: > "$work/ssh_config"
: > "$work/known_hosts"
for address in 127.0.0.2 127.0.0.3; do
  name=host-${address##*.}
  port=$(free_port "$address")
  cat > "$work/sshd-$name.conf" <<CONF
ListenAddress $address:$port
HostKey $work/host_key
AuthorizedKeysFile $work/authorized_keys
PidFile none
StrictModes no
UsePAM no
PasswordAuthentication no
KbdInteractiveAuthentication no
PermitRootLogin prohibit-password
AllowUsers $(id -un)
LogLevel VERBOSE
CONF
  /usr/sbin/sshd -D -e -f "$work/sshd-$name.conf" 2> "$work/sshd-$name.log" &
  daemons+=($!)
  cat >> "$work/ssh_config" <<CONF
Host $name
  HostName $address
  Port $port
  User $(id -un)
  IdentityFile $work/client_key
  IdentitiesOnly yes
  UserKnownHostsFile $work/known_hosts
  StrictHostKeyChecking yes
  BatchMode yes
  ConnectTimeout 5
  ControlMaster auto
  ControlPath $work/control-%h-%p
  ControlPersist 60
CONF
  echo "[$address]:$port $(cut -d' ' -f1,2 "$work/host_key.pub")" >> "$work/known_hosts"
  hosts+=("$name")
done

ssh_command="ssh -F $work/ssh_config"
for name in "${hosts[@]}"; do
  for attempt in $(seq 50); do
    $ssh_command "$name" true 2>/dev/null && continue 2
    sleep 0.1
  done
  fail "$name does not answer over ssh"
done

expected=$("$tilvar" round run --worker "$worker" "$source_dir"/fixtures/slice-{0,1,2}.json)
# The worker the hosts get notes where it ran (the server address of its ssh
# session) before it becomes the real worker; both hosts are this machine, so
# the note lands here.
cat > "$work/noting-worker" <<SCRIPT
#!/bin/bash
set -- \$SSH_CONNECTION
echo "\$3" >> "$work/ran-on"
exec "$worker"
SCRIPT
chmod +x "$work/noting-worker"
started=$(date +%s%3N)
folder=tilvar-round-test-$(basename "$work")
got=$(TILVAR_BIN=$tilvar TILVAR_WORKER=$work/noting-worker TILVAR_REMOTE_FOLDER=$folder timeout 120 \
  bash "$source_dir/scripts/run-round-parallel" --jobs 1 --sshlogin "$(IFS=,; echo "${hosts[*]}")" \
  --ssh "$ssh_command" --out "$work/out" "$source_dir"/fixtures/slice-{0,1,2}.json) ||
  fail "run-round-parallel --sshlogin failed"
echo "run-round-parallel over two hosts: $(( $(date +%s%3N) - started )) ms" >&2
[[ "$got" == "$expected" ]] || fail "the round result differs from round run's: $got"
[[ "$(ls -A "$work/out")" == $'response-0.json\nresponse-1.json\nresponse-2.json' ]] ||
  fail "unexpected files in the out folder: $(ls -A "$work/out")"

# One job at a time per host: each host ran a slice, and nothing is left in
# the remote home.
[[ $(wc -l < "$work/ran-on") == 3 ]] || fail "not three slices ran over ssh: $(cat "$work/ran-on")"
for address in 127.0.0.2 127.0.0.3; do
  grep -qx "$address" "$work/ran-on" || fail "the host at $address ran no slice"
done
[[ ! -e ~/$folder ]] || fail "left on the hosts: $(find ~/"$folder")"
echo "round over ${hosts[*]}: same result as round run"
