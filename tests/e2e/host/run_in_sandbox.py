#!/usr/bin/python3
"""Run oxa_ctl once in a fresh sandbox host, on this terminal, then throw the sandbox away.

  run_in_sandbox.py [--start-postgres] [--preinstall PKG]... [--after CMD]... -- ARGS...

Needs root. The binary is $OXA_CTL, or build/oxa_ctl of this checkout.
Examples:
  run_in_sandbox.py --start-postgres -- install
  run_in_sandbox.py --preinstall manager-balo-auth --after 'systemctl list-units | grep balo' \\
      -- start-all-services
"""
import argparse
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

from host.sandbox import Assets, Sandbox, SandboxError, support_problem  # noqa: E402


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--start-postgres", action="store_true",
                        help="start the PostgreSQL cluster first, as on a host that has it running")
    parser.add_argument("--preinstall", action="append", default=[], metavar="PKG",
                        help="install this platform package with apt-get first (repeatable)")
    parser.add_argument("--after", action="append", default=[], metavar="CMD",
                        help="shell command to run in the sandbox afterwards (repeatable)")
    parser.add_argument("--user", help="run oxa_ctl as this user instead of root")
    parser.add_argument("args", nargs=argparse.REMAINDER, help="arguments of oxa_ctl, after --")
    opts = parser.parse_args()
    args = opts.args[1:] if opts.args[:1] == ["--"] else opts.args

    problem = support_problem()
    if problem:
        print(f"run_in_sandbox: {problem}", file=sys.stderr)
        return 2
    assets = Assets()
    try:
        with Sandbox(assets) as sb:
            if opts.start_postgres:
                sb.start_postgres()
            if opts.preinstall:
                sb.apt_install(*opts.preinstall)
            sb.install_oxa()
            env = {"TERM": os.environ["TERM"]} if "TERM" in os.environ else {}
            print(f"$ oxa_ctl {' '.join(args)}", file=sys.stderr, flush=True)
            status = sb.run_attached([sb.oxa_path, *args], user=opts.user, env=env)
            for command in opts.after:
                print(f"$ {command}", file=sys.stderr, flush=True)
                sb.run_attached(["bash", "-c", command], env=env)
            return status
    except SandboxError as exc:
        print(f"run_in_sandbox: {exc}", file=sys.stderr)
        return 2
    finally:
        assets.close()


if __name__ == "__main__":
    sys.exit(main())
