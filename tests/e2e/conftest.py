"""Fixtures of the end-to-end suite: session assets, one sandbox per module."""
import os

import pytest

from host.sandbox import Assets, Sandbox, support_problem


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
