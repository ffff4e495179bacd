"""Sandbox host for end-to-end tests of oxa_ctl: namespaces, a local APT
repository of dummy platform packages, and fakes of systemd and the services."""
