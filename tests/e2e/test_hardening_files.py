"""Editing a service configuration keeps what the administrator set around it:
its ACL and extended attributes, and a bind mount over its path."""
import os

import pytest

from host.services import config_path, unit

GATEWAY = "gateway-balo-oxa-balo-api"
VOD = "manager-balo-oxa-vod"


@pytest.fixture(scope="module")
def platform(sb):
    sb.trust_repo()
    sb.apt_install(GATEWAY, VOD)
    sb.sh(f"systemctl start --system {unit(GATEWAY)}").check()
    sb.wait_port(8630)
    return sb


def acl(sb, path):
    return sb.run(["getfacl", "-cp", path]).check().stdout


def test_enable_logging_keeps_the_acl_and_attributes_of_the_configuration(platform):
    sb = platform
    path = config_path(VOD)
    sb.sh(f"chmod 0640 {path} && setfacl -m u:nobody:r {path} && "
          f"setfattr -n user.oxa.origin -v package {path}").check()
    before = acl(sb, path)
    assert "user:nobody:r--" in before

    r = sb.oxa("enable-logging", VOD, input="y\n")
    assert r.returncode == 0, r.stderr
    assert sb.read(path).endswith("logging:\n    config: log4j2-example.yml\n")
    assert acl(sb, path) == before
    assert sb.sh(f"stat -c %a {path}").check().stdout == "640\n"
    origin = sb.run(["getfattr", "--only-values", "-n", "user.oxa.origin", path]).check()
    assert origin.stdout == "package"
    # What the ACL is for: the service account can still read its configuration.
    assert "logging:" in sb.run(["cat", path], user="nobody").check().stdout


def test_enable_vod_rewrites_a_bind_mounted_configuration_in_place(platform):
    sb = platform
    path = config_path(GATEWAY)
    source = "/srv/balo-api/application-prod.yml"
    original = sb.read(path)
    sb.write(source, original, mode=0o640)
    sb.sh(f"mount --bind {source} {path}").check()
    try:
        r = sb.oxa("enable-vod", input="y\n")
        assert r.returncode == 0, r.stderr
        assert "Device or resource busy" not in r.stderr
        assert "Done: enable VOD for gateway-balo-oxa-balo-api" in r.stderr
        assert "    vod: true\n" in sb.read(path)
        assert sb.sh(f"findmnt -n -o TARGET {path}").check().stdout == path + "\n"
    finally:
        sb.sh(f"umount {path}").check()
    assert sb.read(source) == original.replace("  features:\n", "  features:\n    vod: true\n")
    assert sb.sh(f"stat -c %a {source}").check().stdout == "640\n"
    assert sb.read(path) == original  # the file underneath was never touched


def test_an_edit_never_follows_a_link_another_account_planted(platform):
    """The service's directory handed to another account: its link to a file
    of root's is refused, and that file stays as it was."""
    sb = platform
    path = config_path(VOD)
    directory = os.path.dirname(path)
    victim = "/etc/e2e-planted-target.yml"
    original = sb.read(path)
    sb.write(victim, original)
    sb.run(["chown", "nobody:", directory]).check()
    sb.run(["sh", "-c", f"mv {path} {path}.away && ln -s {victim} {path}"], user="nobody").check()
    toggle = "disable-logging" if "logging:" in original else "enable-logging"
    try:
        r = sb.oxa(toggle, VOD, input="y\n")
        assert r.returncode == 1, r.stderr
        assert (f"refusing to follow {path}: a symlink in a directory owned by uid 65534 "
                "(nobody)") in r.stderr
        assert sb.read(victim) == original
        assert os.path.islink(sb.path(path, follow=False))
    finally:
        sb.run(["sh", "-c", f"rm -f {path} && mv {path}.away {path}"]).check()
        sb.run(["chown", "root:", directory]).check()
