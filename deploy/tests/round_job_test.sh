#!/usr/bin/env bash
# The Kubernetes manifest and its image. The manifest must still say what the
# README promises (an Indexed Job of three pods at once, the completion index
# reaching the worker as the slice file, the image deploy/build-image makes).
# The image is built from scratch into a podman storage of this test's own, its
# files must be exactly those deploy/build-image lists, and run without a
# network it must give slice 0 the receipt this machine's worker gives, byte
# for byte, and slice 1 too when started with the manifest's own command, user
# and read-only root, the slices mounted where the ConfigMap goes. The sweep's
# manifest likewise: one piece, run with its command over inputs laid out as a
# ConfigMap lays them, is the host's piece byte for byte.
#
#   round_job_test.sh TILVAR WORKER SOURCE_DIR
set -euo pipefail
tilvar=$1
worker=$2
source_dir=$3
manifest=$source_dir/deploy/tilvar-round-job.yaml

work=$(mktemp -d)
# Containers here run under runc (crun refuses the machine's hybrid cgroup
# layout) and without raising any resource limit.
podman=(podman --root "$work/storage" --runroot "$work/run" --storage-driver vfs --runtime runc
        --events-backend file)
limits=(--ulimit nofile=1024:1024 --ulimit nproc=1024:1024)
clean_up() {
  "${podman[@]}" rm --all --force > /dev/null 2>&1 || true
  "${podman[@]}" rmi --all --force > /dev/null 2>&1 || true
  rm -rf "$work"
}
trap clean_up EXIT
fail() {
  echo "FAIL: $*" >&2
  exit 1
}
# Two responses agree on everything but the timings in their diagnostics.
same_receipt() {
  cmp <(jq -c 'del(.diagnostics)' "$1") <(jq -c 'del(.diagnostics)' "$2")
}

# What the manifest says, as KEY=VALUE lines.
eval "$(/usr/bin/python3 - "$manifest" <<'PY'
import shlex, sys, yaml
documents = list(yaml.safe_load_all(open(sys.argv[1])))
assert len(documents) == 1, "one document"
job = documents[0]
assert job["apiVersion"] == "batch/v1" and job["kind"] == "Job", "a batch/v1 Job"
spec = job["spec"]
assert spec["completionMode"] == "Indexed", "an Indexed Job"
assert spec["completions"] == 3 and spec["parallelism"] == 3, "completions = parallelism = 3"
pod = spec["template"]["spec"]
assert pod["restartPolicy"] == "Never"
[container] = pod["containers"]
command = container["command"]
assert command[:2] == ["/bin/sh", "-c"], "the command is a shell line"
assert "/slices/slice-${JOB_COMPLETION_INDEX}.json" in command[2], "the index names the slice file"
[mount] = container["volumeMounts"]
[volume] = [v for v in pod["volumes"] if v["name"] == mount["name"]]
assert mount["mountPath"] == "/slices" and mount.get("readOnly") is True
assert volume["configMap"]["name"] == "tilvar-round-slices"
security = pod.get("securityContext", {})
values = {
    "image": container["image"],
    "job_command": command[2],
    "run_as": f'{security["runAsUser"]}:{security["runAsGroup"]}',
    "read_only": str(container["securityContext"]["readOnlyRootFilesystem"]).lower(),
}
for key, value in values.items():
    print(f"{key}={shlex.quote(value)}")
PY
)" || fail "the manifest does not say what the README promises"
[[ $image == quenrith-tilvar-grid-slice-v1:latest ]] || fail "the manifest names the image $image"
[[ $read_only == true ]] || fail "the manifest's root file system is writable"

started=$(date +%s%3N)
PODMAN="${podman[*]}" TILVAR_BIN=$tilvar TILVAR_WORKER=$worker \
  bash "$source_dir/deploy/build-image" --tag "$image" > /dev/null || fail "the image does not build"
echo "image built in $(( $(date +%s%3N) - started )) ms" >&2

# Exactly the listed files, nothing else.
container=$("${podman[@]}" create "$image")
"${podman[@]}" export "$container" | tar -t | grep -v '/$' | sed 's|^\.\{0,1\}/\{0,1\}|/|' | sort > "$work/in-image"
"${podman[@]}" rm "$container" > /dev/null
TILVAR_BIN=$tilvar TILVAR_WORKER=$worker bash "$source_dir/deploy/build-image" --list > "$work/listed"
diff "$work/listed" "$work/in-image" >&2 || fail "the image's files differ from the list"

started=$(date +%s%3N)
"${podman[@]}" run --rm -i --network none "${limits[@]}" "$image" \
  < "$source_dir/fixtures/slice-0.json" > "$work/image-0.json" || fail "slice 0 fails in the image"
