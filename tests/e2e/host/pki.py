"""Throw-away certificate authority and the repository host's TLS certificate."""
import os
import subprocess
from dataclasses import dataclass

from .services import REPO_HOST


@dataclass(frozen=True)
class Pki:
    ca_cert: str
    server_cert: str
    server_key: str
    ca_hash: str  # subject hash: the name OpenSSL looks the CA up by in /etc/ssl/certs


def _openssl(*args, cwd):
    return subprocess.run(("openssl",) + args, cwd=cwd, check=True, timeout=60,
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE).stdout.decode()


def make_pki(directory):
    """CA plus a server certificate for the repository host, signed by it."""
    os.makedirs(directory, exist_ok=True)
    _openssl("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
             "-nodes", "-keyout", "ca.key", "-out", "ca.crt", "-days", "3650",
             "-subj", "/CN=OXA Test CA",
             "-addext", "basicConstraints=critical,CA:TRUE",
             "-addext", "keyUsage=critical,keyCertSign,cRLSign", cwd=directory)
    _openssl("req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
             "-nodes", "-keyout", "server.key", "-out", "server.csr",
             "-subj", f"/CN={REPO_HOST}", cwd=directory)
    with open(os.path.join(directory, "server.ext"), "w", encoding="ascii") as f:
        f.write(f"subjectAltName=DNS:{REPO_HOST}\n"
                "basicConstraints=critical,CA:FALSE\n"
                "keyUsage=critical,digitalSignature,keyEncipherment\n"
                "extendedKeyUsage=serverAuth\n")
    _openssl("x509", "-req", "-in", "server.csr", "-CA", "ca.crt", "-CAkey", "ca.key",
             "-CAcreateserial", "-out", "server.crt", "-days", "365",
             "-extfile", "server.ext", cwd=directory)
    ca_hash = _openssl("x509", "-hash", "-noout", "-in", "ca.crt", cwd=directory).strip()
    return Pki(*(os.path.join(directory, n) for n in ("ca.crt", "server.crt", "server.key")),
               ca_hash)


def _server_ext(names):
    alt = ",".join(("IP:" if n.replace(".", "").isdigit() else "DNS:") + n for n in names)
    return (f"subjectAltName={alt}\n"
            "basicConstraints=critical,CA:FALSE\n"
            "keyUsage=critical,digitalSignature,keyEncipherment\n"
            "extendedKeyUsage=serverAuth\n")


def issue_server_cert(pki, directory, stem, names):
    """Key and certificate for NAMES (host names or IPv4 addresses) signed by
    PKI's CA, as DIRECTORY/STEM.key and DIRECTORY/STEM.crt."""
    os.makedirs(directory, exist_ok=True)
    ca_dir = os.path.dirname(pki.ca_cert)
    with open(os.path.join(directory, f"{stem}.ext"), "w", encoding="ascii") as f:
        f.write(_server_ext(names))
    _openssl("req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
             "-nodes", "-keyout", f"{stem}.key", "-out", f"{stem}.csr",
             "-subj", f"/CN={names[0]}", cwd=directory)
    _openssl("x509", "-req", "-in", f"{stem}.csr", "-CA", pki.ca_cert,
             "-CAkey", os.path.join(ca_dir, "ca.key"), "-CAcreateserial",
             "-CAserial", os.path.join(directory, f"{stem}.srl"),
             "-out", f"{stem}.crt", "-days", "365", "-extfile", f"{stem}.ext", cwd=directory)
    return os.path.join(directory, f"{stem}.crt"), os.path.join(directory, f"{stem}.key")


def self_signed_cert(directory, stem, names):
    """Key and certificate for NAMES that no CA signed."""
    os.makedirs(directory, exist_ok=True)
    with open(os.path.join(directory, f"{stem}.ext"), "w", encoding="ascii") as f:
        f.write(_server_ext(names))
    _openssl("req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
             "-nodes", "-keyout", f"{stem}.key", "-out", f"{stem}.csr",
             "-subj", f"/CN={names[0]}", cwd=directory)
    _openssl("x509", "-req", "-in", f"{stem}.csr", "-signkey", f"{stem}.key",
             "-out", f"{stem}.crt", "-days", "365", "-extfile", f"{stem}.ext", cwd=directory)
    return os.path.join(directory, f"{stem}.crt"), os.path.join(directory, f"{stem}.key")
