"""Fixtures of the end-to-end suite: session assets, one sandbox per module;
and the check that the session left nothing on the real host."""
import os
import signal

import pytest

from host.host_watch import HostWatch
from host.sandbox import Assets, Sandbox, support_problem


# A suite started as a script's background job inherits SIGINT ignored, and
# under nohup SIGHUP; oxa_ctl rightly leaves an ignored signal alone, so the
# interrupt scenarios would wait for an exit that never comes. Every command
# the suite starts gets the default dispositions back (a Python handler is
# reset to the default in the programs it runs).
if signal.getsignal(signal.SIGINT) == signal.SIG_IGN:
    signal.signal(signal.SIGINT, signal.default_int_handler)
for _sig in (signal.SIGHUP, signal.SIGTERM, signal.SIGQUIT):
    if signal.getsignal(_sig) == signal.SIG_IGN:
        signal.signal(_sig, signal.SIG_DFL)


def _controller(config):
    return not hasattr(config, "workerinput")  # xdist workers have it


@pytest.hookimpl(tryfirst=True)
def pytest_sessionstart(session):
    # Before any worker starts: they inherit the scratch directory.
    if _controller(session.config):
        session.config.oxa_host_watch = HostWatch()


@pytest.hookimpl(trylast=True)
def pytest_sessionfinish(session):
    # After every worker has closed its sandboxes and assets.
    watch = getattr(session.config, "oxa_host_watch", None)
    if watch is None:
        return
    session.config.oxa_host_changes = watch.finish()
    if session.config.oxa_host_changes:
        session.exitstatus = pytest.ExitCode.TESTS_FAILED


def pytest_terminal_summary(terminalreporter, config):
    found = getattr(config, "oxa_host_changes", None)
    if found:
        terminalreporter.section("left on the real host by this session", red=True)
        for line in found:
            terminalreporter.line(line, red=True)


# xdist hands out whole files in collection order. The slowest files go first,
# longest first, so that none of them starts late and holds the run up alone;
# the rest follow in their usual order and fill the gaps. Keep it roughly in
# step with the per-file times of a run (pytest --durations, or --junitxml).
SLOWEST_FIRST = [
    "test_restore_after_switch.py",
    "test_restore_hardening.py",
    "test_restore_side.py",
    "test_backup_restore.py",
    "test_restore_sql_reach.py",
    "test_tokens_sighup.py",
    "test_backup_failures.py",
    "test_install.py",
    "test_hardening_editors.py",
    "test_output_streams.py",
]


def pytest_collection_modifyitems(session, config, items):
    rank = {name: i for i, name in enumerate(SLOWEST_FIRST)}
    # A stable sort: each file's tests stay together and in their order.
    items.sort(key=lambda item: rank.get(item.path.name, len(rank)))


def _unavailable(reason):
    # CI must prove the suite ran; a silent skip there would hide a broken machine.
    if os.environ.get("CI") == "true":
        pytest.fail(f"end-to-end sandbox unavailable under CI: {reason}", pytrace=False)
    pytest.skip(f"end-to-end sandbox unavailable: {reason}")


@pytest.fixture(scope="session")
def sandbox_assets():
    """Test CA, signing key and the platform's package repository, built once."""
    problem = support_problem()
    if problem:
        _unavailable(problem)
    assets = Assets()
    yield assets
    assets.close()


@pytest.fixture(scope="module")
def sb(sandbox_assets):
    """A sandbox shared by the tests of one module."""
    with Sandbox(sandbox_assets) as sandbox:
        yield sandbox


@pytest.fixture
def make_sandbox(sandbox_assets):
    """Factory of extra sandboxes (Sandbox keyword arguments), closed after the test."""
    made = []

    def make(**kwargs):
        sandbox = Sandbox(sandbox_assets, **kwargs)
        sandbox.start()
        made.append(sandbox)
        return sandbox

    yield make
    for sandbox in made:
        sandbox.close()


@pytest.fixture(scope="module")
def s3_store(sb):
    """An S3 object store (Ceph's gateway, memstore) in the module's sandbox."""
    from host.s3_store import S3Store

    with S3Store(sb) as store:
        yield store


@pytest.fixture
def s3_bucket(s3_store, request):
    """A fresh bucket of the module's store for one test, removed after it."""
    from host.s3_store import unique_bucket

    name = s3_store.create_bucket(unique_bucket(request.node.name))
    yield name
    s3_store.recover()
    s3_store.remove_bucket(name)
