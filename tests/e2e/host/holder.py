"""Init process of a sandbox: runs under `unshare --mount --net --pid --ipc --fork`.

It builds the private view of the host (overlays, tmpfs mounts, loopback),
reports its host pid and the private mount points on stdout, then reaps
orphans until its stdin closes. Every top-level directory but the pseudo file
systems gets an overlay (or, where overlayfs refuses, a read-only bind), and
the root itself is remounted read-only, so no write inside reaches the host.
As PID 1 of the sandbox's pid namespace its death kills every process inside,
and with them the last reference to the mount namespace, so nothing outlives
the test that made it, not even after a crash of the test process.

Usage: holder.py STATE_DIR
"""
import json
import os
import pwd
import signal
import subprocess
import sys

# The kernel's views: /proc is replaced, /sys and /dev (but /dev/shm) stay the host's.
PSEUDO = ("proc", "sys", "dev")
# Fresh and empty inside.
TMPFS = ("/run", "/tmp", "/dev/shm")


def overlaid_dirs(root="/"):
    """Top-level directories of ROOT that get an overlay: all real ones but PSEUDO and TMPFS."""
    names = []
    for name in sorted(os.listdir(root)):
        path = os.path.join(root, name)
        if (os.path.isdir(path) and not os.path.islink(path) and name not in PSEUDO
                and "/" + name not in TMPFS):
            names.append(name)
    return names


def step(text):
    """Trace of the set-up on stderr: the harness shows it when the start fails."""
    print(f"holder: {text}", file=sys.stderr, flush=True)


def sh(*argv, check=True):
    return subprocess.run(argv, check=check, stdin=subprocess.DEVNULL,
                          stderr=None if check else subprocess.DEVNULL).returncode


def setup(state_dir):
    """Mount the private view; returns the mount points writes may go to."""
    private = []
    for name in overlaid_dirs():
        upper = os.path.join(state_dir, "upper", name)
        work = os.path.join(state_dir, "work", name)
        os.makedirs(upper, exist_ok=True)
        os.makedirs(work, exist_ok=True)
        step(f"overlay on /{name}")
        if sh("mount", "-t", "overlay", "overlay",
              "-o", f"lowerdir=/{name},upperdir={upper},workdir={work}", f"/{name}",
              check=False) == 0:
            private.append(f"/{name}")
        else:
            # Some file systems cannot be a lower layer: readable, never writable.
            step(f"read-only bind of /{name} instead")
            sh("mount", "--bind", f"/{name}", f"/{name}")
            sh("mount", "-o", "remount,bind,ro", f"/{name}")
    step("tmpfs on " + " ".join(TMPFS))
    sh("mount", "-t", "tmpfs", "-o", "mode=0755,nosuid,nodev", "tmpfs", "/run")
    sh("mount", "-t", "tmpfs", "-o", "mode=1777,nosuid,nodev", "tmpfs", "/tmp")
    sh("mount", "-t", "tmpfs", "-o", "mode=1777,nosuid,nodev", "tmpfs", "/dev/shm")
    private.extend(TMPFS)
    # Files and directories made at the top level would land on the host's root.
    # The overlays keep their own reference to their upper layers.
    step("root read-only")
    sh("mount", "-o", "remount,bind,ro", "/")
    os.makedirs("/run/lock", mode=0o1777)
    os.chmod("/run/lock", 0o1777)
    os.makedirs("/run/postgresql")
    try:
        account = pwd.getpwnam("postgres")
        os.chown("/run/postgresql", account.pw_uid, account.pw_gid)
    except KeyError:
        pass  # no PostgreSQL on this host: sandboxes work, only the cluster will not start
    os.chmod("/run/postgresql", 0o2775)
    step("loopback up")
    sh("ip", "link", "set", "lo", "up")
    return sorted(private)


def main():
    state_dir = sys.argv[1]
    # Read before /proc is replaced: the host's procfs names us by host pid.
    host_pid = int(os.readlink("/proc/self"))
    step(f"in new namespaces, host pid {host_pid}")
    try:
        private = setup(state_dir)
        # A procfs of our own pid namespace, so pids inside agree with /proc.
        step("own /proc")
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
    print(f"READY {host_pid} {json.dumps(private)}", flush=True)
    while sys.stdin.buffer.read(4096):
        pass
    return 0


if __name__ == "__main__":
    sys.exit(main())
