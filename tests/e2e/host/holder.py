"""Init process of a sandbox: runs under `unshare --mount --net --pid --ipc --fork`.

It builds the private view of the host (overlays, tmpfs mounts, loopback),
reports its host pid on stdout, then reaps orphans until its stdin closes.
As PID 1 of the sandbox's pid namespace its death kills every process inside,
and with them the last reference to the mount namespace, so nothing outlives
the test that made it, not even after a crash of the test process.

Usage: holder.py STATE_DIR
"""
import os
import pwd
import signal
import subprocess
import sys

OVERLAID = ("etc", "var", "opt", "usr", "root")


def sh(*argv):
    subprocess.run(argv, check=True, stdin=subprocess.DEVNULL)


def setup(state_dir):
    for name in OVERLAID:
        upper = os.path.join(state_dir, "upper", name)
        work = os.path.join(state_dir, "work", name)
        os.makedirs(upper, exist_ok=True)
        os.makedirs(work, exist_ok=True)
        sh("mount", "-t", "overlay", "overlay",
           "-o", f"lowerdir=/{name},upperdir={upper},workdir={work}", f"/{name}")
    sh("mount", "-t", "tmpfs", "-o", "mode=0755,nosuid,nodev", "tmpfs", "/run")
    sh("mount", "-t", "tmpfs", "-o", "mode=1777,nosuid,nodev", "tmpfs", "/tmp")
    sh("mount", "-t", "tmpfs", "-o", "mode=1777,nosuid,nodev", "tmpfs", "/dev/shm")
    os.makedirs("/run/lock", mode=0o1777)
    os.chmod("/run/lock", 0o1777)
    os.makedirs("/run/postgresql")
    try:
        account = pwd.getpwnam("postgres")
        os.chown("/run/postgresql", account.pw_uid, account.pw_gid)
    except KeyError:
        pass  # no PostgreSQL on this host: sandboxes work, only the cluster will not start
    os.chmod("/run/postgresql", 0o2775)
    sh("ip", "link", "set", "lo", "up")


def main():
    state_dir = sys.argv[1]
    # Read before /proc is replaced: the host's procfs names us by host pid.
    host_pid = int(os.readlink("/proc/self"))
    try:
        setup(state_dir)
        # A procfs of our own pid namespace, so pids inside agree with /proc.
        sh("mount", "-t", "proc", "-o", "nosuid,nodev,noexec", "proc", "/proc")
    except (OSError, subprocess.CalledProcessError) as exc:
        print(f"sandbox setup failed: {exc}", file=sys.stderr, flush=True)
        return 1

    def reap(_signum, _frame):
        try:
            while os.waitpid(-1, os.WNOHANG)[0] > 0:
                pass
        except ChildProcessError:
            pass

    # Detached services are re-parented to us; stopped ones must not linger
    # as zombies, or a "wait until it exited" would never end.
    signal.signal(signal.SIGCHLD, reap)
    print(f"READY {host_pid}", flush=True)
    while sys.stdin.buffer.read(4096):
        pass
    return 0


if __name__ == "__main__":
    sys.exit(main())
