#!/usr/bin/env bash
# The installed workflow on a Slurm cluster of one node, made here: a munge
# key, munged, slurmctld and slurmd in a scratch folder, every slice a Slurm
# job, and the merged CSV and fingerprint compared, whole, with one
# cellbalance-sweep process of the same description. A batch sweep and a
# steady-state sweep.
#
#   slurm_cluster_test.sh CMAKE BUILD_DIR SOURCE_DIR
#
# The daemons live in PID, network and host-name namespaces of their own: no
# port or name of the machine is taken, and when the test ends, however it
# ends, the kernel ends every process in them. Exit status 77 (skipped) where
# the cluster cannot be made: not root, or a program missing; with
# CELLBALANCE_REQUIRE_CLUSTER=1 (CI) that is a failure instead.
set -euo pipefail

readonly kSkipped=77
readonly kNode=cellbalance-node

skip() {
  if [ "${CELLBALANCE_REQUIRE_CLUSTER:-0}" = 1 ]; then
    echo "FAIL: the cluster test cannot run: $*" >&2
    exit 1
  fi
  echo "SKIPPED: $*"
  exit "$kSkipped"
}

# Polls CHECK (a command) every 0.1 s until it succeeds, at most TRIES times.
await() {
  local tries=$1
  shift
  for ((try = 0; try < tries; ++try)); do
    if "$@" >/dev/null 2>&1; then return 0; fi
    sleep 0.1
  done
  return 1
}

# ---------------------------------------------------------------------------
# Inside the namespaces: the cluster, the sweeps, the comparison.

node_is_idle() {
  [ "$(sinfo -h -n "$kNode" -o %T)" = idle ]
}

munge_answers() {
  munge -n --socket="$1" | unmunge --socket="$1"
}

