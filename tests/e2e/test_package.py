"""The Debian package in a sandbox host: it installs with dpkg, and what it
ships works there: the program, oxa_ctl(8), the bash completion and the
logrotate rule. The man page and the completion are compared with the command
table as the installed binary reports it in its help."""
import os
import re
from pathlib import Path

import pytest

from host.sandbox import REPO_ROOT
from host.services import BASE_SERVICES, OPTIONAL_SERVICES

DEB_IN_SANDBOX = "/var/tmp/oxa-ctl.deb"
MAN_PAGE = "/usr/share/man/man8/oxa_ctl.8.gz"
COMPLETION = "/usr/share/bash-completion/completions/oxa_ctl"
LOGROTATE = "/etc/logrotate.d/oxa_ctl-backup"


def package_path():
    """The .deb under test: $OXA_DEB, else the one scripts/package left in build-deb/."""
    if os.environ.get("OXA_DEB"):
        found = [Path(os.environ["OXA_DEB"])]
        found = [p for p in found if p.is_file()]
    else:
        found = sorted((REPO_ROOT / "build-deb").glob("oxa-ctl_*.deb"))
    if len(found) == 1:
        return found[0]
    problem = (f"package {os.environ.get('OXA_DEB') or 'build-deb/oxa-ctl_*.deb'}: "
               f"{len(found)} found; build it with scripts/package (scripts/test does)")
    if os.environ.get("CI") == "true":
        pytest.fail(problem, pytrace=False)
    pytest.skip(problem)


@pytest.fixture(scope="module")
def host(sb):
    """The sandbox with the package installed by dpkg."""
    deb = package_path()
    # Minimal images tell dpkg to skip manual pages; this sandbox wants them.
    sb.sh("grep -l '^path-exclude' /etc/dpkg/dpkg.cfg.d/* 2>/dev/null | xargs -r rm -f").check()
    sb.write(DEB_IN_SANDBOX, deb.read_bytes())
    r = sb.run(["dpkg", "-i", DEB_IN_SANDBOX], timeout=300)
    assert r.returncode == 0, r.stdout + r.stderr
    return sb


class Help:
    """One command level's help, as the binary prints it."""

    def __init__(self, text):
        self.text = text
        self.sections = {}
        title = None
        for line in text.splitlines():
            if line and not line.startswith(" "):
                title = line.rstrip(":")
                self.sections[title] = []
            elif title and line.strip():
                left, _, right = line.strip().partition("  ")
                self.sections[title].append((left.strip(), right.strip()))

    def options(self):
        """{"--long": "description (default: ...)"} of every option the level accepts."""
        out = {}
        for title, rows in self.sections.items():
            if "Options" in title or "options" in title:
                for left, right in rows:
                    long = re.search(r"--[a-z][a-z0-9-]*", left).group(0)
                    out[long] = right
        return out

    def commands(self):
        return dict(self.sections.get("Available commands", []))

    def arguments(self):
        return dict(row for title, rows in self.sections.items()
                    if title.endswith("command arguments]") for row in rows)


def help_of(sb, words):
    r = sb.run(["oxa_ctl", *words, "--help"])
    assert r.returncode == 0, r.stderr
    return Help(r.stdout)


def all_levels(sb):
    """Every command level the binary's help reaches: [([words], Help)]."""
    levels, todo = [], [[]]
    while todo:
        words = todo.pop(0)
        h = help_of(sb, words)
        levels.append((words, h))
        todo += [words + [name] for name in h.commands()]
    return levels


def test_installs_the_program_and_its_files(host):
    r = host.run(["oxa_ctl", "--version"])
    assert r.returncode == 0, r.stderr
    fields = host.run(["dpkg-query", "-W", "-f", "${Version}\n${Depends}\n${Conffiles}\n",
                       "oxa-ctl"]).check().stdout.split("\n")
    version, depends, conffiles = fields[0], fields[1], "\n".join(fields[2:])
    assert r.stdout == version + "\n"
    names = {re.match(r"[\w.+-]+", d.strip()).group(0) for d in depends.split(",")}
    # Computed from the libraries it links, and stated for the programs it runs.
    assert {"libc6", "libstdc++6", "libfmt9", "libyaml-0-2", "apt", "dpkg", "gnupg",
            "libcurl4", "age"} <= names
    assert LOGROTATE in conffiles

    listed = set(host.run(["dpkg", "-L", "oxa-ctl"]).check().stdout.split())
    assert {"/usr/sbin/oxa_ctl", MAN_PAGE, COMPLETION, LOGROTATE,
            "/usr/share/doc/oxa-ctl/copyright", "/usr/share/doc/oxa-ctl/changelog.gz"} <= listed

    rule = host.read(LOGROTATE)
    assert re.search(r"^/var/log/oxa_ctl-backup\.log /var/log/oxa_ctl-rehearse\.log \{$", rule,
                     re.M)
    words = {line.split()[0] for line in rule.splitlines()[1:] if line.strip()}
    assert {"weekly", "compress", "missingok", "rotate"} <= words
    assert 2 <= int(re.search(r"^\s*rotate (\d+)$", rule, re.M).group(1)) <= 12


