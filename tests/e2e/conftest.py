"""Fixtures shared by the end-to-end tests: the built programs and free ports."""
import os
import socket
import subprocess
import pathlib

import pytest

BUILD = pathlib.Path(os.environ.get("VELKO_BUILD_DIR", "out/tcpip32")).resolve()
SOURCE = pathlib.Path(os.environ.get("VELKO_SOURCE_DIR", ".")).resolve()
SOCKETS = os.environ.get("VELKO_SOCKETS", "TCPIP32")


@pytest.fixture
def velko2():
    path = BUILD / "velko2"
    assert path.exists(), f"{path} is not built"
    return path


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def run(args, timeout=30, **kw):
    return subprocess.run(args, capture_output=True, timeout=timeout, **kw)
