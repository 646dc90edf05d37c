#!/usr/bin/env bash
# Runs the recipes of docs/many-tiles.md for converting tiles past one
# machine against real engines started on this machine, and checks what they
# give:
#   - Slurm: munged, slurmctld and slurmd for one node on localhost, and
#     slurmdbd over a MariaDB server of its own, so that sacct answers as on
#     a cluster with accounting. The job array over four 4000 x 3000 tiles,
#     the third of them 100 bytes: sacct lists exactly that task as FAILED
#     with status 7, the other PNGs decode, logs/3.log holds its message
#     and the logs' check names it alone.
#   - GNU parallel over ssh: one sshd on two localhost ports, each port a
#     node with a home folder of its own and torvik on its PATH, reached as
#     node1 and node2 through an ssh configuration made for the test. The
#     PNGs come back and decode, the job-log check names exactly the bad
#     tile, and --cleanup leaves nothing on the nodes; then the same with
#     the tiles where both nodes see them (--workdir .), nothing copied.
# The recipes are that page's fenced blocks after <!-- recipe: NAME -->,
# run as written; only JOBID in the sacct line becomes the job's number.
# torvik is the built one, installed into a scratch prefix that is first on
# the PATH. Every daemon runs from the scratch folder, on ports found free,
# and is stopped by its pid when the test ends, also when a step fails.
# Needs root (the daemons and the job run as root) and the engines
# (./install-dependencies cluster). Where the machine cannot run them it says
# why and ends with status 77, which tests/check reports as a skip and .ci/run
# as a failure.
#
#   tests/cluster_test.sh BUILD     BUILD: a built folder (torvik, and
#                                   bench/make_heights and bench/png_shape)
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
. "$root/tests/doc_recipe.sh"
build="$(cd "$1" && pwd)"
page="$root/docs/many-tiles.md"

fail() { echo "cluster test: $*" >&2; exit 1; }
skip() { echo "cluster test: SKIPPED: $*" >&2; exit 77; }

[ "$(id -u)" -eq 0 ] || skip "needs root to run slurmd, slurmctld and sshd as root"
# The engines are a group of their own, servers that the default install
# leaves out: without them this is a skip (CI, which installs them, fails it).
for program in munged mungekey slurmctld slurmd slurmdbd sbatch sacct squeue sinfo scancel \
    mariadbd mariadb-install-db mariadb sshd ssh ssh-keygen rsync parallel; do
    command -v "$program" >/dev/null ||
        skip "no $program: the engines are not installed; ./install-dependencies cluster" \
            "installs them, for a throwaway machine or CI, since it starts and enables their servers"
done
scratch="$(mktemp -d)"
chmod 711 "$scratch"  # munged wants its socket's folders open to all
pids=()        # every daemon started, in the order started
made_run_sshd=""
jobid=""