show_logs() {
  local log
  for log in "$scratch"/log/* "$scratch"/work-*/snakemake.log "$scratch"/work-*/.snakemake/slurm_logs/*/*.log; do
    [ -f "$log" ] || continue
    echo "---- ${log#"$scratch"/} (last 40 lines)"
    tail -n 40 "$log"
  done
}

# One sweep (KIND batch or steady) through Snakemake on the cluster, SHARDS
# slices of THREADS cores each, and through one process.
sweep_on_cluster() {
  local kind=$1 shards=$2 threads=$3
  local config=() single=()
  if [ "$kind" = steady ]; then
    config=(steady=1)
    single=(--steady)
  fi
  local work=$scratch/work-$kind
  mkdir "$work"
  cp "$source_dir/examples/datap1.txt" "$work/datap1.txt"
  printf 'beta log 0.01 0.1 5\npk list 0.002 0.01\nhp 20\n' >"$work/sweep.txt"

  if ! (cd "$work" && snakemake -s "$prefix/share/cellbalance/Snakefile" --slurm \
    --jobs "$shards" --max-status-checks-per-second 1 \
    --default-resources slurm_partition=cellbalance runtime=10 mem_mb=100 \
    --config base=datap1.txt sweep=sweep.txt shards="$shards" threads="$threads" \
    out=results.csv "${config[@]}") >"$work/snakemake.log" 2>&1; then
    echo "FAIL [$kind]: snakemake failed"
    return 1
  fi
  (cd "$work" && cellbalance-sweep -q "${single[@]}" -o single.csv datap1.txt sweep.txt) ||
    { echo "FAIL [$kind]: the one-process sweep failed"; return 1; }

  local failed=0
  # 10 variants: the header and one row each.
  [ "$(wc -l <"$work/single.csv")" -eq 11 ] ||
    { echo "FAIL [$kind]: single.csv has $(wc -l <"$work/single.csv") lines, not 11"; failed=1; }
  cmp "$work/results.csv" "$work/single.csv" ||
    { echo "FAIL [$kind]: the merged CSV differs from one process's"; failed=1; }
  cmp "$work/results.csv.sweep" "$work/single.csv.sweep" ||
    { echo "FAIL [$kind]: the merged fingerprint differs from one process's"; failed=1; }

  # Every slice was a Slurm job of its own, with the cores asked for, that
  # ran to the end; the merge ran where snakemake ran.
  local logs=("$work"/.snakemake/slurm_logs/rule_slice/*.log)
  [ "${#logs[@]}" -eq "$shards" ] && [ -f "${logs[0]}" ] ||
    { echo "FAIL [$kind]: ${#logs[@]} slice job logs, not $shards"; failed=1; }
  [ ! -e "$work/.snakemake/slurm_logs/rule_merge" ] ||
    { echo "FAIL [$kind]: the merge was sent to the cluster"; failed=1; }
  local log job state
  for log in "${logs[@]}"; do
    [ -f "$log" ] || continue
    job=$(basename "$log" .log)
    state=$(scontrol show job "$job")
    grep -q 'JobState=COMPLETED' <<<"$state" && grep -q "NumCPUs=$threads " <<<"$state" ||
      { echo "FAIL [$kind]: Slurm job $job:"; echo "$state"; failed=1; }
  done
  [ "$failed" -eq 0 ] && echo "ok [$kind]: $shards Slurm jobs merged to the one-process CSV"
  return "$failed"
}

inside() {
  scratch=$1 prefix=$2 source_dir=$3
  shopt -s nullglob
  # A Slurm job around the test must not steer the cluster made here.
  unset $(compgen -e | grep -E '^(SLURM|SBATCH|SRUN|SALLOC)_') 2>/dev/null || true
  export PATH="$prefix/bin:$PATH" SLURM_CONF="$scratch/slurm.conf"
  # Snakemake 7's Slurm support reads USER, which a login shell sets.
  export USER="${USER:-$(id -un)}"

  echo "$kNode" >/proc/sys/kernel/hostname
  ip link set lo up
  # Name lookups with AI_ADDRCONFIG find IPv4 only where an address other
  # than 127.0.0.1 is set; a second loopback address is one.
  ip addr add 127.0.0.2/32 dev lo

  mkdir -m 755 "$scratch/munge" "$scratch/log" "$scratch/state" "$scratch/spool"
  (umask 077 && head -c 1024 /dev/urandom >"$scratch/munge/munge.key")
  munged --foreground --key-file="$scratch/munge/munge.key" --socket="$scratch/munge/socket" \
    --pid-file="$scratch/munge/munged.pid" --seed-file="$scratch/munge/seed" \
    --log-file="$scratch/log/munged.log" --origin=127.0.0.1 >>"$scratch/log/munged.log" 2>&1 &
  local munged_pid=$!

  # The node has this machine's processors and memory, as slurmd sees them.
  local hardware cpus memory
  hardware=$(slurmd -C)
  cpus=$(sed -n 's/.* CPUs=\([0-9]*\).*/\1/p' <<<"$hardware")
  memory=$(sed -n 's/.* RealMemory=\([0-9]*\).*/\1/p' <<<"$hardware")
  cat >"$SLURM_CONF" <<EOF
ClusterName=cellbalance
SlurmctldHost=$kNode(127.0.0.1)
AuthType=auth/munge
CredType=cred/munge
AuthInfo=socket=$scratch/munge/socket
SlurmUser=root
SlurmdUser=root
StateSaveLocation=$scratch/state
SlurmdSpoolDir=$scratch/spool
SlurmctldPidFile=$scratch/slurmctld.pid
SlurmdPidFile=$scratch/slurmd.pid
SlurmctldLogFile=$scratch/log/slurmctld.log
SlurmdLogFile=$scratch/log/slurmd.log
ProctrackType=proctrack/linuxproc
TaskPlugin=task/none
JobAcctGatherType=jobacct_gather/none
AccountingStorageType=accounting_storage/none
JobCompType=jobcomp/none
MpiDefault=none
SwitchType=switch/none
SelectType=select/cons_tres
SelectTypeParameters=CR_CPU
ReturnToService=2
NodeName=$kNode NodeAddr=127.0.0.1 CPUs=$cpus RealMemory=$memory State=UNKNOWN
PartitionName=cellbalance Nodes=$kNode Default=YES MaxTime=INFINITE State=UP
EOF

  local failed=0
  if ! await 100 munge_answers "$scratch/munge/socket"; then
    echo "FAIL: munged did not answer"
    failed=1
  else
    slurmctld -D -f "$SLURM_CONF" >>"$scratch/log/slurmctld.out" 2>&1 &
    local slurmctld_pid=$!
    slurmd -D -f "$SLURM_CONF" >>"$scratch/log/slurmd.out" 2>&1 &
    local slurmd_pid=$!
    if ! await 300 node_is_idle; then
      echo "FAIL: the node did not become idle: $(sinfo -h -o '%T %E' 2>&1)"
      failed=1
    else
      echo "cluster up: $(sinfo -h -o '%N %c CPUs, %m MB, %T')"
      sweep_on_cluster batch 3 2 || failed=1
      sweep_on_cluster steady 2 1 || failed=1
    fi
    kill -TERM "$slurmd_pid" "$slurmctld_pid" 2>/dev/null || true
    wait "$slurmd_pid" "$slurmctld_pid" || true
  fi
  kill -TERM "$munged_pid" 2>/dev/null || true
  wait "$munged_pid" || true
  [ "$failed" -eq 0 ] || show_logs
  return "$failed"
}

