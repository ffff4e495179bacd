"""Reading oxa_ctl's console log: colour codes off, step lines picked out."""
import re

ANSI = re.compile(r"\x1b\[[0-9;]*m")


def plain(text):
    return ANSI.sub("", text)


def steps(text):
    return re.findall(r"▸ (.*)", plain(text))



TIME = re.compile(r"(\d\d):(\d\d):(\d\d) ")


def logged_span(text, start=""):
    """Seconds between the first time-stamped log line (or spinner frame) that
    holds START and the last one, by the program's own clock (one midnight
    crossing allowed)."""
    stamps = []
    for segment in re.split(r"[\r\n]", plain(text)):
        match = TIME.match(segment)
        if match and (stamps or start in segment):
            h, m, s = match.groups()
            stamps.append(int(h) * 3600 + int(m) * 60 + int(s))
    assert len(stamps) >= 2, f"fewer than two time-stamped lines from {start!r} in {text!r}"
    return (stamps[-1] - stamps[0]) % 86400