def test_man_page_documents_every_level_of_the_help(host):
    assert host.run(["man", "-w", "oxa_ctl"]).check().stdout == MAN_PAGE + "\n"
    # groff's own warnings (lintian runs the same check).
    r = host.sh(f"man --warnings -E UTF-8 -l -Tutf8 -Z {MAN_PAGE} >/dev/null")
    assert (r.returncode, r.stderr) == (0, "")

    r = host.run(["man", "--no-hyphenation", "--no-justification", "oxa_ctl"],
                 env={"MANWIDTH": "200", "MANPAGER": "cat", "LANG": "C.UTF-8"})
    assert r.returncode == 0, r.stderr
    page = " ".join(r.stdout.replace("\u2010", "-").replace("\u2212", "-").split())
    for words, h in all_levels(host):
        described = {**h.options(), **h.commands(), **h.arguments()}
        for name, description in described.items():
            assert name in page, (words, name)
            assert " ".join(description.split()) in page, (words, name, description)
        if words:
            assert f"oxa_ctl {' '.join(words)}" in page, words
    for section in ("EXIT STATUS", "FILES", "BACKUP ARCHIVE", "EXAMPLES"):
        assert section in page
    for path in ("/var/run/oxa_ctl.lock", "/etc/cron.d/oxa_ctl-backup",
                 "/var/log/oxa_ctl-backup.log", "/opt/balo-oxa/.oxa_ctl_tokens"):
        assert path in page, path


def complete(sb, words):
    """What bash offers for the words typed so far (the last one under the
    cursor), with bash-completion loading the installed script as a shell would."""
    line = " ".join(["oxa_ctl", *words])
    quoted = " ".join("'" + w.replace("'", "'\\''") + "'" for w in ["oxa_ctl", *words])
    script = f"""
cd /srv
source /usr/share/bash-completion/bash_completion
__load_completion oxa_ctl || exit 3
spec=$(complete -p oxa_ctl) || exit 4
func=$(sed -n 's/.*-F \\([^ ]*\\) .*/\\1/p' <<<"$spec")
COMP_WORDS=({quoted})
COMP_CWORD={len(words)}
COMP_LINE='{line}'
COMP_POINT={len(line)}
"$func" oxa_ctl "${{COMP_WORDS[COMP_CWORD]}}" "${{COMP_WORDS[COMP_CWORD-1]}}"
printf '%s\\n' "${{COMPREPLY[@]}}"
"""
    r = sb.run(["bash", "-c", script])
    assert (r.returncode, r.stderr) == (0, ""), words
    return {w for w in r.stdout.split("\n") if w}


def test_completion_offers_what_the_help_lists(host):
    for words, h in all_levels(host):
        assert complete(host, [*words, "--"]) == set(h.options()), words
        if h.commands():
            assert complete(host, [*words, ""]) >= set(h.commands()), words
    assert complete(host, [""]) == set(help_of(host, []).commands())
    assert complete(host, ["setup-search", "d"]) == {"doctor"}


def test_completion_offers_values_of_positional_words(host):
    platform = {name for name, _, _ in BASE_SERVICES} | {
        name for name in OPTIONAL_SERVICES if name.startswith(("manager-", "gateway-"))}
    for command in ("enable-logging", "disable-logging"):
        assert complete(host, [command, ""]) == platform
        assert complete(host, [command, "gateway-balo-oxa-v"]) == {"gateway-balo-oxa-vnc"}
    assert complete(host, ["add-service", ""]) == set(OPTIONAL_SERVICES)
    assert complete(host, ["enable-logging", "manager-balo-auth", ""]) == set()

    host.write("/srv/archives/oxa-backup-1.tar.gz", "x")
    host.mkdir("/srv/archives/old")
    for command in (["backup"], ["restore"], ["backup", "--no-mongo", "--keep-days", "3"]):
        got = complete(host, [*command, "archives/"])
        assert got == {"archives/oxa-backup-1.tar.gz", "archives/old"}, command
    assert complete(host, ["backup", "--keep-days", ""]) == set()
    assert complete(host, ["backup", "--schedule", "0"]) == set()


CRON_FILE = "/etc/cron.d/oxa_ctl-backup"
REHEARSE_CRON_FILE = "/etc/cron.d/oxa_ctl-rehearse"


def test_removal_quiets_the_schedule_and_purge_removes_it(host):
    # The line as `backup --install-cron` writes it (that needs an installed
    # platform, which this host has not).
    command = ("test -x /usr/sbin/oxa_ctl && /usr/sbin/oxa_ctl backup /var/backups/b.tar.gz "
               ">> /var/log/oxa_ctl-backup.log 2>&1")
    host.write(CRON_FILE, f"SHELL=/bin/bash\n0 3 * * * root {command}\n", mode=0o644)
    host.write(REHEARSE_CRON_FILE, "SHELL=/bin/bash\n30 5 * * * root test -x /usr/sbin/oxa_ctl "
               "&& /usr/sbin/oxa_ctl restore --rehearse --latest /var/backups\n", mode=0o644)
    host.run(["dpkg", "--remove", "oxa-ctl"]).check()
    assert not host.exists("/usr/sbin/oxa_ctl")
    # Removed, not purged: the schedule stays and its line runs nothing.
    assert host.exists(CRON_FILE)
    r = host.run(["/bin/bash", "-c", command])
    assert (r.stdout, r.stderr) == ("", "") and not host.exists("/var/log/oxa_ctl-backup.log")
    host.run(["dpkg", "--purge", "oxa-ctl"]).check()
    for path in ("/usr/sbin/oxa_ctl", MAN_PAGE, COMPLETION, LOGROTATE, CRON_FILE,
                 REHEARSE_CRON_FILE):
        assert not host.exists(path), path
