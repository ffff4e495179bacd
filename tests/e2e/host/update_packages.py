"""Packages for update scenarios: MongoDB dummies, newer platform versions whose
maintainer scripts restart their unit, and packages installed in a broken state."""
import os
import tempfile

from .aptrepo import build_deb
from .platform_packages import service_files

MONGO_PACKAGES = ("mongodb-org", "mongodb-org-server", "mongodb-org-shell", "mongodb-org-mongos",
                  "mongodb-org-tools")
MONGO_SERVER = "mongodb-org-server"
# A conffile of the server package: upgrades must keep the operator's copy.
MONGO_CONFFILE = "/etc/mongodb-org-server/tuning.conf"


def mongo_files(name, version):
    files = {f"/usr/share/doc/{name}/VERSION": f"{version}\n"}
    if name == MONGO_SERVER:
        files[MONGO_CONFFILE] = f"# shipped with {version}\ncacheSizeGB: 1\n"
    return files


def publish_mongodb(repo, version, names=MONGO_PACKAGES, fields=None):
    """NAMES at VERSION; the meta package depends on the others, like the real one.
    FIELDS adds control fields to each."""
    for name in names:
        depends = ", ".join(MONGO_PACKAGES[1:]) if name == "mongodb-org" else None
        conffiles = (MONGO_CONFFILE,) if name == MONGO_SERVER else ()
        repo.add_package(name, version, mongo_files(name, version), depends=depends,
                         conffiles=conffiles, fields=fields, index=False)
    repo.index()


def restart_postinst(name, verb="restart"):
    """What a real package's maintainer script does with its unit on configure."""
    return f"#!/bin/sh\nset -e\nsystemctl {verb} {name}.service || true\n"


def publish_service(repo, name, version, port=None, *, postinst=None, fields=None, index=True):
    """A newer build of a platform service; its postinst restarts (or starts) the unit.
    FIELDS adds control fields, e.g. {"Conflicts": "other"}."""
    repo.add_package(name, version, service_files(name, port),
                     postinst=postinst or restart_postinst(name), fields=fields, index=index)


def install_broken(sb, name, missing_dependency="oxa-test-nowhere-to-be-found"):
    """Install NAME with dpkg --force-depends, depending on a package no source has:
    every later apt-get install fails with unmet dependencies until it is fixed."""
    with tempfile.TemporaryDirectory() as tmp:
        deb = build_deb(tmp, name, "1.0.0", {f"/usr/share/doc/{name}/README": "broken\n"},
                        depends=missing_dependency)
        with open(deb, "rb") as f:
            data = f.read()
    path = f"/root/{os.path.basename(deb)}"
    sb.write(path, data)
    sb.run(["dpkg", "-i", "--force-depends", path], timeout=300).check()
    sb.remove(path)
