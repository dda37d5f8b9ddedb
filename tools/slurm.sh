#!/usr/bin/env bash
# Starts a one-node Slurm cluster on the loopback interface (munge, slurmctld
# and slurmd as root, no cgroups), runs a tiled search through
# future.batchtools and the package's Slurm template (tools/slurm-test.R),
# and stops the daemons by their process ids, also when the test fails.
set -euo pipefail
cd "$(dirname "$0")/.."
bash tools/setup.sh slurm-wlm munge r-cran-future.batchtools
[ "$(id -u)" -eq 0 ] || { echo "tools/slurm.sh starts daemons and must run as root"; exit 1; }

work="$(mktemp -d)"
chmod 755 "$work"
pids=()
stopAll() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  [ -n "${VELTRIM_KEEP:-}" ] || rm -rf "$work"
}
trap stopAll EXIT

host="$(hostname -s)"
mkdir -p "$work/state" "$work/spool" "$work/munge" "$work/run" "$work/jobs"
cat >"$work/slurm.conf" <<CONF
ClusterName=veltrim
SlurmctldHost=$host(127.0.0.1)
NodeName=$host NodeAddr=127.0.0.1 CPUs=2 State=UNKNOWN
PartitionName=ci Nodes=$host Default=YES MaxTime=INFINITE State=UP
SlurmUser=root
SlurmdUser=root
AuthType=auth/munge
CredType=cred/munge
AuthInfo=socket=$work/run/munge.socket
SlurmctldPort=6817
SlurmdPort=6818
CommunicationParameters=NoCtldInAddrAny,NoInAddrAny
SlurmdParameters=config_overrides
StateSaveLocation=$work/state
SlurmdSpoolDir=$work/spool
SlurmctldPidFile=$work/slurmctld.pid
SlurmdPidFile=$work/slurmd.pid
SlurmctldLogFile=$work/slurmctld.log
SlurmdLogFile=$work/slurmd.log
ProctrackType=proctrack/linuxproc
TaskPlugin=task/none
SelectType=select/cons_tres
SelectTypeParameters=CR_Core
SchedulerParameters=batch_sched_delay=0
ReturnToService=2
MailProg=/bin/true
JobAcctGatherType=jobacct_gather/none
AccountingStorageType=accounting_storage/none
MpiDefault=none
CONF
export SLURM_CONF="$work/slurm.conf"
# batchtools finds its jobs with `squeue --user=$USER`; with USER unset (as
# under a CI runner or cron) squeue lists nothing and every running job looks
# expired.
export USER="${USER:-$(id -un)}"

# munge, with a key of this run's own, run directly as the munge user so
# that the recorded pid is its own.
dd if=/dev/urandom of="$work/munge/munge.key" bs=1024 count=1 status=none
chown -R munge:munge "$work/munge" "$work/run"
chmod 700 "$work/munge"
chmod 755 "$work/run"
chmod 400 "$work/munge/munge.key"
setpriv --reuid=munge --regid=munge --init-groups \
  munged --foreground --key-file="$work/munge/munge.key" --socket="$work/run/munge.socket" \
  --pid-file="$work/run/munged.pid" --log-file="$work/munge/munged.log" \
  --seed-file="$work/munge/munged.seed" &
pids+=($!)
# Waits poll until ready; their caps are generous so that a loaded machine
# only waits longer.
for _ in $(seq 600); do [ -S "$work/run/munge.socket" ] && break; sleep 0.1; done
[ -S "$work/run/munge.socket" ] || { echo "munged did not start"; cat "$work/munge/munged.log"; exit 1; }

slurmctld -D -f "$SLURM_CONF" >"$work/slurmctld.out" 2>&1 &
pids+=($!)
slurmd -D -f "$SLURM_CONF" >"$work/slurmd.out" 2>&1 &
pids+=($!)
ready=false
for _ in $(seq 600); do
  if sinfo -h -o "%T" 2>/dev/null | grep -q "idle"; then ready=true; break; fi
  sleep 0.2
done
if ! $ready; then
  echo "the Slurm node did not become idle"
  sinfo || true
  tail -n 20 "$work/slurmctld.log" "$work/slurmd.log" 2>/dev/null || true
  exit 1
fi
echo "Slurm: node $host idle"

lib="$work/lib"
mkdir -p "$lib"
R CMD INSTALL --no-multiarch -l "$lib" . >"$work/install.log" 2>&1 || { cat "$work/install.log"; exit 1; }
# The jobs run Rscript on this machine with the submitting environment.
cd "$work/jobs"
set +e
R_LIBS="$lib" Rscript "$OLDPWD/tools/slurm-test.R"
status=$?
set -e
if [ "$status" -ne 0 ]; then
  tail -n 30 "$work/slurmctld.log" "$work/slurmd.log" 2>/dev/null || true
fi
exit "$status"