echo "slice 0 in the image: $(( $(date +%s%3N) - started )) ms" >&2
"$worker" < "$source_dir/fixtures/slice-0.json" > "$work/host-0.json"
same_receipt "$work/image-0.json" "$work/host-0.json" || fail "slice 0's receipt differs from the host's"

mounts=()
for i in 0 1 2; do
  mounts+=(--volume "$source_dir/fixtures/slice-$i.json:/slices/slice-$i.json:ro")
done
"${podman[@]}" run --rm --network none "${limits[@]}" --read-only --user "$run_as" \
  --env JOB_COMPLETION_INDEX=1 "${mounts[@]}" --entrypoint /bin/sh "$image" -c "$job_command" \
  > "$work/image-1.json" || fail "the manifest's command fails in the image"
"$worker" < "$source_dir/fixtures/slice-1.json" > "$work/host-1.json"
same_receipt "$work/image-1.json" "$work/host-1.json" || fail "slice 1's receipt differs from the host's"
echo "the image answers as the host's worker"

# The sweep's manifest: an Indexed Job of PIECES pods at once, the completion
# index reaching tilvar as its piece's range, the inputs from the ConfigMap.
eval "$(/usr/bin/python3 - "$source_dir/deploy/tilvar-sweep-job.yaml" <<'PY'
import shlex, sys, yaml
[job] = list(yaml.safe_load_all(open(sys.argv[1])))
assert job["apiVersion"] == "batch/v1" and job["kind"] == "Job", "a batch/v1 Job"
spec = job["spec"]
assert spec["completionMode"] == "Indexed", "an Indexed Job"
pod = spec["template"]["spec"]
[container] = pod["containers"]
env = {e["name"]: e["value"] for e in container["env"]}
assert spec["completions"] == spec["parallelism"] == int(env["PIECES"]), "one pod per piece"
command = container["command"]
assert command[:2] == ["/bin/sh", "-c"], "the command is a shell line"
assert "${JOB_COMPLETION_INDEX}" in command[2], "the index chooses the piece"
[mount] = container["volumeMounts"]
[volume] = [v for v in pod["volumes"] if v["name"] == mount["name"]]
assert mount["mountPath"] == "/inputs" and mount.get("readOnly") is True
assert volume["configMap"]["name"] == "tilvar-sweep-inputs"
security = pod.get("securityContext", {})
values = {
    "sweep_image": container["image"],
    "sweep_command": command[2],
    "sweep_run_as": f'{security["runAsUser"]}:{security["runAsGroup"]}',
    "universe": env["UNIVERSE"],
    "pieces": env["PIECES"],
    "sweep_options": env["SWEEP_OPTIONS"],
}
for key, value in values.items():
    print(f"{key}={shlex.quote(value)}")
PY
)" || fail "the sweep manifest does not say what the README promises"
[[ $sweep_image == "$image" ]] || fail "the sweep manifest names the image $sweep_image"

# The inputs laid out as a ConfigMap lays them: links into its data folder.
mkdir -p "$work/inputs/..data"
cp "$source_dir/fixtures/contract.tilvar" "$work/inputs/..data/contract.tilvar"
cp "$source_dir/fixtures/market_bars.json" "$work/inputs/..data/bars.json"
ln -s ..data/contract.tilvar "$work/inputs/contract.tilvar"
ln -s ..data/bars.json "$work/inputs/bars.json"
chmod -R a+rX "$work/inputs"
k=3
started=$(date +%s%3N)
"${podman[@]}" run --rm --network none "${limits[@]}" --read-only --user "$sweep_run_as" \
  --env JOB_COMPLETION_INDEX=$k --env UNIVERSE="$universe" --env PIECES="$pieces" \
  --env SWEEP_OPTIONS="$sweep_options" --volume "$work/inputs:/inputs:ro" \
  --entrypoint /bin/sh "$image" -c "$sweep_command" > "$work/image-piece.json" ||
  fail "the sweep manifest's command fails in the image"
echo "sweep piece $k in the image: $(( $(date +%s%3N) - started )) ms" >&2
read -ra options <<< "$sweep_options"
"$tilvar" sweep "$source_dir/fixtures/contract.tilvar" --universe "$universe" \
  --range "$((k * universe / pieces)):$(((k + 1) * universe / pieces))" \
  --bars "$source_dir/fixtures/market_bars.json" "${options[@]}" --threads 1 --no-progress \
  > "$work/host-piece.json"
cmp "$work/image-piece.json" "$work/host-piece.json" || fail "the sweep piece differs from the host's"
grep -q '"range":\[7363,9817\]' "$work/host-piece.json" || fail "piece $k is not [7363, 9817)"
echo "the image sweeps a piece as the host does"
