"""A private wire between two sandboxes, for scenarios with two hosts."""
import subprocess

LINK_NAME = "oxa0"


def link(sb_a, sb_b, subnet="10.77.0", name=LINK_NAME):
    """Join two sandboxes by a veth pair NAME: SUBNET.1/24 in A, SUBNET.2/24 in B.

    The pair is made inside A's network namespace with its peer moved straight
    into B's, so the host's namespace never holds either end: the two sandboxes
    reach each other and nothing else. Returns (address of A, address of B).
    """
    addr_a, addr_b = f"{subnet}.1", f"{subnet}.2"
    # nsenter joins A's network namespace only: B's pid is the host's view of it.
    proc = subprocess.run(["nsenter", "-t", str(sb_a.pid), "-n", "--",
                           "ip", "link", "add", name, "type", "veth",
                           "peer", "name", name, "netns", str(sb_b.pid)],
                          stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=30)
    if proc.returncode != 0:
        raise RuntimeError(f"cannot create veth pair {name}: "
                           f"{proc.stdout.decode(errors='replace').strip()}")
    for sb, addr in ((sb_a, addr_a), (sb_b, addr_b)):
        sb.run(["ip", "addr", "add", f"{addr}/24", "dev", name]).check()
        sb.run(["ip", "link", "set", name, "up"]).check()
    return addr_a, addr_b
