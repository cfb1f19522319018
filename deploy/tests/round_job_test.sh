#!/usr/bin/env bash
# The Kubernetes manifest and its image. The manifest must still say what the
# README promises (an Indexed Job of three pods at once, the completion index
# reaching the worker as the slice file, the image deploy/build-image makes).
# The image is built from scratch into a podman storage of this test's own, its
# files must be exactly those deploy/build-image lists, and run without a
# network it must give slice 0 the receipt this machine's worker gives, byte
# for byte, and slice 1 too when started with the manifest's own command, user
# and read-only root, the slices mounted where the ConfigMap goes.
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