# stop: cancels the job if it still runs and waits for its tasks, ends the
# daemons started, the last first, by their pids (SIGKILL after ten
# seconds), and ends whatever they left running in the scratch folder (a
# task, an ssh session), by its pid. Then removes the scratch folder.
stop() {
    local status=$? pid i left
    trap - EXIT INT TERM HUP
    if [ -n "$jobid" ] && kill -0 "${slurmctld_pid:-0}" 2>/dev/null; then
        scancel "$jobid" 2>/dev/null || true
        for _ in $(seq 200); do
            [ -n "$(squeue -h -j "$jobid" 2>/dev/null)" ] || break
            sleep 0.1
        done
    fi
    for ((i = ${#pids[@]} - 1; i >= 0; i--)); do
        pid="${pids[i]}"
        kill -TERM "$pid" 2>/dev/null || continue
        for _ in $(seq 100); do
            kill -0 "$pid" 2>/dev/null || break
            sleep 0.1
        done
        kill -KILL "$pid" 2>/dev/null || true
        wait "$pid" 2>/dev/null || true
    done
    for left in /proc/[0-9]*/cwd; do
        case "$(readlink "$left" 2>/dev/null)" in
        "$scratch" | "$scratch"/*)
            pid="${left#/proc/}"
            pid="${pid%/cwd}"
            [ "$pid" != $$ ] || continue
            echo "cluster test: ending process $pid, left running in the scratch folder" >&2
            kill -KILL "$pid" 2>/dev/null || true
            ;;
        esac
    done
    [ -z "$made_run_sshd" ] || rmdir /run/sshd 2>/dev/null || true
    rm -rf --one-file-system "$scratch"
    exit "$status"
}
trap stop EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
trap 'exit 129' HUP

# show_log LOG: the end of a daemon's log and of its LOG.out, after a
# failure.
show_log() {
    local file
    for file in "$1" "$1.out"; do
        [ -s "$file" ] || continue
        echo "--- the end of ${file#"$scratch"/}:" >&2
        tail -n 30 "$file" >&2
    done
}

# start LOG COMMAND...: runs a daemon in the foreground of a background job,
# its output in LOG.out, and records its pid in pids and in $started.
start() {
    local log="$1"
    shift
    "$@" >"$log.out" 2>&1 &
    started=$!
    pids+=("$started")
}

# wait_for WHAT PID LOG COMMAND...: polls COMMAND for two minutes while the
# daemon PID lives.
wait_for() {
    local what="$1" pid="$2" log="$3"
    shift 3
    for _ in $(seq 1200); do
        "$@" >/dev/null 2>&1 && return 0
        kill -0 "$pid" 2>/dev/null || { show_log "$log"; fail "$what ended"; }
        sleep 0.1
    done
    show_log "$log"
    fail "$what not ready after two minutes"
}

# listening PORT: something accepts connections on 127.0.0.1:PORT.
listening() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }

# free_port: a port on 127.0.0.1 that nothing listens on and that this
# test has not taken yet; two runs at once on one machine do not meet.
taken=" "
free_port() {
    local port
    for _ in $(seq 100); do
        port=$((20000 + RANDOM % 40000))
        case "$taken" in *" $port "*) continue ;; esac
        listening "$port" && continue
        taken+="$port "
        echo "$port"
        return 0
    done
    fail "no free port found"
}

# recipe NAME FILE: writes the page's fenced block marked NAME to FILE.
recipe() {
    doc_recipe "$page" "$1" >"$2" ||
        fail "no fenced block after <!-- recipe: $1 --> in docs/many-tiles.md"
    [ -s "$2" ] || fail "the recipe $1 in docs/many-tiles.md is empty"
}

# make_tiles FOLDER: four 4000 x 3000 tiles of terrain, c.r32 of 100 bytes.
make_tiles() {
    mkdir -p "$1"
    "$build/bench/make_heights" terrain 4000 20261224 "$1/a.r32"
    truncate -s $((4 * 4000 * 3000)) "$1/a.r32"
    cp "$1/a.r32" "$1/b.r32"
    head -c 100 "$1/a.r32" >"$1/c.r32"
    cp "$1/a.r32" "$1/d.r32"
}

# decodes FILE: libpng decodes FILE completely as a 4000 x 3000 16-bit
# grayscale image.
decodes() {
    local shape
    shape="$("$build/bench/png_shape" "$1")" || fail "$1 does not decode"
    [ "$shape" = "4000 3000 16 0" ] || fail "$1 is $shape (width height depth colour type)"
}

# torvik is installed, as the recipes ask of every machine.
cmake --install "$build" --prefix "$scratch/prefix" >/dev/null
export PATH="$scratch/prefix/bin:$PATH"
export HOME="$scratch/home"  # parallel keeps its own files under ~/.parallel
mkdir -p "$HOME"
[ "$(command -v torvik)" = "$scratch/prefix/bin/torvik" ] || fail "the installed torvik is not found first"
host="$(uname -n)"
host="${host%%.*}"  # the short name, which slurmctld and slurmdbd compare

echo "--- munge, MariaDB, slurmdbd, slurmctld and slurmd"
s="$scratch/slurm"
mkdir -p "$s/munge" "$s/db" "$s/ctld" "$s/spool" "$s/work"
mungekey -c -k "$s/munge/key"
munge_socket="$s/munge/socket"
start "$s/munge/log" munged -F --socket="$munge_socket" --key-file="$s/munge/key" \
    --pid-file="$s/munge/pid" --log-file="$s/munge/log" --seed-file="$s/munge/seed"
munged_pid=$started
wait_for munged "$munged_pid" "$s/munge/log" test -S "$munge_socket"

db_socket="$s/db.socket"
db_port="$(free_port)"
db_password="$(od -An -N12 -tx1 /dev/urandom | tr -d ' \n')"
mariadb-install-db --no-defaults --datadir="$s/db" --user=root --skip-test-db \
    --auth-root-authentication-method=socket >"$s/db-install.log" 2>&1 ||
    { show_log "$s/db-install.log"; fail "mariadb-install-db failed"; }
start "$s/db.log" mariadbd --no-defaults --datadir="$s/db" --socket="$db_socket" \
    --bind-address=127.0.0.1 --port="$db_port" --skip-name-resolve --user=root \
    --pid-file="$s/db.pid"
mariadbd_pid=$started
as_db_root() { mariadb --no-defaults --socket="$db_socket" -e "$1"; }
wait_for mariadbd "$mariadbd_pid" "$s/db.log" as_db_root 'SELECT 1'
# slurmdbd's database and its own user, over TCP, as Slurm's guide has
# them made. (On Debian 13, a slurmdbd that makes the database itself
# fails its next query: "Number of columns in result (=1) set execeeds
# maxmimum allowed number of columns (=0)".)
as_db_root "CREATE DATABASE slurm_acct_db;
    CREATE USER 'slurm'@'127.0.0.1' IDENTIFIED BY '$db_password';
    GRANT ALL ON slurm_acct_db.* TO 'slurm'@'127.0.0.1';"

dbd_port="$(free_port)"
cat >"$s/slurmdbd.conf" <<EOF
AuthType=auth/munge
AuthInfo=socket=$munge_socket
DbdHost=$host
DbdAddr=127.0.0.1
DbdPort=$dbd_port
SlurmUser=root
PidFile=$s/slurmdbd.pid
LogFile=$s/slurmdbd.log
StorageType=accounting_storage/mysql
StorageHost=127.0.0.1
StoragePort=$db_port
StorageUser=slurm
StoragePass=$db_password
StorageLoc=slurm_acct_db
EOF
chmod 600 "$s/slurmdbd.conf"
# slurmdbd reads slurmdbd.conf beside $SLURM_CONF.
export SLURM_CONF="$s/slurm.conf"
start "$s/slurmdbd.log" slurmdbd -D
slurmdbd_pid=$started
wait_for slurmdbd "$slurmdbd_pid" "$s/slurmdbd.log" listening "$dbd_port"

ctld_port="$(free_port)"
slurmd_port="$(free_port)"
cat >"$s/slurm.conf" <<EOF
ClusterName=torvik
SlurmctldHost=$host(127.0.0.1)
SlurmctldPort=$ctld_port
SlurmdPort=$slurmd_port
SlurmUser=root
SlurmdUser=root
AuthType=auth/munge
AuthInfo=socket=$munge_socket
CredType=cred/munge
ProctrackType=proctrack/linuxproc
TaskPlugin=task/none
SelectType=select/cons_tres
JobAcctGatherType=jobacct_gather/none
MpiDefault=none
ReturnToService=2
StateSaveLocation=$s/ctld
SlurmdSpoolDir=$s/spool
SlurmctldPidFile=$s/slurmctld.pid
SlurmdPidFile=$s/slurmd.pid
SlurmctldLogFile=$s/slurmctld.log
SlurmdLogFile=$s/slurmd.log
AccountingStorageType=accounting_storage/slurmdbd
AccountingStorageHost=127.0.0.1
AccountingStoragePort=$dbd_port
AccountingStoragePass=$munge_socket
MailProg=/bin/true
NodeName=$host NodeAddr=127.0.0.1 CPUs=4 State=UNKNOWN
PartitionName=tiles Nodes=ALL Default=YES MaxTime=INFINITE State=UP
EOF
# slurmd starts a cgroup plugin even with the plugins above, and the
# default one fails where /sys/fs/cgroup is not mounted (a chroot). None is
# used here: Slurm from 23.11 on can be told so; before, cgroup/v1 starts
# without looking at the mount.
case "$(slurmd -V)" in
"slurm"*" 2"[0-2].* | "slurm"*" 23.0"*) cgroup_plugin=cgroup/v1 ;;
*) cgroup_plugin=disabled ;;
esac
echo "CgroupPlugin=$cgroup_plugin" >"$s/cgroup.conf"
start "$s/slurmctld.log" slurmctld -D -i -f "$SLURM_CONF"
slurmctld_pid=$started
wait_for slurmctld "$slurmctld_pid" "$s/slurmctld.log" sinfo
start "$s/slurmd.log" slurmd -D -f "$SLURM_CONF"
slurmd_pid=$started
node_idle() { [ "$(sinfo -h -N -o %t)" = idle ]; }
wait_for "slurmd (the node idle)" "$slurmd_pid" "$s/slurmd.log" node_idle

echo "--- the Slurm recipe"
make_tiles "$s/work/tiles"
recipe slurm-script "$s/work/tiles.sbatch"
recipe slurm-submit "$s/recipe-submit"
recipe slurm-failed "$s/recipe-failed"
recipe slurm-failed-logs "$s/recipe-failed-logs"
submitted="$(cd "$s/work" && bash -e "$s/recipe-submit")" ||
    { show_log "$s/slurmctld.log"; fail "the submission failed: $submitted"; }
echo "$submitted"
jobid="$(echo "$submitted" | sed -n 's/^Submitted batch job \([0-9]*\)$/\1/p')"
[ -n "$jobid" ] || fail "sbatch printed no job number: $submitted"
tasks_ended() { [ -z "$(squeue -h -j "$jobid" 2>/dev/null)" ]; }
wait_for "the job array" "$slurmctld_pid" "$s/slurmctld.log" tasks_ended
# Accounting reaches slurmdbd a moment after the tasks end.
accounted() {
    [ "$(sacct -n -X -j "$jobid" --format=State | grep -c -E 'COMPLETED|FAILED')" -eq 4 ]
}
wait_for "the accounting of four tasks" "$slurmdbd_pid" "$s/slurmdbd.log" accounted
sed "s/JOBID/$jobid/g" "$s/recipe-failed" >"$s/recipe-failed-$jobid"
listed="$(cd "$s/work" && bash "$s/recipe-failed-$jobid")" || fail "the sacct line failed"
echo "$listed"
got="$(echo "$listed" | awk 'NR > 2 {print $1, $2, $3}')"
[ "$got" = "${jobid}_3 FAILED 7:0" ] || fail "sacct lists, past its header:
$got
and not only ${jobid}_3 FAILED 7:0"
[ "$(echo "$listed" | awk 'NR == 1 {print $1, $2, $3}')" = "JobID State ExitCode" ] ||
    fail "sacct's header is not JobID State ExitCode"
for tile in a b d; do
    decodes "$s/work/tiles/$tile.png"
done
[ ! -e "$s/work/tiles/c.png" ] || fail "the bad tile has a PNG"
grep -q '^ERROR: Height and width do not match file size$' "$s/work/logs/3.log" ||
    fail "logs/3.log does not hold the bad tile's message: $(cat "$s/work/logs/3.log")"
listed="$(cd "$s/work" && bash "$s/recipe-failed-logs")" || fail "the logs' check failed"
[ "$listed" = logs/3.log ] || fail "the logs' check lists $listed, not logs/3.log alone"
for n in 1 2 4; do
    grep -q '^Everything went OK!$' "$s/work/logs/$n.log" || fail "logs/$n.log does not say the PNG was written"
done
echo "Slurm recipe ok: sacct lists task 3 alone, FAILED 7:0; the other PNGs decode"

echo "--- sshd for node1 and node2"
h="$scratch/ssh"
mkdir -p "$h/node1" "$h/node2"
ssh-keygen -q -t ed25519 -N '' -C torvik-host -f "$h/host_key"
ssh-keygen -q -t ed25519 -N '' -C torvik-test -f "$h/key"
cp "$h/key.pub" "$h/authorized_keys"
port1="$(free_port)"
port2="$(free_port)"
# A node's login: its home is its own folder, torvik is installed on it.
cat >"$h/login" <<EOF
#!/bin/bash
cd "\$1" && export HOME="\$1" PATH="$scratch/prefix/bin:\$PATH" && exec bash -c "\$SSH_ORIGINAL_COMMAND"
EOF
chmod +x "$h/login"
cat >"$h/sshd_config" <<EOF
ListenAddress 127.0.0.1
Port $port1
Port $port2
HostKey $h/host_key
PidFile $h/sshd.pid
AuthorizedKeysFile $h/authorized_keys
PermitRootLogin prohibit-password
PasswordAuthentication no
KbdInteractiveAuthentication no
UsePAM no
StrictModes no
Match LocalPort $port1
    ForceCommand $h/login $h/node1
Match LocalPort $port2
    ForceCommand $h/login $h/node2
EOF
cat >"$h/ssh_config" <<EOF
Host node1
    Port $port1
Host node2
    Port $port2
Host *
    HostName 127.0.0.1
    User root
    IdentityFile $h/key
    IdentitiesOnly yes
    UserKnownHostsFile $h/known_hosts
    StrictHostKeyChecking yes
    BatchMode yes
EOF
echo "[127.0.0.1]:$port1,[127.0.0.1]:$port2 $(cat "$h/host_key.pub")" >"$h/known_hosts"
if [ ! -d /run/sshd ]; then  # sshd's privilege separation folder
    mkdir -m 755 /run/sshd
    made_run_sshd=yes
fi
start "$h/sshd.log" "$(command -v sshd)" -D -e -f "$h/sshd_config"
sshd_pid=$started
export PARALLEL_SSH="ssh -F $h/ssh_config"
for node in node1 node2; do
    wait_for "sshd ($node)" "$sshd_pid" "$h/sshd.log" $PARALLEL_SSH "$node" true
done
[ "$($PARALLEL_SSH node2 'pwd; command -v torvik')" = "$h/node2
$scratch/prefix/bin/torvik" ] || fail "node2 does not log in into its folder with torvik on its PATH"

# parallel_recipe NAME: runs the recipe NAME and then its job-log
# check in a folder of fresh tiles, and checks what they give.
parallel_recipe() {
    local work="$scratch/$1" status=0 listed hosts left
    make_tiles "$work/tiles"
    recipe "$1" "$h/recipe-$1"
    (cd "$work" && bash "$h/recipe-$1") >"$h/$1.out" 2>&1 || status=$?
    [ "$status" -eq 1 ] || { cat "$h/$1.out"; fail "$1: parallel ended with $status, not 1 (one run failed)"; }
    listed="$(cd "$work" && bash "$h/recipe-parallel-failed")" || fail "$1: the job-log check failed"
    echo "$listed"
    [ "$listed" = "torvik -w4000 -h3000 tiles/c.r32: status 7" ] || {
        cat "$h/$1.out" "$work/tiles.log"
        fail "$1: the job-log check does not name tiles/c.r32 alone"
    }
    hosts="$(awk -F'\t' 'NR > 1 {print $2}' "$work/tiles.log" | sort -u | tr '\n' ' ')"
    [ "$hosts" = "node1 node2 " ] || fail "$1: the runs were not spread over node1 and node2 but over: $hosts"
    for tile in a b d; do
        decodes "$work/tiles/$tile.png"
    done
    [ "$(cd "$work/tiles" && echo *)" = "a.png a.r32 b.png b.r32 c.r32 d.png d.r32" ] ||
        fail "$1: the tiles folder holds: $(cd "$work/tiles" && echo *)"
    left="$(cd "$h" && find node1 node2 -mindepth 1)"
    [ -z "$left" ] || fail "$1: left on the nodes:
$left"
    echo "$1 recipe ok: the PNGs are there and decode, the job log names tiles/c.r32 alone"
}

echo "--- the GNU parallel recipes"
recipe parallel-failed "$h/recipe-parallel-failed"
parallel_recipe parallel          # the tiles copied to the nodes and back
parallel_recipe parallel-shared   # the nodes see the tiles where they are
