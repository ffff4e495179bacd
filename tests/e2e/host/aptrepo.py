"""A signed APT repository of dummy packages, laid out as the web server serves it.

Web root layout:
  oxa/pool/main/NAME_VERSION_all.deb
  oxa/dists/xenial/{Release,InRelease,Release.gpg}
  oxa/dists/xenial/main/binary-{all,ARCH}/Packages
  deploy/key.asc                      armored public signing key
"""
import functools
import os
import shutil
import subprocess
import tempfile

DIST = "xenial"
MAINTAINER = "OXA Test Packaging <packaging@balo.example>"


def _run(argv, **kwargs):
    kwargs.setdefault("timeout", 120)
    proc = subprocess.run(argv, stdout=subprocess.PIPE, stderr=subprocess.PIPE, **kwargs)
    if proc.returncode != 0:
        raise RuntimeError(f"{' '.join(argv)} failed ({proc.returncode}): "
                           f"{proc.stderr.decode(errors='replace')}")
    return proc.stdout


@functools.lru_cache(maxsize=None)
def host_arch():
    return _run(["dpkg", "--print-architecture"]).decode().strip()


class SigningKey:
    """A passphrase-less GPG key in a private home, used only to sign Release files."""

    def __init__(self, directory):
        # gpg-agent's socket path must stay short: keep the home near the root.
        self.home = tempfile.mkdtemp(prefix="oxa-gpg-", dir=directory)
        os.chmod(self.home, 0o700)
        self._gpg("--quick-gen-key", "OXA Test Archive <archive@balo.example>",
                  "ed25519", "sign", "never")

    def _gpg(self, *args, stdin=None):
        return _run(["gpg", "--batch", "--no-tty", "--pinentry-mode", "loopback",
                     "--passphrase", "", *args],
                    input=stdin, env=dict(os.environ, GNUPGHOME=self.home))

    def armored_public_key(self):
        return self._gpg("--armor", "--export")

    def sign(self, release):
        directory = os.path.dirname(release)
        self._gpg("--yes", "--clearsign", "-o", os.path.join(directory, "InRelease"), release)
        self._gpg("--yes", "--armor", "--detach-sign", "-o", os.path.join(directory, "Release.gpg"),
                  release)

    def close(self):
        subprocess.run(["gpgconf", "--kill", "all"], env=dict(os.environ, GNUPGHOME=self.home),
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=30)
        shutil.rmtree(self.home, ignore_errors=True)


def build_deb(out_dir, name, version, files, *, depends=None, postinst=None, description=None,
              conffiles=(), fields=None):
    """Build NAME_VERSION_all.deb from {path: text | bytes | (content, mode)}; CONFFILES
    lists the paths dpkg guards as configuration files, FIELDS adds control fields
    ({"Conflicts": "x"})."""
    stage = tempfile.mkdtemp(prefix="deb-", dir=out_dir)
    try:
        root = os.path.join(stage, "root")
        os.makedirs(os.path.join(root, "DEBIAN"))
        size = 0
        for path, content in files.items():
            mode = 0o644
            if isinstance(content, tuple):
                content, mode = content
            data = content.encode() if isinstance(content, str) else content
            target = os.path.join(root, path.lstrip("/"))
            os.makedirs(os.path.dirname(target), exist_ok=True)
            with open(target, "wb") as f:
                f.write(data)
            os.chmod(target, mode)
            size += len(data)
        control = [f"Package: {name}", f"Version: {version}", "Architecture: all",
                   f"Maintainer: {MAINTAINER}", f"Installed-Size: {max(1, size // 1024)}",
                   "Section: misc", "Priority: optional"]
        if depends:
            control.append(f"Depends: {depends}")
        control += [f"{key}: {value}" for key, value in (fields or {}).items()]
        control.append(f"Description: {description or name + ' (test package)'}")
        with open(os.path.join(root, "DEBIAN", "control"), "w", encoding="utf-8") as f:
            f.write("\n".join(control) + "\n")
        if conffiles:
            with open(os.path.join(root, "DEBIAN", "conffiles"), "w", encoding="utf-8") as f:
                f.write("".join(path + "\n" for path in conffiles))
        if postinst:
            script = os.path.join(root, "DEBIAN", "postinst")
            with open(script, "w", encoding="utf-8") as f:
                f.write(postinst)
            os.chmod(script, 0o755)
        for dirpath, _, _ in os.walk(root):
            os.chmod(dirpath, 0o755)
        deb = os.path.join(out_dir, f"{name}_{version}_all.deb")
        _run(["dpkg-deb", "--root-owner-group", "-Zgzip", "-z1", "--build", root, deb])
        return deb
    finally:
        shutil.rmtree(stage, ignore_errors=True)


class AptRepo:
    def __init__(self, web_root, key):
        self.web_root = web_root
        self.key = key
        self.base = os.path.join(web_root, "oxa")
        self.pool = os.path.join(self.base, "pool", "main")
        os.makedirs(self.pool, exist_ok=True)
        os.makedirs(os.path.join(web_root, "deploy"), exist_ok=True)

    @property
    def key_file(self):
        return os.path.join(self.web_root, "deploy", "key.asc")

    def add_package(self, name, version="1.0.0", files=None, *, depends=None, postinst=None,
                    description=None, conffiles=(), fields=None, index=True):
        """Add (or replace) one package version; re-index unless told not to."""
        deb = build_deb(self.pool, name, version, files or {}, depends=depends,
                        postinst=postinst, description=description, conffiles=conffiles,
                        fields=fields)
        if index:
            self.index()
        return deb

    def remove_package(self, name, version=None, index=True):
        for deb in os.listdir(self.pool):
            pkg, ver, _ = deb.split("_")
            if pkg == name and version in (None, ver):
                os.unlink(os.path.join(self.pool, deb))
        if index:
            self.index()

    def packages(self):
        return sorted(tuple(deb.split("_")[:2]) for deb in os.listdir(self.pool)
                      if deb.endswith(".deb"))

    def index(self):
        dist = os.path.join(self.base, "dists", DIST)
        listing = _run(["apt-ftparchive", "packages", "pool"], cwd=self.base)
        for arch in sorted({"all", host_arch()}):
            directory = os.path.join(dist, "main", f"binary-{arch}")
            os.makedirs(directory, exist_ok=True)
            with open(os.path.join(directory, "Packages"), "wb") as f:
                f.write(listing)
        for stale in ("Release", "InRelease", "Release.gpg"):
            if os.path.exists(os.path.join(dist, stale)):
                os.unlink(os.path.join(dist, stale))
        conf = "APT::FTPArchive::Release::"
        release = _run(["apt-ftparchive",
                        "-o", conf + "Origin=OXA", "-o", conf + "Label=OXA",
                        "-o", conf + f"Suite={DIST}", "-o", conf + f"Codename={DIST}",
                        "-o", conf + "Components=main",
                        "-o", conf + f"Architectures={host_arch()} all",
                        "release", dist])
        with open(os.path.join(dist, "Release"), "wb") as f:
            f.write(release)
        self.key.sign(os.path.join(dist, "Release"))
        with open(self.key_file, "wb") as f:
            f.write(self.key.armored_public_key())

    def clone(self, web_root):
        """An independent copy (same key), so one test's packages stay its own."""
        shutil.copytree(self.web_root, web_root, symlinks=True)
        return AptRepo(web_root, self.key)