# ---------------------------------------------------------------------------
# Outside: what the test needs, the installed tree, the namespaces.

if [ "${1:-}" = --inside ]; then
  shift
  inside "$@"
  exit
fi

if [ $# -ne 3 ]; then
  echo "usage: $0 CMAKE BUILD_DIR SOURCE_DIR" >&2
  exit 2
fi
cmake=$1 build_dir=$2 source_dir=$3

[ "$(id -u)" -eq 0 ] || skip "starting munged, slurmctld and slurmd needs root"
missing=()
for program in munged munge unmunge slurmctld slurmd sbatch srun sinfo scontrol snakemake \
  unshare setpriv ip; do
  command -v "$program" >/dev/null || missing+=("$program")
done
[ ${#missing[@]} -eq 0 ] ||
  skip "not installed: ${missing[*]} (apt-get install slurm-wlm munge snakemake iproute2)"
unshare --pid --fork --mount-proc --net --uts true 2>/dev/null ||
  skip "this machine does not allow new PID, network and host-name namespaces"

scratch=$(mktemp -d)
chmod 755 "$scratch" # munged wants every folder above its socket searchable
trap 'rm -rf "$scratch"' EXIT
"$cmake" --install "$build_dir" --prefix "$scratch/prefix" >"$scratch/install.log" 2>&1 ||
  { cat "$scratch/install.log"; exit 1; }

# Whether a process of the cluster is still there: each names the scratch
# folder on its command line.
cluster_processes() {
  grep -l -F -- "$scratch" /proc/[0-9]*/cmdline 2>/dev/null || true
}
nothing_left() {
  [ -z "$(cluster_processes)" ]
}

# unshare holds back SIGINT and SIGTERM while it waits, so a stopped test
# ends the namespaces with SIGKILL, and so does the end of this script by
# any means (setpriv's parent-death signal); --kill-child passes it to their
# first process, whose end ends the rest.
setpriv --pdeathsig KILL unshare --pid --fork --kill-child --mount-proc --net --uts \
  bash "$0" --inside "$scratch" "$scratch/prefix" "$source_dir" &
namespaces=$!
trap 'kill -KILL "$namespaces" 2>/dev/null; await 100 nothing_left; exit 130' INT TERM
status=0
wait "$namespaces" || status=$?
trap - INT TERM

# Nothing started for the cluster may be left running.
if ! await 100 nothing_left; then
  echo "FAIL: processes outlived the cluster: $(cluster_processes)"
  status=1
fi
exit "$status"
