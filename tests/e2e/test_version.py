from conftest import run, SOCKETS


def test_version_names_variant(velko2):
    r = run([str(velko2), "-v"])
    assert r.returncode == 0
    out = r.stdout.decode()
    assert "Velko Cache: Version Velko/" in out
    assert SOCKETS in out
