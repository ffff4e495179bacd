"""Reading oxa_ctl's console log: colour codes off, step lines picked out."""
import re

ANSI = re.compile(r"\x1b\[[0-9;]*m")


def plain(text):
    return ANSI.sub("", text)


def steps(text):
    return re.findall(r"▸ (.*)", plain(text))
