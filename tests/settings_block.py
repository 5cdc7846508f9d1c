"""Reads and writes the connection settings block inside a built executable,
byte for byte as the program itself does."""
from pathlib import Path

# The block's 62-byte locator; it must match src/cli/settings_block.cpp.
MARKER = bytes(range(0xA0, 0xA0 + 30)) + b"vk4820 connection settings" + bytes([0x7E, 0x5A, 0x01, 0xF0, 0x33, 0x00])
assert len(MARKER) == 62


def find_marker(data: bytes) -> int:
    pos = data.find(MARKER)
    return pos


def block_bytes(address: str, user: str, password: str) -> bytes:
    octets = [int(x) & 0xFF for x in address.split(".")]
    return (password.encode()[::-1] + b"\0" + bytes([octets[1], octets[2], octets[3], octets[0]])
            + user.encode()[::-1] + b"\0")


def patch_file(path: Path, address: str, user: str, password: str):
    data = bytearray(Path(path).read_bytes())
    pos = find_marker(data)
    assert pos >= 0 and data.find(MARKER, pos + 1) < 0, "marker must occur exactly once"
    payload = block_bytes(address, user, password)
    data[pos + 64:pos + 64 + len(payload)] = payload
    Path(path).write_bytes(bytes(data))


def read_file(path: Path):
    """(address, user, password) stored in the file, or None while unset."""
    data = Path(path).read_bytes()
    pos = find_marker(data)
    b = data[pos + 64:pos + 256]
    if b[0] == 0xFF:
        return None
    n = b.index(0)
    password = b[:n][::-1]
    o = b[n + 1:n + 5]
    address = f"{o[3]}.{o[0]}.{o[1]}.{o[2]}"
    rest = b[n + 5:]
    user = rest[:rest.index(0)][::-1]
    return address, user.decode("latin-1"), password.decode("latin-1")
