"""Reading what `oxa_ctl update` did: its log lines with their labels, and the
package versions and actions dpkg recorded."""
import re

from .console_text import plain

PROMPT = "\nAre you sure you want to proceed with the update? [y/N]: "


def messages(text):
    """(label, message) per log line; steps have the label '▸'."""
    out = []
    # Piped answers are not echoed: the next line starts right after the prompt.
    for line in plain(text).replace(PROMPT, PROMPT + "\n").replace("\r", "\n").split("\n"):
        if not re.match(r"\d\d:\d\d:\d\d ", line):
            continue
        body = line[9:]
        if body.startswith("▸ "):
            out.append(("▸", body[2:]))
        elif body.startswith("["):
            out.append((body[:body.index("]") + 1], body[10:]))
    return out


def texts(text):
    return [m for _, m in messages(text)]


def version(sb, name):
    """The version of NAME if dpkg holds it as fully installed, else None."""
    r = sb.run(["dpkg-query", "-W", "-f=${db:Status-Status} ${Version}", name])
    return r.stdout.split()[1] if r.returncode == 0 and r.stdout.startswith("installed ") else None


def dpkg_actions(sb, since):
    """'upgrade NAME' / 'install NAME' / 'remove NAME' lines of dpkg's log after SINCE lines."""
    lines = sb.read("/var/log/dpkg.log").splitlines()[since:]
    return [f"{w[2]} {w[3].split(':')[0]}" for w in (l.split() for l in lines)
            if len(w) > 3 and w[2] in ("install", "upgrade", "remove", "purge")]


def dpkg_log_length(sb):
    return len(sb.read("/var/log/dpkg.log").splitlines()) if sb.exists("/var/log/dpkg.log") else 0
