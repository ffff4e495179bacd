#!/usr/bin/python3
"""Wall time of `oxa_ctl status` on a sandbox host with the whole platform
running: healthy, and with one port that never answers.

Run through bench/status.sh (root). Prints a Markdown report on stdout and
progress on stderr.
"""
import argparse
import json
import os
import shutil
import signal
import statistics
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))

from host.sandbox import Assets, Sandbox, support_problem  # noqa: E402
from host.services import EXTRA_MANAGER, PORTS, SEARCH_SERVICE, START_ORDER, config_path  # noqa: E402

HANG_PORT_SERVICE = "manager-balo-oxa-media"

# Times ARGV RUNS times inside the sandbox (no nsenter in the figure): wall
# seconds, and CPU seconds (user + system) of the process and its children.
LOOP = r'''
import json, resource, subprocess, sys, time
runs, argv = int(sys.argv[1]), sys.argv[2:]
codes, times, cpu = set(), [], []
for _ in range(runs):
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    t = time.monotonic()
    codes.add(subprocess.run(argv, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL).returncode)
    times.append(time.monotonic() - t)
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    cpu.append(after.ru_utime - before.ru_utime + after.ru_stime - before.ru_stime)
print(json.dumps({"times": times, "cpu": cpu, "codes": sorted(codes)}))
'''

HANG = r'''
import socket, sys, time
port = int(sys.argv[1])
listener = socket.socket()
listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
listener.bind(("127.0.0.1", port))
listener.listen(0)
held = []
while True:
    c = socket.socket()
    c.settimeout(0.3)
    try:
        c.connect(("127.0.0.1", port))
        held.append(c)
    except socket.timeout:
        break
print("full", flush=True)
time.sleep(3600)
'''


def log(text):
    print(f"[bench {time.strftime('%H:%M:%S')}] {text}", file=sys.stderr, flush=True)


def timed(sb, argv, runs):
    """Wall and CPU seconds of RUNS runs, with hyperfine in the sandbox if it is there."""
    if shutil.which("hyperfine"):
        sb.run(["hyperfine", "-N", "-i", "--warmup", "3", "--runs", str(runs),
                "--export-json", "/run/bench-status.json", " ".join(argv)],
               timeout=3600).check()
        result = json.loads(sb.read("/run/bench-status.json"))["results"][0]
        cpu = [result["user"] + result["system"]] * len(result["times"])
        return result["times"], cpu, sorted(set(result.get("exit_codes", [])))
    sb.run(argv)  # warm-up
    r = sb.run(["/usr/bin/python3", "-c", LOOP, str(runs), *argv], timeout=3600).check()
    data = json.loads(r.stdout)
    return data["times"], data["cpu"], data["codes"]


def row(label, times, cpu, codes):
    ms = sorted(t * 1e3 for t in times)
    return (f"| {label} | {len(ms)} | {statistics.median(ms):.0f} | {statistics.mean(ms):.0f} "
            f"| {ms[0]:.0f} | {ms[-1]:.0f} | {statistics.mean(cpu) * 1e3:.0f} "
            f"| {','.join(map(str, codes))} |")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--runs", type=int, default=50)
    args = parser.parse_args()
    problem = support_problem()
    if problem:
        sys.exit(f"cannot make a sandbox: {problem}")
    assets = Assets()
    try:
        with Sandbox(assets) as sb:
            log("installing the platform")
            sb.trust_repo()
            sb.apt_install(*START_ORDER, EXTRA_MANAGER, "elasticsearch")
            sb.start_postgres()
            for u in ("nginx", "rabbitmq-server", "mongod"):
                sb.run(["systemctl", "start", f"{u}.service"]).check()
            sb.start_elasticsearch()
            yml = config_path(SEARCH_SERVICE)
            sb.write(yml, sb.read(yml) + "elasticsearch:\n  host: 127.0.0.1\n  port: 9200\n"
                     "  scheme: http\n  username: oxa\n  password: bench-secret\n", mode=0o600)
            sb.oxa("enable-services-autostart").check()
            sb.oxa("start-all-services").check()
            sb.install_oxa()
            oxa = [sb.oxa_path, "status"]
            healthy = sb.run(oxa)
            if healthy.returncode != 0:
                sys.exit(f"platform not healthy:\n{healthy.stderr}")
            log(f"timing {args.runs} runs, healthy")
            lines = [row("`oxa_ctl status`, healthy", *timed(sb, oxa, args.runs)),
                     row("`oxa_ctl status --json`, healthy",
                         *timed(sb, oxa + ["--json"], args.runs))]
            units = json.loads(sb.run(oxa + ["--json"]).stdout)["services"]
            show = ["systemctl", "show", "--system", "--no-pager",
                    "--property=Id,LoadState,ActiveState,SubState,UnitFileState",
                    *[u["unit"] for u in units], "postgresql.service"]
            lines.append(row("its `systemctl show` alone (the fake, Python)",
                             *timed(sb, show, args.runs)))
            lines.append(row("its `dpkg-query -W` alone",
                             *timed(sb, ["dpkg-query", "-W", "manager-balo*", "gateway-balo*",
                                         "oxa-web-player", "nginx", "rabbitmq-server",
                                         "postgresql-15", "mongodb-org-server",
                                         "elasticsearch"], args.runs)))

            port = PORTS[HANG_PORT_SERVICE]
            sb.knob(f"{HANG_PORT_SERVICE}.service", no_bind=True)
            sb.run(["systemctl", "restart", f"{HANG_PORT_SERVICE}.service"]).check()
            sb.wait_port(port, listening=False)
            sb.write("/run/bench-hang.py", HANG)
            hang = sb.spawn(["python3", "/run/bench-hang.py", str(port)])
            try:
                if hang.stdout.readline() != b"full\n":
                    sys.exit("the hanging listener did not start")
                runs = max(5, args.runs // 5)
                log(f"timing {runs} runs, port {port} never answers")
                lines.append(row(f"`oxa_ctl status`, port {port} never answers",
                                 *timed(sb, oxa, runs)))
            finally:
                os.killpg(hang.pid, signal.SIGKILL)  # nsenter and the listener inside
                hang.wait()
    finally:
        assets.close()
    load = open("/proc/loadavg").read().split()[:3]
    print(f"Load average at the end: {' '.join(load)}")
    print()
    print("| command | runs | median ms | mean ms | min ms | max ms | CPU ms (user+sys) | exit |")
    print("|---|---:|---:|---:|---:|---:|---:|---|")
    print("\n".join(lines))


if __name__ == "__main__":
    main()
